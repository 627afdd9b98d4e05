#pragma once
// Puts NetworkSettings on a TUN interface through rtnetlink and systemd-resolved.
//
// Addresses and MTU go on the interface (service addresses become host routes into the
// tunnel); included routes go into a routing table of our own
// that a policy rule consults for every packet without the daemon's socket mark (so the
// daemon's own traffic never loops into the tunnel); excluded routes are throw routes in that
// table, sending their destinations back to the system's routes. DNS servers, search domains
// and match domains (as routing-only domains) become the link's settings in systemd-resolved.
// Each apply replaces what the one before added, changing only what differs; Clear removes
// all of it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "dnsos/system_dns.h"
#include "extension/network_settings.h"

namespace corvane::extension {

// Routing table and rule priority of the tunnel host, next to the engine's own.
inline constexpr std::uint32_t kTunnelRouteTable = 25463;
inline constexpr std::uint32_t kTunnelRulePriority = 5263;

// What applies interface settings; tests put in their own.
class SettingsApplier {
 public:
  virtual ~SettingsApplier() = default;
  virtual base::Error Apply(const NetworkSettings& settings) = 0;
  // Removes everything applied; failures are logged.
  virtual void Clear() = 0;
};

class LinuxSettingsApplier final : public SettingsApplier {
 public:
  struct Options {
    std::uint32_t table = kTunnelRouteTable;
    std::uint32_t rule_priority = kTunnelRulePriority;
    // Off where no systemd-resolved runs: DNS then goes into resolv_conf_path, what was
    // there kept in dns_state_path (no DNS at all when that is empty).
    bool use_resolved = true;
    std::string dns_state_path;
    std::string resolv_conf_path = "/etc/resolv.conf";
  };
  LinuxSettingsApplier(std::string ifname, Options options);
  ~LinuxSettingsApplier() override;

  base::Error Apply(const NetworkSettings& settings) override;
  void Clear() override;
  // Puts back the resolv.conf that a run which ended without Clear (killed) left changed.
  base::Error RecoverDNS();

 private:
  std::unique_ptr<dnsos::SystemDNSConfigurator> resolv_conf_;
  std::string ifname_;
  Options options_;
  int ifindex_ = 0;
  std::vector<base::Prefix> addresses_;
  std::vector<base::Prefix> routes_;
  base::Addr route_source_;
  std::vector<base::Prefix> throws_;
  std::vector<int> rule_families_;
  std::vector<base::Addr> dns_servers_;
  bool dns_set_ = false;
};

// The prefix length of a dotted-quad subnet mask with contiguous bits, or -1.
int MaskLength(std::string_view mask);

}  // namespace corvane::extension
