#pragma once
// The daemon's lists of devices, live connections and per-application traffic as the app
// keeps them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/time_point.h"

namespace corvane::app::models {

// How the link to a device runs. Any other text fails the device's decoding.
enum class ConnectionMode { kDirect, kRelay, kConnecting };
std::optional<ConnectionMode> ConnectionModeFromText(std::string_view text);

// One device of the network; identified by node_id.
struct DeviceNode {
  std::string node_id;  // the device's public key in hexadecimal
  std::string hostname;
  std::string ip_address;
  std::optional<std::string> ipv6_address;
  std::optional<std::string> overlay_dns_name;
  std::optional<bool> is_connector;
  std::optional<bool> is_exit_node;
  bool is_online = false;
  bool is_local_device = false;
  std::optional<TimePoint> last_seen;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  double tx_rate = 0;
  double rx_rate = 0;
  std::optional<ConnectionMode> connection_mode;
  std::optional<double> latency_ms;

  std::string DisplayName() const;
  // "This device", "Online", "Offline" or how long ago it was last seen ("Last seen 2m ago").
  std::string StatusText(TimePoint now) const;
  // Whole milliseconds, at least 1 ("12 ms"); "—" when unknown or out of range.
  std::string LatencyText() const;
  // The line under the device's name: this computer, the status of an offline device, or how
  // the link runs.
  std::string LinkSummary(TimePoint now) const;
  // The symbol that pictures the device, guessed from its host name.
  std::string_view OsIconName() const;
  static std::optional<std::string_view> RoleBadge(const DeviceNode& device);
  bool CanPing() const { return !is_local_device && is_online; }
  friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

// Display order: this computer as listed, then online and then offline devices, each by host
// name (localized standard order, stable).
std::vector<DeviceNode> OnlineFirst(const std::vector<DeviceNode>& devices);

// Byte counts in decimal units: "999 B", "1.5 KB", "12 MB", up to TB.
struct ByteFormat {
  static std::string Bytes(std::uint64_t count);
};

// The text without a trailing ".local" (any case) when it is longer than that suffix.
std::string ShortHostname(std::string_view text);

// One live flow through the tunnel.
struct ConnectionEntry {
  struct Peer {
    std::string node_id;
    std::string hostname;
    std::string DisplayName() const { return ShortHostname(hostname); }
    friend bool operator==(const Peer&, const Peer&) = default;
  };
  std::string proto;
  std::optional<std::string> local_addr;
  std::uint16_t local_port = 0;
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  std::string direction;  // only "inbound" exactly is incoming
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  TimePoint first_seen;
  TimePoint last_seen;
  std::optional<Peer> peer;

  // proto[-local_addr]-local_port-remote_addr-remote_port
  std::string Id() const;
  // The same text appended to out (a caller keying many connections reuses one buffer).
  void AppendId(std::string& out) const;
  bool IsInbound() const { return direction == "inbound"; }
  // The peer's short name, else the remote address; with ":port" unless the port is 0.
  std::string PeerDisplayName() const;
  std::string PeerEndpoint() const;
  // The remote address or the peer's host name contains the query (ignoring case and
  // diacritics), or a port's digits contain it.
  bool Matches(std::string_view query) const;
  // By first seen, then remote address (code-point order), then remote port; stable.
  static std::vector<ConnectionEntry> StablyOrdered(std::vector<ConnectionEntry> list);
  friend bool operator==(const ConnectionEntry&, const ConnectionEntry&) = default;
};

// One per-application traffic aggregate. No equality: the app replaces its list on every fetch.
struct AppTrafficEntry {
  std::string app_bundle_id;
  std::uint8_t proto = 0;  // IP protocol number
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  std::optional<std::string> remote_host;
  std::int64_t connections = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;

  // app_bundle_id-proto-remote_addr-remote_port
  std::string Id() const;
};

}  // namespace corvane::app::models
