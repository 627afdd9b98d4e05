/*
 * Checks how a network map frame from the control plane becomes the settings a node runs with:
 * peer configs, relay homes, tunnel routes, bypass routes and the packet filter, along with the
 * name it registers under. Tests build a frame or a table of cases, pass it to the conversion
 * functions and compare the returned values. Output of FramePeers feeds the route functions, so
 * several tests chain the calls. Dropped input shows up only in the log, which the fixture
 * captures; its line counts add up over a whole test, so an expected count covers every call made
 * before it.
 */
#include "managed/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/cp_double.h"

namespace corvane::managed {
namespace {

using agent::testing::CaptureLog;
using namespace std::chrono_literals;

// A distinct valid public key per seed.
std::string Key(int seed) {
  // Every byte of the key is the seed cut to eight bits, so seeds 256 apart give the same key. The
  // relay home test relies on this pattern when it spells out the hex form of Key(1).
  wireguard::keys::PublicKey k;
  k.bytes.fill(static_cast<std::uint8_t>(seed));
  return k.Base64();
}

// Builds a peer that FramePeers accepts as it stands: presence stays unset, which counts as not
// offline. Tests then spoil one field at a time.
agent::NetMapPeer Peer(std::string id, int seed, std::string overlay,
                       std::vector<std::string> allowed = {}, std::string endpoint = {}) {
  agent::NetMapPeer p;
  p.device_id = std::move(id);
  p.public_key = Key(seed);
  p.overlay_ipv4 = std::move(overlay);
  p.allowed_ips = std::move(allowed);
  p.endpoint = std::move(endpoint);
  return p;
}

// Keeps the order of the list, so comparing the result checks order as well as membership.
std::vector<std::string> Names(const std::vector<peer::PeerConfig>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.name);
  return out;
}

// Installs the log capture before each test body and removes it afterwards, so counts start from
// nothing in every test.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = CaptureLog::Install(); }
  void TearDown() override { log_->Uninstall(); }
  std::shared_ptr<CaptureLog> log_;
};

// ---- peers ----

TEST_F(FrameTest, FramePeersTakesOnlineKeyedAddressedPeersInOrder) {
  agent::NetMapFrame f;
  auto offline = Peer("off", 1, "100.64.0.1");
  offline.presence = "offline";
  auto no_key = Peer("nokey", 2, "100.64.0.2");
  no_key.public_key.clear();
  auto no_ip = Peer("noip", 3, "");
  auto online = Peer("on", 4, "100.64.0.4");
  online.presence = "online";
  // Presence is left empty here, and the peer is still taken. Its hostname "box" replaces the
  // device id as the config's name.
  auto empty = Peer("empty", 5, "100.64.0.5");
  empty.hostname = "box";
  auto dup = Peer("dup", 5, "100.64.0.6");
  // An overlay address that is none would route whatever it says: the peer is left out.
  auto bad_ip = Peer("badip", 6, "100.64.0.7/10");
  auto v6_ip = Peer("v6ip", 7, "fd00::7");
  f.peers = {offline, no_key, no_ip, online, empty, dup, bad_ip, v6_ip};
  auto peers = FramePeers({}, {}, false, f);
  // Same keys both stay, in frame order: the engine keeps the first.
  EXPECT_EQ(Names(peers), (std::vector<std::string>{"on", "box", "dup"}));
  EXPECT_EQ(peers[1].public_key, Key(5));
  EXPECT_EQ(peers[1].overlay_ipv4, "100.64.0.5");
  // The two lines are for badip, which carries a prefix length, and v6ip, which is the wrong
  // family. The peer with an empty address is dropped without this warning.
  EXPECT_EQ(log_->Lines("managed.peer.skipped reason=invalid_overlay_ipv4").size(), 2u);
}

TEST_F(FrameTest, PeerAllowedIPs) {
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> bypass;
    std::vector<std::string> want;
  } cases[] = {
      {{"10.1.2.3"}, {}, {"10.1.2.3/32"}},
      {{"10.1.2.3/16"}, {}, {"10.1.0.0/16"}},
      {{"fd00::1%eth0"}, {}, {"fd00::1/128"}},
      {{"10.2.0.0/16", "10.1.0.0/16", "10.1.0.0/16"},
       {},
       {"10.1.0.0/16", "10.1.0.0/16", "10.2.0.0/16"}},
      // Invalid, not routable, bypassed: nothing left but the overlay address.
      {{"", "nonsense", "10.0.0.0/33", "0.0.0.0/0", "127.0.0.1", "10.9.0.0/16"},
       {"10.9.0.0/16"},
       {"100.64.0.7/32"}},
      {{"192.168.1.0/24", "10.9.0.1"}, {"10.9.0.1"}, {"192.168.1.0/24"}},
  };
  for (const Case& c : cases) {
    auto p = Peer("p", 1, "100.64.0.7", c.allowed);
    EXPECT_EQ(PeerAllowedIPs(NormalizeBypassSet(c.bypass), p), c.want) << c.allowed.size();
  }
  EXPECT_EQ(log_->Lines("managed.allowed_ips.skipped").size(), 3u);
  EXPECT_EQ(log_->Lines("managed.allowed_ips.rejected").size(), 2u);
  EXPECT_EQ(log_->Lines("reason=not_routable peer=p entry=0.0.0.0/0").size(), 1u);
}

TEST_F(FrameTest, TheSelectedExitNodeCarriesTheDefaultRouteOutsideTheTunnelPrefixes) {
  agent::NetMapFrame f;
  auto exit = Peer("exit", 1, "100.64.0.1", {"0.0.0.0/0", "10.1.0.0/16"}, "198.51.100.1:51820");
  auto other = Peer("other", 2, "100.64.0.2", {"10.2.0.0/16"}, "203.0.113.9:51820");
  f.peers = {exit, other};
  f.exit.emplace();
  // The selection names the exit by device id. FramePeers takes no time argument, so the lease is
  // set against the real clock, with an hour to spare.
  f.exit->selection =
      agent::NetMapExitSelection{"net-1", "exit", std::chrono::system_clock::now() + 1h};
  auto peers = FramePeers({}, {}, false, f);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "10.1.0.0/16"}));
  // The default route never makes an endpoint "inside the tunnel".
  EXPECT_EQ(peers[1].endpoint, "203.0.113.9:51820");
  // The exit carries the node's default route: no rejection is logged for it.
  EXPECT_TRUE(log_->Lines("managed.allowed_ips.rejected").empty());
  // An expired lease selects nothing, and the default route is a rejected one again.
  f.exit->selection->lease_expires_at = std::chrono::system_clock::now() - 1s;
  EXPECT_EQ(FramePeers({}, {}, false, f)[0].allowed_ips, (std::vector<std::string>{"10.1.0.0/16"}));
  // The first pass logged no rejection, as checked above, so this single line comes from the pass
  // with the expired lease.
  EXPECT_EQ(log_->Lines("managed.allowed_ips.rejected reason=not_routable peer=exit "
                        "entry=0.0.0.0/0")
                .size(),
            1u);
}

TEST_F(FrameTest, AnEndpointInsideTheTunnelIsNotDialled) {
  agent::NetMapFrame f;
  // b's public endpoint lies inside a's routes.
  f.peers = {Peer("a", 1, "100.64.0.1", {"10.0.0.0/8"}, "198.51.100.1:51820"),
             Peer("b", 2, "100.64.0.2", {}, "10.9.9.9:51820")};
  auto peers = FramePeers({}, {}, false, f);
  // Only the endpoint is cleared; the peer stays in the list and can still be reached by an
  // inbound connection or the relay.
  EXPECT_EQ(peers[1].endpoint, "");
  auto warned = log_->Lines("managed.peer_endpoint.skipped");
  // Must stop the test on a wrong count, because warned[0] is read next.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("reason=via_tunnel fallback=inbound_or_relay peer=b "
                           "endpoint=10.9.9.9:51820"),
            std::string::npos)
      << warned[0];
  // With the transport off the tunnel it is dialled.
  EXPECT_EQ(FramePeers({}, {}, true, f)[1].endpoint, "10.9.9.9:51820");
}

// The LAN address is chosen when the peer's public endpoint shows our own public IPv4, meaning
// both sit behind one NAT. Next comes the peer's public IPv6, if we have one too, and last the
// public endpoint. A LAN address or public endpoint that lies in the tunnel's routes is passed
// over, and an empty result means there is nothing to dial.
TEST_F(FrameTest, PreferredEndpoint) {
  const auto self4 = base::MustParseAddr("203.0.113.5");
  const auto self6 = base::MustParseAddr("2001:db8::5");
  PrefixSet tunnel;
  tunnel.Add(base::MustParsePrefix("10.0.0.0/8"));
  PrefixSet none;
  struct Case {
    const char* name;
    std::string endpoint, private_v4, public_v6;
    // Used for the LAN and IPv6 candidates only; the public endpoint keeps the port in its text.
    // Values outside 1 to 65535 become 51820, as the rows with 0, 70000 and -1 show.
    int port;
    // A default-constructed address means this node knows no public address of that family, which
    // rules out the choices that depend on it.
    base::Addr self4, self6;
    const PrefixSet* tunnel;
    std::string want;
  } cases[] = {
      {"same NAT: LAN address, own port",
       "203.0.113.5:4000",
       "192.168.1.7",
       "",
       41641,
       self4,
       {},
       &none,
       "192.168.1.7:41641"},
      {"same NAT through a mapped endpoint",
       "[::ffff:203.0.113.5]:4000",
       "192.168.1.7",
       "",
       0,
       self4,
       {},
       &none,
       "192.168.1.7:51820"},
      {"other NAT: public endpoint",
       "198.51.100.1:4000",
       "192.168.1.7",
       "",
       0,
       self4,
       {},
       &none,
       "198.51.100.1:4000"},
      {"LAN address inside the tunnel: public IPv6 next", "203.0.113.5:4000", "10.1.1.1",
       "2001:db8::9", 0, self4, self6, &tunnel, "[2001:db8::9]:51820"},
      {"LAN inside the tunnel, no own IPv6: public endpoint",
       "203.0.113.5:4000",
       "10.1.1.1",
       "2001:db8::9",
       0,
       self4,
       {},
       &tunnel,
       "203.0.113.5:4000"},
      {"IPv6 only when we have one",
       "198.51.100.1:4000",
       "",
       "2001:db8::9",
       0,
       self4,
       {},
       &none,
       "198.51.100.1:4000"},
      {"a mapped IPv6 is no IPv6 path", "198.51.100.1:4000", "", "::ffff:1.2.3.4", 0, self4, self6,
       &none, "198.51.100.1:4000"},
      {"port 70000 is 51820",
       "",
       "",
       "2001:db8::9",
       70000,
       {},
       self6,
       &none,
       "[2001:db8::9]:51820"},
      {"negative port is 51820",
       "",
       "",
       "2001:db8::9",
       -1,
       {},
       self6,
       &none,
       "[2001:db8::9]:51820"},
      {"public endpoint inside the tunnel", "10.2.3.4:51820", "", "", 0, self4, {}, &tunnel, ""},
      {"unparsable endpoint passes as it is",
       "relay.example:443",
       "",
       "",
       0,
       self4,
       {},
       &tunnel,
       "relay.example:443"},
      {"private address that is no IPv4",
       "203.0.113.5:4000",
       "fd00::1",
       "",
       0,
       self4,
       {},
       &none,
       "203.0.113.5:4000"},
      {"nothing", "", "", "", 0, {}, {}, &none, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreferredEndpoint(c.endpoint, c.private_v4, c.public_v6, c.port, c.self4, c.self6,
                                *c.tunnel),
              c.want)
        << c.name;
  }
}

TEST_F(FrameTest, TunnelRouteKeyIgnoresOrderAndRelayHomesKeepOfflinePeers) {
  std::vector<peer::PeerConfig> a = {{"x", Key(1), "", {"10.1.0.0/16", "10.2.0.0/16"}, ""},
                                     {"y", Key(2), "", {"10.3.0.0/16"}, ""}};
  std::vector<peer::PeerConfig> b = {{"y", Key(2), "", {"10.3.0.0/16"}, ""},
                                     {"x", Key(1), "", {"10.2.0.0/16", "10.1.0.0/16"}, ""}};
  // The key is the routes of all peers, sorted and joined with commas. It names no peer, so
  // neither the order of peers nor that of their routes changes it.
  EXPECT_EQ(TunnelRouteKey(a), "10.1.0.0/16,10.2.0.0/16,10.3.0.0/16");
  EXPECT_EQ(TunnelRouteKey(a), TunnelRouteKey(b));
  // y already has this route. Repeats are kept in the key, so the second copy makes it differ.
  b[0].allowed_ips.push_back("10.3.0.0/16");
  EXPECT_NE(TunnelRouteKey(a), TunnelRouteKey(b));
  EXPECT_EQ(TunnelRouteKey({}), "");

  agent::NetMapFrame f;
  // Offline and without an overlay address, this peer would be left out by FramePeers, yet its
  // relay home is kept.
  auto off = Peer("off", 1, "");
  off.presence = "offline";
  off.home_region = "fra";
  auto bad = Peer("bad", 2, "100.64.0.2");
  // The result is indexed by the decoded key, so a key that does not decode has no place in it,
  // even with a relay node set.
  bad.public_key = "not-base64";
  bad.relay_node_id = "n1";
  // Has a valid key but neither region nor relay node, so there is no home to record.
  auto none = Peer("none", 3, "100.64.0.3");
  f.peers = {off, bad, none};
  auto homes = FramePeerRelayHomes(f);
  ASSERT_EQ(homes.size(), 1u);
  std::string hex;
  // Key(1) is 32 bytes of 0x01. The map is indexed by their lower-case hex form, not by the Base64
  // text that the frame carries.
  for (int i = 0; i < 32; ++i) hex += "01";
  EXPECT_EQ(homes.begin()->first, hex);
  EXPECT_EQ(homes.begin()->second.region, "fra");
}

// ---- host names ----

TEST_F(FrameTest, HostNameRules) {
  // Letters are lowered, each character outside letters, digits and dashes becomes one dash, and
  // dashes at the ends are trimmed. The cut to 63 comes before the last trim: 62 x's plus "-y" is
  // 64 long, is cut to end in the dash, and loses it, leaving 62.
  struct Sanitize {
    std::string in, want;
  } sanitize[] = {
      {"  My MacBook Pro  ", "my-macbook-pro"},
      {"--a_b--", "a-b"},
      {"caf\xc3\xa9", "caf"},  // one code point, one dash, trimmed
      {"a\xc3\xa9z", "a-z"},
      {"a\xff\xfez", "a--z"},  // each invalid byte is one character
      {"a..b", "a--b"},        // runs are kept
      {std::string(70, 'x'), std::string(63, 'x')},
      {std::string(62, 'x') + "-y", std::string(62, 'x')},
      {"", ""},
      {"___", ""},
  };
  for (const auto& c : sanitize) EXPECT_EQ(SanitizeHostnameLabel(c.in), c.want) << c.in;

  // Generic labels are "localhost", exactly 12 hex digits, and a dashed IPv4 address with or
  // without "ip-" in front. Eleven or thirteen digits do not match, nor does a group of four
  // digits as in 1000-0-0-1. After the "ip-" form more text may follow.
  struct Generic {
    std::string label;
    bool want;
  } generic[] = {
      {"localhost", true},      {"a1b2c3d4e5f6", true}, {"a1b2c3d4e5f", false},
      {"a1b2c3d4e5f6a", false}, {"192-168-1-10", true}, {"ip-10-0-0-1", true},
      {"ip-10-0-0-1-x", true},  {"10-0-0", false},      {"1000-0-0-1", false},
      {"office-imac", false},   {"x10-0-0-1", false},
  };
  for (const auto& c : generic) EXPECT_EQ(GenericHostname(c.label), c.want) << c.label;

  wireguard::keys::PublicKey key;
  key.bytes.fill(7);
  const std::string fallback = FallbackRegistrationName(key);
  ASSERT_EQ(fallback.size(), 12u);
  EXPECT_EQ(fallback.substr(0, 6), "linux-");
  EXPECT_EQ(fallback.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  // Changing one byte of the key has to change the name, which shows that the six hex digits are
  // derived from the key.
  key.bytes[0] = 8;
  EXPECT_NE(FallbackRegistrationName(key), fallback);
  // Restores the key that fallback was computed from; the table below passes it again and would
  // otherwise expect the wrong name.
  key.bytes[0] = 7;

  // A non-empty request decides alone. Otherwise the system name is used without its domain part,
  // which is why "a1b2c3d4e5f6.local" is still recognized as generic and replaced.
  struct Reg {
    std::string requested, system, want;
  } reg[] = {
      {"", "office-imac.local", "office-imac"},
      {"", "a1b2c3d4e5f6.local", fallback},
      {"", "192-168-1-10", fallback},
      {"", "", fallback},
      {"Build Box", "office-imac", "build-box"},
      // A request that cleans to nothing does not fall back to the system name.
      {"___", "office-imac", fallback},
  };
  for (const auto& c : reg) EXPECT_EQ(RegistrationHostname(c.requested, c.system, key), c.want);
}

// ---- tunnel settings ----

TEST_F(FrameTest, NetworkSettingsAndBypassRoutes) {
  // A bare address gets the overlay's /10, an existing length is kept and empty stays empty.
  // OverlayCIDR gives the single-host /32 instead.
  EXPECT_EQ(OverlayVPNAddress("100.70.1.2"), "100.70.1.2/10");
  EXPECT_EQ(OverlayVPNAddress("100.70.1.2/10"), "100.70.1.2/10");
  EXPECT_EQ(OverlayVPNAddress(""), "");
  EXPECT_EQ(OverlayCIDR("100.70.1.2"), "100.70.1.2/32");

  agent::NetMapFrame f;
  f.self.bypass_prefixes = {"10.1.2.0/24", "10.5.0.1", "10.7.0.0/16", "bogus"};
  f.peers = {Peer("a", 1, "100.64.0.1", {"10.0.0.0/8", "100.64.5.0/24"}, "10.9.9.9:51820"),
             // Equal entry first: 10.7.0.0/16 is no detail route through b.
             Peer("b", 2, "100.64.0.2", {"10.7.0.0/16", "10.0.0.0/8"}, "198.51.100.7:51820")};
  auto peers = FramePeers({}, {}, true, f);
  EXPECT_EQ(log_->Lines("managed.bypass_prefix.skipped").size(), 1u);
  auto detail = FrameBypassDetailRoutes(f);
  std::vector<std::string> texts;
  for (auto& p : detail) texts.push_back(p.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.1.2.0/24", "10.5.0.1/32", "10.7.0.0/16"}));

  // The extra address and a's endpoint are the same: one route.
  const std::vector<base::Addr> extra = {base::MustParseAddr("10.9.9.9"),
                                         base::MustParseAddr("192.0.2.1")};
  auto bypass = SettingsBypassRoutes(peers, extra, f);
  texts.clear();
  for (auto& p : bypass) texts.push_back(p.String());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"10.1.2.0/24", "10.5.0.1/32", "10.7.0.0/16", "10.9.9.9/32"}));

  peer::Config cfg;
  cfg.local.vpn_address = "100.70.1.2/10";
  auto s = DesiredNetworkSettings(cfg, peers, std::nullopt, "fd48:e067:47b4::5/48", std::nullopt,
                                  bypass);
  EXPECT_EQ(s.vpn_address, "100.70.1.2/10");
  EXPECT_EQ(s.vpn_address6, "fd48:e067:47b4::5/48");
  // 100.64.5.0/24 lies in the overlay: no route.
  EXPECT_EQ(s.routes, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(s.detail_bypass_routes.size(), 4u);

  // Without a config there is no tunnel address, so the IPv6 address and the routes are held back
  // even though they were passed in. DNS settings still go through.
  auto bare = DesiredNetworkSettings(std::nullopt, peers, daemon::DNSSettings{}, "fd00::1/64",
                                     std::nullopt, {});
  EXPECT_EQ(bare.vpn_address, "");
  EXPECT_EQ(bare.vpn_address6, "");
  EXPECT_TRUE(bare.routes.empty());
  EXPECT_TRUE(bare.dns.has_value());
}

// ---- packet filter and challenges ----

agent::FilterRule Rule(std::vector<std::string> src, std::string net, std::string ports = "*") {
  // One rule with a single destination; tests vary only the sources, the network and the ports.
  return {std::move(src), {{"res-1", std::move(net), std::move(ports), ""}}};
}

TEST_F(FrameTest, PacketFilter) {
  agent::NetMapFrame f;
  // A frame that never carried a filter yields an empty filter, not a null pointer. Nothing
  // matches, so all traffic is denied, and a warning tells this apart from a deliberate empty
  // filter.
  auto missing = FramePacketFilter({}, f);
  EXPECT_TRUE(missing->Matches4().empty());
  auto warned = log_->Lines("managed.packet_filter.missing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("action=deny_all reason=frame_without_packet_filter"),
            std::string::npos);

  // Present but empty also denies everything, but it is a valid policy: the warning count stays at
  // one.
  f.self.packet_filter_present = true;
  EXPECT_TRUE(FramePacketFilter({}, f)->Matches4().empty());
  EXPECT_EQ(log_->Lines("managed.packet_filter.missing").size(), 1u);

  // Port 99999 is out of range and "garbage" is no source, so those two rules are dropped with a
  // warning each. One bad rule does not cost the others.
  f.self.packet_filter = {Rule({"100.64.0.0/10"}, "10.0.0.0/8", "22,80-90"),
                          Rule({"100.64.0.0/10"}, "10.0.0.0/8", "99999"),
                          Rule({"garbage"}, "10.0.0.0/8")};
  auto compiled = FramePacketFilter({}, f);
  EXPECT_EQ(compiled->Matches4().size(), 1u);
  EXPECT_EQ(log_->Lines("managed.packet_filter_rule.skipped").size(), 2u);
}

TEST_F(FrameTest, AnExitClientsDefaultRouteExpandsToPublicIPv4Only) {
  std::vector<base::Prefix> fixed;
  for (auto& t : ProtectedExitPrefixes({})) fixed.push_back(base::MustParsePrefix(t));
  auto egress = IPv4Outside(base::MustParsePrefix("0.0.0.0/0"), fixed);
  ASSERT_FALSE(egress.empty());
  EXPECT_EQ(egress.front(), "1.0.0.0/8");
  EXPECT_EQ(egress.back(), "240.0.0.0/4");
  // Nothing of the result overlaps a protected range, and together they cover the rest.
  std::uint64_t covered = 0;
  for (auto& t : egress) {
    auto p = base::MustParsePrefix(t);
    // A prefix of n bits holds 2^(32-n) addresses, so a /8 adds 16777216. The sum is 64 bits wide
    // because the full range, 2^32, does not fit in 32.
    covered += std::uint64_t{1} << (32 - p.Bits());
    for (auto& q : fixed) EXPECT_FALSE(p.Overlaps(q)) << t << " " << q.String();
  }
  std::uint64_t protected_size = 0;
  for (auto& q : fixed) protected_size += std::uint64_t{1} << (32 - q.Bits());
  // An address missed would leave the total short and one listed twice would push it over. This
  // also relies on the protected prefixes not overlapping each other.
  EXPECT_EQ(covered + protected_size, std::uint64_t{1} << 32);
  // A range wholly inside a protected one leaves nothing, while one that touches none comes back
  // whole instead of split.
  EXPECT_TRUE(IPv4Outside(base::MustParsePrefix("10.1.0.0/16"), fixed).empty());
  EXPECT_EQ(IPv4Outside(base::MustParsePrefix("8.8.8.0/24"), fixed),
            (std::vector<std::string>{"8.8.8.0/24"}));

  agent::NetMapFrame f;
  f.self.packet_filter_present = true;
  f.exit_node = agent::NetMapExitNode{"net-1", {"8.8.8.0/24"}, {"client"}};
  f.peers = {Peer("client", 1, "100.64.0.5"), Peer("other", 2, "100.64.0.6")};
  f.self.packet_filter = {Rule({"100.64.0.5/32"}, "0.0.0.0/0", "443"),
                          Rule({"100.64.0.6/32"}, "0.0.0.0/0", "443"),
                          Rule({"100.64.0.5"}, "0.0.0.0/0", "443")};
  auto filt = FramePacketFilter({}, f);
  // The expansion adds destinations within a rule, not rules, so indexes still follow the frame's
  // order.
  ASSERT_EQ(filt->Matches4().size(), 3u);
  const auto& client = filt->Matches4()[0].dsts;
  EXPECT_GT(client.size(), 10u);
  EXPECT_EQ(client.front().net.String(), "1.0.0.0/8");
  // Each piece has to keep the port list and resource id of the rule it came from, or the split
  // would change what the rule allows.
  for (const auto& d : client) {
    EXPECT_FALSE(d.net.Overlaps(base::MustParsePrefix("8.8.8.0/24"))) << d.net.String();
    EXPECT_EQ(d.ports.size(), 1u);
    EXPECT_EQ(d.resource_id, "res-1");
  }
  // Another source, and a bare address, keep the default route.
  EXPECT_EQ(filt->Matches4()[1].dsts.size(), 1u);
  EXPECT_EQ(filt->Matches4()[2].dsts.size(), 1u);
}

TEST_F(FrameTest, ChallengesWithAnUnparsableRoutePrefixAreSkipped) {
  agent::NetMapFrame f;
  // The second prefix has no length. Allowed IPs take a bare address as a /32, but a challenge's
  // route prefix must be written in full.
  f.self.resource_authentication_challenges = {{"r1", "db", "10.0.0.0/8", "mfa"},
                                               {"r2", "web", "10.0.0.0", "mfa"}};
  auto list = FrameResourceAuthenticationChallenges(f);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].resource_id, "r1");
  EXPECT_EQ(list[0].route_prefix, "10.0.0.0/8");
  auto warned = log_->Lines("managed.resource_auth.skipped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("reason=invalid_route_prefix resource_id=r2 route_prefix=10.0.0.0"),
            std::string::npos);
}

// ---- hostile frames ----

TEST_F(FrameTest, HostileFramesAreAppliedWithinTheirLimits) {
  agent::NetMapFrame f;
  f.self.packet_filter_present = true;
  f.self.bypass_prefixes = {"10.0.0.0/40", "::/", "1.2.3.4"};
  for (int i = 0; i < 10000; ++i) {
    auto p = Peer("p" + std::to_string(i), i % 250,
                  "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    // Only the first entry is usable, which is why one route per peer is expected below.
    p.allowed_ips = {
        "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24",
        "999.1.1.1/8", "fe80::/10", std::string(300, 'a')};
    p.endpoint = i % 2 ? "10.0.0.9:51820" : "198.51.100.1:99999";
    p.wire_guard_port = i % 3 ? 70000 : -5;
    p.public_ipv6 = "::ffff:1.2.3.4";
    p.private_ipv4 = "300.1.1.1";
    f.peers.push_back(std::move(p));
    // Adds 1000 rules. Those with i at 10, 30, 50 and so on have a port range ending past 65535
    // and are dropped, which leaves the 500 counted at the end.
    if (i % 10 == 0)
      f.self.packet_filter.push_back(
          Rule({"100.64.0.0/10"}, "10.0.0.0/8", i % 20 ? "1-65536" : "*"));
  }
  auto peers = FramePeers(base::MustParseAddr("198.51.100.1"), {}, false, f);
  ASSERT_EQ(peers.size(), 10000u);
  for (const auto& p : peers) {
    ASSERT_EQ(p.allowed_ips.size(), 1u);
    // 10.0.0.9 lies in a peer's routes; an endpoint with port 99999 does not parse and is kept
    // as it is for the engine to refuse.
    ASSERT_TRUE(p.endpoint.empty() || p.endpoint == "198.51.100.1:99999") << p.endpoint;
  }
  // The results of these three calls are not compared; the calls only have to get through input of
  // this size.
  TunnelRouteKey(peers);
  SettingsBypassRoutes(peers, {}, f);
  FramePeerRelayHomes(f);
  auto filt = FramePacketFilter({}, f);
  EXPECT_EQ(filt->Matches4().size(), 500u);
  // The warnings of one pass are bounded.
  EXPECT_LE(log_->Lines("msg=managed.allowed_ips.skipped").size(), std::size_t{kFrameWarnings});
  // With three unusable entries on each of 10000 peers the limit is passed, and the log has to say
  // that warnings were held back.
  EXPECT_FALSE(log_->Lines("managed.frame.warnings_suppressed").empty());
}

}  // namespace
}  // namespace corvane::managed
