// Lookups on real sockets against in-process DNS servers on loopback addresses.

#include "dnsos/resolver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "dnsos/physical.h"
#include "doubles/fake_dns.h"

namespace corvane::dnsos {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeDNS;

base::Addr A(std::string_view s) {
  return base::MustParseAddr(s);
}

// Gives each test a fresh temporary folder with its own resolv.conf and hosts file. The physical
// resolver list belongs to the process, not to a Resolver, so each test sets it and TearDown
// empties it; otherwise one test's servers would still be listed in the next.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-resolver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 192.0.2.1\n";
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n";
  }
  void TearDown() override {
    SetPhysicalResolvers({});
    (void)!std::system(("rm -rf " + dir_).c_str());
  }
  // Nothing creates "none", so the second path stands for a file that is absent.
  ResolverPaths Paths() const { return {dir_ + "/resolv.conf", dir_ + "/none", dir_ + "/hosts"}; }
  std::string dir_;
};

TEST_F(ResolverTest, SilentServerIsSkippedAndStaysSkipped) {
  FakeDNS silent("127.0.0.11", FakeDNS::Mode::kSilent);
  FakeDNS good("127.0.0.12");
  good.Add("cp.example.test. 60 IN A 192.0.2.10");
  good.Add("cp.example.test. 60 IN AAAA 2001:db8::10");
  SetPhysicalResolvers({silent.target(), good.target()});
  Resolver r(Paths());

  auto got = r.Lookup({}, "cp.example.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<base::Addr>{A("192.0.2.10"), A("2001:db8::10")}));
  // The count is read here rather than assumed to be one, because a single lookup may send several
  // queries. If it is unchanged after three more lookups, none of them tried the silent server
  // first.
  const int silent_queries = silent.UdpQueries();
  EXPECT_GT(silent_queries, 0);

  // The rotation remembers: the next lookups go straight to the server that answers.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.Lookup({}, "cp.example.test"));
  EXPECT_EQ(silent.UdpQueries(), silent_queries);
}

TEST_F(ResolverTest, EveryServerSilentTimesOut) {
  FakeDNS silent("127.0.0.11", FakeDNS::Mode::kSilent);
  SetPhysicalResolvers({silent.target()});
  // The only server never answers, so the lookup can end only by running out of time. The caller
  // must get both the exact text and an error that matches ErrLookupTimeout.
  auto [ctx, cancel] = base::WithTimeout({}, 1500ms);
  auto got = Resolver(Paths()).Lookup(ctx, "cp.example.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "lookup cp.example.test: i/o timeout");
  EXPECT_TRUE(got.error().Is(ErrLookupTimeout));
}

// The first server's failure passes the question on to the second. For missing.test the second
// server has no record, and that answer ends the lookup, so the third server must see no query in
// either lookup.
TEST_F(ResolverTest, NameErrorIsFinalAndOtherFailuresMoveOn) {
  FakeDNS failing("127.0.0.11", FakeDNS::Mode::kServFail);
  FakeDNS good("127.0.0.12");
  FakeDNS unused("127.0.0.13");
  good.Add("a.test. 60 IN A 192.0.2.1");
  SetPhysicalResolvers({failing.target(), good.target(), unused.target()});
  Resolver r(Paths());
  auto got = r.Lookup({}, "a.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<base::Addr>{A("192.0.2.1")});

  auto missing = r.Lookup({}, "missing.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchHost));
  EXPECT_EQ(missing.error().Message(), "lookup missing.test: no such host");
  EXPECT_EQ(unused.UdpQueries(), 0);
}

TEST_F(ResolverTest, TruncatedAnswersAreRepeatedOverTCP) {
  FakeDNS server("127.0.0.11", FakeDNS::Mode::kTruncate);
  for (int i = 1; i <= 40; ++i) server.Add("big.test. 60 IN A 10.0.0." + std::to_string(i));
  SetPhysicalResolvers({server.target()});
  auto got = Resolver(Paths()).Lookup({}, "big.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 40u);
  EXPECT_GE(server.TcpQueries(), 1);
}

TEST_F(ResolverTest, CNAMEChainsAreFollowed) {
  FakeDNS server("127.0.0.11");
  server.Add("www.test. 60 IN CNAME edge.cdn.test.");
  server.Add("edge.cdn.test. 60 IN CNAME host.cdn.test.");
  server.Add("host.cdn.test. 60 IN A 198.51.100.7");
  SetPhysicalResolvers({server.target()});
  auto got = Resolver(Paths()).Lookup({}, "www.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<base::Addr>{A("198.51.100.7")});
}

// The server answers A queries but stays silent on AAAA. An ordinary Lookup then returns the IPv4
// address it has, while ResolveHostname treats the same half answer as a failure.
TEST_F(ResolverTest, OneAddressTypeMayFailButNotForBootstrap) {
  FakeDNS server("127.0.0.11", FakeDNS::Mode::kSilentAAAA);
  server.Add("v4.test. 60 IN A 192.0.2.4");
  SetPhysicalResolvers({server.target()});
  {
    // The inner block ends this context before the next one is made, so the strict call gets a
    // full second of its own.
    auto [ctx, cancel] = base::WithTimeout({}, 1s);
    auto got = Resolver(Paths()).Lookup(ctx, "v4.test");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::vector<base::Addr>{A("192.0.2.4")});
  }
  auto [ctx, cancel] = base::WithTimeout({}, 1s);
  auto strict = ResolveHostname(ctx, "v4.test", {server.target()});
  EXPECT_FALSE(strict);
}

TEST_F(ResolverTest, SearchDomainsHostsFileAndLiterals) {
  std::ofstream(dir_ + "/resolv.conf") << "nameserver 192.0.2.1\nsearch corp.test lab.test\n";
  std::ofstream(dir_ + "/hosts") << "# comment\n10.9.9.9\tgateway.local  GW # trailing\n"
                                 << "::1 localhost\n";
  FakeDNS server("127.0.0.11");
  server.Add("db.lab.test. 60 IN A 10.2.2.2");
  server.Add("db.test. 60 IN A 10.3.3.3");
  SetPhysicalResolvers({server.target()});
  Resolver r(Paths());
  // Whole lists are compared, so order and extra addresses count too. The ::ffff: literal must
  // come back as plain IPv4.
  struct Case {
    std::string host;
    std::vector<base::Addr> want;
  } cases[] = {
      {"db", {A("10.2.2.2")}},        // relative: search domains first
      {"db.test", {A("10.3.3.3")}},   // enough dots: as given first
      {"db.test.", {A("10.3.3.3")}},  // absolute
      {"gw", {A("10.9.9.9")}},        // hosts file, any letter case
      {"GATEWAY.local.", {A("10.9.9.9")}},
      {"localhost", {A("::1")}},
      {"app.localhost", {A("127.0.0.1"), A("::1")}},
      {"192.0.2.99", {A("192.0.2.99")}},
      {"::ffff:192.0.2.5", {A("192.0.2.5")}},
  };
  for (const auto& c : cases) {
    auto got = r.Lookup({}, c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.host;
  }
  // Names that break the rules, such as a space, a leading hyphen or an empty label, give the same
  // error as a name that does not exist.
  for (std::string bad : {"", "bad name.test", "-x.test", "a..b"}) {
    auto got = r.Lookup({}, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(ErrNoSuchHost)) << bad;
  }
}

TEST_F(ResolverTest, CancellingALookupDoesNotBlameTheServer) {
  FakeDNS silent("127.0.0.11", FakeDNS::Mode::kSilent);
  FakeDNS good("127.0.0.12");
  SetPhysicalResolvers({silent.target(), good.target()});
  auto [ctx, cancel] = base::WithCancel({});
  // The wait lets the lookup reach the silent server before it is cancelled. It must stay shorter
  // than the time the resolver gives one server, or the second would be asked and its query count
  // would not be zero.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto got = Resolver(Paths()).Lookup(ctx, "x.test");
  // Joined before the first ASSERT, which returns on failure; destroying a thread that is still
  // joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(good.UdpQueries(), 0);
  // The next lookup still starts at the first server.
  auto conn = DialPhysicalResolver({}, "udp", "", std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(conn);
  // Index 0 is the silent server. Had the cancellation counted against it, the rotation would have
  // moved on to index 1.
  EXPECT_EQ(conn->Index(), 0u);
}

TEST_F(ResolverTest, ResolveHostnameUsesOnlyTheGivenResolvers) {
  FakeDNS silent("127.0.0.11", FakeDNS::Mode::kSilent);
  FakeDNS good("127.0.0.12");
  good.Add("doh.test. 60 IN A 0.0.0.0");
  good.Add("doh.test. 60 IN A 192.0.2.53");
  good.Add("doh.test. 60 IN AAAA ::ffff:192.0.2.53");
  good.Add("doh.test. 60 IN AAAA 2001:db8::53");
  good.Add("zero.test. 60 IN A 0.0.0.0");
  // The process-wide list is not consulted.
  SetPhysicalResolvers({"192.0.2.1"});

  // A silent first resolver costs one wait and leaves time for the second within 5 s.
  auto [ctx, cancel] = base::WithTimeout({}, 5s);
  auto got = ResolveHostname(ctx, "doh.test", {silent.target(), good.target()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<base::Addr>{A("192.0.2.53"), A("2001:db8::53")}));

  struct Case {
    std::string host;
    std::vector<std::string> resolvers;
    std::string want;
  } errors[] = {
      {"doh.test", {}, "dnsos: no physical resolver for bootstrap"},
      {"doh.test", {"not-an-address", "[::1]"}, "dnsos: no physical resolver for bootstrap"},
      {"zero.test", {good.target()}, "dnsos: no usable bootstrap address"},
      {"nx.test", {good.target()}, "lookup nx.test: no such host"},
  };
  for (const auto& c : errors) {
    auto [c_ctx, c_cancel] = base::WithTimeout({}, 5s);
    auto e = ResolveHostname(c_ctx, c.host, c.resolvers);
    ASSERT_FALSE(e) << c.host;
    EXPECT_EQ(e.error().Message(), c.want);
  }
  // Literals need no resolver at all.
  auto literal = ResolveHostname({}, "2001:db8::1", {});
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<base::Addr>{A("2001:db8::1")});
}

TEST(ProcessResolver, IsOneObjectBehindTheFunction) {
  // Called twice because installing again must be harmless.
  InstallProcessResolver();
  InstallProcessResolver();
  EXPECT_EQ(&ProcessResolver(), &ProcessResolver());
  // An address literal needs no server, so this test can run without the fixture and its resolver
  // list.
  auto got = ProcessResolveFunc()({}, "203.0.113.9");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<base::Addr>{A("203.0.113.9")});
}

}  // namespace
}  // namespace corvane::dnsos
