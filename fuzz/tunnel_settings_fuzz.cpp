// Tunnel settings as the application and the provider messages hand them over: decoding never
// fails loudly, a decoded record encodes to text that decodes to the same record, and every
// planner runs on whatever decoded. The same bytes as a packet go through the read pump's SYN
// check, which must never read past the packet.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "extension/provider.h"
#include "tunnelsettings/tunnel_settings.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  extension::OutboundSyn syn;
  extension::ParseOverlaySyn(data, size, syn);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = tunnelsettings::TunnelSettings::Decode(text);
  if (!s) return 0;
  auto back = tunnelsettings::TunnelSettings::Decode(s->Encoded());
  if (!back || !(*back == *s)) std::abort();
  s->RouteConfigs();
  s->RouteConfigs6();
  s->ServiceAddresses();
  s->DetailBypassPlan();
  s->ExitRoutePlan(base::SystemTime(std::chrono::seconds(1700000000)));
  s->FailOpenSettings();
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const char* texts[] = {
      R"({"vpnAddress":"100.64.1.2/10","routes":["100.64.0.0/10","fd48:e067:47b4::/48","10.0.0.0/8"],)"
      R"("vpnAddress6":"fd48:e067:47b4::1/48","detailBypassRoutes":["100.64.5.0/24","fd48:e067:47b4:1::/64"],)"
      R"("dns":{"servers":["100.100.100.100"],"searchDomains":null,"matchDomains":["corp"],"selfName":"me"},)"
      R"("exit":{"networkId":"n","nodeDeviceId":"d","leaseExpiresAtUnix":1800000000,"bypassRoutes":["192.0.2.0/24"]}})",
      R"({"vpnAddress":"","routes":[]})",
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const char* t : texts) seeds.emplace_back(t, t + std::string_view(t).size());
  // An IPv4 SYN into the overlay.
  std::vector<std::uint8_t> syn(40, 0);
  syn[0] = 0x45;
  syn[9] = 6;
  syn[16] = 100;
  syn[17] = 64;
  syn[33] = 0x02;
  seeds.push_back(syn);
  return seeds;
}
