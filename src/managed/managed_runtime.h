#pragma once
// The control-plane loops of one account generation: the network-map stream, the heartbeat,
// the network-report scheduler, the traffic report and the flow sweep, started together
// against one client under the generation's context and ended together when that context
// ends. One ManagedRuntime serves every generation of the process.
//
//   ManagedRuntime rt(loop, hooks, options);
//   rt.Run(gen_ctx, client, [n](const base::Error& err) { HandleFault(n, err); });
//   ...
//   cancel_gen();   // the owner ends the generation
//   rt.Wait();      // every loop has returned
//
// The loops are tasks on the daemon's event loop; calls of the control-plane client, which
// block, and other blocking steps (STUN, probes) borrow a thread of the generation's task group
// for the step. Run and Wait block and must not be
// called on a loop thread. The runtime also keeps the state the loops share: whether the data
// plane is up, and this device's public addresses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/client.h"
#include "agent/netmap.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "managed/host_metrics.h"
#include "managed/seams.h"
#include "managed/traffic.h"
#include "netcheck/netcheck.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::managed {

class ConnTelemetry;

// This device's public addresses as last discovered; invalid while unknown.
struct SelfEndpoints {
  base::Addr public_ipv4;
  base::Addr public_ipv6;
  friend bool operator==(const SelfEndpoints&, const SelfEndpoints&) = default;
};

using FaultFunc = std::function<void(const base::Error& err)>;

struct ReportMemory;
struct ReportFields;

// True for the control-plane refusals that end an account's normal operation: an invalid or
// expired device token (also with a disabled owner), a blocked device, a sign-in policy
// denial and a suspended tenant.
bool IsTerminalDeviceFault(const base::Error& err);

// The runtime's hooks, bound once when it is built. on_frame and stun_servers are required;
// any other may be empty and is then skipped (with the default its caller states).
struct RuntimeHooks {
  std::function<std::vector<std::string>()> stun_servers;
  // The public endpoint seen through the running engine's WireGuard socket.
  std::function<base::Result<base::AddrPort>(const base::Context&, const std::vector<std::string>&)>
      discover_mapped;
  // Takes the frame over: nothing else keeps it.
  std::function<void(agent::NetMapFrame)> on_frame;
  std::function<void(bool up, const base::Error& err)> on_netmap_link;
  std::function<void()> on_self_public_change;
  // Single-slot signal queues; made by the builder when left null.
  std::shared_ptr<base::Notify> report_trigger;
  std::shared_ptr<base::Notify> domain_routes_trigger;
  std::shared_ptr<base::Notify> data_plane_change;
  // Subnet routes this device advertises (direct mode only).
  std::vector<std::string> advertised_routes;
  std::function<std::optional<agent::NetMapRelayMap>()> relay_map;
  std::function<void(const std::string& region)> on_home_region_change;
  std::function<void(netcheck::RankingPtr ranking)> on_relay_ranking_change;
  std::function<std::string()> home_relay_node_id;
  std::function<int()> active_tunnels;
  std::function<std::uint16_t()> listen_port;
  // Runs after each successful heartbeat (the exit node's own heartbeat), on the heartbeat's
  // thread.
  std::function<void(const base::Context&, agent::Client&)> after_heartbeat;
  // The current engine's traffic accounting, or null without an engine; no traffic reports
  // when empty.
  std::function<std::shared_ptr<TrafficSource>()> current_traffic;
  // Per-peer rows of a report (none when unavailable).
  HarvestPeersFunc harvest_peers_from;
  // Ends idle flows in the engine; no sweep when empty.
  std::function<void()> sweep_flows;
  // The app connector's domain routes (none: no list yet); reports carry no domain routes
  // when empty.
  std::function<std::optional<std::vector<agent::DomainRoute>>()> domain_routes;
  // The connector patterns the current telemetry view maps to a resource id; none when empty.
  std::function<std::vector<std::string>(const std::string& resource_id)> resource_patterns;
  // Measures the relay nodes; the HTTPS probe with the system's roots when empty.
  std::function<std::vector<netcheck::NodeLatency>(const base::Context&,
                                                   const std::vector<netcheck::NodeTarget>&)>
      probe_nodes;
  // Attributes the rows of traffic reports; rows go out unattributed when empty.
  std::shared_ptr<ConnTelemetry> telemetry;
  // The host's load, given the active tunnel count; zeros when empty.
  std::function<HostMetric(std::int64_t active_tunnels)> metrics;
};

inline constexpr std::chrono::seconds kFlowSweepInterval{30};

inline constexpr std::chrono::seconds kHeartbeatInterval{60};
// The device token is refreshed once this little of its life is left.
inline constexpr std::chrono::hours kTokenRefreshWindow{24};

inline constexpr std::chrono::seconds kNetworkReportInterval{60};

// How often the loops run. Shorter intervals serve only tests of the running daemon.
struct LoopIntervals {
  base::Duration heartbeat = kHeartbeatInterval;
  base::Duration report = kNetworkReportInterval;
  // Traffic windows end on multiples of this on the UTC wall clock (whole seconds).
  base::Duration traffic_window = kTrafficWindow;
  // At most this long between machine-key polls (tests); the served refresh time when none.
  std::optional<base::Duration> machine_key;
  // The connection log's drop report (tests); every 60 s when none.
  std::optional<base::Duration> conn_log;
};

// Intervals from text such as "heartbeat=2,report=2,traffic=10,machine_key=1,conn_log=1": whole
// seconds from 1 to 3600 per loop, each key optional. An error for anything else, leaving the
// defaults.
base::Result<LoopIntervals> ParseLoopIntervals(std::string_view text);

struct RuntimeOptions {
  // The network-map stream's limits and back-off wait.
  agent::NetmapOptions netmap;
  // The clock of the loops' intervals; the real clock's queue when null. Must outlive the
  // runtime.
  base::TimerQueue* timers = nullptr;
  // Wall-clock time, against which the device token's expiry is measured; the system clock
  // when empty.
  std::function<agent::TimePoint()> wall_now;
  LoopIntervals intervals;
};
// Domain-route triggers lead to a report at most this often.
inline constexpr std::chrono::seconds kDomainRoutesDebounce{5};
// A non-empty list of domain routes is sent again after this long even when unchanged.
inline constexpr std::chrono::seconds kDomainRoutesResend{3600};

// The relay nodes of the map that have a relay endpoint, regions and nodes in map order.
std::vector<netcheck::NodeTarget> RelayNodeTargets(const std::optional<agent::NetMapRelayMap>& map);

// Refreshes the client's device token when kTokenRefreshWindow or less is left before its
// expiry (a zero expiry counts as expired) and stores the new expiry in the client.
base::Error MaybeRefreshToken(const base::Context& ctx, agent::Client& client,
                              agent::TimePoint now);

class ManagedRuntime {
 public:
  // loop runs the tasks and must outlive the runtime.
  ManagedRuntime(base::Runtime& loop, RuntimeHooks hooks, RuntimeOptions options = {});
  // Waits for the current generation's tasks; the owner ends their context first.
  ~ManagedRuntime();
  ManagedRuntime(const ManagedRuntime&) = delete;
  ManagedRuntime& operator=(const ManagedRuntime&) = delete;

  // The privileged-access runtime, or null; set while wiring, before the first Run.
  void SetPrivileged(std::shared_ptr<PamRuntime> privileged);
  std::shared_ptr<PamRuntime> Privileged() const { return privileged_.load(); }

  // The app connector's domain routes, which network reports carry when they changed, when
  // not yet delivered in a generation, and hourly while not empty; set while wiring. Takes
  // the place of the hooks' domain_routes.
  using DomainRoutesFunc = std::function<std::vector<agent::DomainRoute>()>;
  void SetDomainRoutes(DomainRoutesFunc source);

  // The subnets the next network report probes (the latest frame's).
  void SetProbeSubnets(std::vector<std::string> subnets);
  std::vector<std::string> ProbeSubnets() const;
  // Asks the next network report for a relay probe and wakes the report scheduler without
  // waiting.
  void TriggerProbe();
  // Takes a pending relay-probe request.
  bool TakeProbeRequest() { return probe_requested_.exchange(false); }
  bool ForceProbePending() const { return probe_requested_.load(); }
  // Wake the report scheduler without waiting: a report at once, or one carrying the domain
  // routes within kDomainRoutesDebounce of the previous such report.
  void TriggerReport() { hooks_.report_trigger->Signal(); }
  void TriggerDomainRoutesReport() { hooks_.domain_routes_trigger->Signal(); }

  // The engine's grant hook: true when a route for address under one of the resource's
  // connector domains has been delivered to the control plane in this generation, which then
  // lets the traffic through its packet filter. Lock-free.
  bool ResolvedGrantSettled(base::Addr address, const std::string& resource_id) const;
  // The newest host sample (taken on every report pass); null before the first.
  std::shared_ptr<const HostMetric> LatestHost() const { return latest_host_.load(); }

  // Starts one generation: waits for the previous one's tasks, then starts the five tasks
  // under ctx with client; on_fault gets each terminal fault a task meets, off the loop (it
  // may block). Returns once they are started; an error names a task that could not be (the
  // rest still run).
  base::Error Run(const base::Context& ctx, std::shared_ptr<agent::Client> client,
                  FaultFunc on_fault);
  // Blocks until every task of the current generation has returned.
  void Wait();

  // One engine state report: "connecting", "connected", "disconnected" or "error".
  void NoteDataPlane(std::string_view state);
  bool DataPlaneStopped() const { return data_plane_stopped_.load(); }
  // Runs fn only while the data plane is up, holding the presence lock so that the
  // heartbeat, the network report and the offline report never overlap. (ran, fn's error).
  std::pair<bool, base::Error> WhileUp(const std::function<base::Error()>& fn);
  // Reports the device offline when the data plane is down; true when the report was taken.
  bool GoOffline(const base::Context& ctx, agent::Client& client);

  SelfEndpoints SnapshotSelf() const;
  void SetSelf(SelfEndpoints self);
  // Updates the public IPv6 (empty or unparsable text: unknown) and tells the hook when it
  // changed.
  void RefreshSelfIPv6(std::string_view text);

  // The engine-stop hook: closes the stopping engine's flows, takes the open window's report
  // and returns; the report goes out in the background within kFlushTimeout (the runtime's
  // end cuts that short), queued for the report loop when that fails.
  void FlushTraffic(TrafficSource& source);

  const RuntimeHooks& hooks() const { return hooks_; }

  // One generation as its tasks see it.
  struct Generation {
    base::Context ctx;
    std::shared_ptr<agent::Client> client;
    FaultFunc on_fault;
  };

 private:
  friend struct RuntimeTasks;

  void ApplyFrame(agent::NetMapFrame frame);
  // One network-report pass; the report memory belongs to the report task.
  void ReportOnce(const base::Context& ctx, const Generation& gen);
  void ResetReportMemory();
  // The report without an IPv4 endpoint, for when none can be discovered.
  void ReportPublicIPv6(const base::Context& ctx, const Generation& gen, const std::string& ipv6,
                        const std::string& region, const HostMetric& host,
                        const std::vector<agent::ProbeResult>& results);
  // Fills report with what both kinds of report carry, sends it and, once accepted, remembers
  // what it said; kind names the report in a failure's log line when not empty.
  void SendNetworkReport(const base::Context& ctx, const Generation& gen,
                         agent::NetworkReport& report, const ReportFields& f,
                         std::string_view kind);
  base::TimerQueue& Timers() const;
  agent::TimePoint WallNow() const;
  // Whether a domain-route source is set, and its list now (empty without one).
  bool HasDomainRoutes() const;
  std::vector<agent::DomainRoute> CurrentDomainRoutes() const;
  // (routes, due): the domain routes when they have to go out with the next report.
  std::pair<std::vector<agent::DomainRoute>, bool> DomainRoutesToSend() const;
  void MarkDomainRoutesSent(const std::vector<agent::DomainRoute>& routes);
  // The host sample of this pass, published for the metrics endpoint; a gateway's figures
  // carry the round trip of the client's last heartbeat.
  HostMetric SampleHost(const agent::Client* client);

  base::Runtime& loop_;
  const RuntimeHooks hooks_;
  const RuntimeOptions options_;
  base::AtomicSharedPtr<PamRuntime> privileged_;
  base::AtomicSharedPtr<const DomainRoutesFunc> domain_routes_;

  std::atomic<bool> data_plane_stopped_{true};
  // Counts the data-plane signals, so a loop can tell a new change from one it already saw.
  std::atomic<std::uint64_t> data_plane_changes_{0};
  // Held while a heartbeat, a network report or the offline report is on the wire.
  std::mutex presence_mu_;

  mutable std::mutex self_mu_;
  SelfEndpoints self_;

  // The probe lock: taken while the orchestrator holds its own.
  mutable std::mutex probe_mu_;
  std::vector<std::string> probe_subnets_;
  std::atomic<bool> probe_requested_{false};

  std::shared_ptr<ReportMemory> report_memory_;
  // (connector domain, address) of every single-address domain route delivered in this
  // generation; null before the first delivery.
  using DeliveredRoutes = std::set<std::pair<std::string, base::Addr>>;
  base::AtomicSharedPtr<const DeliveredRoutes> delivered_domain_routes_;
  base::AtomicSharedPtr<const HostMetric> latest_host_;

  // The traffic window: the latest generation's client, the current window's start and the
  // queue of flush reports that wait for the report loop.
  std::mutex traffic_mu_;
  std::shared_ptr<agent::Client> traffic_client_;
  agent::TimePoint window_start_{};
  std::shared_ptr<FlushQueue> flush_pending_;
  // The engine stops' reports on their way out.
  std::unique_ptr<base::TaskGroup> flushes_;

  // One Run or Wait at a time; the tasks of the current generation.
  std::mutex run_mu_;
  std::mutex group_mu_;
  std::shared_ptr<base::TaskGroup> group_;
};

}  // namespace corvane::managed
