// The exit node's nftables script.

#include "runtime/exit_firewall.h"

#include <gtest/gtest.h>

namespace corvane::runtime {
namespace {

TEST(ExitFirewallTest, ScriptReplacesTheTableAndUsesOnlyParsedIPv4Prefixes) {
  const std::string s = ExitFirewallScript(
      "corvane0", {"10.0.0.0/8", "192.168.1.7/16", "fd00::/8", "x; flush ruleset"},
      {"100.64.0.2/32", "100.64.0.3", "bad\"name"});
  // Declaring the table before deleting it keeps the delete from failing when the table doesn't
  // exist yet.
  EXPECT_EQ(s.rfind("table ip corvane_exit\ndelete table ip corvane_exit\n", 0), 0u) << s;
  EXPECT_NE(s.find("iifname \"corvane0\" ip saddr { 100.64.0.2/32, 100.64.0.3/32 } ip daddr { "
                   "10.0.0.0/8, 192.168.0.0/16 } drop"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("ip saddr { 100.64.0.2/32, 100.64.0.3/32 } oifname != \"corvane0\" masquerade"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("flush"), std::string::npos);
  EXPECT_EQ(s.find("fd00"), std::string::npos);
  EXPECT_EQ(s.find("bad"), std::string::npos);
}

TEST(ExitFirewallTest, WithoutClientsNothingIsForwardedOrMasqueraded) {
  const std::string s = ExitFirewallScript("corvane0", {"10.0.0.0/8"}, {});
  // An empty client list leaves out the source-matching rules altogether, rather than writing them
  // with an empty set.
  EXPECT_EQ(s.find("masquerade"), std::string::npos);
  EXPECT_EQ(s.find("saddr"), std::string::npos);
}

}  // namespace
}  // namespace corvane::runtime
