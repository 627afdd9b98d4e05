/*
 * Takes the peer configuration through its JSON form in both directions and checks the address
 * accessors of the local section. Sample() supplies one valid configuration that the tests
 * serialize, extend and compare as a whole, so a field lost on either side shows up as an
 * inequality. Separate cases fix what decoding tolerates and what it refuses.
 */
#include "peer/config.h"

#include <gtest/gtest.h>

namespace corvane::peer {
namespace {

// Leaves vpn_address6, relay_server and stun_server unset, which is what lets the exact string
// below prove that empty fields are omitted.
Config Sample() {
  Config c;
  c.local.private_key = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
  c.local.vpn_address = "100.64.0.1/10";
  c.local.listen_port = 51820;
  c.peers.push_back({"b",
                     "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
                     "100.64.0.2",
                     {"100.64.0.2/32", "10.0.0.0/8"},
                     "192.0.2.2:51820"});
  return c;
}

TEST(ConfigJSON, KeysAndOmittedEmptyFields) {
  // The whole text is compared, so key spelling, key order and the absence of whitespace all
  // count.
  EXPECT_EQ(
      MarshalConfig(Sample()),
      R"({"local":{"privateKey":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=","vpnAddress":"100.64.0.1/10",)"
      R"("listenPort":51820},"peers":[{"name":"b","publicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",)"
      R"("overlayIPv4":"100.64.0.2","allowedIPs":["100.64.0.2/32","10.0.0.0/8"],"endpoint":"192.0.2.2:51820"}]})");
  // With the three optional fields filled in, the round trip also covers the keys missing from the
  // string above.
  Config full = Sample();
  full.local.vpn_address6 = "fd7a::1/48";
  full.local.relay_server = "relay.example:443";
  full.local.stun_server = "stun.example:3478";
  auto back = ParseConfig(MarshalConfig(full));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, full);
}

TEST(ConfigJSON, LenientDecoding) {
  // Keys in another case still reach their fields, unknown keys are skipped, and a null endpoint
  // decodes as an empty string.
  auto c = ParseConfig(
      R"({"LOCAL":{"PrivateKey":"k","vpnaddress":"100.64.0.9/10","listenPort":7,"extra":[1]},
                           "peers":[{"NAME":"x","allowedips":["10.1.0.0/16"],"endpoint":null}],"unknown":true})");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->local.private_key, "k");
  EXPECT_EQ(c->local.vpn_address, "100.64.0.9/10");
  EXPECT_EQ(c->local.listen_port, 7);
  ASSERT_EQ(c->peers.size(), 1u);
  EXPECT_EQ(c->peers[0].name, "x");
  EXPECT_EQ(c->peers[0].allowed_ips, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(c->peers[0].endpoint, "");
  // An exact name wins over one that only matches without case.
  auto exact = ParseConfig(R"({"local":{"VPNADDRESS":"a","vpnAddress":"b"}})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->local.vpn_address, "b");
}

TEST(ConfigJSON, WrongKindsAndRangesAreErrors) {
  // Each text breaks one rule: a port that is out of range or not an integer, or a value of the
  // wrong JSON kind.
  for (const char* text :
       {R"({"local":{"listenPort":65536}})", R"({"local":{"listenPort":-1}})",
        R"({"local":{"listenPort":1.5}})", R"({"local":{"listenPort":"1"}})",
        R"({"local":{"privateKey":1}})", R"({"peers":{}})", R"({"peers":[{"allowedIPs":[1]}]})",
        R"({"local":[]})", R"([])", R"({"peers":[1]})"}) {
    EXPECT_FALSE(ParseConfig(text).ok()) << text;
  }
  // Together with 65536 above, this puts the limit exactly at 65535.
  EXPECT_TRUE(ParseConfig(R"({"local":{"listenPort":65535}})").ok());
}

TEST(ConfigJSON, PeersListRoundTrip) {
  auto peers = ParsePeers(MarshalPeers(Sample().peers));
  ASSERT_TRUE(peers.ok());
  EXPECT_EQ(*peers, Sample().peers);
  EXPECT_TRUE(ParsePeers("null")->empty());
}

TEST(LocalConfig, AddressesKeepTheHostAndWrapParseErrors) {
  LocalConfig l;
  l.vpn_address = "100.64.0.7/10";
  auto a = l.LocalAddr();
  ASSERT_TRUE(a.ok());
  // The host part survives: masking to the /10 network would have given 100.64.0.0.
  EXPECT_EQ(a->String(), "100.64.0.7/10");
  l.vpn_address = "100.64.0.7";
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(l.LocalAddr().error().Message().rfind("parse vpnAddress: ", 0), 0u);
  EXPECT_EQ(l.LocalAddr6().error().Message().rfind("parse vpnAddress6: ", 0),
            0u);  // empty fails too
  l.vpn_address6 = "fd7a:115c::5/48";
  EXPECT_EQ(l.LocalAddr6()->String(), "fd7a:115c::5/48");
}

}  // namespace
}  // namespace corvane::peer
