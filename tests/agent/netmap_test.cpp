#include "agent/netmap.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace corvane::agent {
namespace {

NetMapFrame Frame(std::string_view line) {
  auto got = DecodeNetMapLine(line);
  EXPECT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got.ok() && got->Keepalive);
  return got.ok() ? std::move(got->Frame) : NetMapFrame{};
}

TEST(NetMapDecode, FullFrame) {
  NetMapFrame f = Frame(R"({"version":42,"unknown":{"deep":[1,{"x":null}]},
    "self":{"overlay_ipv4":"100.64.0.2","hostname":"me","gateway":true,"mfa_enrolled":false,
      "connector_domains":["a.example"],"relay_ticket":"t",
      "resources":[{"id":"r1","name":"db","type":"host","address":"10.0.0.5","site_online":true,
        "routing_mode":"tunnel","access":{"state":"granted","expires_at":"2024-05-01T10:00:00.5Z",
        "request_durations":["1h"],"auto_approve":true}}],
      "privileged_resources":[{"id":"p1","port":22,"ssh":{"usernames":["root"]},"web_app":null}]},
    "peers":[{"device_id":"d1","public_key":"k","endpoint":"1.2.3.4:51820","wireguard_port":51820,
      "last_seen_at":"2024-05-01T12:00:00+02:00","allowed_ips":["100.64.0.3/32"]},{"device_id":"d2"}],
    "relay":{"endpoint":"relay.example:443"},"stun":null,
    "dns":{"resolvers":["1.1.1.1"],"routes":{"corp.example":["10.0.0.53"]},
      "extra_records":[{"name":"a","type":"A","value":"10.1.1.1"}],"override_local_dns":true},
    "secure_dns":{"resolver_url":"https://doh.example/dns-query","fallback":"1.1.1.1","authorization":"x"},
    "exit":{"available":[{"id":"n1","name":"Exit"}],"unavailable_reason":"none_available",
      "selection":{"network_id":"n1","node_device_id":"d9","lease_expires_at":"2030-01-01T00:00:00Z"}},
    "exit_node":{"network_id":"n1","client_device_ids":["d1"]}})");
  EXPECT_EQ(f.Version, 42);
  EXPECT_EQ(f.Self.OverlayIPv4, "100.64.0.2");
  EXPECT_TRUE(f.Self.Gateway);
  EXPECT_EQ(f.Self.MFAEnrolled, std::optional<bool>(false));
  ASSERT_EQ(f.Self.Resources.size(), 1u);
  const NetMapResource& r = f.Self.Resources[0];
  EXPECT_EQ(r.Address, "10.0.0.5");
  ASSERT_TRUE(r.Access.ExpiresAt.has_value());
  EXPECT_EQ(r.Access.ExpiresAt->time_since_epoch(),
            std::chrono::seconds(1714557600) + std::chrono::milliseconds(500));
  EXPECT_TRUE(r.Access.AutoApprove);
  ASSERT_EQ(f.Self.PrivilegedResources.size(), 1u);
  EXPECT_EQ(f.Self.PrivilegedResources[0].Port, 22);
  EXPECT_TRUE(f.Self.PrivilegedResources[0].SSH.has_value());
  EXPECT_FALSE(f.Self.PrivilegedResources[0].WebApp.has_value());
  ASSERT_EQ(f.Peers.size(), 2u);
  EXPECT_EQ(f.Peers[0].WireGuardPort, 51820);
  EXPECT_EQ(f.Peers[0].LastSeenAt.time_since_epoch(), std::chrono::seconds(1714557600));
  EXPECT_EQ(f.Peers[1].DeviceID, "d2");
  ASSERT_TRUE(f.Relay.has_value());
  EXPECT_EQ(f.Relay->Endpoint, "relay.example:443");
  EXPECT_FALSE(f.Stun.has_value());
  ASSERT_TRUE(f.DNS.has_value());
  EXPECT_EQ(f.DNS->Routes.at("corp.example"), std::vector<std::string>{"10.0.0.53"});
  EXPECT_TRUE(f.DNS->OverrideLocalDNS);
  ASSERT_TRUE(f.SecureDNS.has_value());
  EXPECT_EQ(f.SecureDNS->Authorization, "");  // never taken from the wire
  ASSERT_TRUE(f.Exit.has_value());
  EXPECT_EQ(f.Exit->UnavailableReason, "none_available");
  ASSERT_TRUE(f.Exit->Selection.has_value());
  EXPECT_EQ(f.Exit->Selection->NodeDeviceID, "d9");
  ASSERT_TRUE(f.ExitNode.has_value());
  EXPECT_EQ(f.ExitNode->ClientDeviceIDs, std::vector<std::string>{"d1"});
  EXPECT_FALSE(f.RelayMap.has_value());
}

TEST(NetMapDecode, PacketFilterPresence) {
  struct Case {
    const char* line;
    bool present;
    std::size_t rules;
  } cases[] = {
      {R"({"self":{}})", false, 0},
      {R"({"self":{"packet_filter":null}})", false, 0},
      {R"({"self":{"packet_filter":[]}})", true, 0},
      {R"({"self":{"packet_filter":[{"src_ips":["*"],"dst_ports":[{"net":"10.0.0.0/8","ports":"*"}]}]}})",
       true, 1},
  };
  for (const Case& c : cases) {
    NetMapFrame f = Frame(c.line);
    EXPECT_EQ(f.Self.PacketFilterPresent, c.present) << c.line;
    EXPECT_EQ(f.Self.PacketFilter.size(), c.rules) << c.line;
  }
}

TEST(NetMapDecode, UnavailableReasonKeepsOnlyKnownValues) {
  for (auto [wire, want] :
       std::vector<std::pair<std::string, std::string>>{{"plan_not_included", "plan_not_included"},
                                                        {"none_available", "none_available"},
                                                        {"maintenance", ""},
                                                        {"", ""}}) {
    NetMapFrame f = Frame(R"({"exit":{"unavailable_reason":")" + wire + R"("}})");
    ASSERT_TRUE(f.Exit.has_value());
    EXPECT_EQ(f.Exit->UnavailableReason, want) << wire;
  }
}

TEST(NetMapDecode, RelayNodes) {
  NetMapFrame f = Frame(R"({"relay_map":{"regions":[
    {"code":"fra","nodes":[
      {"node_id":"a","hostname":"Relay-A.example","relay_port":443,"weight":0,"ipv4":"192.0.2.1","ipv6":"2001:db8::1"},
      {"node_id":"b","hostname":"relay-b.example","weight":-5,"ipv4":"2001:db8::2","ipv6":"192.0.2.2"},
      {"node_id":"c","hostname":"2001:db8::3","relay_port":8443,"weight":1,"ipv6":"::ffff:192.0.2.3"},
      {"node_id":"d","hostname":"relay-d.example","weight":101,"ipv4":"junk"},
      {"node_id":"e","hostname":"relay-d.example","weight":50,"ipv4":"192.0.2.5"}]},
    {"code":"ams","nodes":[{"node_id":"f","hostname":"x","relay_port":0}]}]}})");
  ASSERT_TRUE(f.RelayMap.has_value());
  const auto& nodes = f.RelayMap->RegionNodes("fra");
  ASSERT_EQ(nodes.size(), 5u);
  std::vector<int> weights;
  for (const auto& n : nodes) weights.push_back(n.Weight);
  EXPECT_EQ(weights, (std::vector<int>{100, 100, 1, 100, 50}));
  EXPECT_EQ(nodes[0].IPv4.String(), "192.0.2.1");
  EXPECT_EQ(nodes[0].IPv6.String(), "2001:db8::1");
  EXPECT_FALSE(nodes[1].IPv4.IsValid());  // an IPv6 text in "ipv4"
  EXPECT_FALSE(nodes[1].IPv6.IsValid());  // a dotted IPv4 text in "ipv6"
  EXPECT_EQ(nodes[2].IPv6.String(), "::ffff:192.0.2.3");
  EXPECT_FALSE(nodes[3].IPv4.IsValid());

  EXPECT_EQ(nodes[0].RelayEndpoint(), "Relay-A.example:443");
  EXPECT_EQ(nodes[2].RelayEndpoint(), "[2001:db8::3]:8443");
  EXPECT_EQ(nodes[1].RelayEndpoint(), "");  // no port
  EXPECT_EQ(f.RelayMap->RegionNodes("ams")[0].RelayEndpoint(), "");

  EXPECT_EQ(f.RelayMap->AddrsByHostname("relay-a.EXAMPLE"),
            (std::vector<base::Addr>{nodes[0].IPv4, nodes[0].IPv6}));
  // The first node with the name decides, even without addresses.
  EXPECT_TRUE(f.RelayMap->AddrsByHostname("relay-d.example").empty());
  EXPECT_TRUE(f.RelayMap->AddrsByHostname("nobody").empty());

  ASSERT_NE(f.RelayMap->NodeByID("e"), nullptr);
  EXPECT_EQ(f.RelayMap->NodeByID("e")->Weight, 50);
  EXPECT_EQ(f.RelayMap->NodeByID(""), nullptr);
  EXPECT_EQ(f.RelayMap->NodeByID("E"), nullptr);
  EXPECT_TRUE(f.RelayMap->RegionNodes("FRA").empty());

  const std::optional<NetMapRelayMap> absent;
  EXPECT_TRUE(AddrsByHostname(absent, "x").empty());
  EXPECT_EQ(NodeByID(absent, "a"), nullptr);
  EXPECT_TRUE(RegionNodes(absent, "fra").empty());
}

TEST(NetMapDecode, LenientNamesAndNulls) {
  NetMapFrame f = Frame(R"({"VERSION":7,"Peers":[{"Device_ID":"d1","device_id":"d1b"}],
                           "self":{"hostname":null,"resources":null}})");
  EXPECT_EQ(f.Version, 7);
  ASSERT_EQ(f.Peers.size(), 1u);
  EXPECT_EQ(f.Peers[0].DeviceID, "d1b");  // the later member wins
  EXPECT_TRUE(f.Self.Resources.empty());
}

TEST(NetMapDecode, Keepalive) {
  auto got = DecodeNetMapLine(R"({"keepalive":true,"version":9})");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Keepalive);
}

TEST(NetMapDecode, Rejections) {
  const char* bad[] = {
      R"({"version":"7"})",                   // string for a number
      R"({"version":1.5})",                   // fraction for an integer
      R"({"version":1e3})",                   // exponent form for an integer
      R"({"version":18446744073709551615})",  // out of range
      R"({"peers":{}})",                      // object for a list
      R"({"self":[]})",                       // list for an object
      R"({"peers":[{"wireguard_port":99999999999}]})",
      R"({"peers":[{"last_seen_at":"yesterday"}]})",
      R"({"self":{"gateway":"yes"}})",
      R"({"version":1} {"version":2})",  // trailing data
      R"({"version":1)",                 // truncated
      "[1,2]",
      "{\"self\":{\"hostname\":\"\xff\"}}",  // invalid UTF-8
  };
  for (const char* line : bad) EXPECT_FALSE(DecodeNetMapLine(line).ok()) << line;
  auto err = DecodeNetMapLine(R"({"peers":[{"wireguard_port":"x"}]})").error();
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal string into int value in field \"peers.wireguard_port\"");
}

TEST(NetMapDecode, EscapedAndLongStrings) {
  const std::string long_name(100000, 'n');
  NetMapFrame f = Frame(R"({"self":{"hostname":"a\"b\\c\u00e9\ud83d\ude00","relay_ticket":")" +
                        long_name + R"("}})");
  EXPECT_EQ(f.Self.Hostname, "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(f.Self.RelayTicket, long_name);
}

TEST(NetMapJson, SharedRecordsOmitEmpty) {
  base::JsonWriter w;
  NetMapResource r;
  r.ID = "r1";
  r.Access.State = "granted";
  WriteJson(w, r);
  EXPECT_EQ(w.Take(), R"({"id":"r1","name":"","type":"","address":"","site_online":false,)"
                      R"("routing_mode":"","access":{"state":"granted"}})");
  FilterRule rule{{"*"}, {{"", "10.0.0.0/8", "*", "tcp"}}};
  WriteJson(w, rule);
  EXPECT_EQ(w.Take(),
            R"({"src_ips":["*"],"dst_ports":[{"net":"10.0.0.0/8","ports":"*","proto":"tcp"}]})");
}

}  // namespace
}  // namespace corvane::agent
