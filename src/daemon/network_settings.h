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
  std::vector<std::string> Servers;                       // "servers"
  std::optional<std::vector<std::string>> SearchDomains;  // "searchDomains", null: none
  std::optional<std::vector<std::string>> MatchDomains;   // "matchDomains", written [] when none
  std::string SelfName;                                   // "selfName", left out when empty
};

struct ExitNetworkSettings {
  std::string NetworkID;                                 // "networkId"
  std::string NodeDeviceID;                              // "nodeDeviceId"
  std::int64_t LeaseExpiresAtUnix = 0;                   // "leaseExpiresAtUnix"
  std::optional<std::vector<std::string>> BypassRoutes;  // "bypassRoutes", written [] when none
};

struct NetworkSettings {
  std::string VPNAddress;                       // "vpnAddress": address/prefix, "" before enrolment
  std::string VPNAddress6;                      // "vpnAddress6"
  std::vector<std::string> Routes;              // "routes", never null
  std::optional<DNSSettings> DNS;               // "dns", null when none
  std::optional<ExitNetworkSettings> Exit;      // "exit", left out when none
  std::vector<std::string> DetailBypassRoutes;  // "detailBypassRoutes", left out when empty
};

// Equality for change detection: an absent list equals an empty one.
bool Equal(const DNSSettings& a, const DNSSettings& b);
bool Equal(const ExitNetworkSettings& a, const ExitNetworkSettings& b);
bool Equal(const NetworkSettings& a, const NetworkSettings& b);

void WriteJson(base::JsonWriter& w, const DNSSettings& v);
void WriteJson(base::JsonWriter& w, const ExitNetworkSettings& v);
void WriteJson(base::JsonWriter& w, const NetworkSettings& v);

}  // namespace corvane::daemon
