// Discovery from a socket of its own, against STUN servers on loopback addresses.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "doubles/stun_server.h"
#include "nat/stun.h"
#include "nat/stun_internal.h"

namespace corvane::nat {
namespace {

using corvane::testing::StunServer;

base::AddrPort EP(const char* s) {
  return base::MustParseAddrPort(s);
}

// The silent server is listed first, so the race succeeds only if it does not wait for one server
// before listening to the next.
TEST(DiscoverViaPortRace, AnswersWithTheMappingFromTheBoundPort) {
  StunServer a("127.0.0.1");
  StunServer b("127.0.0.2", [](auto, base::AddrPort) { return std::nullopt; });  // silent
  // A free port, found by binding and letting go.
  const int probe = corvane::testing::BindUDP("0.0.0.0");
  // Has to be read while the socket is still open; closing it then frees the port for the race to
  // bind.
  const std::uint16_t port = corvane::testing::PortOf(probe);
  ::close(probe);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto got = DiscoverViaPortRace(ctx, {b.Addr(), a.Addr(), a.Addr()}, port);
  cancel();
  ASSERT_TRUE(got) << got.error().Message();
  // Nothing translates addresses on loopback, so the mapping is the sending socket itself, which
  // proves that the requested port was bound.
  EXPECT_EQ(got->String(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(a.Transactions(), 1u);  // listed twice, asked once
  ASSERT_GE(a.Received().size(), 1u);
  EXPECT_EQ(a.Received()[0].size(), 20u);  // no attributes
}

// Three servers fail in three ways: one answers with an error, one stays silent and one does not
// resolve. The silent one keeps the read going until the context ends at 600 ms, so that every
// kind of failure appears in one joined message.
TEST(DiscoverViaPortRace, FailuresAreJoinedAndTheCallersEndIsLast) {
  StunServer refusing("127.0.0.1", [](std::span<const std::uint8_t> req, base::AddrPort) {
    auto m = corvane::testing::SuccessFor(req, {});
    // Turns the type 0x0101, a binding success, into 0x0111, a binding error.
    m[1] = 0x11;
    return std::optional(m);
  });
  StunServer silent("127.0.0.2", [](auto, base::AddrPort) { return std::nullopt; });
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(600));
  const auto start = std::chrono::steady_clock::now();
  auto got = DiscoverViaPortRace(ctx, {refusing.Addr(), silent.Addr(), "[::1]:3478"}, 0);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  // A match at position 0 means the text starts with this prefix.
  EXPECT_EQ(text.rfind("stun race: no valid response: ", 0), 0u) << text;
  EXPECT_NE(text.find(refusing.Addr() + ": unexpected stun message type: 0x0111"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[::1]:3478: resolve: ::1 is not ipv4"), std::string::npos) << text;
  EXPECT_NE(text.find("recv: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("context deadline exceeded")) << text;
  // Joining keeps the individual errors findable, so callers can test for the cause without
  // parsing the text.
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded));
}

TEST(DiscoverViaPortRace, AllFailedResponsesEndTheReadEarly) {
  StunServer refusing("127.0.0.1", [](std::span<const std::uint8_t> req, base::AddrPort) {
    auto m = corvane::testing::SuccessFor(req, {});
    // Byte 4 is the first of the four cookie bytes, so one changed byte is enough for the response
    // to be rejected.
    m[4] = 0;  // an RFC 3489 server: no magic cookie
    return std::optional(m);
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = DiscoverViaPortRace(base::Context::Background(), {refusing.Addr()}, 0);
  // Without waiting for the 5 s read deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "stun race: no valid response: " + refusing.Addr() +
                                       ": stun response missing magic cookie (rfc 3489 server?)");
}

TEST(DiscoverViaPortRace, EarlyFailures) {
  EXPECT_EQ(DiscoverViaPortRace(base::Context::Background(), {""}, 0).error().Message(),
            "no stun servers provided");
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context has ended before the call, and its error is reported rather than one about the
  // server.
  EXPECT_TRUE(DiscoverViaPortRace(ended, {"127.0.0.1:1"}, 0).error().Is(base::ErrCanceled));
  // Stays open during the call so that binding the same port fails. The error number has to
  // survive the added "bind udp port" text.
  const int taken = corvane::testing::BindUDP("0.0.0.0");
  const std::uint16_t port = corvane::testing::PortOf(taken);
  auto got = DiscoverViaPortRace(base::Context::Background(), {"127.0.0.1:1"}, port);
  EXPECT_EQ(got.error().Message().rfind("bind udp port " + std::to_string(port) + ": ", 0), 0u);
  EXPECT_TRUE(got.error().IsErrno(EADDRINUSE));
  ::close(taken);
}

// The context has no deadline and the server never answers, so only the cancel can end the read
// before its own 5 s limit. The 200 ms pause lets the call reach the read first, and the 3 s bound
// tells the two endings apart.
TEST(DiscoverViaPortRace, CancellingWakesTheRead) {
  StunServer silent("127.0.0.1", [](auto, base::AddrPort) { return std::nullopt; });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = DiscoverViaPortRace(ctx, {silent.Addr()}, 0);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
}

// A watcher probing a server whose reported mapping the test sets.
class WatcherTest : public ::testing::Test {
 protected:
  // Locked because the server's thread reads mapping_ for every reply; the new value applies to
  // replies built from then on.
  void Report(base::AddrPort ep) {
    std::lock_guard lock(mu_);
    mapping_ = ep;
  }
  // Before the server: its thread uses them from its start to its end.
  std::mutex mu_;
  base::AddrPort mapping_ = EP("198.51.100.7:40000");
  StunServer server_{"127.0.0.1", [this](std::span<const std::uint8_t> req, base::AddrPort) {
                       std::lock_guard lock(mu_);
                       return std::optional(corvane::testing::SuccessFor(req, mapping_));
                     }};
};

TEST_F(WatcherTest, ReportsOnlyAChangedAddress) {
  Watcher w = NewWatcher([this] { return std::vector<std::string>{server_.Addr()}; },
                         std::chrono::milliseconds(50));
  w.Seed(EP("198.51.100.7:51820"));
  std::mutex seen_mu;
  std::vector<std::string> seen;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] {
    // The callback runs on the watcher's thread, hence the lock around seen.
    w.Run(c, [&](base::AddrPort ep) {
      std::lock_guard lock(seen_mu);
      seen.push_back(ep.String());
    });
  });
  // Polls for at most 400 times 10 ms, about 4 s, so a watcher that stopped probing leads to a
  // failed expectation and not to a hang.
  auto wait_requests = [&](int n) {
    for (int i = 0; i < 400 && server_.Requests() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  wait_requests(3);  // same address, other port: no change
  Report(EP("198.51.100.8:40000"));
  // Counting starts after the new mapping is set. Waiting for three more requests gives the
  // watcher time to handle the change and then to see the same address again.
  const int before = server_.Requests();
  wait_requests(before + 3);
  cancel();
  // Joining before the comparison makes sure no callback can still add to seen.
  run.join();
  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen, std::vector<std::string>{"198.51.100.8:40000"});
}

TEST_F(WatcherTest, FirstSuccessOnlySeedsAnUnseededWatcher) {
  Watcher w = NewWatcher([this] { return std::vector<std::string>{server_.Addr()}; },
                         std::chrono::milliseconds(50));
  // Atomic because the watcher's thread increments it while the test reads it.
  std::atomic<int> calls{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { w.Run(c, [&](base::AddrPort) { ++calls; }); });
  for (int i = 0; i < 400 && server_.Requests() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 0);
  Report(EP("203.0.113.1:1"));
  const int before = server_.Requests();
  for (int i = 0; i < 400 && server_.Requests() < before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  run.join();
  EXPECT_EQ(calls.load(), 1);
}

// With an interval of an hour, the join returns promptly only if cancelling interrupts the wait
// for the first tick.
TEST(Watcher, EndsWithItsContextBeforeTheFirstTick) {
  Watcher w =
      NewWatcher([] { return std::vector<std::string>{"127.0.0.1:9"}; }, std::chrono::hours(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { w.Run(c, [](base::AddrPort) {}); });
  cancel();
  run.join();
}

}  // namespace
}  // namespace corvane::nat
