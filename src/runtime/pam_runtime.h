#pragma once
// The privileged-access gateway inside the daemon: built once from the environment, fed every
// network-map frame, handed the intercepted TCP connections of the user-space stack, and
// asked for the destinations the packet filter must drop.
//
//   auto pam = PAMRuntime::New(rt, daemon_ctx, state_dir, /*userspace=*/true, &audit, tasks);
//   orchestrator.SetPrivileged(pam);   // SetClient, ApplyFrame, BlockedTargets
//   net.SetInterceptor(pam);           // Intercepts, Handle
//   pam->Close();                      // at shutdown, before the audit log closes
//
// Locks: client_mu_, sources_mu_ and mu_ are never nested; the gateway's Update runs outside
// mu_, its Targets (own lock) under it.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/netmap.h"
#include "base/context.h"
#include "base/netip.h"
#include "filter/filter.h"
#include "managed/seams.h"
#include "pam/proxy.h"
#include "userspace/stack.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
class LineWriter;
}  // namespace corvane::base

namespace corvane::pam {
class Uploader;
class PamAuditLog;
}  // namespace corvane::pam

namespace corvane::runtime {

// Frame records to gateway records. Pure apart from their warnings; entries they cannot use
// are left out.
std::vector<pam::Resource> FramePAMResources(
    const std::vector<agent::NetMapPrivilegedResource>& resources);
struct FrameWebAppResult {
  std::shared_ptr<const pam::ServingCA> serving_ca;
  std::shared_ptr<const pam::WebApp> web_app;
};
// Both absent on any problem.
FrameWebAppResult FrameWebApp(const agent::NetMapPrivilegedResource& resource);
std::vector<base::AddrPort> FrameWebAppUpstreams(
    const std::vector<agent::NetMapPrivilegedResource>& resources);
std::vector<pam::Identity> FramePAMIdentities(
    const std::vector<agent::NetMapPrivilegedIdentity>& identities);

// The overlay address of a frame's self text: a prefix's address, a plain address, or none.
std::optional<base::Addr> ParseOverlayIPv4(std::string_view text);

// The environment as the runtime reads it once; empty means unset.
using EnvLookup = std::function<std::string(const std::string&)>;

// Sends the targets' TCP arriving from the tunnel to the gateway's listener (kernel mode).
class PAMRedirect {
 public:
  virtual ~PAMRedirect() = default;
  virtual base::Error Apply(const std::vector<base::AddrPort>& targets, base::AddrPort listen) = 0;
  virtual void Clear() = 0;
};

// An nftables table of our own ("corvane_pam") with one destination-NAT rule per target for
// packets arriving on interface. The nft program is found through PATH.
std::shared_ptr<PAMRedirect> NewNftRedirect(std::string interface);

class PAMRuntime final : public managed::PamRuntime,
                         public userspace::TCPInterceptor,
                         public std::enable_shared_from_this<PAMRuntime> {
 public:
  static constexpr std::size_t kSlots = 512;
  static constexpr int kSlotsPerSource = 64;

  // Virtual address -> real address of the app connector.
  using Translator = std::function<std::map<base::Addr, base::Addr>()>;

  struct Deps {
    base::Runtime* rt = nullptr;
    base::Context ctx;  // the daemon's
    std::string state_dir;
    bool userspace = true;
    pam::PamAuditLog* audit = nullptr;  // may be null (records dropped)
    base::TaskGroup* tasks = nullptr;   // the daemon's; runs the Vault check
    EnvLookup env;                      // empty: the process environment
    // Kernel mode: the redirect into the gateway's listener; null: none (targets dropped).
    std::shared_ptr<PAMRedirect> redirect;
    // Overrides for tests: the gateway options' clock-free parts.
    std::function<void(pam::Options&)> adjust_options;
  };

  // Null when the gateway cannot be built ("pam.proxy.setup_failed").
  static std::shared_ptr<PAMRuntime> New(Deps deps);
  ~PAMRuntime() override;

  // managed::PamRuntime
  void SetClient(std::shared_ptr<agent::Client> client) override;
  void ApplyFrame(const agent::NetMapFrame& frame) override;
  bool RefreshTranslations() override;
  std::vector<filter::Blocked> BlockedTargets() override;

  // userspace::TCPInterceptor
  bool Intercepts(base::AddrPort destination) override;
  void Handle(const base::Context& ctx, std::shared_ptr<userspace::Conn> conn,
              base::AddrPort source, base::AddrPort destination) override;

  void SetTranslator(Translator translator);
  // Stops key publication, drains the gateway (3 s), flushes the uploader; idempotent.
  void Close();

  // A slot for one connection from source, or null when 64 from it or 512 in all are taken.
  // The release runs when the returned object goes.
  std::shared_ptr<void> Acquire(base::Addr source);

  // Session reports and signing keys to the current control-plane client.
  base::Error Send(const base::Context& ctx, const std::vector<pam::SessionEvent>& events);
  base::Error SendSigningKeys(const base::Context& ctx,
                              const std::vector<pam::WebAppSigningKey>& keys);

  pam::Proxy& proxy() { return *proxy_; }
  const std::string& recording_mode() const { return recording_mode_; }
  const std::string& RecordingDir() const { return recording_dir_; }

  // The signing-key publisher's back-off after a failure following prev.
  static base::Duration NextKeysBackoff(base::Duration prev);

 private:
  PAMRuntime() = default;
  void RunKeyPublisher();
  base::Result<std::vector<std::string>> SyncSigningKeys(const std::vector<std::string>& last);
  void WakeSigningKeys();
  void release(base::Addr source);

  std::vector<base::AddrPort> WithTranslationsLocked(std::vector<base::AddrPort> list) const;
  std::vector<base::AddrPort> InterceptTargetsLocked() const;
  void ReconcileLocked();
  std::vector<filter::Blocked> BlockedTargetsLocked() const;
  base::Result<std::uint16_t> EnsureListenerLocked(base::Addr overlay);
  void CloseListenerLocked();
  void AcceptLoop(int fd);

  base::Context ctx_;
  bool userspace_ = true;
  std::shared_ptr<pam::Proxy> proxy_;
  std::unique_ptr<pam::Uploader> uploader_;
  std::unique_ptr<base::TaskGroup> ssh_tasks_;
  std::string recording_mode_, recording_dir_;

  std::mutex sources_mu_;
  std::map<base::Addr, int> sources_;
  std::size_t slots_used_ = 0;

  std::mutex client_mu_;
  std::shared_ptr<agent::Client> client_;

  // Uploader and key publisher threads with their stop signals.
  base::CancelFunc stop_uploader_;
  std::thread uploader_thread_;
  std::thread keys_thread_;
  std::mutex keys_mu_;
  std::condition_variable keys_cv_;
  bool keys_wake_ = false;
  bool keys_stop_ = false;
  std::atomic<bool> keys_stale_{false};
  base::Registration keys_on_done_;
  std::function<base::Error(const base::Context&, const std::vector<pam::WebAppSigningKey>&)>
      report_signing_keys_;

  std::once_flag close_once_;

  mutable std::mutex mu_;
  std::optional<base::Addr> overlay_;
  Translator translator_;
  std::vector<base::AddrPort> protected_;
  std::vector<base::AddrPort> upstreams_;
  std::vector<filter::Blocked> blocked_;
  bool warned_ = false;
  // Set by Close: the listener and the redirect stay down.
  bool closed_ = false;
  // A redirect table is installed (the last update that worked, until a clear).
  bool redirected_ = false;
  std::shared_ptr<PAMRedirect> redirect_;
  int listener_ = -1;
  base::AddrPort listen_addr_;
};

// What the daemon and direct mode start for the gateway: the audit log, its output and the
// runtime, closed in that order.
struct PrivilegedAccess {
  // Shared with the writer's thread, which may start after Close has returned.
  std::shared_ptr<pam::PamAuditLog> audit;
  std::shared_ptr<base::LineWriter> out;
  std::shared_ptr<PAMRuntime> runtime;

  PrivilegedAccess();
  PrivilegedAccess(PrivilegedAccess&&) noexcept;
  PrivilegedAccess& operator=(PrivilegedAccess&&) noexcept;
  // Also on an early return: the audit writer must be stopped before its log goes.
  ~PrivilegedAccess();

  // The audit log and its writer, a thread on tasks writing to standard output.
  void StartAuditLog(base::TaskGroup& tasks);
  // The runtime first: its drain still writes audit records.
  void Close();

 private:
  bool closed_ = false;
};

}  // namespace corvane::runtime
