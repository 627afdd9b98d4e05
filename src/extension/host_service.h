#pragma once
// What the tunnel host serves on its control socket: the two kinds of tunnel it runs (the
// packet tunnel, and the app-traffic kind, which is the flow reporter), the console user's
// saved configurations, status and configuration-change events, and the on-demand engine.
//
//   HostService service(rt, {.tunnel = tunnel_options, .configurations_folder = dir});
//   service.Evaluate();            // the saved on-demand configuration may start at once
//   while (...) service.Accept(::accept4(listen_fd, ...));
//   service.Shutdown(extshared::kStopUserInitiated);
//
// Requests come from root or the console user (SO_PEERCRED), anyone else is refused. Each
// connection is served on a thread of its own, so a stop is answered while a start waits
// for the daemon, and ends that start at once. Both users reach the console user's
// configurations.
//
// The on-demand engine: while an enabled packet-tunnel configuration of this extension has
// on-demand on with a connect rule first and the tunnel is down, the host starts it without
// options (so from the saved provider configuration), after a settle delay and with a
// back-off after failed starts. Saves, removals, stops, the tunnel's own end and a change of
// the console user look again. Its waits run on CLOCK_BOOTTIME.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "extension/config_store.h"
#include "extension/flow_reporter.h"
#include "extension/tunnel_host.h"
#include "extshared/configuration.h"
#include "extshared/control_protocol.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::extension {

class HostService {
 public:
  struct Options {
    TunnelHost::Options tunnel;  // on_cancel and the syn hook are the service's own
    std::string configurations_folder;
    base::Duration settle = std::chrono::seconds(2);
    base::Duration max_backoff = std::chrono::minutes(5);
    // Follow sd-login's sessions, so that a new console user's on-demand configuration
    // starts; off when the console user is named on the command line.
    bool watch_logins = true;
    std::size_t max_connections = 32;
  };

  HostService(base::Runtime& rt, Options options);
  ~HostService();
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  // Serves an accepted connection on a thread of its own (and closes it); at the connection
  // limit it is answered "error:busy" at once.
  void Accept(int fd);
  // The on-demand engine looks at the saved configurations now.
  void Evaluate();
  // The end of the run: no more on-demand starts, the app-traffic kind stopped, a packet
  // tunnel that runs (or starts) stopped with reason.
  void Shutdown(int reason);

  extshared::VPNStatus Status(extshared::ProviderKind kind);

  struct Subscriber;

 private:
  void Serve(int fd, const base::Context& ctx);
  void ServeEvents(int fd, const base::Context& ctx);
  std::string Handle(const extshared::ControlRequest& req);

  std::string StartPacketTunnel(const extshared::ControlRequest& req);
  void StopPacketTunnel(int reason);
  std::string StartAppTraffic();
  void StopAppTraffic();
  void OnTunnelCancelled(base::Error err);

  std::string Configurations(const extshared::ControlRequest& req);
  std::string Save(const extshared::ControlRequest& req);
  std::string Load(const extshared::ControlRequest& req);
  std::string Remove(const extshared::ControlRequest& req);
  // Stops the packet tunnel when it runs the configuration with this identifier.
  void StopIfRunning(const std::string& id, int reason);

  void Emit(const extshared::ControlEvent& event);
  void EmitStatus(extshared::ProviderKind kind, extshared::VPNStatus status);

  // The configuration on-demand would start, when there is one.
  std::optional<extshared::TunnelConfiguration> OnDemandCandidate();
  // Arms or disarms the engine's timer; user_action starts the back-off afresh.
  void Schedule(bool user_action);
  void OnDemandLoop(const base::Context& ctx);
  void RunOnDemandStart();
  base::Duration OnDemandDelay() const;  // with od_mu_ held

  base::Runtime& rt_;
  Options options_;
  ConfigurationStore store_;
  std::unique_ptr<TunnelHost> host_;

  std::mutex mu_;  // the packet tunnel's status and what it runs
  std::condition_variable changed_;
  extshared::VPNStatus packet_status_ = extshared::VPNStatus::kDisconnected;
  std::string running_configuration_;
  base::Duration started_at_{};  // boot time of the last completed start
  bool shutting_down_ = false;

  std::mutex flows_mu_;  // the app-traffic kind: the flow reporter while it runs
  std::unique_ptr<base::TaskGroup> flow_tasks_;
  std::shared_ptr<FlowSource> flows_;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;

  std::mutex od_mu_;                      // the on-demand engine's schedule
  std::optional<base::Duration> od_due_;  // boot time of the next start
  int od_failures_ = 0;
  int od_wake_ = -1;  // an eventfd the engine polls

  std::unique_ptr<base::TaskGroup> workers_;      // the engine, starts without a waiter
  std::unique_ptr<base::TaskGroup> connections_;  // one thread per connection
};

}  // namespace corvane::extension
