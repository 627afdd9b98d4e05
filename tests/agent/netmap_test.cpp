/*
 * Checks how one line of the network-map stream becomes a frame, and how a line that repeats the
 * last frame's content avoids being decoded again. The decoding tests mostly go through a helper
 * that accepts only valid frames, while the keep-alive and rejection tests look at the raw result.
 * The digest tests change one sample line piece by piece and ask which sections still match. The
 * decoder test depends on the order of its calls, because each line is compared with the last
 * frame the decoder kept.
 */
#include "agent/netmap.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace corvane::agent {
namespace {

// Accepts only a line that decodes to a frame: an error or a keep-alive fails the test. After an
// error it returns an empty frame, so the caller's checks can still run without touching a missing
// value.
NetMapFrame Frame(std::string_view line) {
  auto got = DecodeNetMapLine(line);
  // The message is read only when the check fails, since GoogleTest evaluates the streamed part on
  // failure alone; a good result has no error to ask for.
  EXPECT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got.ok() && got->keepalive);
  return got.ok() ? std::move(got->frame) : NetMapFrame{};
}

// One line that fills nearly every section, with unknown and null members in between. Unknown
// members are skipped however deeply they nest.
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
  EXPECT_EQ(f.version, 42);
  EXPECT_EQ(f.self.overlay_ipv4, "100.64.0.2");
  EXPECT_TRUE(f.self.gateway);
  // The field has three states: a false that was sent must stay distinct from a member that was
  // not sent at all.
  EXPECT_EQ(f.self.mfa_enrolled, std::optional<bool>(false));
  ASSERT_EQ(f.self.resources.size(), 1u);
  const NetMapResource& r = f.self.resources[0];
  EXPECT_EQ(r.address, "10.0.0.5");
  ASSERT_TRUE(r.access.expires_at.has_value());
  // 1714557600 is 2024-05-01 10:00:00 UTC, and the ".5" of the text must survive as 500 ms.
  EXPECT_EQ(r.access.expires_at->time_since_epoch(),
            std::chrono::seconds(1714557600) + std::chrono::milliseconds(500));
  EXPECT_TRUE(r.access.auto_approve);
  ASSERT_EQ(f.self.privileged_resources.size(), 1u);
  EXPECT_EQ(f.self.privileged_resources[0].port, 22);
  EXPECT_TRUE(f.self.privileged_resources[0].ssh.has_value());
  // The null web_app leaves the optional empty, just as if the member were missing, while an
  // object such as ssh fills it.
  EXPECT_FALSE(f.self.privileged_resources[0].web_app.has_value());
  ASSERT_EQ(f.peers.size(), 2u);
  EXPECT_EQ(f.peers[0].wire_guard_port, 51820);
  // The text says 12:00 at an offset of +02:00, which is 10:00 UTC, the same second as the access
  // expiry above without its fraction. The offset is applied, not dropped.
  EXPECT_EQ(f.peers[0].last_seen_at.time_since_epoch(), std::chrono::seconds(1714557600));
  EXPECT_EQ(f.peers[1].device_id, "d2");
  ASSERT_TRUE(f.relay.has_value());
  EXPECT_EQ(f.relay->endpoint, "relay.example:443");
  // The line says "stun":null, and null counts as absent.
  EXPECT_FALSE(f.stun.has_value());
  ASSERT_TRUE(f.dns.has_value());
  EXPECT_EQ(f.dns->routes.at("corp.example"), std::vector<std::string>{"10.0.0.53"});
  EXPECT_TRUE(f.dns->override_local_dns);
  ASSERT_TRUE(f.secure_dns.has_value());
  EXPECT_EQ(f.secure_dns->authorization, "");  // never taken from the wire
  ASSERT_TRUE(f.exit.has_value());
  EXPECT_EQ(f.exit->unavailable_reason, "none_available");
  ASSERT_TRUE(f.exit->selection.has_value());
  EXPECT_EQ(f.exit->selection->node_device_id, "d9");
  ASSERT_TRUE(f.exit_node.has_value());
  EXPECT_EQ(f.exit_node->client_device_ids, std::vector<std::string>{"d1"});
  // The line has no relay_map member, so the optional stays empty instead of holding an empty map.
  EXPECT_FALSE(f.relay_map.has_value());
}

// An empty rule list and no list at all both have size 0, so the frame carries a flag to tell them
// apart. Missing and null both read as not present; an empty array is present with no rules.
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
    EXPECT_EQ(f.self.packet_filter_present, c.present) << c.line;
    EXPECT_EQ(f.self.packet_filter.size(), c.rules) << c.line;
  }
}

// A reason the decoder does not know, such as "maintenance", becomes an empty string. The frame is
// still accepted, so a new value from the server does not break the stream.
TEST(NetMapDecode, UnavailableReasonKeepsOnlyKnownValues) {
  for (auto [wire, want] :
       std::vector<std::pair<std::string, std::string>>{{"plan_not_included", "plan_not_included"},
                                                        {"none_available", "none_available"},
                                                        {"maintenance", ""},
                                                        {"", ""}}) {
    NetMapFrame f = Frame(R"({"exit":{"unavailable_reason":")" + wire + R"("}})");
    ASSERT_TRUE(f.exit.has_value());
    EXPECT_EQ(f.exit->unavailable_reason, want) << wire;
  }
}

// Odd weights, addresses and ports are put right or left blank node by node. None of them makes
// the frame fail.
TEST(NetMapDecode, RelayNodes) {
  NetMapFrame f = Frame(R"({"relay_map":{"regions":[
    {"code":"fra","nodes":[
      {"node_id":"a","hostname":"Relay-A.example","relay_port":443,"weight":0,"ipv4":"192.0.2.1","ipv6":"2001:db8::1"},
      {"node_id":"b","hostname":"relay-b.example","weight":-5,"ipv4":"2001:db8::2","ipv6":"192.0.2.2"},
      {"node_id":"c","hostname":"2001:db8::3","relay_port":8443,"weight":1,"ipv6":"::ffff:192.0.2.3"},
      {"node_id":"d","hostname":"relay-d.example","weight":101,"ipv4":"junk"},
      {"node_id":"e","hostname":"relay-d.example","weight":50,"ipv4":"192.0.2.5"}]},
    {"code":"ams","nodes":[{"node_id":"f","hostname":"x","relay_port":0}]}]}})");
  ASSERT_TRUE(f.relay_map.has_value());
  const auto& nodes = f.relay_map->RegionNodes("fra");
  // All five nodes are kept, including those whose addresses could not be used.
  ASSERT_EQ(nodes.size(), 5u);
  std::vector<int> weights;
  for (const auto& n : nodes) weights.push_back(n.weight);
  // The weights 0, -5 and 101 are read as 100, while 1 and 50 stay as sent.
  EXPECT_EQ(weights, (std::vector<int>{100, 100, 1, 100, 50}));
  EXPECT_EQ(nodes[0].ipv4.String(), "192.0.2.1");
  EXPECT_EQ(nodes[0].ipv6.String(), "2001:db8::1");
  EXPECT_FALSE(nodes[1].ipv4.IsValid());  // an IPv6 text in "ipv4"
  EXPECT_FALSE(nodes[1].ipv6.IsValid());  // a dotted IPv4 text in "ipv6"
  // An IPv4 address mapped into IPv6 is fine here, because its text has the IPv6 form; only the
  // bare dotted form was refused above.
  EXPECT_EQ(nodes[2].ipv6.String(), "::ffff:192.0.2.3");
  EXPECT_FALSE(nodes[3].ipv4.IsValid());

  EXPECT_EQ(nodes[0].RelayEndpoint(), "Relay-A.example:443");
  // The host name is itself an IPv6 address, so it is put in brackets to keep its colons apart
  // from the port's.
  EXPECT_EQ(nodes[2].RelayEndpoint(), "[2001:db8::3]:8443");
  EXPECT_EQ(nodes[1].RelayEndpoint(), "");  // no port
  // A port of 0 is treated like a missing one: without a usable port there is no endpoint.
  EXPECT_EQ(f.relay_map->RegionNodes("ams")[0].RelayEndpoint(), "");

  // Host names compare without regard to case. The result lists the IPv4 address before the IPv6
  // one.
  EXPECT_EQ(f.relay_map->AddrsByHostname("relay-a.EXAMPLE"),
            (std::vector<base::Addr>{nodes[0].ipv4, nodes[0].ipv6}));
  // The first node with the name decides, even without addresses.
  EXPECT_TRUE(f.relay_map->AddrsByHostname("relay-d.example").empty());
  EXPECT_TRUE(f.relay_map->AddrsByHostname("nobody").empty());

  ASSERT_NE(f.relay_map->NodeByID("e"), nullptr);
  EXPECT_EQ(f.relay_map->NodeByID("e")->weight, 50);
  // An empty id finds no node. Ids and region codes, unlike host names, must match in case too, so
  // "E" and "FRA" find nothing.
  EXPECT_EQ(f.relay_map->NodeByID(""), nullptr);
  EXPECT_EQ(f.relay_map->NodeByID("E"), nullptr);
  EXPECT_TRUE(f.relay_map->RegionNodes("FRA").empty());

  // The free functions take the optional map itself, so a caller with a frame that has no relay
  // map gets an empty answer and need not test for the map first.
  const std::optional<NetMapRelayMap> absent;
  EXPECT_TRUE(AddrsByHostname(absent, "x").empty());
  EXPECT_EQ(NodeByID(absent, "a"), nullptr);
  EXPECT_TRUE(RegionNodes(absent, "fra").empty());
}

// Member names match in any case, so "Device_ID" and "device_id" set the same field twice. A null
// leaves the field at its default, here an empty list.
TEST(NetMapDecode, LenientNamesAndNulls) {
  NetMapFrame f = Frame(R"({"VERSION":7,"Peers":[{"Device_ID":"d1","device_id":"d1b"}],
                           "self":{"hostname":null,"resources":null}})");
  EXPECT_EQ(f.version, 7);
  ASSERT_EQ(f.peers.size(), 1u);
  EXPECT_EQ(f.peers[0].device_id, "d1b");  // the later member wins
  EXPECT_TRUE(f.self.resources.empty());
}

// The version beside the keepalive member does not turn the line into a frame. Frame() would fail
// on this line, so the raw result is checked.
TEST(NetMapDecode, Keepalive) {
  auto got = DecodeNetMapLine(R"({"keepalive":true,"version":9})");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->keepalive);
}

// A wrong type, a number too large for its field, bad syntax or bad UTF-8 fails the whole line; no
// partly filled frame comes out. Numbers are not rounded, wrapped or converted from strings.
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
  // The message gives the path of the member with dots and leaves out the position in the list:
  // "peers.wireguard_port", with no index for the peer.
  auto err = DecodeNetMapLine(R"({"peers":[{"wireguard_port":"x"}]})").error();
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal string into int value in field \"peers.wireguard_port\"");
}

TEST(NetMapDecode, EscapedAndLongStrings) {
  const std::string long_name(100000, 'n');
  NetMapFrame f = Frame(R"({"self":{"hostname":"a\"b\\c\u00e9\ud83d\ude00","relay_ticket":")" +
                        long_name + R"("}})");
  EXPECT_EQ(f.self.hostname, "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(f.self.relay_ticket, long_name);
}

// Basic members are written even when empty or false, such as "name" and "site_online". Others,
// such as the expiry within access, are left out when they have no value.
TEST(NetMapJson, SharedRecordsOmitEmpty) {
  base::JsonWriter w;
  NetMapResource r;
  r.id = "r1";
  r.access.state = "granted";
  WriteJson(w, r);
  EXPECT_EQ(w.Take(), R"({"id":"r1","name":"","type":"","address":"","site_online":false,)"
                      R"("routing_mode":"","access":{"state":"granted"}})");
  // The first member of the port entry is empty and does not show in the output. The same writer
  // is used again, so Take must also have emptied it.
  FilterRule rule{{"*"}, {{"", "10.0.0.0/8", "*", "tcp"}}};
  WriteJson(w, rule);
  EXPECT_EQ(w.Take(),
            R"({"src_ips":["*"],"dst_ports":[{"net":"10.0.0.0/8","ports":"*","proto":"tcp"}]})");
}

}  // namespace
}  // namespace corvane::agent

namespace corvane::agent::digest_test {

using netmap::FrameDigest;

// The relay ticket holds an escaped quote followed by a brace and a bracket. A scan that ignored
// strings or escapes would take them for the end of the section.
const std::string kLine =
    R"({"version":3,"self":{"hostname":"me","relay_ticket":"a\"}]b"},)"
    R"("peers":[{"device_id":"p1","public_key":"k","allowed_ips":["10.0.0.0/8"]}],)"
    R"("relay":{"endpoint":"r:443"}})";

// Swaps the first occurrence only. The check that it was found matters: an unchanged line would
// let a test compare the sample with itself.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// A digest is kept per section, and SameContent compares the sections while leaving the version
// out. One change should therefore show in one section and nowhere else.
TEST(NetMapDigest, SectionsAreToldApartByTheirBytes) {
  const FrameDigest d = DigestNetMapLine(kLine);
  ASSERT_TRUE(d.known);
  // White space between the sections is not part of them.
  const FrameDigest spaced =
      DigestNetMapLine(" { " + Replace(Replace(kLine.substr(1), ",\"peers\"", " ,\n \"peers\""),
                                       "\"relay\":", "\"relay\" :\t"));
  EXPECT_TRUE(spaced.SameContent(d));
  EXPECT_TRUE(spaced.Same(d, FrameDigest::kVersion));
  // One section changed: its digest alone.
  const FrameDigest other = DigestNetMapLine(Replace(kLine, "10.0.0.0/8", "10.0.0.0/9"));
  // This has to hold before the negative checks below, since an unknown digest matches nothing and
  // they would pass for the wrong reason.
  ASSERT_TRUE(other.known);
  EXPECT_FALSE(other.SameContent(d));
  EXPECT_FALSE(other.Same(d, FrameDigest::kPeers));
  EXPECT_TRUE(other.Same(d, FrameDigest::kSelf));
  EXPECT_TRUE(other.Same(d, FrameDigest::kRelay));
  // The version alone.
  const FrameDigest bumped = DigestNetMapLine(Replace(kLine, "\"version\":3", "\"version\":4"));
  // A changed version alone leaves the content the same, which is what lets the decoder copy a
  // frame instead of decoding it.
  EXPECT_TRUE(bumped.SameContent(d));
  EXPECT_FALSE(bumped.Same(d, FrameDigest::kVersion));
  // A section that goes away.
  const FrameDigest gone = DigestNetMapLine(Replace(kLine, R"(,"relay":{"endpoint":"r:443"})", ""));
  ASSERT_TRUE(gone.known);
  // A section that is missing now differs from one that was there before, so its removal is
  // noticed as a change.
  EXPECT_FALSE(gone.Same(d, FrameDigest::kRelay));
  // Frames made in code have none, and match nothing, not even themselves.
  EXPECT_FALSE(FrameDigest{}.SameContent(FrameDigest{}));

  // Lines this reading does not vouch for are decoded whole.
  const char* unknown[] = {
      "[1]",
      R"({"keepalive":true})",
      R"({"self":{},"self":{"hostname":"b"}})",  // the later would win
      R"({"s\u0065lf":{}})",                     // "self" in another spelling
      R"({"extra":1,"self":{}})",                // a member the decoder checks
      R"({"self":{}} x)",
      R"({"self":{})",
      R"({"self" {}})",
      R"({"self":{},})",
      R"({"self":"a\"})",
      R"({"peers":[{"x":"]"}})",
      "",
  };
  // Some of these lines are valid for the decoder, such as the one with an unknown member, and
  // others are broken. The digest does not say which; it only declines to answer for them.
  for (const char* line : unknown) EXPECT_FALSE(DigestNetMapLine(line).known) << line;
}

// The steps share one decoder and build on each other: what each line is compared with depends on
// the lines before it.
TEST(NetMapDecoder, AnUnchangedFrameIsNotDecodedAgain) {
  NetMapDecoder d;
  auto first = d.Decode(kLine);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->frame);
  // A new decoder holds no frame to compare with, so the first line has to be decoded.
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(first->frame->self.relay_ticket, "a\"}]b");
  EXPECT_TRUE(first->frame->digest.known);

  // The same sections: the very frame.
  auto again = d.Decode(" " + kLine + " ");
  // The spaces around the line are not part of any section and do not count as a change.
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->reused);
  // The two pointers are compared, not the contents: no second frame was made.
  EXPECT_EQ(again->frame, first->frame);

  // A new version of the same content: a copy with the new version.
  auto bumped = d.Decode(Replace(kLine, "\"version\":3", "\"version\":  44"));
  ASSERT_TRUE(bumped.ok());
  EXPECT_TRUE(bumped->reused);
  // The frame handed out earlier keeps its own version, as the new number goes into another
  // object. The reused flag therefore says that the content was not decoded, not that the pointer
  // is the same.
  EXPECT_NE(bumped->frame, first->frame);
  // The number is read correctly behind the two spaces that the replacement put in front of it.
  EXPECT_EQ(bumped->frame->version, 44);
  // The copy carries the other sections along with the new version.
  EXPECT_EQ(bumped->frame->peers.size(), 1u);
  // A version the decoder would refuse is left to it.
  EXPECT_FALSE(d.Decode(Replace(kLine, "\"version\":3", "\"version\":1.5")).ok());

  // A changed section is decoded.
  auto changed = d.Decode(Replace(kLine, "\"me\"", "\"you\""));
  // The host name lies in the self section, so that section no longer matches and the line is
  // decoded. The frame made here becomes the one later lines are compared with.
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(changed->reused);
  EXPECT_EQ(changed->frame->self.hostname, "you");
  // Bytes that do not decode fail as ever, and a keep-alive is one.
  EXPECT_FALSE(d.Decode("{\"self\":{\"hostname\":\"\xff\"}}").ok());
  auto keepalive = d.Decode(R"({"keepalive":true})");
  ASSERT_TRUE(keepalive.ok());
  EXPECT_TRUE(keepalive->keepalive);
  // A keep-alive comes with no frame, so a caller has to test the flag before it uses the pointer.
  EXPECT_FALSE(keepalive->frame);
  // The frame before the failure is still the one compared with.
  auto back = d.Decode(Replace(kLine, "\"me\"", "\"you\""));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->reused);
  // Neither the line that failed nor the keep-alive took the place of the kept frame, so the same
  // pointer comes back.
  EXPECT_EQ(back->frame, changed->frame);
}

}  // namespace corvane::agent::digest_test
