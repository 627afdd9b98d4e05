/*
 * Checks how BuildNetworkSettings turns the tunnel's settings and a point in time into addresses,
 * masks, routes and DNS. No device or root is needed, since the result is a plain value. The cases
 * go from missing or unreadable input, which yields a default overlay, to extra service addresses,
 * bypass routes, IPv6 and a lease that runs out.
 */
#include "extension/network_settings.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::extension {
namespace {

using tunnelsettings::TunnelSettings;
using namespace std::chrono_literals;

// A fixed time passed in as an argument, so the lease cases give the same answer whenever they
// run.
const base::SystemTime kNow = base::SystemTime(std::chrono::seconds(1'700'000'000));

TunnelSettings Settings(std::string vpn) {
  TunnelSettings s;
  s.vpn_address = std::move(vpn);
  return s;
}

TEST(BuildNetworkSettings, NoSettingsGivesTheDefaultOverlay) {
  NetworkSettings ns = BuildNetworkSettings(std::nullopt, kNow);
  EXPECT_EQ(ns.tunnel_remote_address, "127.0.0.1");
  EXPECT_EQ(ns.ipv4.addresses, std::vector<std::string>{"100.64.0.1"});
  EXPECT_EQ(ns.ipv4.subnet_masks, std::vector<std::string>{"255.192.0.0"});
  EXPECT_EQ(ns.ipv4.included_routes, (std::vector<IPv4Route>{{"100.64.0.0", "255.192.0.0"}}));
  EXPECT_TRUE(ns.ipv4.excluded_routes.empty());
  EXPECT_FALSE(ns.ipv6);
  EXPECT_FALSE(ns.dns);
  EXPECT_EQ(ns.mtu, 1420);
  // An address that does not parse falls back the same way.
  EXPECT_EQ(BuildNetworkSettings(Settings("nonsense"), kNow).ipv4.addresses,
            std::vector<std::string>{"100.64.0.1"});
}

TEST(BuildNetworkSettings, AddressNetworkAndServiceAddresses) {
  TunnelSettings s = Settings("100.70.1.2/16");
  s.dns = TunnelSettings::DNSSettings{
      {"100.100.100.100", "1.1.1.1"}, {"corp.example"}, {"x.example"}, std::nullopt};
  NetworkSettings ns = BuildNetworkSettings(s, kNow);
  EXPECT_EQ(ns.ipv4.addresses, (std::vector<std::string>{"100.70.1.2", "100.100.100.100"}));
  EXPECT_EQ(ns.ipv4.subnet_masks, (std::vector<std::string>{"255.255.0.0", "255.255.255.255"}));
  EXPECT_EQ(ns.ipv4.included_routes.front(), (IPv4Route{"100.70.0.0", "255.255.0.0"}));
  ASSERT_TRUE(ns.dns);
  EXPECT_EQ(ns.dns->servers, (std::vector<std::string>{"100.100.100.100", "1.1.1.1"}));
  // The match domain comes through alone; corp.example, the search domain, is not mixed into this
  // list.
  EXPECT_EQ(ns.dns->match_domains, std::vector<std::string>{"x.example"});

  // Search domains without a server give no DNS settings at all.
  s.dns = TunnelSettings::DNSSettings{{}, {"corp.example"}, {}, std::nullopt};
  EXPECT_FALSE(BuildNetworkSettings(s, kNow).dns);
}

TEST(BuildNetworkSettings, RoutesBypassAndIPv6) {
  TunnelSettings s = Settings("100.64.1.2/10");
  // One list holds both families, and the builder sorts them by form. An entry that does not parse
  // is skipped without spoiling the others.
  s.routes = {"10.1.0.0/16", "fd00:1::/64", "not-a-route"};
  s.detail_bypass_routes = std::vector<std::string>{"10.1.2.0/24", "192.168.9.0/24"};
  s.vpn_address6 = "fd48:e067:47b4::5/48";
  NetworkSettings ns = BuildNetworkSettings(s, kNow);
  EXPECT_EQ(ns.ipv4.included_routes,
            (std::vector<IPv4Route>{{"100.64.0.0", "255.192.0.0"}, {"10.1.0.0", "255.255.0.0"}}));
  // The bypass outside every tunnel route is dropped, the one inside becomes a throw route.
  EXPECT_EQ(ns.ipv4.excluded_routes, (std::vector<IPv4Route>{{"10.1.2.0", "255.255.255.0"}}));
  ASSERT_TRUE(ns.ipv6);
  EXPECT_EQ(ns.ipv6->prefix_lengths, std::vector<int>{48});
  ASSERT_EQ(ns.ipv6->included_routes.size(), 2u);
  EXPECT_EQ(ns.ipv6->included_routes[1].prefix_length, 64);
}

TEST(BuildNetworkSettings, ExitLeaseAddsDefaultRouteOnlyWhileItRuns) {
  TunnelSettings s = Settings("100.64.1.2/10");
  // The lease ends 90 seconds after kNow, so it is running at kNow and over at kNow + 91s.
  s.exit = TunnelSettings::ExitSettings{"net", "node", 1'700'000'090, {"192.0.2.0/24"}};
  NetworkSettings running = BuildNetworkSettings(s, kNow);
  // The default route comes after the overlay's own. The network listed with the lease is kept out
  // of the tunnel, which makes sense only while that default route would otherwise capture it.
  EXPECT_EQ(running.ipv4.included_routes.back(), (IPv4Route{"0.0.0.0", "0.0.0.0"}));
  EXPECT_EQ(running.ipv4.excluded_routes, (std::vector<IPv4Route>{{"192.0.2.0", "255.255.255.0"}}));

  NetworkSettings past = BuildNetworkSettings(s, kNow + 91s);
  // Only the overlay route is left: the default route and its exclusion disappear together.
  EXPECT_EQ(past.ipv4.included_routes.size(), 1u);
  EXPECT_TRUE(past.ipv4.excluded_routes.empty());
}

}  // namespace
}  // namespace corvane::extension
