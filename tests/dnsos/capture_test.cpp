/*
 * Covers how the system's own DNS servers are captured, on macOS from `scutil --dns` text and on
 * Linux from resolv.conf or the upstream file of systemd-resolved. In both cases loopback servers
 * and the overlay's own server must drop out, so that what remains can be asked without going
 * through the tunnel. The Linux fixture points CapturePaths at a temporary directory, so the
 * host's own files are not read. The last tests cover the host name taken from a secure DNS URL
 * and the tidying of bootstrap addresses.
 */
#include "dnsos/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace corvane::dnsos {
namespace {

using Strings = std::vector<std::string>;

// Trimmed `scutil --dns` output: a resolver on Wi-Fi, the tunnel's own resolver, a scoped
// section repeating the Wi-Fi resolver, loopback and overlay servers, an IPv6 link-local
// server with its zone, and an if_index line without a name.
constexpr std::string_view kScutil = R"(DNS configuration

resolver #1
  search domain[0] : home.lan
  nameserver[0] : 192.168.1.1
  nameserver[1] : ::ffff:192.168.1.2
  if_index : 6 (en0)
  flags    : Request A records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)

resolver #2
  domain   : corp.example
  nameserver[0] : 100.127.53.53
  nameserver[1] : 10.20.0.53
  if_index : 17 (utun3)

resolver #3
  nameserver[0] : 127.0.0.1
  nameserver[1] : 0.0.0.0
  nameserver[2] : not-an-address
  if_index : 1 (lo0)

resolver #4
  nameserver[0] : 127.0.0.1
  nameserver[1] : ::
  nameserver[2] : 100.127.53.53
  nameserver[3] : fe80::1%en0
  if_index : 6

DNS configuration (for scoped queries)

resolver #1
  nameserver[0] : 192.168.1.1
  nameserver[1] : 9.9.9.9
  if_index : 6 ()
)";

TEST(Darwin, ParsesPhysicalResolversOnly) {
  EXPECT_EQ(ParseDarwinDNSResolvers(kScutil),
            (Strings{"192.168.1.1", "192.168.1.2", "fe80::1%en0", "9.9.9.9"}));
}

// The verdict rests on the name in parentheses on the first if_index line. With no such line, no
// parentheses or a blank name, the block does not count as a tunnel's.
TEST(Darwin, TunnelInterfaceBlocks) {
  struct Case {
    std::string block;
    bool want;
  } cases[] = {
      {"  nameserver[0] : 192.168.1.1\n  if_index : 6 (en0)", false},
      {"  nameserver[0] : 192.168.1.1\n  if_index : 17 (utun3)", true},
      {"  nameserver[0] : 192.168.1.1\n  if_index : 1 (lo0)", true},
      {"  if_index : 6 (en0)\n  if_index : 17 (utun3)", false},  // the first line decides
      {"  if_index : 17 utun3", false},
      {"  if_index : 17 ( )", false},
      {"  nameserver[0] : 192.168.1.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DarwinResolverUsesTunnelInterface(c.block), c.want) << c.block;
  // Text with no "resolver #" heading is still judged by its interface.
  EXPECT_TRUE(ParseDarwinDNSResolvers("nameserver[0] : 192.168.1.1\nif_index : 9 (utun3)").empty());
}

TEST(ResolvConfText, Parse) {
  const ResolvConf c = ParseResolvConf(
      "# generated\n; also a comment\nnameserver 10.0.0.2\n  nameserver\t192.0.2.1  # x\n"
      "nameserver fe80::1%eth0\nsearch old.test\ndomain a.test b.test\n"
      "options timeout:1 ndots:3 rotate\nnameserver\n");
  // Inline comments, tabs and leading blanks are tolerated, and a nameserver line without a value
  // adds nothing.
  EXPECT_EQ(c.nameservers, (Strings{"10.0.0.2", "192.0.2.1", "fe80::1%eth0"}));
  // The later domain line replaces the earlier search list instead of adding to it.
  EXPECT_EQ(c.search, (Strings{"a.test", "b.test"}));
  EXPECT_EQ(c.ndots, 3);
  EXPECT_EQ(ParseResolvConf("").ndots, 1);
}

TEST(ResolvConfText, ResolvedStub) {
  EXPECT_TRUE(NamesOnlyResolvedStub(ParseResolvConf("nameserver 127.0.0.53\n")));
  EXPECT_TRUE(
      NamesOnlyResolvedStub(ParseResolvConf("nameserver 127.0.0.53\nnameserver 127.0.0.54")));
  EXPECT_FALSE(NamesOnlyResolvedStub(ParseResolvConf("nameserver 127.0.0.53\nnameserver 1.1.1.1")));
  EXPECT_FALSE(NamesOnlyResolvedStub(ParseResolvConf("nameserver 127.0.0.1\n")));
  // No servers at all is not the same as only the stub.
  EXPECT_FALSE(NamesOnlyResolvedStub(ParseResolvConf("")));
}

class LinuxCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/corvane-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_ = {dir_ + "/resolv.conf", dir_ + "/upstream.conf"};
  }
  void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string dir_;
  CapturePaths paths_;
};

TEST_F(LinuxCapture, ResolvConfOrResolvedUpstreams) {
  Write(paths_.resolv_conf,
        "nameserver 192.168.1.1\nnameserver 127.0.0.1\nnameserver 100.127.53.53\n"
        "nameserver 192.168.1.1\nnameserver 2001:db8::53\n");
  Write(paths_.resolved_upstream_conf, "nameserver 10.0.0.53\n");
  auto got = CaptureLinuxDNSResolvers(paths_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Strings{"192.168.1.1", "2001:db8::53"}));

  // Only the stub: its upstreams are asked, which never include the overlay's server.
  Write(paths_.resolv_conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n");
  Write(paths_.resolved_upstream_conf,
        "nameserver 100.127.53.53\nnameserver 10.0.0.53\nnameserver fe80::1%eth0\n");
  got = CaptureLinuxDNSResolvers(paths_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Strings{"10.0.0.53", "fe80::1%eth0"}));

  ::unlink(paths_.resolved_upstream_conf.c_str());
  // A stub without its upstream file is an error, not an empty list.
  EXPECT_FALSE(CaptureLinuxDNSResolvers(paths_));
  ::unlink(paths_.resolv_conf.c_str());
  EXPECT_FALSE(CaptureLinuxDNSResolvers(paths_));
}

TEST(SecureDNSHost, Forms) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://dns.example.net/dns-query", "dns.example.net"},
      {"HTTPS://dns.example.net:8443/q", "dns.example.net"},
      {"https://[2001:db8::53]/dns-query", "2001:db8::53"},
      {"https://192.0.2.53/dns-query", "192.0.2.53"},
      {"http://dns.example.net/dns-query", std::nullopt},
      {"https:///dns-query", std::nullopt},
      {"https://:443/", std::nullopt},
      {"dns.example.net", std::nullopt},
      {"https://bad host/", std::nullopt},
  };
  // The port and the IPv6 brackets are stripped and the scheme matches in any case; anything but
  // https, or a missing or malformed host, gives no value.
  for (const auto& c : cases) EXPECT_EQ(SecureDNSHostname(c.url), c.want) << c.url;
}

TEST(Bootstrap, Normalize) {
  auto a = base::MustParseAddr;
  EXPECT_EQ(NormalizeBootstrapIPs({a("::ffff:192.0.2.1"), base::Addr(), a("0.0.0.0"), a("::"),
                                   a("192.0.2.1"), a("2001:db8::1"), a("2001:db8::1")}),
            (std::vector<base::Addr>{a("192.0.2.1"), a("2001:db8::1")}));
}

}  // namespace
}  // namespace corvane::dnsos
