/*
 * Table-driven checks of how tunnel settings are decoded from JSON, encoded again and turned into
 * route plans. Settings text goes through Decode into a TunnelSettings value, whose plan methods
 * parse the address texts into IPv4 or IPv6 prefixes and compare them with the tunnel's own
 * prefixes and routes. Decoding checks shape alone, so a meaningless address such as "a" decodes
 * and fails later, when it is parsed as a prefix. One test feeds in the daemon's own writer
 * output, which ties the two record formats together. The tests share no state, and the time is
 * passed in where a lease is judged.
 */
#include "tunnelsettings/tunnel_settings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "daemon/network_settings.h"

namespace corvane::tunnelsettings {
namespace {

std::vector<std::string> Texts4(const std::vector<TunnelIPv4Config>& list) {
  std::vector<std::string> out;
  for (const auto& p : list)
    out.push_back(p.NetworkAddress() + "/" + std::to_string(p.PrefixLength()));
  return out;
}
// The network is formatted anew from its masked bits, so the result can differ from the input
// text: "2001:db8::/16" becomes "2001::/16".
std::vector<std::string> Texts6(const std::vector<TunnelIPv6Config>& list) {
  std::vector<std::string> out;
  for (const auto& p : list)
    out.push_back(p.NetworkAddress() + "/" + std::to_string(p.PrefixLength()));
  return out;
}

// Required keys must be present and not null, while a null optional key counts as absent and an
// unknown key is ignored. Inside dns, servers and matchDomains are required and a searchDomains
// that is not a list is refused. Inside exit, each of the four keys is required. The lease must be
// a whole number that fits its type: 1.5 and 99999999999999999999 are refused, -1 is accepted and
// is left for the exit plan to judge. Text after the closing brace refuses the whole record.
TEST(TunnelSettings, DecodePresenceRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"vpnAddress":"100.64.1.2/10","routes":[]})", true},
      {R"({"vpnAddress":"100.64.1.2/10"})", false},
      {R"({"vpnAddress":"100.64.1.2/10","routes":null})", false},
      {R"({"routes":[]})", false},
      {R"({"vpnAddress":null,"routes":[]})", false},
      {R"({"vpnAddress":5,"routes":[]})", false},
      {R"({"vpnAddress":"a","routes":[1]})", false},
      {R"({"vpnAddress":"a","routes":[],"unknown":{"x":1}})", true},
      {R"({"vpnAddress":"a","routes":[],"vpnAddress6":null,"detailBypassRoutes":null,"dns":null,"exit":null})",
       true},
      {R"({"vpnAddress":"a","routes":[],"dns":{"servers":["1.1.1.1"],"matchDomains":["x"]}})",
       true},
      {R"({"vpnAddress":"a","routes":[],"dns":{"servers":["1.1.1.1"],"matchDomains":null}})",
       false},
      {R"({"vpnAddress":"a","routes":[],"dns":{"matchDomains":[]}})", false},
      {R"({"vpnAddress":"a","routes":[],"dns":{"servers":[],"matchDomains":[],"searchDomains":3}})",
       false},
      {R"({"vpnAddress":"a","routes":[],"exit":{"networkId":"n","nodeDeviceId":"d","bypassRoutes":[]}})",
       false},
      {R"({"vpnAddress":"a","routes":[],"exit":{"networkId":"n","nodeDeviceId":"d","leaseExpiresAtUnix":1.5,"bypassRoutes":[]}})",
       false},
      {R"({"vpnAddress":"a","routes":[],"exit":{"networkId":"n","nodeDeviceId":"d","leaseExpiresAtUnix":99999999999999999999,"bypassRoutes":[]}})",
       false},
      {R"({"vpnAddress":"a","routes":[],"exit":{"networkId":"n","leaseExpiresAtUnix":1,"bypassRoutes":[]}})",
       false},
      {R"({"vpnAddress":"a","routes":[],"exit":{"networkId":"n","nodeDeviceId":"d","leaseExpiresAtUnix":1,"bypassRoutes":null}})",
       false},
      {R"({"vpnAddress":"a","routes":[],"exit":{"networkId":"n","nodeDeviceId":"d","leaseExpiresAtUnix":-1,"bypassRoutes":[]}})",
       true},
      {R"([])", false},
      {R"(not json)", false},
      {R"({"vpnAddress":"a","routes":[]} x)", false},
  };
  // The JSON text is the row's label, so a failure shows which record was judged wrongly.
  for (const auto& c : cases) EXPECT_EQ(TunnelSettings::Decode(c.json).has_value(), c.ok) << c.json;
}

// Absent and empty are different states after decoding, and this test fixes which one each input
// gives.
TEST(TunnelSettings, DecodeOptionalValues) {
  auto s = TunnelSettings::Decode(R"({"vpnAddress":"100.64.1.2/10","routes":[]})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->vpn_address6 || s->detail_bypass_routes || s->dns || s->exit);

  s = TunnelSettings::Decode(
      R"({"vpnAddress":"a","routes":[],"vpnAddress6":"","dns":{"servers":["s"],"matchDomains":["m"],"selfName":null}})");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->vpn_address6);
  // The empty text is kept as a present value. It is no valid prefix, so IPv6Config gives nothing;
  // code that needs an address must ask IPv6Config and not test the optional.
  EXPECT_EQ(*s->vpn_address6, "");
  EXPECT_FALSE(s->IPv6Config());
  ASSERT_TRUE(s->dns);
  // A missing searchDomains becomes an empty list, since the field is a plain list and not an
  // optional. A null selfName does stay absent.
  EXPECT_TRUE(s->dns->search_domains.empty());
  EXPECT_FALSE(s->dns->self_name);
}

// Keys come out in alphabetical order at both levels and without spaces, so equal settings give
// equal text. An absent optional is left out, but a present empty list is written as [].
TEST(TunnelSettings, EncodedSortsKeysAndLeavesOutAbsent) {
  TunnelSettings s;
  s.vpn_address = "100.64.1.2/10";
  EXPECT_EQ(s.Encoded(), R"({"routes":[],"vpnAddress":"100.64.1.2/10"})");
  // Makes the list present but empty, which must appear as "detailBypassRoutes":[] below.
  s.detail_bypass_routes.emplace();
  s.vpn_address6 = "fd48:e067:47b4::1/48";
  s.routes = {"10.0.0.0/8"};
  // The order of the members is servers, search domains, match domains, self name; the expected
  // text shows "corp" under matchDomains and the empty list under searchDomains.
  s.dns = TunnelSettings::DNSSettings{{"100.100.100.100"}, {}, {"corp"}, "me"};
  s.exit = TunnelSettings::ExitSettings{"net", "node", 1700000000, {"192.0.2.0/24"}};
  const std::string want =
      R"({"detailBypassRoutes":[],"dns":{"matchDomains":["corp"],"searchDomains":[],"selfName":"me",)"
      R"("servers":["100.100.100.100"]},"exit":{"bypassRoutes":["192.0.2.0/24"],"leaseExpiresAtUnix":1700000000,)"
      R"("networkId":"net","nodeDeviceId":"node"},"routes":["10.0.0.0/8"],"vpnAddress":"100.64.1.2/10",)"
      R"("vpnAddress6":"fd48:e067:47b4::1/48"})";
  EXPECT_EQ(s.Encoded(), want);
  auto back = TunnelSettings::Decode(s.Encoded());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Fail-open settings differ from the full ones in the exit alone: with the exit put back the two
  // compare equal, so routes, DNS and addresses must all have been kept.
  auto open = s.FailOpenSettings();
  EXPECT_FALSE(open.exit);
  open.exit = s.exit;
  EXPECT_EQ(open, s);
}

// What the daemon publishes is what the tunnel host and the application read.
TEST(TunnelSettings, DecodesTheDaemonsRecord) {
  daemon::NetworkSettings n;
  n.vpn_address = "100.64.1.2/10";
  n.routes = {"100.64.0.0/10", "fd48:e067:47b4::/48"};
  // WriteJson here is the daemon's own function, so a renamed key or a changed type on that side
  // fails this test.
  base::JsonWriter w;
  daemon::WriteJson(w, n);
  auto s = TunnelSettings::Decode(w.Take());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->routes, n.routes);
  // The daemon's unset IPv6 address arrives as a present empty text and not as an absent one, so
  // readers have to accept both forms as "no address".
  EXPECT_EQ(s->vpn_address6, std::optional<std::string>(""));
  EXPECT_FALSE(s->dns || s->exit || s->detail_bypass_routes);

  // The optional search domains are left unset and the self name is empty, the two cases whose
  // translation is checked below: they must arrive as an empty list and as an absent name.
  n.dns =
      daemon::DNSSettings{{"100.100.100.100"}, std::nullopt, std::vector<std::string>{"corp"}, ""};
  n.exit = daemon::ExitNetworkSettings{"net", "node", 1700000000,
                                       std::vector<std::string>{"192.0.2.0/24"}};
  n.detail_bypass_routes = {"100.64.5.0/24"};
  base::JsonWriter w2;
  daemon::WriteJson(w2, n);
  s = TunnelSettings::Decode(w2.Take());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dns->servers, n.dns->servers);
  EXPECT_TRUE(s->dns->search_domains.empty());
  EXPECT_FALSE(s->dns->self_name);
  EXPECT_EQ(s->exit->lease_expires_at_unix, 1700000000);
  EXPECT_EQ(s->detail_bypass_routes, n.detail_bypass_routes);
}

TEST(TunnelIPv4Config, Parse) {
  struct Case {
    const char* in;
    const char* address;  // nullptr: refused
    const char* mask;
    const char* network;
  };
  const Case cases[] = {
      {"10.001.2.3/8", "10.1.2.3", "255.0.0.0", "10.0.0.0"},
      {"10.1.2.3//8", "10.1.2.3", "255.0.0.0", "10.0.0.0"},
      {"100.64.1.2/10", "100.64.1.2", "255.192.0.0", "100.64.0.0"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"-0.+1.2.3/+32", "0.1.2.3", "255.255.255.255", "0.1.2.3"},
      {"10.1.2.3", nullptr, nullptr, nullptr},
      {"10.1.2/8", nullptr, nullptr, nullptr},
      {"10.1.2.3/33", nullptr, nullptr, nullptr},
      {"10.1.2.3/-1", nullptr, nullptr, nullptr},
      {"10.1..3/8", nullptr, nullptr, nullptr},
      {"10.1.2.256/8", nullptr, nullptr, nullptr},
      {"10.1.2.3/8/1", nullptr, nullptr, nullptr},
      {"10.1.2.3 /8", nullptr, nullptr, nullptr},
      {"10.1.2.3/", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = TunnelIPv4Config::Parse(c.in);
    // Stops the test on a mismatch, because the lines below dereference the result. Refused rows
    // have null texts and leave at the continue.
    ASSERT_EQ(p.has_value(), c.address != nullptr) << c.in;
    if (!p) continue;
    EXPECT_EQ(p->Address(), c.address) << c.in;
    EXPECT_EQ(p->SubnetMask(), c.mask) << c.in;
    EXPECT_EQ(p->NetworkAddress(), c.network) << c.in;
  }
  // A default route parses like any other prefix, so code that must not accept one has to ask
  // IsDefaultRoute itself.
  EXPECT_TRUE(TunnelIPv4Config::Parse("0.0.0.0/0")->IsDefaultRoute());
  EXPECT_EQ(TunnelIPv4Config::Parse("1.2.3.4/10")->PrefixLength(), 10);
}

// Address returns the text as it was written, capitals included, while NetworkAddress is masked
// and formatted in lower case. The two must not be compared as texts.
TEST(TunnelIPv6Config, Parse) {
  auto p = TunnelIPv6Config::Parse("FD48:E067:47B4::1/48");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Address(), "FD48:E067:47B4::1");
  EXPECT_EQ(p->NetworkAddress(), "fd48:e067:47b4::");
  EXPECT_EQ(p->PrefixLength(), 48);
  // With 80 bits the first five groups stay and the last three become zero. That run is the
  // longest, so it is the one shortened to "::" and the two zero groups before it are written out.
  EXPECT_EQ(TunnelIPv6Config::Parse("2001:db8:0:0:1:2:3:4/80")->NetworkAddress(),
            "2001:db8:0:0:1::");
  // Unlike IPv4, a prefix of length 0 is refused here. So are a zone suffix, a length above 128, a
  // missing length and an IPv4 text.
  for (const char* bad :
       {"::/0", "fe80::1%en0/64", "::1", "::1/129", "x::/64", "::1/", "1.2.3.4/24"})
    EXPECT_FALSE(TunnelIPv6Config::Parse(bad)) << bad;
}

TEST(ParseRoutes, KeepsOnlyInjectablePrefixes) {
  const std::vector<std::string> in = {
      "10.0.0.0/7", "127.0.0.0/16", "169.254.10.0/24",     "239.1.1.1/32", "255.255.255.255/32",
      "0.0.0.0/0",  "fe80::/64",    "ff02::1/128",         "::1/128",      "2001:db8::/15",
      "10.0.0.0/8", "garbage",      "fd48:e067:47b4::/48", "0.0.0.0/8",    "224.0.0.0/3",
      "10.0.0.0/8", "::/128",       "100.64.0.0/10",       "fe00::/7",     "2001:db8::/16",
  };
  auto r = ParseRoutes(in);
  EXPECT_EQ(Texts4(r.ipv4),
            (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10"}));
  EXPECT_EQ(Texts6(r.ipv6), (std::vector<std::string>{"fd48:e067:47b4::/48", "2001::/16"}));
}

TEST(IsStrictlyWithin, Cases) {
  auto p4 = [](const char* s) { return *TunnelIPv4Config::Parse(s); };
  const std::vector<TunnelIPv4Config> routes = {p4("10.0.0.0/8"), p4("100.64.0.0/10")};
  EXPECT_TRUE(IsStrictlyWithin(p4("10.1.0.0/16"), routes));
  EXPECT_FALSE(IsStrictlyWithin(p4("10.0.0.0/8"), routes));
  EXPECT_FALSE(IsStrictlyWithin(p4("8.0.0.0/6"), routes));
  EXPECT_FALSE(IsStrictlyWithin(p4("192.168.0.0/16"), routes));
  EXPECT_FALSE(IsStrictlyWithin(p4("10.1.0.0/16"), {}));
  auto p6 = [](const char* s) { return *TunnelIPv6Config::Parse(s); };
  EXPECT_TRUE(IsStrictlyWithin(p6("fd48:e067:47b4:1::/64"), {p6("fd48:e067:47b4::/48")}));
  // The host bits of the route do not count: both sides mask to the same /48, so they are equal
  // and not strictly within.
  EXPECT_FALSE(IsStrictlyWithin(p6("fd48:e067:47b4::/48"), {p6("fd48:e067:47b4::1/48")}));
}

TEST(TunnelSettings, ServiceAddresses) {
  TunnelSettings s;
  EXPECT_TRUE(s.ServiceAddresses().empty());
  s.dns = TunnelSettings::DNSSettings{
      {"100.100.7.7", "100.127.53.53", "100.128.0.1", "8.8.8.8", "fd48:e067:47b4::53",
       "100.64.x.1.2", "100.64.1", "100.064.1.1", "100.64.0.1.", "100.63.255.255", "100.64.0.0"},
      {},
      {},
      std::nullopt};
  // A text that is not exactly one dotted quad would become an address the interface refuses.
  EXPECT_EQ(s.ServiceAddresses(),
            (std::vector<std::string>{"100.100.7.7", "100.127.53.53", "100.64.0.0"}));
}

// A detail route is accepted when it is strictly within the tunnel's own prefix or one of its
// routes.
TEST(TunnelSettings, DetailBypassPlan) {
  TunnelSettings s;
  s.vpn_address = "100.64.1.2/10";
  s.vpn_address6 = "fd48:e067:47b4::1/48";
  EXPECT_TRUE(s.DetailBypassPlan().dropped_routes.empty());
  s.detail_bypass_routes = std::vector<std::string>{
      "100.64.5.0/24",          // inside the own prefix, routes empty
      "100.64.0.0/10",          // equal to it
      "10.1.0.0/16",            // outside every route
      "0.0.0.0/0",              // default: skipped
      "nonsense",               // skipped
      "fd48:e067:47b4:7::/64",  // inside the own IPv6 prefix
      "2001:db8::/48",          // outside
      "fe80::1%en0/64",         // skipped
  };
  auto plan = s.DetailBypassPlan();
  EXPECT_EQ(Texts4(plan.ipv4_routes), (std::vector<std::string>{"100.64.5.0/24"}));
  EXPECT_EQ(Texts6(plan.ipv6_routes), (std::vector<std::string>{"fd48:e067:47b4:7::/64"}));
  // The dropped list names the well-formed routes that nothing covers strictly. The default route
  // and the unparsable texts are in neither list.
  EXPECT_EQ(plan.dropped_routes,
            (std::vector<std::string>{"100.64.0.0/10", "10.1.0.0/16", "2001:db8::/48"}));
  // Routes count as covered; a default route in routes never does.
  s.routes = {"10.0.0.0/8", "0.0.0.0/0"};
  s.detail_bypass_routes = std::vector<std::string>{"10.1.0.0/16", "10.0.0.0/8", "192.168.1.0/24"};
  plan = s.DetailBypassPlan();
  EXPECT_EQ(Texts4(plan.ipv4_routes), (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_EQ(plan.dropped_routes, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
}

// The base settings meet each condition for an exit plan, and each table row then breaks one of
// them.
TEST(TunnelSettings, ExitRoutePlan) {
  using std::chrono::seconds;
  // The 900 milliseconds test the rounding: the lease ends at 1700000001, so it still holds for a
  // tenth of a second. Rounding the time up to the next second would already refuse it.
  const base::SystemTime now =
      base::SystemTime(seconds(1700000000)) + std::chrono::milliseconds(900);
  TunnelSettings base_settings;
  base_settings.vpn_address = "100.64.1.2/10";
  base_settings.routes = {"10.0.0.0/8"};
  base_settings.exit =
      TunnelSettings::ExitSettings{"net", "node", 1700000001, {"192.0.2.0/24", "198.51.100.7/32"}};
  auto plan = base_settings.ExitRoutePlan(now);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->includes_default_route);
  EXPECT_EQ(Texts4(plan->excluded_routes),
            (std::vector<std::string>{"192.0.2.0/24", "198.51.100.7/32"}));

  struct Case {
    const char* name;
    void (*change)(TunnelSettings&);
  };
  const Case no_plan[] = {
      {"no exit", [](TunnelSettings& s) { s.exit.reset(); }},
      {"lease this second", [](TunnelSettings& s) { s.exit->lease_expires_at_unix = 1700000000; }},
      {"lease zero", [](TunnelSettings& s) { s.exit->lease_expires_at_unix = 0; }},
      {"empty network", [](TunnelSettings& s) { s.exit->network_id.clear(); }},
      {"empty node", [](TunnelSettings& s) { s.exit->node_device_id.clear(); }},
      {"no bypass", [](TunnelSettings& s) { s.exit->bypass_routes.clear(); }},
      {"ipv6 entry", [](TunnelSettings& s) { s.exit->bypass_routes.push_back("2001:db8::/32"); }},
      {"unparsable", [](TunnelSettings& s) { s.exit->bypass_routes.push_back("192.0.2.0"); }},
      {"default", [](TunnelSettings& s) { s.exit->bypass_routes.push_back("0.0.0.0/0"); }},
      {"overlaps own", [](TunnelSettings& s) { s.exit->bypass_routes.push_back("100.64.9.0/24"); }},
      {"overlaps route", [](TunnelSettings& s) { s.exit->bypass_routes.push_back("8.0.0.0/6"); }},
  };
  for (const auto& c : no_plan) {
    // A fresh copy for each row keeps one row's change from hiding the effect of the next.
    TunnelSettings s = base_settings;
    c.change(s);
    EXPECT_FALSE(s.ExitRoutePlan(now)) << c.name;
  }
}

TEST(DangerousRoutes, Tables) {
  // The sizes are fixed on purpose, and the entry at index 2 fixes the order too, so a change to
  // either table has to be made here as well.
  ASSERT_EQ(TunnelIPv4Config::DangerousRoutes().size(), 5u);
  EXPECT_EQ(FormatIPv4(TunnelIPv4Config::DangerousRoutes()[2].network), "169.254.0.0");
  ASSERT_EQ(TunnelIPv6Config::DangerousRoutes().size(), 4u);
  // The first octet is the highest byte of the number, whatever the machine's byte order.
  EXPECT_EQ(ParseDottedQuad("1.2.3.4"), 0x01020304u);
  EXPECT_FALSE(ParseDottedQuad("1.2.3.4."));
}

}  // namespace
}  // namespace corvane::tunnelsettings
