#include "runtime/daemon_adapters.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/netip.h"
#include "daemon/broadcaster.h"
#include "daemon/state_store.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

base::Addr A(std::string_view s) {
  return *base::ParseAddr(s);
}
const base::SystemTime kT0 = base::SystemTime(std::chrono::seconds(1'700'000'000));

tunnel::FlowKey Key(std::uint8_t proto, std::string_view remote, std::uint16_t port) {
  tunnel::FlowKey k;
  k.proto = proto;
  k.local_addr = A(remote.find(':') == std::string_view::npos ? "100.64.0.1" : "fd48::1");
  k.local_port = 40000;
  k.remote_addr = A(remote);
  k.remote_port = port;
  return k;
}

tunnel::FlowStats Stats(base::SystemTime last, tunnel::FlowDirection d) {
  tunnel::FlowStats s;
  s.tx_bytes = 10;
  s.rx_bytes = 20;
  s.first_seen = kT0;
  s.last_seen = last;
  s.direction = d;
  return s;
}

daemon::DeviceNode Row(std::string id, std::string name, std::string ip, bool local = false) {
  daemon::DeviceNode d;
  d.node_id = std::move(id);
  d.hostname = std::move(name);
  d.ip_address = std::move(ip);
  d.is_local_device = local;
  return d;
}

TEST(AssembleConnections, ProtocolsDirectionsPeersAndOrder) {
  using D = tunnel::FlowDirection;
  std::unordered_map<tunnel::FlowKey, tunnel::FlowStats> flows = {
      {Key(6, "100.64.0.2", 443), Stats(kT0 + 5s, D::kOutbound)},
      {Key(17, "100.64.0.3", 53), Stats(kT0 + 9s, D::kInbound)},
      {Key(1, "100.64.0.2", 0), Stats(kT0 + 1s, D::kUnknown)},
      {Key(58, "fd48:e067:47b4::2", 0), Stats(kT0 + 2s, D::kOutbound)},
      {Key(47, "100.64.0.9", 0), Stats(kT0 + 3s, D::kOutbound)},
  };
  daemon::DeviceNode laptop = Row("aa", "laptop", "100.64.0.2");
  // Written in a form that is not canonical; the flow's text is.
  laptop.ipv6_address = "FD48:E067:47B4:0::2";
  const std::vector<daemon::DeviceNode> devices = {Row("self", "me", "100.64.0.3", /*local=*/true),
                                                   laptop};

  const auto got = AssembleConnections(flows, devices);
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    const char* proto;
    const char* remote;
    const char* direction;
    const char* peer;  // node id, or null
  } want[] = {
      {"udp", "100.64.0.3", "inbound", nullptr},  // the local device is nobody's peer
      {"tcp", "100.64.0.2", "outbound", "aa"},
      {"proto-47", "100.64.0.9", "outbound", nullptr},
      {"icmp", "fd48:e067:47b4::2", "outbound", "aa"},
      {"icmp", "100.64.0.2", "unknown", "aa"},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].proto, want[i].proto);
    EXPECT_EQ(got[i].remote_addr, want[i].remote);
    EXPECT_EQ(got[i].direction, want[i].direction);
    ASSERT_EQ(got[i].peer.has_value(), want[i].peer != nullptr);
    if (want[i].peer) {
      EXPECT_EQ(got[i].peer->node_id, want[i].peer);
      EXPECT_EQ(got[i].peer->hostname, "laptop");
    }
    EXPECT_EQ(got[i].tx_bytes, 10u);
    EXPECT_EQ(got[i].rx_bytes, 20u);
    EXPECT_EQ(got[i].first_seen.time, kT0);
  }
  EXPECT_EQ(got[1].local_addr, "100.64.0.1");
  EXPECT_EQ(got[1].local_port, 40000);
  EXPECT_EQ(got[1].remote_port, 443);
}

TEST(NormalizeAddr, CanonicalOrUnchanged) {
  EXPECT_EQ(NormalizeAddr("FD48:0:0::0001"), "fd48::1");
  EXPECT_EQ(NormalizeAddr("100.64.0.2"), "100.64.0.2");
  EXPECT_EQ(NormalizeAddr("not an address"), "not an address");
}

TEST(DeviceRows, FromPeerStatuses) {
  tunnel::PeerStatus s;
  s.public_key_hex = "ab";
  s.name = "db";
  s.ip_address = "100.64.0.5";
  s.is_online = true;
  s.tx_bytes = 1;
  s.rx_bytes = 2;
  s.tx_rate = 3.5;
  s.rx_rate = 4.5;
  s.connection_mode = "p2p";
  s.latency_ms = 12.0;
  s.relay_region = "fra";
  tunnel::PeerStatus fresh = s;
  fresh.last_handshake = kT0;
  const auto rows = DeviceNodesFromPeerStatuses({s, fresh});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node_id, "ab");
  EXPECT_EQ(rows[0].hostname, "db");
  EXPECT_FALSE(rows[0].last_seen);  // no handshake yet
  EXPECT_EQ(rows[0].tx_rate, 3.5);
  EXPECT_EQ(rows[0].connection_mode, "p2p");
  EXPECT_EQ(rows[0].latency_ms, 12.0);
  EXPECT_EQ(rows[0].relay_region, "fra");
  ASSERT_TRUE(rows[1].last_seen);
  EXPECT_EQ(rows[1].last_seen->time, kT0);
}

TEST(DeviceRows, FramePresence) {
  auto peer = [](std::string id, std::string mode) {
    daemon::DeviceNode d = Row(std::move(id), "", "");
    d.is_online = true;
    d.connection_mode = std::move(mode);
    d.latency_ms = 5;
    d.tx_rate = d.rx_rate = 9;
    return d;
  };
  struct Case {
    const char* what;
    bool present, online, connecting;
    const char* mode_before;
    const char* mode_after;
    bool rates_kept;
  } cases[] = {
      {"offline loses mode, latency and rates", true, false, true, "p2p", "", false},
      {"online without the switch has no mode", true, true, false, "p2p", "", true},
      {"online with the switch keeps its mode", true, true, true, "relay", "relay", true},
      {"online with the switch and no mode is connecting", true, true, true, "", "connecting",
       true},
      {"not in the map stays", false, false, true, "p2p", "p2p", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<daemon::DeviceNode> rows = {peer("p", c.mode_before)};
    daemon::DeviceNode self = peer("p", "p2p");
    self.is_local_device = true;
    rows.push_back(self);
    std::map<std::string, bool> presence;
    if (c.present) presence["p"] = c.online;
    ApplyFramePresence(rows, presence, c.connecting);
    EXPECT_EQ(rows[0].is_online, !c.present || c.online);
    EXPECT_EQ(rows[0].connection_mode, c.mode_after);
    EXPECT_EQ(rows[0].latency_ms.has_value(), c.rates_kept);
    EXPECT_EQ(rows[0].tx_rate, c.rates_kept ? 9 : 0);
    // The local device is never changed.
    EXPECT_EQ(rows[1].connection_mode, "p2p");
    EXPECT_TRUE(rows[1].is_online);
  }
}

class FakeFrames : public DeviceFrameSource {
 public:
  std::vector<daemon::DeviceNode> OfflineDeviceNodes() override { return offline; }
  std::map<std::string, bool> FramePresenceByNodeID() override { return presence; }
  std::map<std::string, std::string> FrameIPv6ByNodeID() override { return v6; }
  std::map<std::string, base::SystemTime> FrameLastSeenByNodeID() override { return last_seen; }
  std::string SelfOverlayIPv6() override { return self_v6; }
  std::string FrameSelfHostname() override { return self_name; }
  std::string FrameSearchDomain() override { return domain; }
  Roles FrameSelfRoles() override { return roles; }
  std::pair<std::optional<peer::Config>, std::vector<peer::PeerConfig>> SnapshotForBaseline()
      override {
    return {cfg, peers};
  }

  std::vector<daemon::DeviceNode> offline;
  std::map<std::string, bool> presence;
  std::map<std::string, std::string> v6;
  std::map<std::string, base::SystemTime> last_seen;
  std::string self_v6, self_name, domain;
  Roles roles;
  std::optional<peer::Config> cfg;
  std::vector<peer::PeerConfig> peers;
};

class DevicePublisherTest : public ::testing::Test {
 protected:
  std::shared_ptr<daemon::StateStore> store_ =
      std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
  std::shared_ptr<FakeFrames> frames_ = std::make_shared<FakeFrames>();
  DevicePublisher pub_{frames_, store_};
};

TEST_F(DevicePublisherTest, EngineRowsWithTheNetworkMapsFacts) {
  tunnel::PeerStatus self;
  self.public_key_hex = "self";
  self.name = "engine-name";
  self.ip_address = "100.64.0.1";
  self.is_local_device = true;
  self.is_online = true;
  tunnel::PeerStatus db;
  db.public_key_hex = "db";
  db.name = "db";
  db.ip_address = "100.64.0.2";
  tunnel::PeerStatus longname;
  longname.public_key_hex = "long";
  longname.name = std::string(250, 'x');
  longname.ip_address = "100.64.0.4";

  frames_->offline = {Row("db", "dup", "100.64.0.2"), Row("gone", "gone", "100.64.0.3")};
  frames_->presence = {{"db", true}, {"gone", false}};
  frames_->v6 = {{"db", "fd48:e067:47b4::2"}};
  frames_->last_seen = {{"db", kT0}, {"gone", kT0 + 1s}};
  frames_->self_v6 = "fd48:e067:47b4::1";
  frames_->self_name = "laptop";
  frames_->domain = "corp.example";
  frames_->roles = {true, false};
  const auto since = base::InLocalZone(kT0 + 7s);
  store_->SetConnection("connected", "p2p", since, std::nullopt, std::nullopt);

  pub_.OnEngineDevices({self, db, longname});
  const auto rows = store_->GetDevices();
  ASSERT_EQ(rows.size(), 4u);  // the offline "db" row was there already
  EXPECT_EQ(rows[0].hostname, "laptop");
  EXPECT_EQ(rows[0].ipv6_address, "fd48:e067:47b4::1");
  EXPECT_EQ(rows[0].overlay_dns_name, "laptop.corp.example");
  EXPECT_TRUE(rows[0].is_connector);
  EXPECT_FALSE(rows[0].is_exit_node);
  ASSERT_TRUE(rows[0].last_seen);
  EXPECT_EQ(rows[0].last_seen->time, since.time);

  EXPECT_EQ(rows[1].node_id, "db");
  EXPECT_EQ(rows[1].hostname, "db");
  EXPECT_TRUE(rows[1].is_online);
  EXPECT_EQ(rows[1].connection_mode, "connecting");
  EXPECT_EQ(rows[1].ipv6_address, "fd48:e067:47b4::2");
  EXPECT_EQ(rows[1].overlay_dns_name, "db.corp.example");
  ASSERT_TRUE(rows[1].last_seen);
  EXPECT_EQ(rows[1].last_seen->time, kT0);

  EXPECT_EQ(rows[2].node_id, "long");
  EXPECT_EQ(rows[2].overlay_dns_name, "");  // 250 + 1 + 12 characters is too long a name

  EXPECT_EQ(rows[3].node_id, "gone");
  EXPECT_FALSE(rows[3].is_online);
  EXPECT_EQ(rows[3].overlay_dns_name, "gone.corp.example");
}

TEST_F(DevicePublisherTest, BaselineNeedsAConfigurationAndShowsNoMode) {
  pub_.OnBaseline();
  EXPECT_TRUE(store_->GetDevices().empty());

  peer::Config cfg;
  cfg.local.private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  cfg.local.vpn_address = "100.64.0.1/10";
  frames_->cfg = cfg;
  peer::PeerConfig p;
  p.name = "db";
  p.public_key = "bDuHXSk1IL/xyDr6U2xm03XgRRl4RtqttpVMiaHo3A4=";
  p.overlay_ipv4 = "100.64.0.2";
  p.allowed_ips = {"100.64.0.2/32"};
  frames_->peers = {p};
  frames_->presence = {{"6c3b875d293520bff1c83afa536c66d375e045197846daadb6954c89a1e8dc0e", true}};
  pub_.OnBaseline();
  const auto rows = store_->GetDevices();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].is_local_device);
  EXPECT_EQ(rows[1].hostname, "db");
  EXPECT_EQ(rows[1].node_id, "6c3b875d293520bff1c83afa536c66d375e045197846daadb6954c89a1e8dc0e");
  EXPECT_TRUE(rows[1].is_online);
  EXPECT_EQ(rows[1].connection_mode, "");
  EXPECT_FALSE(rows[0].last_seen);  // not connected
}

TEST(Adapters, NoEngineNoRows) {
  auto traffic = std::make_shared<AppTrafficAdapter>(nullptr, tunnel::NewFlowIdentityRegistry());
  EXPECT_TRUE(traffic->AppTraffic().empty());
  EXPECT_FALSE(traffic->SweepFlows());
  auto store = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
  ConnectionsAdapter conns(traffic, store);
  EXPECT_TRUE(conns.Connections().empty());
  AppTrafficAdapter none([] { return std::shared_ptr<tunnel::Engine>(); }, nullptr);
  EXPECT_TRUE(none.AppTraffic().empty());
}

TEST(Adapters, SweepWithoutAnEngineDropsOnlyOldIdentities) {
  base::SystemTime now = kT0;
  auto registry = std::make_shared<tunnel::FlowIdentityRegistry>([&now] { return now; });
  ASSERT_FALSE(registry->Record(6, "100.64.0.2", 443, "db.corp", "/usr/bin/psql"));
  now += 60s;
  ASSERT_FALSE(registry->Record(6, "100.64.0.3", 443, "web.corp", "/usr/bin/curl"));
  AppTrafficAdapter traffic(nullptr, registry);
  now += 31s;  // the first is 91 s old, the second 31 s
  SweepFlowIdentities(traffic, *registry);
  const auto left = registry->Snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->second.app_bundle_id, "/usr/bin/curl");
}

}  // namespace
}  // namespace corvane::runtime
