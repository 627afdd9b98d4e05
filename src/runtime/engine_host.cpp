/*
 * Drives one retrying engine run at a time from Up to Down or Stop. Up refuses or starts a run: it
 * bumps the generation, builds and publishes an engine, then spawns a thread that loops in Run,
 * rebuilding the engine after each failure. StopRun cancels that run's context, unpublishes its
 * engine and waits for the thread's end through a Stopped object shared by both. An old thread may
 * still be winding down when a new Up arrives, so whatever it does to shared state first compares
 * its generation or its engine pointer with the current one.
 */
#include "runtime/engine_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"
#include "runtime/off_loop.h"

namespace corvane::runtime {

namespace log = base::log;

namespace {

// An engine keeps its configuration by reference: the pair lives as long as anybody holds the
// engine the host hands out (an aliasing pointer into this box).
struct EngineBox {
  peer::Config cfg;
  // Declared after cfg so that it is destroyed first, while the configuration it refers to still
  // exists.
  std::shared_ptr<tunnel::Engine> engine;
};

}  // namespace

// Closed once when a run task has ended.
struct EngineHost::Stopped {
  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  // False when ctx ended first.
  bool Wait(const base::Context& ctx) {
    base::ContextWaiter waiter(ctx);
    std::unique_lock lk(mu);
    // The predicate lets a Close that came before this call count, so a run that has already ended
    // is not waited for.
    return waiter.Wait(lk, cv, [this] { return closed; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

std::string DesiredUpPath(const std::string& state_dir) {
  return base::JoinPath(state_dir, "desired_up");
}

bool DesiredUpMarked(const std::string& state_dir) {
  struct stat st {};
  return ::stat(DesiredUpPath(state_dir).c_str(), &st) == 0;
}

std::string EngineErrorCode(const base::Error& err) {
  if (!err) return "";
  if (std::string category = tunnel::CategoryOf(err); !category.empty()) return category;
  const std::string text = base::ToLower(err.Message());
  // Rows are tried in order and the first hit wins, so "dns lookup timed out" gives "dns" and
  // "handshake timeout" gives "timeout", not "auth". The words are in lower case because the text
  // was lowered above.
  static const std::pair<const char*, std::vector<std::string_view>> kRows[] = {
      {"dns", {"dns", "resolve", "lookup"}},
      {"relay", {"relay", "ticket", "stun"}},
      {"timeout", {"timeout", "timed out", "deadline"}},
      {"auth", {"auth", "handshake", "private key", "parse key"}},
  };
  for (const auto& [code, words] : kRows) {
    for (std::string_view word : words) {
      if (text.find(word) != std::string::npos) return code;
    }
  }
  return "";
}

std::shared_ptr<EngineHost> NewEngineHost(base::Runtime& rt, std::shared_ptr<EngineSource> source,
                                          std::shared_ptr<daemon::StateStore> store,
                                          std::string state_dir, tunnel::StateCallback on_state,
                                          tunnel::DevicesCallback on_devices,
                                          RunEngineFunc run_engine, const base::Context& root_ctx,
                                          EngineHost::Options options) {
  return std::shared_ptr<EngineHost>(
      new EngineHost(rt, std::move(source), std::move(store), std::move(state_dir),
                     std::move(on_state), std::move(on_devices), std::move(run_engine), root_ctx,
                     options),
      &EngineHost::Release);
}

void EngineHost::Release(EngineHost* host) {
  ReleaseOffLoop([host] { host->tasks_->Stop(); }, [host] { delete host; });
}

EngineHost::EngineHost(base::Runtime& rt, std::shared_ptr<EngineSource> source,
                       std::shared_ptr<daemon::StateStore> store, std::string state_dir,
                       tunnel::StateCallback on_state, tunnel::DevicesCallback on_devices,
                       RunEngineFunc run_engine, const base::Context& root_ctx, Options options)
    : rt_(rt),
      source_(std::move(source)),
      store_(std::move(store)),
      state_dir_(std::move(state_dir)),
      on_state_(std::move(on_state)),
      on_devices_(std::move(on_devices)),
      run_engine_(run_engine ? std::move(run_engine)
                             : RunEngineFunc([](const base::Context& ctx, tunnel::Engine& e) {
                                 return e.Start(ctx);
                               })),
      root_ctx_(root_ctx),
      timers_(options.timers ? *options.timers : base::TimerQueue::Default()),
      tasks_(std::make_unique<base::TaskGroup>(rt.Io().get_executor(), root_ctx, "engine.host")) {}

EngineHost::~EngineHost() {
  // Runs derive from the group's context: this ends them, and their tasks are joined.
  tasks_->Stop();
  // Run threads use this object's members through a raw pointer, so they must have ended before
  // any member is destroyed.
  tasks_->Wait();
}

std::shared_ptr<tunnel::Engine> EngineHost::CurrentEngine() const {
  std::lock_guard lk(eng_mu_);
  return eng_;
}

std::uint64_t EngineHost::Generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void EngineHost::SetEngine(std::shared_ptr<tunnel::Engine> engine) {
  std::lock_guard lk(eng_mu_);
  eng_ = std::move(engine);
}

void EngineHost::ClearEngineIf(const std::shared_ptr<tunnel::Engine>& engine) {
  std::lock_guard lk(eng_mu_);
  // A run that ends late finds a newer run's engine here and leaves it alone.
  if (eng_ == engine) eng_.reset();
}

// Call with mu_ held: it reads gen_ and ties the engine's state reports to that value.
std::shared_ptr<tunnel::Engine> EngineHost::NewEngine(const peer::Config& cfg) {
  auto box = std::make_shared<EngineBox>();
  box->cfg = cfg;
  // A run that outlived its stop (a hung engine, then a new Up) must not overwrite the state
  // the newer run reports.
  tunnel::StateCallback on_state = [this, gen = gen_](std::string_view state, std::string_view mode,
                                                      const base::Error& err) {
    if (gen == current_gen_.load()) on_state_(state, mode, err);
  };
  box->engine = tunnel::Engine::New(rt_, box->cfg, std::move(on_state), on_devices_);
  // Shares ownership with the box but points at the engine, so holding the engine also keeps its
  // configuration alive.
  std::shared_ptr<tunnel::Engine> eng(box, box->engine.get());

  eng->SetLocalIPv6(source_->SelfOverlayIPv6CIDR());
  // The hook is handed to the engine itself; a strong pointer in it would let the engine keep
  // itself alive.
  std::weak_ptr<tunnel::Engine> weak = eng;
  eng->SetStopHook([source = source_, weak] {
    if (auto e = weak.lock()) source->FlushTraffic(*e);
  });
  eng->SetListenPortChangeCallback([source = source_](std::uint16_t port) {
    log::Info("engine.listen_port.changed",
              {{"listen_port", static_cast<int>(port)}, {"action", "report_now"}});
    source->TriggerReport();
  });
  if (source_->ForwardingIntent()) eng->SetForwardingEnabled(true);
  if (auto translations = source_->AddressTranslations()) {
    eng->SetAddressTranslationSource(std::move(translations));
  }
  if (auto hint = source_->ResourceHint()) eng->SetResourceHint(std::move(hint));
  if (auto settled = source_->ResolvedGrantSettled()) {
    eng->SetResolvedGrantSettled(std::move(settled));
  }
  if (auto dns = source_->DNSResponder()) eng->SetDNSResponder(std::move(dns));
  return eng;
}

base::Error EngineHost::Up(const base::Context&) {
  std::lock_guard lk(mu_);
  // A run exists, either running or waiting to retry. The signal ends a retry wait early, and no
  // second run is started.
  if (cancel_) {
    retry_now_.Signal();
    return {};
  }
  auto cfg = source_->CurrentConfig();
  if (!cfg) return daemon::ErrNotEnrolled;
  if (store_->BlockedReason() == "tenant_suspended") {
    // A failed write is only logged; the caller gets the suspension error either way.
    if (base::Error err = MarkDesiredUp()) {
      log::Warn(
          "engine.desired_up.persist_failed",
          {{"err", err}, {"reason", "tenant_suspended"}, {"action", "no_auto_connect_on_resume"}});
    }
    return daemon::ErrTenantSuspended;
  }
  const daemon::StateStore::Managed managed = store_->GetManaged();
  if (managed.blocked) return daemon::ErrDeviceBlocked;
  if (managed.needs_reauth) return daemon::ErrNeedsReauth;

  auto [run_ctx, cancel] = base::WithCancel(tasks_->Ctx());
  // Must precede NewEngine, which captures gen_. From the store on, state reports of engines from
  // earlier runs are dropped.
  const std::uint64_t gen = ++gen_;
  current_gen_.store(gen);
  // Waited for before the engine is built because NewEngine reads the overlay IPv6 prefix, which
  // comes from the network map. mu_ stays held, so a Down or Stop arriving now queues behind this
  // wait.
  source_->WaitFirstFrame(kFirstFrameWait);
  std::shared_ptr<tunnel::Engine> eng = NewEngine(*cfg);
  SetEngine(eng);
  // The host owns the source, so the accessor holds the host weakly to avoid an ownership cycle.
  source_->SetCurrentEngine([weak = weak_from_this()]() -> std::shared_ptr<tunnel::Engine> {
    auto host = weak.lock();
    return host ? host->CurrentEngine() : nullptr;
  });
  cancel_ = cancel;
  auto stopped = std::make_shared<Stopped>();
  stopped_ = stopped;
  // Drops a token left from an earlier run, which would otherwise cut this run's first retry wait
  // short.
  retry_now_.TryWait();
  // Reported before the thread starts, so it comes ahead of anything this engine reports. The
  // callback runs under mu_ and must not call back into Up, Down or Stop.
  on_state_("connecting", "", {});

  base::Error spawn =
      tasks_->SpawnThread([this, run_ctx = run_ctx, gen, eng, stopped](base::Context) {
        struct Finish {
          EngineHost* host;
          std::uint64_t gen;
          Stopped* stopped;
          // Runs however Run is left. cancel_ is released before Close, so whoever Close wakes
          // finds this run no longer registered.
          ~Finish() {
            host->ReleaseCancelIf(gen);
            stopped->Close();
          }
        } finish{this, gen, stopped.get()};
        Run(run_ctx, gen, eng);
      });
  if (spawn) {
    // No thread for the run: nothing runs, so nothing is left behind.
    cancel_ = nullptr;
    stopped_ = nullptr;
    cancel();
    ClearEngineIf(eng);
    on_state_("error", "", spawn);
    return base::Errorf("start engine: %w", spawn);
  }
  // The run is already going, so a failed write costs only the automatic start after a restart,
  // and Up still succeeds.
  if (base::Error err = MarkDesiredUp()) {
    log::Warn("engine.desired_up.persist_failed",
              {{"err", err}, {"action", "no_auto_connect_on_restart"}});
  }
  return {};
}

void EngineHost::Run(const base::Context& run_ctx, std::uint64_t gen,
                     std::shared_ptr<tunnel::Engine> eng) {
  const base::Clock& clock = timers_.clock();
  base::Duration delay = kRetryFirst;
  for (;;) {
    const base::MonoTime started = clock.Now();
    base::Error err = run_engine_(run_ctx, *eng);
    // Unpublished before the retry wait, so CurrentEngine gives nothing while no engine runs.
    ClearEngineIf(eng);
    // An end without error is not retried; the thread's finisher clears cancel_, so the next Up
    // starts a new run.
    if (!err) return;
    // Quick failures wait 2, 4, 8, 16, 32, 60, 60 s. If a run then lasts 61 s before failing, the
    // next wait is 2 s again.
    if (clock.Now() - started > kRetryReset) delay = kRetryFirst;
    if (!run_ctx.Done()) {
      log::Warn("engine.run_failed", {{"err", err}, {"action", "retry"}, {"retry_in", delay}});
    }
    {
      auto [wait_ctx, wait_cancel] = base::WithTimeout(run_ctx, delay, timers_);
      // Ends on a token from Up, on the delay running out or on cancellation; only the last ends
      // the loop, as the check below shows.
      retry_now_.Wait(wait_ctx);
      wait_cancel();
    }
    if (run_ctx.Done()) {
      // Down does not change the generation, so a stopped run still reports this unless a newer Up
      // has taken over.
      if (gen == current_gen_.load()) on_state_("disconnected", "", {});
      return;
    }
    eng = RebuildEngine(gen);
    delay = std::min(2 * delay, kRetryMax);
    if (!eng) return;
  }
}

std::shared_ptr<tunnel::Engine> EngineHost::RebuildEngine(std::uint64_t gen) {
  // Check and publish happen under one lock, so a Down cannot fall between them and have a stopped
  // run's engine reappear. Null means the run was stopped or replaced, or the configuration is
  // gone, and ends the loop.
  std::lock_guard lk(mu_);
  if (gen != gen_ || !cancel_) return nullptr;
  auto cfg = source_->CurrentConfig();
  if (!cfg) return nullptr;
  std::shared_ptr<tunnel::Engine> eng = NewEngine(*cfg);
  SetEngine(eng);
  return eng;
}

void EngineHost::ReleaseCancelIf(std::uint64_t gen) {
  std::lock_guard lk(mu_);
  if (gen != gen_ || !cancel_) return;
  cancel_();
  cancel_ = nullptr;
}

base::Error EngineHost::StopRun(const base::Context& ctx, bool remove_marker) {
  std::unique_lock lk(mu_);
  base::Error result;
  // Done even when no run exists; an error is kept for the return value and does not prevent the
  // stop.
  if (remove_marker) result = ClearDesiredUp();
  if (!cancel_) {
    lk.unlock();
    // A stale error of an earlier run is cleared.
    if (store_->GetConnection().status == "error") on_state_("disconnected", "", {});
    return result;
  }
  cancel_();
  // Cleared under the lock, so a following Up starts a fresh run even if this thread has not ended
  // yet.
  cancel_ = nullptr;
  std::shared_ptr<Stopped> stopped = std::move(stopped_);
  SetEngine(nullptr);
  // Must come before the wait: the ending thread takes mu_ in ReleaseCancelIf before it closes
  // stopped, so holding the lock would stall until the limit.
  lk.unlock();

  auto [wait_ctx, wait_cancel] = base::WithTimeout(ctx, kStopWait, timers_);
  const bool ended = stopped->Wait(wait_ctx);
  wait_cancel();
  // Warns only when the host's own 5 s limit ran out, not when the caller's context ended first.
  if (!ended && !ctx.Done()) {
    log::Warn("engine.stop_wait.expired", {{"wait", kStopWait}, {"action", "return_early"}});
  }
  return result;
}

base::Error EngineHost::Down(const base::Context& ctx) {
  if (base::Error err = StopRun(ctx, true)) return base::Errorf("clear desired_up: %w", err);
  return {};
}

void EngineHost::Stop(const base::Context& ctx) {
  (void)StopRun(ctx, false);
}

base::Error EngineHost::MarkDesiredUp() {
  if (base::Error err = base::MkdirAll(state_dir_, 0700)) return err;
  // The content stays empty because DesiredUpMarked looks only at whether the file exists.
  return base::WriteFileAtomic(DesiredUpPath(state_dir_), "", 0600);
}

base::Error EngineHost::ClearDesiredUp() {
  const std::string path = DesiredUpPath(state_dir_);
  // A marker that is already absent counts as cleared, so repeated Downs succeed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Errorf("remove %s: %w", path, base::Error::FromErrno(errno));
}

}  // namespace corvane::runtime
