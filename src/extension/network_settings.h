#pragma once
// The tunnel interface's settings built from the daemon's tunnel settings record: addresses,
// routes into and around the tunnel, DNS and MTU. Addresses stay text, as the record has them;
// the Linux applier (linux_settings.h) turns them into rtnetlink requests.
//
//   NetworkSettings ns = BuildNetworkSettings(settings, std::chrono::system_clock::now());

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::extension {

inline constexpr int kTunnelMTU = 1420;

struct IPv4Route {
  std::string destination;
  std::string subnet_mask;  // "0.0.0.0" for the default route
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv6Route {
  std::string destination;
  int prefix_length = 0;
  friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnet_masks;  // index for index with addresses
  std::vector<IPv4Route> included_routes;
  std::vector<IPv4Route> excluded_routes;
  friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> prefix_lengths;
  std::vector<IPv6Route> included_routes;
  std::vector<IPv6Route> excluded_routes;
  friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
};

struct DNSSettings {
  std::vector<std::string> servers;
  std::vector<std::string> search_domains;
  std::vector<std::string> match_domains;
  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

struct NetworkSettings {
  std::string tunnel_remote_address = "127.0.0.1";
  IPv4Settings ipv4;
  std::optional<IPv6Settings> ipv6;
  std::optional<DNSSettings> dns;
  int mtu = kTunnelMTU;
  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

// The interface settings for settings (none: the default 100.64.0.1/10 overlay address and
// its route only). now decides whether the exit lease still runs. Logs dropped detail-bypass
// routes.
NetworkSettings BuildNetworkSettings(const std::optional<tunnelsettings::TunnelSettings>& settings,
                                     base::SystemTime now);

}  // namespace corvane::extension
