/*
 * Exercises dialling the physical resolvers: server texts become host:port targets, a dial walks
 * them from the position a ResolverRotation prefers, and a read that times out moves that
 * preference on. The resolver list and the dial control hook are set through free functions and
 * outlast a test, so the tests that depend on them set or clear them explicitly. The sockets are
 * UDP to loopback addresses, so a dial succeeds even where nothing listens.
 */
#include "dnsos/physical.h"

#include <gtest/gtest.h>

#include "doubles/fake_dns.h"

namespace corvane::dnsos {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeDNS;

base::MonoTime Soon(base::Duration d = 2s) {
  return std::chrono::steady_clock::now() + d;
}

TEST(ResolverTargets, Forms) {
  EXPECT_EQ(
      ResolverTargets({"192.168.1.1", "fe80::1%en0", "2001:db8::1", "10.0.0.1:5353", "[::1]:53",
                       "::ffff:10.1.1.1", "bogus", "", "1.2.3.4:"}),
      (std::vector<std::string>{"192.168.1.1:53", "[fe80::1%en0]:53", "[2001:db8::1]:53",
                                "10.0.0.1:5353", "[::1]:53", "[::ffff:10.1.1.1]:53", "1.2.3.4:"}));
}

TEST(PhysicalResolvers, SetAndClear) {
  SetPhysicalResolvers({"192.0.2.1", "nonsense"});
  EXPECT_EQ(PhysicalResolverTargets(), std::vector<std::string>{"192.0.2.1:53"});
  // A list without one usable entry replaces the old one and leaves no targets.
  SetPhysicalResolvers({"nonsense"});
  EXPECT_TRUE(PhysicalResolverTargets().empty());
}

TEST(DialTargets, StartsAtThePreferredPositionAndWraps) {
  // Position 2 cannot be dialled (no such interface), so a dial from 2 lands on 0.
  const std::vector<std::string> targets = {"127.0.0.1:53", "127.0.0.2:53",
                                            "[fe80::1%nosuchif0]:53"};
  ResolverRotation rotation(2);
  auto conn = DialTargets({}, "udp", targets, &rotation, Soon());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(conn->Index(), 0u);
  EXPECT_EQ(conn->N(), 3u);
  EXPECT_EQ(conn->target(), "127.0.0.1:53");

  const std::vector<std::string> bad = {"[fe80::1%nosuchif0]:53", "host.example:53"};
  auto none = DialTargets({}, "udp", bad, &rotation, Soon());
  ASSERT_FALSE(none);
  // The error keeps one cause for each target tried.
  EXPECT_EQ(none.error().Joined().size(), 2u);
}

TEST(DialTargets, TimedOutReadMovesThePreferenceOnce) {
  FakeDNS silent("127.0.0.21", FakeDNS::Mode::kSilent);
  const std::vector<std::string> targets = {"127.0.0.22:53", "127.0.0.23:53", silent.target()};
  ResolverRotation rotation(2);
  auto a = DialTargets({}, "udp", targets, &rotation, Soon());
  // Both connections are opened before either fails, so both belong to position 2.
  auto b = DialTargets({}, "udp", targets, &rotation, Soon());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Index(), 2u);
  const std::uint8_t q[] = {0, 1, 2};
  ASSERT_FALSE(a->Write(q));
  std::uint8_t buf[512];
  auto got = a->Read(buf, Soon(100ms), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrReadTimeout)) << got.error().Message();
  // The position after 2 wraps round: (2 + 1) % 3 = 0.
  EXPECT_EQ(rotation.Preferred(), 0u);
  // A second connection to the same server failing as well does not move it past 0.
  EXPECT_FALSE(b->Read(buf, Soon(50ms), {}));
  EXPECT_EQ(rotation.Preferred(), 0u);
  // A closed connection's failure says nothing about the server.
  rotation.SetPreferred(2);
  auto c = DialTargets({}, "udp", targets, &rotation, Soon());
  ASSERT_TRUE(c);
  c->Close();
  auto closed = c->Read(buf, Soon(50ms), {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "use of closed network connection");
  EXPECT_EQ(rotation.Preferred(), 2u);
}

TEST(DialPhysicalResolver, TargetsWinOverTheRequestedAddress) {
  // With no physical resolvers set, the requested address is dialled directly and N() is 0.
  SetPhysicalResolvers({});
  auto direct = DialPhysicalResolver({}, "udp", "127.0.0.31:53", Soon());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->target(), "127.0.0.31:53");
  EXPECT_EQ(direct->N(), 0u);

  SetPhysicalResolvers({"127.0.0.32", "127.0.0.33"});
  auto via = DialPhysicalResolver({}, "udp", "127.0.0.31:53", Soon());
  ASSERT_TRUE(via);
  EXPECT_EQ(via->target(), "127.0.0.32:53");
  EXPECT_EQ(via->N(), 2u);
  SetPhysicalResolvers({});
}

TEST(DialControl, SeesEverySocketAndCanRefuse) {
  std::vector<std::string> seen;
  SetDialControl([&](int fd, std::string_view network, std::string_view address) {
    EXPECT_GE(fd, 0);
    seen.push_back(std::string(network) + " " + std::string(address));
    // An error from the hook rejects this target only; the dial goes on to the next.
    return address == "127.0.0.42:53" ? base::Error::New("refused by policy") : base::Error();
  });
  auto conn = DialTargets({}, "udp", {"127.0.0.42:53", "127.0.0.43:53"}, nullptr, Soon());
  // The hook holds a reference to the local vector, so it must be removed before this test
  // returns.
  SetDialControl(nullptr);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target(), "127.0.0.43:53");
  EXPECT_EQ(seen, (std::vector<std::string>{"udp 127.0.0.42:53", "udp 127.0.0.43:53"}));
}

}  // namespace
}  // namespace corvane::dnsos
