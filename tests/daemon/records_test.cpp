/*
 * Checks the text forms, JSON and equality of the daemon's records. The JSON test builds records
 * by hand, encodes them with MustJSON and compares exact text, so member order, omitted members
 * and the choice between null and [] are all pinned. The equality tests start from equal records
 * and change one thing at a time, showing which differences count as a change. Times derive from
 * the fixed instant kT, so zone offsets can be worked out by hand.
 */
#include "daemon/records.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "daemon/network_settings.h"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;

// 2023-11-14T22:13:20.5Z
const base::SystemTime kT = base::SystemTime{} + 1700000000s + 500ms;

TEST(DaemonState, Texts) {
  EXPECT_STREQ(String(DaemonState::kStarting), "starting");
  EXPECT_STREQ(String(DaemonState::kNeedsReauth), "needs-reauth");
  EXPECT_STREQ(String(DaemonState::kPolicyDenied), "policy-denied");
  // Values without a named state, above and below, have to give a text rather than fail.
  EXPECT_STREQ(String(static_cast<DaemonState>(6)), "unknown");
  EXPECT_STREQ(String(static_cast<DaemonState>(-1)), "unknown");
}

TEST(Records, GoldenJson) {
  DeviceNode full;
  full.node_id = "ab";
  full.hostname = "h<1>";
  full.ip_address = "100.64.0.2";
  full.ipv6_address = "fd00::2";
  full.overlay_dns_name = "h1.corp";
  full.is_connector = true;
  full.is_exit_node = true;
  full.is_online = true;
  // The second member is the offset from UTC in seconds. 3600 turns 22:13:20.5Z into
  // 23:13:20.5+01:00, the same instant in another zone.
  full.last_seen = base::ZonedTime{kT, 3600};
  // The largest 64-bit unsigned value. A detour through a double would round it, so the expected
  // JSON has all twenty digits.
  full.tx_bytes = 18446744073709551615u;
  full.rx_bytes = 7;
  full.tx_rate = 1.5;
  // Large enough to be written with an exponent, as 1e+21, where 1.5 above stays in plain
  // decimals.
  full.rx_rate = 1e21;
  full.connection_mode = "direct";
  full.latency_ms = 0.0;  // present, so written even though zero
  full.relay_region = "fra";

  Resource res;
  res.id = "r1";
  res.name = "Wiki";
  res.type = "http";
  res.address = "wiki.corp";
  res.access.state = "granted";
  // Copied before the optional members are set, so res shows which ones are left out when empty:
  // alias, site, hidden and browserURL vanish, while siteOnline and routingMode are still written.
  Resource res_full = res;
  res_full.alias = "w";
  res_full.site = "hq";
  res_full.site_online = true;
  res_full.routing_mode = "tunnel";
  res_full.hidden = true;
  res_full.browser_url = "https://wiki.corp/?a=1&b=2";
  // Minus five hours moves 22:13:20.5Z to 17:13:20.5-05:00 on the same day.
  res_full.access = {"requestable", "policy", base::ZonedTime{kT, -5 * 3600}, {"1h", "8h"}, true};

  NetworkSettings bare;
  NetworkSettings secure_dns_only;
  secure_dns_only.vpn_address = "100.64.0.1/10";
  // The two absent lists are written differently: searchDomains becomes null and matchDomains
  // becomes [].
  secure_dns_only.dns =
      DNSSettings{{"100.127.53.53"}, std::nullopt, std::nullopt, ""};  // no match domains: []
  NetworkSettings full_ns = secure_dns_only;
  full_ns.vpn_address6 = "fd00::1";
  full_ns.routes = {"10.0.0.0/8"};
  full_ns.dns = DNSSettings{{"100.127.53.53"},
                            std::vector<std::string>{"corp"},
                            std::vector<std::string>{"corp", "internal"},
                            "me.corp"};
  // The absent last member is the bypass list, which is written as [] and not as null.
  full_ns.exit = ExitNetworkSettings{"n1", "d9", 1700000000, std::nullopt};
  full_ns.detail_bypass_routes = {"192.168.1.0/24"};

  // Initialised by position, so the order of the struct's members matters. The empty fourth text
  // is still written as blockedReason, while the empty fifth, signInPolicyReason, is left out.
  DaemonStateEvent blocked{"blocked", false, true, "tenant_suspended", "", "", std::nullopt};
  DaemonStateEvent reauth{"needs-reauth",
                          true,
                          false,
                          "",
                          "mfa_required",
                          "100.64.0.1",
                          ResourceAuthenticationChallenge{"r1", "Wiki", "mfa_required"}};

  // Encoding happens while the table is built, so got owns its text and want merely views a
  // literal.
  struct Case {
    std::string got;
    std::string_view want;
  } cases[] = {
      {MustJSON(ConnectionInfo{"connecting", {}, {}, {}, {}}),
       R"({"status":"connecting","mode":null,"since":null,"error_code":null,"error":null})"},
      {MustJSON(ConnectionInfo{"connected", "p2p", base::ZonedTime{kT, 2 * 3600}, "", "x"}),
       R"({"status":"connected","mode":"p2p","since":"2023-11-15T00:13:20.5+02:00","error_code":"","error":"x"})"},
      {MustJSON(ControlplaneLink{}), R"({"status":"unknown"})"},
      {MustJSON(ControlplaneLink{"reconnecting", kT, "eof"}),
       R"({"status":"reconnecting","since":"2023-11-14T22:13:20.5Z","error":"eof"})"},
      {MustJSON(SecureDNSHealth{"disabled", "", kT}),
       R"({"state":"disabled","updatedAt":"2023-11-14T22:13:20.5Z"})"},
      {MustJSON(SecureDNSHealth{"unavailable", "doh <down>", kT}),
       R"({"state":"unavailable","reason":"doh \u003cdown\u003e","updatedAt":"2023-11-14T22:13:20.5Z"})"},
      {MustJSON(DeviceNode{}),
       R"({"nodeID":"","hostname":"","ipAddress":"","isOnline":false,"isLocalDevice":false,"lastSeen":null,"txBytes":0,"rxBytes":0,"txRate":0,"rxRate":0})"},
      {MustJSON(full),
       R"({"nodeID":"ab","hostname":"h\u003c1\u003e","ipAddress":"100.64.0.2","ipv6Address":"fd00::2","overlayDNSName":"h1.corp","isConnector":true,"isExitNode":true,"isOnline":true,"isLocalDevice":false,"lastSeen":"2023-11-14T23:13:20.5+01:00","txBytes":18446744073709551615,"rxBytes":7,"txRate":1.5,"rxRate":1e+21,"connectionMode":"direct","latencyMs":0,"relayRegion":"fra"})"},
      {MustJSON(res),
       R"({"id":"r1","name":"Wiki","type":"http","address":"wiki.corp","siteOnline":false,"routingMode":"","access":{"state":"granted"}})"},
      {MustJSON(res_full),
       R"({"id":"r1","name":"Wiki","type":"http","address":"wiki.corp","alias":"w","site":"hq","siteOnline":true,"routingMode":"tunnel","hidden":true,"browserURL":"https://wiki.corp/?a=1\u0026b=2","access":{"state":"requestable","reason":"policy","expiresAt":"2023-11-14T17:13:20.5-05:00","requestDurations":["1h","8h"],"autoApprove":true}})"},
      {MustJSON(Profile{"p1", true, "acct", "a@b", "t1", "acme", "Acme", "d1", "100.64.0.1"}),
       R"({"id":"p1","current":true,"account":"acct","email":"a@b","tenantId":"t1","tenantSlug":"acme","tenantName":"Acme","deviceId":"d1","overlayIPv4":"100.64.0.1"})"},
      {MustJSON(bare), R"({"vpnAddress":"","vpnAddress6":"","routes":[],"dns":null})"},
      {MustJSON(secure_dns_only),
       R"({"vpnAddress":"100.64.0.1/10","vpnAddress6":"","routes":[],"dns":{"servers":["100.127.53.53"],"searchDomains":null,"matchDomains":[]}})"},
      {MustJSON(full_ns),
       R"({"vpnAddress":"100.64.0.1/10","vpnAddress6":"fd00::1","routes":["10.0.0.0/8"],"dns":{"servers":["100.127.53.53"],"searchDomains":["corp"],"matchDomains":["corp","internal"],"selfName":"me.corp"},"exit":{"networkId":"n1","nodeDeviceId":"d9","leaseExpiresAtUnix":1700000000,"bypassRoutes":[]},"detailBypassRoutes":["192.168.1.0/24"]})"},
      {MustJSON(blocked),
       R"({"state":"blocked","needsReauth":false,"blocked":true,"blockedReason":"tenant_suspended","vpnAddress":"","resourceAuthenticationChallenge":null})"},
      {MustJSON(reauth),
       R"({"state":"needs-reauth","needsReauth":true,"blocked":false,"blockedReason":"","signInPolicyReason":"mfa_required","vpnAddress":"100.64.0.1","resourceAuthenticationChallenge":{"resourceId":"r1","resourceName":"Wiki","reason":"mfa_required"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

DeviceNode Device(std::optional<double> latency) {
  DeviceNode d;
  d.node_id = "ab";
  d.latency_ms = latency;
  return d;
}

TEST(Records, DeviceEquality) {
  // Latencies are equal when they round to the same whole number. 12.4 and 12.45 both give 12, and
  // 12.5 and 13.4 both give 13, but 12.49 gives 12 and 12.5 gives 13. Below zero, -0.4 rounds to
  // zero like 0.4, while -0.5 goes to -1. An absent latency equals just another absent one.
  struct Case {
    std::optional<double> a, b;
    bool equal;
  } cases[] = {
      {12.4, 12.45, true},         {12.4, 12.6, false},
      {12.5, 13.4, true},  // halves away from zero
      {12.49, 12.5, false},        {-0.4, 0.4, true},
      {-0.5, 0.4, false},          {std::nullopt, std::nullopt, true},
      {12.0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // In the failure message -1 stands for an absent latency.
    EXPECT_EQ(Equal(Device(c.a), Device(c.b)), c.equal)
        << (c.a ? *c.a : -1) << " vs " << (c.b ? *c.b : -1);
  }

  DeviceNode a = Device(1), b = Device(1);
  a.last_seen = base::ZonedTime{kT, 0};
  b.last_seen = base::ZonedTime{kT, 9 * 3600};
  EXPECT_TRUE(Equal(a, b)) << "the same instant in two zones";
  // One nanosecond is enough, so times are compared exactly, without the rounding that latencies
  // get.
  b.last_seen->time += 1ns;
  EXPECT_FALSE(Equal(a, b));

  DeviceNode moved = Device(1);
  moved.rx_bytes = 1;
  // A changed byte counter makes lists differ, and so does an extra copy of the same device.
  EXPECT_FALSE(DevicesEqual({Device(1)}, {moved}));
  EXPECT_FALSE(DevicesEqual({Device(1)}, {Device(1), Device(1)}));
  EXPECT_TRUE(DevicesEqual({}, {}));
}

TEST(Records, ResourceAndSettingsEquality) {
  Resource a;
  a.id = "r";
  Resource b = a;
  EXPECT_TRUE(Equal(a, b));
  b.access.expires_at = base::ZonedTime{kT, 0};
  EXPECT_FALSE(Equal(a, b)) << "gaining an expiry is a change";
  // Both now hold the same instant with different offsets, so they are equal again; the zone
  // doesn't take part in the comparison.
  a.access.expires_at = base::ZonedTime{kT, -3600};
  EXPECT_TRUE(Equal(a, b));
  a.access.request_durations = {"1h"};
  EXPECT_FALSE(Equal(a, b));

  NetworkSettings x, y;
  x.dns = DNSSettings{{"100.127.53.53"}, std::nullopt, std::nullopt, ""};
  y.dns =
      DNSSettings{{"100.127.53.53"}, std::vector<std::string>{}, std::vector<std::string>{}, ""};
  EXPECT_TRUE(Equal(x, y)) << "an absent list equals an empty one";
  // A default exit differs from no exit at all, so its presence counts even when its members are
  // empty.
  y.exit = ExitNetworkSettings{};
  EXPECT_FALSE(Equal(x, y));
  // Spelled out with an empty bypass list to show that it equals the absent list in y's default
  // exit.
  x.exit = ExitNetworkSettings{"", "", 0, std::vector<std::string>{}};
  EXPECT_TRUE(Equal(x, y));
  x.exit->lease_expires_at_unix = 1;
  EXPECT_FALSE(Equal(x, y));
  NetworkSettings no_dns;
  EXPECT_FALSE(Equal(no_dns, y));
}

TEST(Records, NonFiniteNumberAbortsEncoding) {
  DeviceNode d;
  // JSON has no form for NaN, so encoding ends the process. EXPECT_DEATH runs the call in a child
  // process and matches the text against its standard error, which lets the other tests continue.
  d.tx_rate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_DEATH(MustJSON(d), "JSON encoding failed");
}

}  // namespace
}  // namespace corvane::daemon
