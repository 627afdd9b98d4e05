/*
 * Builds netmap frames by hand and checks what telemetry derives from them. A TelemetryView is
 * made from a device ID and a frame and then answers lookups: peers by key or address, resources
 * by ID, address or domain, and locks on domains. The free functions tested beside it turn a
 * resource's address into prefixes or domain patterns, rank those patterns, and list a frame's
 * lock targets.
 */
#include "managed/telemetry_view.h"

#include <gtest/gtest.h>

namespace corvane::managed {
namespace {

agent::NetMapResource Res(std::string id, std::string type, std::string address,
                          std::string state = "", std::string reason = "") {
  agent::NetMapResource r;
  r.id = std::move(id);
  // Built from r.id, since id has already been moved from.
  r.name = r.id + "-name";
  r.type = std::move(type);
  r.address = std::move(address);
  r.access.state = std::move(state);
  r.access.reason = std::move(reason);
  return r;
}

TEST(TelemetryViewTest, RoleAndPeers) {
  agent::NetMapFrame f;
  f.self.hostname = "me";
  f.self.overlay_ipv4 = "100.64.0.1/32";
  TelemetryView client("dev", f);
  EXPECT_EQ(client.Role(), "client");
  EXPECT_EQ(client.SelfOverlay(), base::MustParseAddr("100.64.0.1"));
  // A probe subnet is what turns the role from client to gateway; the hostname and overlay address
  // stay the same.
  f.self.probe_subnets = {"10.0.0.0/24"};
  EXPECT_EQ(TelemetryView("dev", f).Role(), "gateway");

  agent::NetMapPeer good, bad;
  good.device_id = "d1";
  // 44 base64 characters with one pad make 32 bytes, so the key is looked up below as 64 hex
  // digits.
  good.public_key = std::string(43, 'A') + "=";
  good.overlay_ipv4 = "100.64.0.2";
  good.relay_node_id = "n1";
  // Differs from the region that holds node n1 in the relay map, so the "fra" expected below must
  // come from the map and not from here.
  good.home_region = "home";
  bad.device_id = "d2";
  // An unreadable key does not drop the peer: it is still found by its overlay address.
  bad.public_key = "not-base64";
  bad.overlay_ipv4 = "100.64.0.3";
  f.peers = {good, bad};
  f.relay_map = agent::NetMapRelayMap{};
  f.relay_map->regions.push_back({"fra", {agent::NetMapRelayNode{"n1"}}});
  TelemetryView v("dev", f);
  const std::string zero_key(64, '0');
  ASSERT_NE(v.PeerByKey(zero_key), nullptr);
  EXPECT_EQ(v.PeerByKey(zero_key)->relay_region, "fra");
  // An IPv4 address in its IPv6-mapped form finds the same peer as the plain one.
  ASSERT_NE(v.PeerByAddr(base::MustParseAddr("::ffff:100.64.0.3")), nullptr);
  EXPECT_EQ(v.PeerByAddr(base::MustParseAddr("100.64.0.3"))->device_id, "d2");
  auto relay = v.PathFieldsFor(zero_key, true, {});
  EXPECT_EQ(relay.path, "relay");
  EXPECT_EQ(relay.relay_region, "fra");
  auto direct = v.PathFieldsFor(zero_key, false, base::MustParseAddr("203.0.113.7"));
  EXPECT_EQ(direct.public_ip, "203.0.113.7");
  // A private endpoint is not reported as a public address.
  EXPECT_EQ(v.PathFieldsFor(zero_key, false, base::MustParseAddr("192.168.1.2")).public_ip, "");
  EXPECT_EQ(v.PathFieldsFor("", false, {}).path, "");
}

TEST(TelemetryViewTest, AddressRules) {
  auto host = ResourcePrefix("host", " 10.1.2.3:22 ");
  ASSERT_TRUE(host);
  // A host becomes a single-address prefix, with the port kept apart.
  EXPECT_EQ(host->prefix, base::MustParsePrefix("10.1.2.3/32"));
  EXPECT_EQ(host->port, 22);
  auto cidr = ResourcePrefix("cidr", "10.1.2.9/24");
  ASSERT_TRUE(cidr);
  EXPECT_EQ(cidr->prefix, base::MustParsePrefix("10.1.2.0/24"));
  // The type decides, not the text: a dns resource has no prefix even when its address reads as an
  // IP.
  EXPECT_FALSE(ResourcePrefix("dns", "10.1.2.3"));
  // Scheme, path, capitals and the trailing dot go. An app also covers its subdomains, while a dns
  // resource below yields just the exact name.
  EXPECT_EQ(ResourceDomainPatterns("allowlisted_app", "https://App.Example.COM./x/y"),
            (std::vector<std::string>{"app.example.com", "*.app.example.com"}));
  EXPECT_TRUE(ResourceDomainPatterns("allowlisted_app", "/only/a/path").empty());
  EXPECT_EQ(ResourceDomainPatterns("dns", " Git.Corp. "), (std::vector<std::string>{"git.corp"}));
  // Negative means that the first pattern is the more specific: an exact name before a wildcard, a
  // longer wildcard before a shorter one.
  EXPECT_LT(ComparePatternSpecificity("a.example.com", "*.example.com"), 0);
  EXPECT_LT(ComparePatternSpecificity("*.a.example.com", "*.example.com"), 0);
}

TEST(TelemetryViewTest, DomainsLocksAndGrants) {
  agent::NetMapFrame f;
  // State and reason count together. plan.corp is locked but for a plan feature, so it is no
  // locked domain; usage.corp is merely requestable, yet its usage lock makes it one; other.corp
  // is requestable for approval and is not.
  f.self.resources = {
      Res("exact", "dns", "app.example.com"),
      Res("wild", "allowlisted_app", "example.com", "locked", "approval_required"),
      Res("plan", "dns", "plan.corp", "locked", "plan_feature_locked"),
      Res("usage", "dns", "usage.corp", "requestable", "usage_lock"),
      Res("other", "dns", "other.corp", "requestable", "approval_required"),
      Res("grant", "dns", "open.example.com", "granted"),
      Res("net", "cidr", "10.0.0.0/16"),
      Res("ssh", "host", "10.0.1.5:22"),
  };
  f.self.site_resources = {{"site", "first", "cidr", "10.9.0.0/16"},
                           {"site", "second", "cidr", "10.8.0.0/16"}};
  TelemetryView v("dev", f);
  EXPECT_EQ(v.DomainResourceIDs("app.example.com"), (std::vector<std::string>{"exact", "wild"}));
  EXPECT_EQ(v.LockedDomainFor("x.example.com")->resource_id, "wild");
  EXPECT_FALSE(v.LockedDomainFor("open.example.com"));  // a grant wins
  EXPECT_FALSE(v.LockedDomainFor("plan.corp"));
  EXPECT_TRUE(v.LockedDomainFor("usage.corp"));
  EXPECT_FALSE(v.LockedDomainFor("other.corp"));
  // Port 22 picks the /32 host over the /16 around it. On port 80 the host no longer matches and
  // the /16 takes over.
  EXPECT_EQ(v.ResourceFor(base::MustParseAddr("10.0.1.5"), 22, "")->id, "ssh");
  EXPECT_EQ(v.ResourceFor(base::MustParseAddr("10.0.1.5"), 80, "")->id, "net");
  // No prefix holds this address, so the domain decides.
  EXPECT_EQ(v.ResourceFor(base::MustParseAddr("10.200.0.1"), 80, "app.example.com")->id, "exact");
  EXPECT_EQ(v.ResourceByID("site")->name, "first");
  EXPECT_FALSE(v.ResourceFor(base::MustParseAddr("10.8.0.1"), 80, ""));
}

TEST(FrameAccessLockTargetsTest, GrantsInsideLocks) {
  agent::NetMapFrame f;
  f.self.resources = {
      Res("lan", "cidr", "10.0.0.0/24", "locked", "approval_required"),
      Res("ssh", "host", "10.0.0.5:22", "granted"),
      Res("half", "cidr", "10.1.0.0/25", "locked", "approval_required"),
      Res("wide", "cidr", "10.1.0.0/24", "granted"),
  };
  f.self.resource_authentication_challenges = {{"mfa", "MFA", "10.2.0.9/24", "mfa_required"}};
  // Locks come first, then grants that lie inside a lock. The /25 "half" is covered by the granted
  // /24 "wide", so it is no lock, and "wide" sits inside none, so neither is listed. That leaves
  // lan, the challenge mfa and the grant ssh.
  const auto t = FrameAccessLockTargets(f);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].resource_id, "lan");
  EXPECT_FALSE(t[0].granted);
  EXPECT_EQ(t[1].resource_id, "mfa");
  EXPECT_EQ(t[1].prefix, base::MustParsePrefix("10.2.0.0/24"));
  EXPECT_TRUE(t[2].granted);
  EXPECT_EQ(t[2].prefix, base::MustParsePrefix("10.0.0.5/32"));
  EXPECT_EQ(t[2].port, 22);
}

}  // namespace
}  // namespace corvane::managed
