#pragma once
// The tunnel-settings record: what the daemon publishes as its network settings, what the
// desktop application keeps in the tunnel configuration and what the tunnel host decodes and
// applies to the TUN interface. Its keys and presence rules bind all three programs, so this
// header stays free of anything but the record itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::base {
class JsonWriter;
}

namespace corvane::daemon {

struct DNSSettings {
  std::vector<std::string> servers;                        // "servers"
  std::optional<std::vector<std::string>> search_domains;  // "searchDomains", null: none
  std::optional<std::vector<std::string>> match_domains;   // "matchDomains", written [] when none
  std::string self_name;                                   // "selfName", left out when empty
};

struct ExitNetworkSettings {
  std::string network_id;                                 // "networkId"
  std::string node_device_id;                             // "nodeDeviceId"
  std::int64_t lease_expires_at_unix = 0;                 // "leaseExpiresAtUnix"
  std::optional<std::vector<std::string>> bypass_routes;  // "bypassRoutes", written [] when none
};

struct NetworkSettings {
  std::string vpn_address;                  // "vpnAddress": address/prefix, "" before enrolment
  std::string vpn_address6;                 // "vpnAddress6"
  std::vector<std::string> routes;          // "routes", never null
  std::optional<DNSSettings> dns;           // "dns", null when none
  std::optional<ExitNetworkSettings> exit;  // "exit", left out when none
  std::vector<std::string> detail_bypass_routes;  // "detailBypassRoutes", left out when empty
};

// Equality for change detection: an absent list equals an empty one.
bool Equal(const DNSSettings& a, const DNSSettings& b);
bool Equal(const ExitNetworkSettings& a, const ExitNetworkSettings& b);
bool Equal(const NetworkSettings& a, const NetworkSettings& b);

void WriteJson(base::JsonWriter& w, const DNSSettings& v);
void WriteJson(base::JsonWriter& w, const ExitNetworkSettings& v);
void WriteJson(base::JsonWriter& w, const NetworkSettings& v);

}  // namespace corvane::daemon
