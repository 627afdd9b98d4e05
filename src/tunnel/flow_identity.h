#pragma once
// Which application opened which overlay connection. The extension reports each new
// connection as one JSON line on flow_id.sock:
//   {"proto":6,"remote_addr":"100.64.0.9","remote_port":443,"remote_host":"git.corp","app_bundle_id":"/usr/bin/git"}
// The listener files the latest identity per (protocol, remote address, remote port) in the
// registry, and JoinAppTraffic joins those with the engine's live flows into one row per
// application and remote endpoint.
//
//   auto registry = tunnel::NewFlowIdentityRegistry();
//   tunnel::FlowIdentityListener listener(*runtime, dir + "/flow_id.sock", registry, 60s);
//   std::thread t([&] { listener.Run(ctx); });
//   rows = tunnel::JoinAppTraffic(engine->ActiveFlows(), registry->Snapshot());
//   registry->Sweep(engine->SweepFlowStats(), 90s);   // every 30 s

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "tunnel/flowkey.h"
#include "tunnel/records.h"
#include "tunnel/stats_tun.h"

namespace corvane::base {
class Runtime;
}  // namespace corvane::base

namespace corvane::tunnel {

struct FlowIdentity {
  std::string app_bundle_id;
  std::string remote_host;
  friend bool operator==(const FlowIdentity&, const FlowIdentity&) = default;
};

// One report line as decoded.
struct AppFlowIdentity {
  std::uint8_t proto = 0;
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  std::string remote_host;
  std::string app_bundle_id;
};

// Decodes one line leniently: keys matched exactly or else regardless of case, unknown keys
// ignored, missing keys and nulls left at zero; wrong kinds, numbers out of range and
// anything after the object are errors.
base::Result<AppFlowIdentity> ParseAppFlowIdentity(std::string_view line);
base::Result<PeerFlowKey> ToPeerFlowKey(const AppFlowIdentity& id);

// One per-application traffic row.
struct AppTraffic {
  std::string app_bundle_id;
  std::uint8_t proto = 0;
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  std::string remote_host;
  std::int64_t connections = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
};

class FlowIdentityRegistry {
 public:
  // At most this many endpoints; a path or a host name longer than a path or a DNS name can be
  // is not stored.
  static constexpr std::size_t kMaxEntries = 16384;
  static constexpr std::size_t kMaxAppBundleID = 4096;
  static constexpr std::size_t kMaxRemoteHost = 255;

  explicit FlowIdentityRegistry(WallClock now = SystemNow) : now_(std::move(now)) {}

  // The latest identity for the endpoint; "parse remote_addr: ..." when the address is not
  // one, an error when a value is too long or a new endpoint finds the registry full (nothing
  // stored then).
  base::Error Record(std::uint8_t proto, std::string_view remote_addr, std::uint16_t remote_port,
                     std::string remote_host, std::string app_bundle_id);
  std::unordered_map<PeerFlowKey, FlowIdentity> Snapshot() const;
  // Drops entries older than max_age whose flow is not among live (none: no engine, so no
  // flow is live).
  void Sweep(const std::optional<std::unordered_set<PeerFlowKey>>& live, base::Duration max_age);
  std::size_t Size() const;

 private:
  struct Entry {
    FlowIdentity identity;
    base::SystemTime last_record;
  };
  mutable std::shared_mutex mu_;
  WallClock now_;
  std::unordered_map<PeerFlowKey, Entry> flows_;
};
std::shared_ptr<FlowIdentityRegistry> NewFlowIdentityRegistry();

class FlowIdentityListener {
 public:
  static constexpr std::size_t kMaxLine = 65535;
  // Reporting connections served at once; more are closed when they arrive.
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr base::Duration kDefaultIdleTimeout = std::chrono::seconds(60);

  // Each reporting connection is a task on rt's loop, which must outlive the listener.
  FlowIdentityListener(base::Runtime& rt, std::string sock_path,
                       std::shared_ptr<FlowIdentityRegistry> registry,
                       base::Duration idle_timeout = kDefaultIdleTimeout);
  ~FlowIdentityListener();
  FlowIdentityListener(const FlowIdentityListener&) = delete;
  FlowIdentityListener& operator=(const FlowIdentityListener&) = delete;

  // Serves the socket until ctx ends (no error) or accepting fails; returns once every
  // reporting connection is closed. Accepts on the calling thread; not on a thread of the
  // loop.
  base::Error Run(const base::Context& ctx);
  // Who may report: by default root and this process's effective user.
  void SetPeerCheck(std::function<bool(std::uint32_t uid)> check);

 private:
  struct Conn;
  // One report line.
  void HandleLine(std::string_view line);

  base::Runtime& rt_;
  const std::string sock_path_;
  const std::shared_ptr<FlowIdentityRegistry> registry_;
  const base::Duration idle_timeout_;
  std::function<bool(std::uint32_t)> peer_check_;
};

// One row per identified remote endpoint: its live flows counted and their bytes added. Flows
// without an identity are left out. Rows come in no particular order.
std::vector<AppTraffic> JoinAppTraffic(const std::unordered_map<FlowKey, FlowStats>& flows,
                                       const std::unordered_map<PeerFlowKey, FlowIdentity>& ids);

}  // namespace corvane::tunnel
