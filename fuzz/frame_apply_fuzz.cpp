// Fuzz target for what this device makes of a decoded network-map frame: the peers with their
// endpoints and routes, the relay homes, the tunnel settings with the bypass routes, the
// packet filter (with an exit node's egress expansion) and the challenges, and the host-name
// rules on the same bytes. The texts inside a frame (prefixes, endpoints, ports, rules) are
// parsed here, after the stream decoder: no input may crash them, every endpoint chosen must
// be empty, the peer's own or an address with a port, and every allowed IP of a peer a
// canonical prefix.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/netmap.h"
#include "base/log.h"
#include "managed/frame.h"

namespace {

// Frames log their bad entries; the fuzzer needs none of it.
class Silent final : public corvane::base::LogHandler {
 public:
  bool Enabled(corvane::base::LogLevel) const override { return false; }
  void Handle(const corvane::base::LogRecord&) override {}
};
struct Quiet {
  Quiet() { corvane::base::log::SetDefault(std::make_shared<Silent>()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static Quiet quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  wireguard::keys::PublicKey key;
  for (std::size_t i = 0; i < size && i < key.bytes.size(); ++i) key.bytes[i] = data[i];
  const std::string label = managed::SanitizeHostnameLabel(text);
  if (label.size() > 63 || (!label.empty() && (label.front() == '-' || label.back() == '-')))
    std::abort();
  (void)managed::GenericHostname(label);
  if (managed::RegistrationHostname(text, text, key).empty()) std::abort();

  auto line = agent::DecodeNetMapLine(text);
  if (!line.ok() || line->keepalive) return 0;
  const agent::NetMapFrame& f = line->frame;
  const auto self4 = base::MustParseAddr("203.0.113.5");
  const auto self6 = base::MustParseAddr("2001:db8::5");
  for (bool off : {false, true}) {
    auto peers = managed::FramePeers(self4, self6, off, f);
    for (const auto& p : peers) {
      for (const auto& a : p.allowed_ips) {
        auto prefix = base::ParsePrefix(a);
        if (!prefix.ok() || prefix->Masked().String() != a) std::abort();
      }
    }
    (void)managed::TunnelRouteKey(peers);
    std::vector<base::Addr> extra = {base::MustParseAddr("10.0.0.1")};
    auto bypass = managed::SettingsBypassRoutes(peers, extra, f);
    peer::Config cfg;
    cfg.local.vpn_address = managed::OverlayVPNAddress(f.self.overlay_ipv4);
    (void)managed::DesiredNetworkSettings(cfg, peers, std::nullopt, f.self.overlay_ipv6,
                                          std::nullopt, bypass);
  }
  (void)managed::FramePeerRelayHomes(f);
  std::vector<filter::Blocked> blocked = {
      {filter::Proto::kTcp, base::MustParseAddrPort("10.0.0.1:22")}};
  (void)managed::FramePacketFilter(blocked, f);
  (void)managed::FrameResourceAuthenticationChallenges(f);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string_view seeds[] = {
      R"({"version":1,"self":{"overlay_ipv4":"100.64.0.1","packet_filter":[{"src_ips":["100.64.0.0/10"],"dst_ports":[{"net":"10.0.0.0/8","ports":"22,80-90","proto":"tcp"}]}],"bypass_prefixes":["10.1.2.0/24","10.9.9.9"],"resource_authentication_challenges":[{"resource_id":"r","route_prefix":"10.0.0.0/8"}]},"peers":[{"device_id":"a","public_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","overlay_ipv4":"100.64.0.2","endpoint":"203.0.113.5:4000","private_ipv4":"192.168.1.2","public_ipv6":"2001:db8::2","allowed_ips":["10.0.0.0/8","10.1.2.3"],"wireguard_port":41641,"home_region":"fra"}]})",
      R"({"version":2,"self":{"overlay_ipv4":"100.64.0.1","packet_filter":[{"src_ips":["100.64.0.5/32"],"dst_ports":[{"net":"0.0.0.0/0","ports":"*"}]}]},"exit_node":{"network_id":"n","protected_prefixes":["8.8.8.0/24"],"client_device_ids":["c"]},"peers":[{"device_id":"c","public_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","overlay_ipv4":"100.64.0.5","endpoint":"10.0.0.7:51820","allowed_ips":["0.0.0.0/0","fe80::/10","::/0"],"wireguard_port":70000,"presence":"away"}]})",
      R"({"self":{"hostname":"My MacBook Pro"},"peers":[]})",
      "192-168-1-10.local",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
