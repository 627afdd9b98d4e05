#pragma once
// The one owner of the signed-in account while the daemon runs: it resumes the stored account
// as a generation of control-plane loops (ManagedRuntime), halts a generation on a terminal
// control-plane refusal, publishes the matching standing to the state store and probes the
// control plane until the device recovers. Its generations' frames go to its FrameApplier
// (Frames()), which owns what they set.
//
//   ManagedOrchestrator orch(loop, root_ctx, state_dir, kClientVersion, store);
//   orch.SetDeps(set_config, current_engine);   // wiring, before any resume
//   orch.Resume(*state);                         // generation 1
//
// Locks, outermost first: resume_mu_ (account changes), then exit_mu_, then the applier's
// locks or mu_ (never both: mu_ is held with no other lock and no call out). The state store,
// control-plane requests, file writes and waits for a generation's loops run without mu_.
// Account operations block (they wait for a generation's loops): call them off the event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/client.h"
#include "agent/netmap.h"
#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "daemon/controllers.h"
#include "daemon/records.h"
#include "managed/conn_telemetry.h"
#include "managed/exit_networks.h"
#include "managed/frame_applier.h"
#include "managed/frame_hooks.h"
#include "managed/managed_runtime.h"
#include "managed/seams.h"
#include "netcheck/netcheck.h"
#include "peer/config.h"
#include "tunnel/filter_tun.h"
#include "wireguard/keys/keys.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::daemon {
class StateStore;
}  // namespace corvane::daemon

namespace corvane::dnsos {
class DnsApplier;
}  // namespace corvane::dnsos

namespace corvane::dnsd {
class Server;
struct QueryEvent;
}  // namespace corvane::dnsd

namespace corvane::tunnel {
class Engine;
}  // namespace corvane::tunnel

namespace corvane::managed {

// The version this daemon reports to the control plane.
inline constexpr std::string_view kClientVersion = "0.3.6";

// The class of one recovery-probe result.
enum class ProbeOutcome : int {
  kInconclusive = 0,
  kDeviceBlocked = 1,
  kTenantSuspended = 2,
  kPolicyDenied = 3,
  kOwnerDisabled = 4,
  kTokenInvalid = 5,
  kCleared = 6,
};

// Classifies a probe request's error by its wrap chain; the owner-disabled refusal wraps the
// token refusal and is therefore tested first.
ProbeOutcome ClassifyProbeResult(const base::Error& err);

// How often a halted device asks the control plane whether it may go on.
inline constexpr std::chrono::seconds kBlockedProbeInterval{30};
inline constexpr std::chrono::seconds kOwnerDisabledProbeInterval{60};
inline constexpr std::chrono::seconds kPolicyProbeInterval{60};

struct OrchestratorOptions {
  // Every control-plane client the orchestrator makes (extra CA file, resolver, timeouts).
  agent::ClientOptions client;
  // The clock of probe intervals and of the network-map stream's back-off; the real clock's
  // queue when null. Must outlive the orchestrator.
  base::TimerQueue* timers = nullptr;
  // The built-in STUN servers, asked after those the network map names. When unset, the
  // comma-separated list in CORVANE_STUN_SERVERS if that is set (empty: none), else the
  // public defaults.
  std::optional<std::vector<std::string>> fallback_stun_servers;
  // The generation loops' intervals.
  LoopIntervals intervals;
};

// Engine access and configuration hand-over of the data plane's owner.
using SetConfigFunc = std::function<void(std::optional<peer::Config>)>;
using EngineGetter = std::function<std::shared_ptr<tunnel::Engine>()>;

// Set by the daemon entry before any account operation, then read without a lock.
struct OrchestratorWiring {
  std::map<std::string, std::string> labels;
  // The system DNS applier; may be null.
  std::shared_ptr<dnsos::DnsApplier> sys_dns;
  dnsd::Server* dns_server = nullptr;
  bool userspace_mode = false;
  std::function<void(const std::vector<std::string>&)> on_search_domains;
  std::function<void(bool)> on_forwarding_wanted;
  std::function<void()> set_device_baseline;
  std::function<void()> stop_data_plane;
  std::function<void()> restore_data_plane;
  // The bypass detail route applier (user-space mode) and its clear; each may be empty.
  std::function<base::Error(const std::vector<base::Prefix>&)> bypass_routes;
  std::function<base::Error()> clear_bypass_routes;
  // The components frames reach beyond the engine and the state store; each may be null.
  std::shared_ptr<FrameDNS> dns;
  std::shared_ptr<FrameExit> exit;
  std::shared_ptr<FrameTelemetry> telemetry;
  std::shared_ptr<FrameAppConnector> app_connector;
  // Host names the exit's bypass routes need, resolved on the physical network; may be empty.
  std::function<base::Result<std::vector<base::Addr>>(const base::Context&, std::string_view)>
      exit_resolve_host;
};

// The claims an enrolment reads from an access token, unverified (the control plane verifies
// it): only a credential of three "."-separated parts whose middle one is unpadded URL-safe
// Base64 of a JSON object is a token; anything else (an auth key) has no claims.
struct TokenClaims {
  bool is_token = false;
  std::string sub;
  std::string tid;
  std::vector<std::string> amr;
};
TokenClaims ReadTokenClaims(std::string_view credential);

// A failed registration as the local API sees it: the enrolment sentinels of daemon/errors.h,
// a ControlplaneRejected for other refusals, anything else unchanged.
base::Error EnrollError(const base::Error& err);
// A control-plane failure of a running device: ErrNeedsReauth, ErrDeviceBlocked,
// ErrTenantSuspended, a ControlplaneRejected, anything else unchanged.
base::Error ControlplaneFailure(const base::Error& err);

// device_key.json: the key remembered per account. A file that does not load is rewritten.
base::Error RememberDeviceKey(const std::string& state_dir, std::string_view account,
                              std::string_view key);
base::Error ForgetDeviceKey(const std::string& state_dir, std::string_view account);

// The active account first (when it names a device) and the parked ones, sorted by tenant
// name and e-mail (both without case) and then id.
std::vector<daemon::Profile> SignedInProfiles(const std::string& state_dir);

// The relay check of the local API: every node of the relay map probed at once within 8 s,
// ranked, and one row per region (sorted by region) with its best node's round-trip time,
// whether that node answered, and whether the region is home (that of the best node that
// answered). No map or no nodes: no rows.
std::vector<daemon::NetCheckResult> CheckRelayRegions(
    const base::Context& ctx, const std::optional<agent::NetMapRelayMap>& map,
    const std::string& ca_file);

class ManagedOrchestrator {
 public:
  // root ends at daemon shutdown; every generation and probe runs under it. loop runs the
  // tasks and, like store, outlives the orchestrator.
  ManagedOrchestrator(base::Runtime& loop, base::Context root, std::string state_dir,
                      std::string client_version, std::shared_ptr<daemon::StateStore> store,
                      OrchestratorOptions options = {});
  // Ends every probe and generation and waits for their tasks.
  ~ManagedOrchestrator();
  ManagedOrchestrator(const ManagedOrchestrator&) = delete;
  ManagedOrchestrator& operator=(const ManagedOrchestrator&) = delete;

  // ---- wiring ----
  // Before any account operation: the frame applier is built with these components.
  void SetWiring(OrchestratorWiring wiring);
  void SetPrivileged(std::shared_ptr<PamRuntime> privileged);
  void SetDeps(SetConfigFunc set_config, EngineGetter current_engine);
  void SetCurrentEngine(EngineGetter getter);

  // What the generations' frames set, and the road they take to the engine.
  FrameApplier& Frames() { return *frames_; }
  const FrameApplier& Frames() const { return *frames_; }

  // The DNS server's query observer: the telemetry sees every answered query; a peer's query
  // also grants it the resources it resolved, when the app connector runs with an engine.
  void ObserveQuery(const dnsd::QueryEvent& event);

  // ---- accessors ----
  // The running engine; the getter is called with no orchestrator lock held.
  std::shared_ptr<tunnel::Engine> Engine() const;
  // The engine's input while an account is active.
  std::optional<peer::Config> CurrentConfig() const { return frames_->CurrentConfig(); }
  std::vector<base::Prefix> TunnelPrefixes() const;
  // The latest generation's number: grows at every start and every stop.
  std::uint64_t Generation() const;
  bool Active() const;
  ManagedRuntime& runtime() { return *runtime_; }
  // The connection telemetry of this daemon: it outlives accounts and generations.
  const std::shared_ptr<ConnTelemetry>& Telemetry() const { return telemetry_; }
  const std::shared_ptr<base::Notify>& MachineKeyWake() const { return machine_key_wake_; }
  // The active account's device token when its control plane is the same deployment as url;
  // empty otherwise.
  std::string MachineKeyDeviceToken(std::string_view url) const;
  // The daemon's own system-DNS applier is wired and accepts DNS settings.
  bool SystemDNSAccepted() const;

  // A control-plane client for one account, with this daemon's version and labels, reporting
  // capability 10 only when the daemon's own system-DNS applier accepts DNS.
  std::shared_ptr<agent::Client> NewAgentClient(std::string controlplane_url,
                                                std::string device_token, std::string device_id);

  struct KeyChoice {
    bool reused = false;
    wireguard::keys::PrivateKey key;
  };
  // The stored state's key, else the key remembered for account, else a new one.
  base::Result<KeyChoice> LoadOrGeneratePrivateKey(const std::optional<agent::State>& stored,
                                                   std::string_view account);

  // ---- account ----
  // Registers this device with the control plane at controlplane_url with token (an
  // enrolment key or a member's access token) and hostname (empty: the machine's), saves the
  // account as state.json and resumes it. Refusals: ErrInvalidHostname, ErrControlplaneMismatch,
  // ErrAccessTokenRejected, ErrEnrollDeviceBlocked, ErrTenantSuspended (daemon/errors.h); other
  // failures as the client reports them. Blocks on the network: call it off the event loop.
  base::Error Enroll(const base::Context& ctx, std::string_view credential,
                     std::string_view controlplane_url, std::string_view hostname);
  // Stops the active account, removes state.json (and with all every parked account) and
  // leaves the device unenrolled. Blocks up to 3 s for the offline report.
  base::Error Logout(const base::Context& ctx, bool all);
  // At daemon shutdown, once the root context has ended: waits for the loops and reports the
  // device offline (3 s at most). Changes nothing on disk or in the store.
  void ShutdownDisconnect();
  // Makes the parked account id active and parks the active one. ErrProfileNotFound for an id
  // that is not 8 lower-case hex digits or names no signed-in account.
  base::Error SwitchProfile(const base::Context& ctx, std::string_view id);
  // Sends feedback for the active account; ErrNotEnrolled without a complete one.
  base::Result<daemon::FeedbackReceipt> SendFeedback(const base::Context& ctx,
                                                     std::string_view message,
                                                     std::string_view diagnostics_json);
  // The profile list to the state store.
  void PublishProfiles();
  // The relay check over the latest relay map (CheckRelayRegions).
  std::vector<daemon::NetCheckResult> NetCheck(const base::Context& ctx);
  // The host's network changed: rebinds the engine's transport, refreshes DNS, republishes
  // the network settings and exit routes, and asks for a network report with a relay probe
  // forced sooner than usual.
  void NotifyNetworkChanged();
  // Ends whatever generation runs and starts the next from state (which has a private key, a
  // device id and a control-plane URL). Blocks until the old generation's loops are gone.
  void Resume(const agent::State& state);
  // host:port texts: the configured STUN server, the relay map's IPv4 addresses of its host
  // on the same port, then the built-in servers.
  std::vector<std::string> StunServerCandidates() const;
  // The active "state.json" when it names a device; none otherwise (an unreadable one is
  // logged).
  std::optional<agent::State> LoadActiveState();
  // The stored state of account: the active one when its account matches, else (for a
  // non-empty account) a parked one.
  std::optional<agent::State> SignedInState(std::string_view account);

  // ---- exit networks (lock order: exit_mu_ before mu_) ----
  // Passes the user's choice (empty: none) to the control plane; it takes effect when a
  // frame brings the lease. ErrExitNetworksUserspace, ErrExitNetworkUnavailable,
  // ErrNotEnrolled, or the control plane's refusal (ControlplaneFailure).
  base::Error SelectExitNetwork(const base::Context& ctx, std::string_view network_id);
  daemon::ExitNetworkStatus ExitNetworkStatus();
  // The exit part of the published network settings: none without a usable selection or when
  // a bypass host cannot be resolved to IPv4 (the device then stays on its direct path).
  std::optional<daemon::ExitNetworkSettings> DesiredExitNetworkSettings(
      const agent::NetMapFrame& frame);

  // ---- faults ----
  // The fault callback of generation n: halts it and moves the device to the terminal
  // standing the error names, probing for recovery where the device can recover by itself.
  // A fault of an older generation changes nothing.
  void HandleFault(std::uint64_t n, const base::Error& err);

 private:
  enum class ProbeKind { kBlocked, kPolicy };
  struct Probe;
  class DataPlane;
  friend class OrchestratorExit;

  // Every address that must stay on the physical network while all traffic goes to the exit.
  base::Result<std::vector<base::Addr>> ExitBypassHosts(const agent::NetMapFrame& frame);
  // Removes the exit part of the published network settings.
  void ClearNetworkSettingsExit();
  void OnControlplaneLink(bool up, const base::Error& err);
  std::string HomeRelayNodeID() const;
  // Builds the frame applier with what the wiring holds.
  std::unique_ptr<FrameApplier> NewFrames();

  void ResumeLocked(const agent::State& state);
  // ---- enrolment and account changes (resume_mu_ held by the *Locked ones' callers) ----
  bool ControlplaneMismatch(std::string_view controlplane_url) const;
  // Held by an enrolment of the active account: its registration may replace the running
  // generation's token (an empty hold otherwise).
  agent::TokenReplacement ExpectTokenReplacement(std::string_view account);
  base::Result<agent::RegisterResponse> RegisterWithKey(const base::Context& ctx,
                                                        agent::Client& client,
                                                        std::string_view credential,
                                                        std::string_view hostname,
                                                        const wireguard::keys::PrivateKey& key);
  void LabelAccount(const base::Context& ctx, agent::Client& client, std::string_view credential,
                    agent::State& state);
  base::Error CommitEnrollment(const agent::State& state, bool reused,
                               std::optional<agent::TimePoint> sign_in, bool mfa,
                               std::string_view controlplane_url);
  bool ReenrollInPlaceLocked(const agent::State& state, bool reused);
  void StopActiveLocked(const std::optional<agent::State>& state);
  // Returns the follow-up to run once resume_mu_ is released (may be empty) and the error.
  std::pair<std::function<void()>, base::Error> ReplaceActiveLocked(
      const std::optional<agent::State>& active_state,
      const std::function<base::Result<agent::State>()>& activate);
  void ReleaseAccountDNS();
  void DisconnectBestEffort(const std::optional<agent::State>& state);
  void DropParkedDuplicates(const agent::State& state);
  void StartBlockedProbe(std::uint64_t n, base::Duration interval);
  void StartPolicyProbe(std::uint64_t n);
  void StartProbe(std::uint64_t n, base::Duration interval, ProbeKind kind);
  // One probe request and its settlement, on a thread of the probe group; true ends the probe.
  bool ProbeOnce(const Probe& probe);
  bool SettleBlockedProbe(const Probe& probe, ProbeOutcome outcome);
  bool SettlePolicyProbe(const Probe& probe, ProbeOutcome outcome, const base::Error& err);
  // Resumes the probe's account; the caller holds resume_mu_ and has seen the probe live.
  void ResumeAfterBlockLocked(const Probe& probe, std::function<void()>& restore);
  void StopBlockedProbe();
  base::Result<base::AddrPort> DiscoverMapped(const base::Context& ctx,
                                              const std::vector<std::string>& servers);

  friend struct ProbeTasks;
  friend struct OrchestratorTestAccess;

  base::Runtime& loop_;
  const base::Context root_;
  const std::string state_dir_;
  const std::string client_version_;
  const std::shared_ptr<daemon::StateStore> store_;
  const OrchestratorOptions options_;
  base::TimerQueue& timers_;
  const std::vector<std::string> fallback_stun_;
  OrchestratorWiring wiring_;
  std::shared_ptr<base::Notify> machine_key_wake_;
  // Per-peer traffic between reports; declared before the runtime that uses it.
  PeerTrafficDiffer peer_differ_;
  MetricsCollector host_metrics_;
  // Forwarded traffic between two network reports.
  ThroughputMeter throughput_;
  const std::shared_ptr<ConnTelemetry> telemetry_ = std::make_shared<ConnTelemetry>();
  std::unique_ptr<ManagedRuntime> runtime_;
  // Recovery probes, under root_.
  std::unique_ptr<base::TaskGroup> probes_;
  // Shared with the data plane's getters, which the applier calls.
  base::AtomicSharedPtr<const EngineGetter> current_engine_;
  base::AtomicSharedPtr<const SetConfigFunc> set_config_;
  std::unique_ptr<FrameApplier> frames_;

  std::mutex resume_mu_;
  std::mutex exit_mu_;
  mutable std::mutex mu_;

  // ---- guarded by mu_ ----
  bool active_ = false;
  base::CancelFunc cancel_;
  base::Context gen_ctx_;
  base::CancelFunc probe_cancel_;
  std::uint64_t generation_ = 0;
  std::string controlplane_url_;
  std::string device_token_;
  std::string device_id_;
  std::string account_;
  std::shared_ptr<agent::Client> client_;
  std::optional<agent::TimePoint> pending_user_auth_;
  bool pending_mfa_ = false;
};

}  // namespace corvane::managed
