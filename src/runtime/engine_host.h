#pragma once
// The engine host of user-space mode: the engine runs only while the user wants the network
// up. It builds an engine from the account's current configuration, runs it on a thread of its
// own, restarts it with a growing delay when it fails (2 s doubling to 60 s, back to 2 s after
// a run of more than 60 s), stops it on request, and remembers across restarts whether the
// user wants the network up: the empty file "desired_up" in the state directory.
//
//   auto host = NewEngineHost(rt, source, store, state_dir, on_state, on_devices,
//                             [net](const base::Context& c, tunnel::Engine& e) {
//                               return net->RunEngine(c, e, vpn4, vpn6);
//                             },
//                             daemon_ctx);
//   options.engineCtl = host;               // POST /v1/up, /v1/down
//   ...
//   host->Stop(shutdown_ctx);               // keeps the marker
//
// Every run's context derives from the daemon context, never from a caller's. The run
// generation keeps a run task that outlived its run (Down, then a new Up) from touching the
// newer run.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "daemon/controllers.h"
#include "peer/config.h"
#include "tunnel/engine.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::daemon {
class StateStore;
}

namespace corvane::runtime {

// What the engine host takes from the account's orchestration: the configuration, the first
// network map, and what every new engine is wired to.
class EngineSource {
 public:
  virtual ~EngineSource() = default;

  // The engine configuration; none unless an account is active and has one.
  virtual std::optional<peer::Config> CurrentConfig() = 0;
  // Returns once a network map is there or no account is active, after limit at most.
  virtual void WaitFirstFrame(base::Duration limit) = 0;
  // The device's overlay IPv6 prefix from the latest network map; empty when none.
  virtual std::string SelfOverlayIPv6CIDR() = 0;
  // Hands over the accessor of the current run's engine. It only takes the host's engine
  // lock, so it may be called under the source's own.
  virtual void SetCurrentEngine(std::function<std::shared_ptr<tunnel::Engine>()> engine) = 0;

  // The wiring of each new engine. Empty functions are left unset on the engine.
  virtual bool ForwardingIntent() = 0;
  // The traffic counted so far is reported when engine stops.
  virtual void FlushTraffic(tunnel::Engine& engine) = 0;
  // An immediate report to the control plane (a new listen port).
  virtual void TriggerReport() = 0;
  virtual tunnel::TranslationSource AddressTranslations() = 0;  // empty: no translator
  virtual tunnel::ResourceHint ResourceHint() = 0;
  virtual std::function<bool(base::Addr, const std::string&)> ResolvedGrantSettled() = 0;
  virtual tunnel::DNSResponder DNSResponder() = 0;  // empty: no DNS server
};

// Runs one engine until its run ends.
using RunEngineFunc = std::function<base::Error(const base::Context&, tunnel::Engine&)>;

// The marker's path in a state directory, and whether it is there (any failure to read its
// metadata, a permission error included, counts as absent).
std::string DesiredUpPath(const std::string& state_dir);
bool DesiredUpMarked(const std::string& state_dir);

// The connection's error code for an engine error: the error's category when it has one,
// else by words in its text ("dns", "relay", "timeout", "auth"); "" for none.
std::string EngineErrorCode(const base::Error& err);

class EngineHost : public daemon::EngineController,
                   public std::enable_shared_from_this<EngineHost> {
 public:
  static constexpr base::Duration kFirstFrameWait = std::chrono::seconds(3);
  static constexpr base::Duration kStopWait = std::chrono::seconds(5);
  static constexpr base::Duration kRetryFirst = std::chrono::seconds(2);
  static constexpr base::Duration kRetryMax = std::chrono::seconds(60);
  // A run longer than this before it failed starts the delays again from the first.
  static constexpr base::Duration kRetryReset = std::chrono::seconds(60);

  struct Options {
    // The retry waits, the stop bound and the run lengths are timed on this queue's clock
    // (tests give one on a ManualClock). Null: TimerQueue::Default().
    base::TimerQueue* timers = nullptr;
  };

  ~EngineHost() override;
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Starts a run, or makes a run that waits to retry try now. Refusals: ErrNotEnrolled,
  // ErrTenantSuspended (which writes the marker, so the network comes up once the suspension
  // ends), ErrDeviceBlocked, ErrNeedsReauth. ctx is not used for the run.
  base::Error Up(const base::Context& ctx) override;
  // Removes the marker and stops the run; ctx bounds only the wait for it (at most 5 s).
  // The only error is "clear desired_up: ..."; the run is stopped all the same.
  base::Error Down(const base::Context& ctx) override;
  // Stops the run and keeps the marker (shutdown, and the orchestrator's stop hook).
  void Stop(const base::Context& ctx);

  // The engine of the current run; none between runs or while a run waits to retry.
  std::shared_ptr<tunnel::Engine> CurrentEngine() const;
  // The current run generation (tests).
  std::uint64_t Generation() const;

 private:
  // The shared pointer's deleter: a host whose last holder lets go on a loop thread is not
  // joined there (its run threads may need that loop to end); its runs are stopped at once
  // and it is ended by ReapReleased (runtime/off_loop.h).
  static void Release(EngineHost* host);
  friend std::shared_ptr<EngineHost> NewEngineHost(base::Runtime&, std::shared_ptr<EngineSource>,
                                                   std::shared_ptr<daemon::StateStore>, std::string,
                                                   tunnel::StateCallback, tunnel::DevicesCallback,
                                                   RunEngineFunc, const base::Context&, Options);
  EngineHost(base::Runtime& rt, std::shared_ptr<EngineSource> source,
             std::shared_ptr<daemon::StateStore> store, std::string state_dir,
             tunnel::StateCallback on_state, tunnel::DevicesCallback on_devices,
             RunEngineFunc run_engine, const base::Context& root_ctx, Options options);

  struct Stopped;

  void SetEngine(std::shared_ptr<tunnel::Engine> engine);
  void ClearEngineIf(const std::shared_ptr<tunnel::Engine>& engine);
  std::shared_ptr<tunnel::Engine> NewEngine(const peer::Config& cfg);
  void Run(const base::Context& run_ctx, std::uint64_t gen, std::shared_ptr<tunnel::Engine> eng);
  std::shared_ptr<tunnel::Engine> RebuildEngine(std::uint64_t gen);
  void ReleaseCancelIf(std::uint64_t gen);
  base::Error StopRun(const base::Context& ctx, bool remove_marker);
  base::Error MarkDesiredUp();
  base::Error ClearDesiredUp();

  base::Runtime& rt_;
  const std::shared_ptr<EngineSource> source_;
  const std::shared_ptr<daemon::StateStore> store_;
  const std::string state_dir_;
  const tunnel::StateCallback on_state_;
  const tunnel::DevicesCallback on_devices_;
  const RunEngineFunc run_engine_;
  const base::Context root_ctx_;
  base::TimerQueue& timers_;

  // Serialises Up, StopRun, RebuildEngine and ReleaseCancelIf; taken before the source's and
  // the store's locks and before eng_mu_.
  mutable std::mutex mu_;
  base::CancelFunc cancel_;  // present exactly while a run exists
  std::shared_ptr<Stopped> stopped_;
  std::uint64_t gen_ = 0;
  // gen_ for the state reports, which engines make without waiting on mu_.
  std::atomic<std::uint64_t> current_gen_{0};

  base::Notify retry_now_;  // a token cuts a retry wait short

  mutable std::mutex eng_mu_;
  std::shared_ptr<tunnel::Engine> eng_;

  // The run tasks, each blocking a thread while its engine runs. Declared last: joined first.
  std::unique_ptr<base::TaskGroup> tasks_;
};

std::shared_ptr<EngineHost> NewEngineHost(base::Runtime& rt, std::shared_ptr<EngineSource> source,
                                          std::shared_ptr<daemon::StateStore> store,
                                          std::string state_dir, tunnel::StateCallback on_state,
                                          tunnel::DevicesCallback on_devices,
                                          RunEngineFunc run_engine, const base::Context& root_ctx,
                                          EngineHost::Options options = {});

}  // namespace corvane::runtime
