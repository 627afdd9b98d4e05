// Report bodies as the control-plane double receives them, and the subnet probe's parts.

#include "agent/reports.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/client.h"
#include "agent/reports_internal.h"
#include "cp_double.h"
#include "doubles/runtime.h"

namespace corvane::agent {
namespace {

using testing::ControlPlaneDouble;
using namespace std::chrono_literals;

// Builds a time from seconds since the clock's epoch plus an optional nanosecond part. The cast is
// needed because the clock's own tick may be coarser than a nanosecond, and such a conversion has
// to be explicit.
TimePoint At(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

// One control-plane double serves the whole suite, while the client is rebuilt for each test.
// Tests make calls through client_ and then compare Sent() with the exact requests they expect, so
// each test depends on SetUp having reset the double.
class Reports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cp = new ControlPlaneDouble(); }
  static void TearDownTestSuite() {
    delete cp;
    cp = nullptr;
  }
  // The reset comes first because tests compare the full list of requests, so leftovers from an
  // earlier test would break the counts. The device id and token registered here must match those
  // given to the client, and the same values are repeated in kDevice and in the header check in
  // Sent().
  void SetUp() override {
    cp->Control("/control/reset");
    cp->Control("/control/add_device", R"({"device_id":"dev-r","device_token":"tok-r"})");
    ClientOptions o;
    o.ca_file = cp->Ca();
    o.proxy = ProxySettings{};
    client_ = std::make_unique<Client>(corvane::testing::TestRuntime(), cp->Url(), "tok-r", "dev-r",
                                       "2.0.1", o);
  }
  // Method, path and body of every request the double saw, in order.
  std::vector<std::array<std::string, 3>> Sent() {
    // The bearer token is checked here for each request, so the tests need not repeat it. EXPECT
    // rather than ASSERT is required, since ASSERT cannot be used in a function that returns a
    // value.
    std::vector<std::array<std::string, 3>> out;
    for (const auto& r : cp->Requests()) {
      const auto& o = r.as_object();
      EXPECT_EQ(std::string(o.at("headers").as_object().at("authorization").as_string()),
                "Bearer tok-r");
      out.push_back({std::string(o.at("method").as_string()), std::string(o.at("path").as_string()),
                     std::string(o.at("body").as_string())});
    }
    return out;
  }

  // Owned by the suite: created before its first test and deleted after its last. It is static
  // because the suite hooks are static and run without a fixture object.
  static ControlPlaneDouble* cp;
  std::unique_ptr<Client> client_;
};

ControlPlaneDouble* Reports::cp = nullptr;

const base::Context kBg;
// Ends with a slash so that tests can append just the endpoint name, such as "network" or
// "traffic".
constexpr const char* kDevice = "/api/v1/device-agent/devices/dev-r/";

// Sends three reports, one filled in, one with just an empty domain route list and one left at its
// defaults. Bodies are compared as whole strings, so the order of the keys and the choice between
// omitting a field and sending a zero are both part of what is checked.
TEST_F(Reports, NetworkReportBodies) {
  NetworkReport full;
  full.udp_endpoint = "198.51.100.1:51820";
  full.public_ipv4 = "198.51.100.1";
  full.private_ipv4 = "192.168.1.20";
  full.public_ipv6 = "2001:db8::5";
  full.nat_type = "symmetric";
  full.advertised_routes = {"10.1.0.0/16"};
  // The field is optional, so unset and empty differ: unset drops the key, while an empty list is
  // sent as [].
  full.domain_routes = std::vector<DomainRoute>{{"app.example", {"10.1.0.7/32", "10.1.0.8/32"}}};
  full.relay_home_region = "eu";
  full.relay_selected_node_id = "eu-1";
  full.wire_guard_port = 51820;
  // Forty probes go in but the expected body stops at n31, so the client keeps the first 32 and
  // drops the rest.
  for (int i = 0; i < 40; ++i)
    full.relay_probes.push_back({"n" + std::to_string(i), "eu", 30, true});
  // The next three entries exercise the round-trip limits. A successful probe is held between 1
  // and 10000 ms, so 0 is sent as 1 and 25000 as 10000. A failed probe is sent with 0 whatever it
  // measured, here 40.
  full.relay_probes[0].rtt_ms = 0;
  full.relay_probes[1].rtt_ms = 25000;
  full.relay_probes[2] = {"n2", "us", 40, false};
  full.cpu_percent = 12.5;
  full.ram_percent = 40;
  full.active_tunnels = 3;
  full.gateway = GatewayMetrics{};  // zeros are still sent
  full.probe_results = {{"10.1.0.0/16", true}, {"10.2.0.0/16", false}};

  NetworkReport bare;
  bare.domain_routes = std::vector<DomainRoute>{};  // an empty list is sent as []

  ASSERT_FALSE(client_->ReportNetwork(kBg, full));
  ASSERT_FALSE(client_->ReportNetwork(kBg, bare));
  ASSERT_FALSE(client_->ReportNetwork(kBg, NetworkReport{}));

  std::string probes = R"({"node_id":"n0","region_code":"eu","rtt_ms":1,"ok":true},)"
                       R"({"node_id":"n1","region_code":"eu","rtt_ms":10000,"ok":true},)"
                       R"({"node_id":"n2","region_code":"us","rtt_ms":0,"ok":false})";
  // Starts at 3 because n0 to n2 are the altered entries written out above, and ends at 31, the
  // last probe that is sent.
  for (int i = 3; i < 32; ++i)
    probes +=
        R"(,{"node_id":"n)" + std::to_string(i) + R"(","region_code":"eu","rtt_ms":30,"ok":true})";
  // Listed in the order of the calls above. The last two bodies differ only in "domain_routes":[].
  // They also show which defaults survive: nat_type becomes "unknown", advertised_routes stays as
  // [], and the port, load and tunnel numbers are sent as 0, while empty strings, relay probes,
  // gateway metrics and probe results are left out.
  const std::string want[] = {
      R"({"udp_endpoint":"198.51.100.1:51820","public_ipv4":"198.51.100.1","private_ipv4":"192.168.1.20",)"
      R"("public_ipv6":"2001:db8::5","nat_type":"symmetric","udp_available":true,"client_version":"2.0.1",)"
      R"("advertised_routes":["10.1.0.0/16"],"domain_routes":[{"domain":"app.example",)"
      R"("prefixes":["10.1.0.7/32","10.1.0.8/32"]}],"relay_home_region":"eu","relay_selected_node_id":"eu-1",)"
      R"("relay_probes":[)" +
          probes +
          R"(],"wireguard_port":51820,"cpu_percent":12.5,"ram_percent":40,)"
          R"("active_tunnels":3,"throughput_rx_kbps":0,"throughput_tx_kbps":0,"latency_ms":0,)"
          R"("probe_results":[{"subnet":"10.1.0.0/16","reachable":true},{"subnet":"10.2.0.0/16","reachable":false}]})",
      R"({"nat_type":"unknown","udp_available":false,"client_version":"2.0.1","advertised_routes":[],)"
      R"("domain_routes":[],"wireguard_port":0,"cpu_percent":0,"ram_percent":0,"active_tunnels":0})",
      R"({"nat_type":"unknown","udp_available":false,"client_version":"2.0.1","advertised_routes":[],)"
      R"("wireguard_port":0,"cpu_percent":0,"ram_percent":0,"active_tunnels":0})",
  };
  auto sent = Sent();
  // Must be an ASSERT, because the loop below indexes want by the number of requests seen.
  ASSERT_EQ(sent.size(), std::size(want));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i][0], "POST") << i;
    EXPECT_EQ(sent[i][1], std::string(kDevice) + "network") << i;
    EXPECT_EQ(sent[i][2], want[i]) << i;
  }
}

// Covers the three remaining report calls, with a full and a sparse example of each record that
// has optional parts.
TEST_F(Reports, TrafficSessionsAndKeys) {
  TrafficReport traffic;
  traffic.report_id = "r-1";
  traffic.window_start = At(1700000000);
  // Half a second past the minute, written as "22:14:20.5Z": trailing zeros of the fraction are
  // dropped, and whole seconds such as window_start carry no fraction at all.
  traffic.window_end = At(1700000060, 500000000);
  // The largest unsigned 64-bit value. It has to arrive digit for digit; going through a double
  // would round it up to 18446744073709551616, and a signed type could not hold it.
  traffic.tx_bytes = 18446744073709551615ull;
  traffic.rx_bytes = 7;
  traffic.sessions_started = 2;
  traffic.peers = {{"dev-b", 10, 20}};
  // Filled by position, so the values follow the member order of ConnectionEvent. Reordering
  // members of the same type there would still compile but put values under the wrong keys.
  ConnectionEvent full{
      "tcp",          "outbound",     "10.1.0.7",    443,   "100.64.0.1", 51000,   1,       2,
      At(1700000001), At(1700000002), "closed",      "fin", "detail",     "res-1", "dev-b", "relay",
      "eu",           "198.51.100.9", "app.example", 9,     "grant"};
  // Sets only what the sparse event needs. Empty strings and a packet count of 0 are omitted from
  // the body, whereas local_port and the byte counts are sent even as 0.
  ConnectionEvent bare;
  bare.proto = "udp";
  bare.direction = "inbound";
  bare.remote_addr = "10.1.0.8";
  bare.remote_port = 53;
  bare.started_at = At(1700000003);
  bare.ended_at = At(1700000004);
  traffic.events = {full, bare};
  traffic.events_truncated = 5;
  traffic.blocked_packets_truncated = 6;
  // A window without traffic still produces a report. Its totals are sent as 0, but peers, events
  // and both truncation counts are left out.
  TrafficReport quiet;
  quiet.report_id = "r-2";
  quiet.window_start = At(1700000060);
  quiet.window_end = At(1700000120);

  // Still running, so ended_at is absent from the body, as are the empty reason and recording. The
  // -1 for bytes_in is passed on unchanged rather than clamped or dropped.
  PrivilegedSession active{"s-1",
                           "res-ssh",
                           "ssh",
                           "100.64.0.9:50000",
                           "alice",
                           "allowed",
                           "",
                           At(1700000000),
                           std::nullopt,
                           -1,
                           2,
                           "",
                           0,
                           0};
  // Ends 100 seconds after it starts, from 22:13:20 to 22:15:00. Its byte counts are 0 and are
  // still sent.
  PrivilegedSession ended{"s-2",
                          "res-k8s",
                          "kubernetes",
                          "100.64.0.9:50001",
                          "bob",
                          "denied",
                          "policy",
                          At(1700000000),
                          At(1700000100),
                          0,
                          0,
                          "s-2.cast",
                          12,
                          3};

  ASSERT_FALSE(client_->ReportTraffic(kBg, traffic));
  ASSERT_FALSE(client_->ReportTraffic(kBg, quiet));
  ASSERT_FALSE(client_->ReportPrivilegedSessions(kBg, {active, ended}));
  ASSERT_FALSE(
      client_->ReportWebAppSigningKeys(kBg, {{"k1", "OKP", "Ed25519", "abc", "sig", "EdDSA"}}));

  // Each entry holds the method, the path after kDevice and the body, in the order of the calls.
  // The signing keys go out with PUT, unlike the reports, which use POST.
  const std::array<std::string, 3> want[] = {
      {"POST", "traffic",
       R"({"schema_version":4,"report_id":"r-1","window_start":"2023-11-14T22:13:20Z",)"
       R"("window_end":"2023-11-14T22:14:20.5Z","tx_bytes":18446744073709551615,"rx_bytes":7,)"
       R"("outbound_sessions_started":2,"peers":[{"peer_device_id":"dev-b","tx_bytes":10,"rx_bytes":20}],)"
       R"("connection_events":[{"protocol":"tcp","direction":"outbound","remote_addr":"10.1.0.7",)"
       R"("remote_port":443,"local_addr":"100.64.0.1","local_port":51000,"tx_bytes":1,"rx_bytes":2,)"
       R"("started_at":"2023-11-14T22:13:21Z","ended_at":"2023-11-14T22:13:22Z","status":"closed",)"
       R"("reason":"fin","reason_detail":"detail","resource_id":"res-1","peer_device_id":"dev-b",)"
       R"("path":"relay","relay_region":"eu","peer_public_ip":"198.51.100.9","domain":"app.example",)"
       R"("packets":9,"resource_attribution":"grant"},{"protocol":"udp","direction":"inbound",)"
       R"("remote_addr":"10.1.0.8","remote_port":53,"local_port":0,"tx_bytes":0,"rx_bytes":0,)"
       R"("started_at":"2023-11-14T22:13:23Z","ended_at":"2023-11-14T22:13:24Z"}],)"
       R"("connection_events_truncated":5,"blocked_packets_truncated":6})"},
      {"POST", "traffic",
       R"({"schema_version":4,"report_id":"r-2","window_start":"2023-11-14T22:14:20Z",)"
       R"("window_end":"2023-11-14T22:15:20Z","tx_bytes":0,"rx_bytes":0,"outbound_sessions_started":0})"},
      {"POST", "privileged-sessions",
       R"({"sessions":[{"id":"s-1","resource_id":"res-ssh","protocol":"ssh","source_addr":"100.64.0.9:50000",)"
       R"("username":"alice","outcome":"allowed","started_at":"2023-11-14T22:13:20Z","bytes_in":-1,)"
       R"("bytes_out":2,"requests":0,"denied_requests":0},{"id":"s-2","resource_id":"res-k8s",)"
       R"("protocol":"kubernetes","source_addr":"100.64.0.9:50001","username":"bob","outcome":"denied",)"
       R"("reason":"policy","started_at":"2023-11-14T22:13:20Z","ended_at":"2023-11-14T22:15:00Z",)"
       R"("bytes_in":0,"bytes_out":0,"recording":"s-2.cast","requests":12,"denied_requests":3}]})"},
      {"PUT", "web-app-signing-keys",
       R"({"keys":[{"kid":"k1","kty":"OKP","crv":"Ed25519","x":"abc","use":"sig","alg":"EdDSA"}]})"},
  };
  auto sent = Sent();
  ASSERT_EQ(sent.size(), std::size(want));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i][0], want[i][0]) << i;
    EXPECT_EQ(sent[i][1], kDevice + want[i][1]) << i;
    EXPECT_EQ(sent[i][2], want[i][2]) << i;
  }
}

// A refused request must come back as an error that names the HTTP status. Only the number is
// checked, so the rest of the wording may change.
TEST_F(Reports, ARefusalIsTheControlPlanesError) {
  cp->Respond(
      R"({"method":"POST","path":"/api/v1/device-agent/devices/dev-r/network","status":503,)"
      R"("body":{"error":{"code":"unavailable","message":"try later"}}})");
  base::Error err = client_->ReportNetwork(kBg, NetworkReport{});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("503"), std::string::npos) << err.Message();
}

TEST(SubnetProbe, TargetOfAPrefix) {
  struct Case {
    const char* prefix;
    const char* want;  // "" for none
  } cases[] = {
      {"192.168.7.0/24", "192.168.7.1"}, {"192.168.7.9/24", "192.168.7.1"},
      {"10.1.0.0/16", "10.1.0.1"},       {"10.0.0.4/31", "10.0.0.4"},
      {"10.0.0.5/31", "10.0.0.4"},       {"10.0.0.5/32", "10.0.0.5"},
      {"0.0.0.0/0", "0.0.0.1"},          {"fd00::/64", ""},
      {"::ffff:10.0.0.0/104", ""},
  };
  for (const auto& c : cases) {
    auto got = ProbeTarget(base::MustParsePrefix(c.prefix));
    EXPECT_EQ(got ? got->String() : "", c.want) << c.prefix;
  }
}

// One reply is enough, so 50% loss counts as reachable. Output without a packet summary, including
// empty output, counts as unreachable.
TEST(SubnetProbe, PingOutput) {
  struct Case {
    const char* output;
    bool want;
  } cases[] = {
      {"1 packets transmitted, 1 received, 0% packet loss, time 0ms\n", true},
      // Contains "0% packet loss" as text, but every packet was lost.
      {"1 packets transmitted, 0 received, 100% packet loss, time 0ms\n", false},
      {"1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms\n", false},
      {"2 packets transmitted, 1 received, 50% packet loss\n", true},
      {"1 packets transmitted, 1 packets received, 0.0% packet loss\n", true},
      {"1 packets transmitted, 0 packets received, 100.0% packet loss\n", false},
      {"ping: connect: Network is unreachable\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PingOutputReachable(c.output), c.want) << c.output;
}

// Bad input yields false rather than an error: a missing length, a length above 32 or plain text.
// The last entry is a valid prefix, but ProbeTarget has no address for it.
TEST(SubnetProbe, UnparsableAndIPv6SubnetsAreUnreachable) {
  for (const char* s : {"", "10.0.0.0", "10.0.0.0/33", "nonsense", "fd00::/64"})
    EXPECT_FALSE(ProbeSubnet(kBg, s)) << s;
}

TEST(ProbeSubnets, ResultsInOrderOrNoneAtAll) {
  // Records each call in order. Both probes below append to it by reference without a lock, so the
  // test relies on subnets being probed one at a time.
  std::vector<std::string> probed;
  ProbeSubnetFunc probe = [&](const base::Context&, const std::string& s) {
    probed.push_back(s);
    return s != "10.2.0.0/16";
  };
  // The repeated subnet is probed again and gets its own result, so results line up with the input
  // by index.
  auto got = ProbeSubnets(kBg, {"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16"}, probe);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].subnet, "10.1.0.0/16");
  EXPECT_TRUE(got[0].reachable);
  EXPECT_FALSE(got[1].reachable);
  EXPECT_TRUE(got[2].reachable);
  // An empty list makes no calls, which the check of probed on the next line confirms.
  EXPECT_TRUE(ProbeSubnets(kBg, {}, probe).empty());
  EXPECT_TRUE(probed == std::vector<std::string>({"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16"}));

  // Cancelled while the second of three is probed: nothing, and the third is never asked.
  probed.clear();
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The init-capture copies cancel because C++17 does not let a lambda capture a structured
  // binding by name alone.
  probe = [&, cancel = cancel](const base::Context&, const std::string& s) {
    probed.push_back(s);
    if (probed.size() == 2) cancel();
    return true;
  };
  // Both finished probes returned true, yet neither is reported: a cancelled run gives an empty
  // list, not a partial one.
  EXPECT_TRUE(ProbeSubnets(ctx, {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}, probe).empty());
  EXPECT_EQ(probed.size(), 2u);
  // With the context already cancelled not even the first subnet is probed, so the count stays at
  // 2.
  EXPECT_TRUE(ProbeSubnets(ctx, {"10.1.0.0/16"}, probe).empty());
  EXPECT_EQ(probed.size(), 2u);
}

TEST(SubnetProbe, ACancelledProbeAsksNothing) {
  // Whatever listens on this machine's loopback, a cancelled probe gives up before asking.
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_FALSE(ProbeSubnet(ctx, "127.0.0.1/32"));
}

}  // namespace
}  // namespace corvane::agent
