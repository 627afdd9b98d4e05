// Fuzz target for what this device makes of a decoded network-map frame: the peers with their
// endpoints and routes, the relay homes, the tunnel settings with the bypass routes, the
// packet filter (with an exit node's egress expansion) and the challenges, and the host-name
// rules on the same bytes; then the frame applied whole by the frame applier of each mode,
// with recording fakes for the engine and everything else it reaches. The texts inside a
// frame (prefixes, endpoints, ports, rules) are parsed here, after the stream decoder: no input
// may crash them, every allowed IP of a peer must be a canonical prefix, and the engine must
// get exactly the peers the frame gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/netmap.h"
#include "base/log.h"
#include "doubles/frame_doubles.h"
#include "doubles/runtime.h"
#include "managed/frame.h"
#include "managed/frame_applier.h"
#include "managed/managed_runtime.h"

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

using namespace corvane;

// One applier of a mode's rules over recording fakes, with an engine that has its device.
struct Applied {
  explicit Applied(const managed::FrameRules& rules) {
    managed::RuntimeHooks hooks;
    hooks.on_frame = [](std::shared_ptr<const agent::NetMapFrame>) {};
    hooks.stun_servers = [] { return std::vector<std::string>{}; };
    runtime = std::make_unique<managed::ManagedRuntime>(testing::TestRuntime(), std::move(hooks));
    engine = std::make_shared<testing::FakeFrameEngine>(calls);
    auto plane = std::make_shared<testing::FakeDataPlane>(calls);
    plane->Run(engine);
    managed::FrameCollaborators with;
    with.data_plane = plane;
    with.store = std::make_shared<testing::FakeFrameStore>(calls);
    with.dns = std::make_shared<testing::FakeFrameDNS>(calls);
    with.exit = std::make_shared<testing::FakeFrameExit>(calls);
    with.telemetry = std::make_shared<testing::FakeFrameTelemetry>(calls);
    with.app_connector = std::make_shared<testing::FakeFrameAppConnector>(calls);
    frames = std::make_unique<managed::FrameApplier>(
        testing::TestRuntime(), base::Context::Background(), *runtime, std::move(with), rules);
    peer::Config cfg;
    cfg.local.vpn_address = "100.64.0.2/10";
    cfg.local.relay_server = "relay.infra:443";
    frames->Start({"dev-self", "https://cp.example", "tok"}, cfg);
  }

  std::shared_ptr<testing::CallLog> calls = std::make_shared<testing::CallLog>();
  std::unique_ptr<managed::ManagedRuntime> runtime;
  std::shared_ptr<testing::FakeFrameEngine> engine;
  std::unique_ptr<managed::FrameApplier> frames;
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

  static Applied daemon(managed::DaemonFrameRules());
  static Applied direct(managed::DirectFrameRules(true));
  for (Applied* a : {&daemon, &direct}) {
    a->frames->Apply(f);
    const auto want = managed::FramePeers({}, {}, false, f);
    const auto got = a->engine->Peers();
    if (got.size() != want.size()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].public_key != want[i].public_key || got[i].allowed_ips != want[i].allowed_ips)
        std::abort();
    }
    a->frames->RemapForSelfEndpoint();
    a->frames->OnPeerTransportEndpointsChanged({base::MustParseAddr("10.0.0.1")});
    (void)a->frames->OfflineDeviceNodes();
    (void)a->frames->FramePresenceByNodeID();
    (void)a->frames->FrameSelfRoles();
    a->calls->Take();
  }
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
