#include <gtest/gtest.h>

#include "base/timer.h"
#include "wireguard/device/device.h"
#include "wireguard/device/fakes.h"

namespace corvane::wireguard::device {
namespace {

using namespace std::chrono_literals;
using testing::FakeBind;
using testing::FakeNet;
using testing::FakeTun;

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  Logger MakeLogger() {
    auto sink = [this](std::string_view fmt, std::span<const base::FormatArg> args) {
      std::lock_guard lock(mu);
      all.push_back(base::VSprintf(fmt, args.data(), args.size()));
    };
    return {sink, sink};
  }
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& l : all)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

// With the peer gone, initiations are retried every 5 s (plus up to 333 ms of jitter) for
// tries 2 to 20, then given up; the key material goes 540 s later.
TEST(Timers, UnansweredHandshakeRetriesThenGivesUp) {
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  auto net = std::make_shared<FakeNet>();
  net->drop = true;
  Lines log;
  auto dev = Device::NewDevice(std::make_shared<FakeTun>(), std::make_shared<FakeBind>(net),
                               log.MakeLogger(), Device::Options{.timers = &timers, .workers = 1});
  ASSERT_FALSE(dev->SetPrivateKey(keys::GenerateKey().value()));
  auto peer = dev->NewPeer(keys::GenerateKey()->Public().value()).value();
  peer->SetEndpointFromPacket(conn::Endpoint(base::MustParseAddrPort("127.0.0.1:9")));
  ASSERT_FALSE(dev->Up());
  peer->Start();
  const std::string name = peer->String();

  // Steps of 1 ms until the next line appears; returns the time it took.
  auto next = [&](std::string_view needle, std::size_t count) {
    const auto start = clock.Now();
    while (log.Matching(needle).size() < count && clock.Now() - start < 10s) clock.Advance(1ms);
    return clock.Now() - start;
  };
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  // Each retry comes 5 s to 5.333 s after the previous initiation.
  for (int attempt = 2; attempt <= 20; ++attempt) {
    const auto took = next("retrying (try", static_cast<std::size_t>(attempt - 1));
    EXPECT_GE(took, 5000ms) << attempt;
    EXPECT_LE(took, 5334ms) << attempt;
    EXPECT_EQ(log.Matching("retrying (try").back(),
              name + " - Handshake did not complete after 5 seconds, retrying (try " +
                  std::to_string(attempt) + ")");
  }
  EXPECT_TRUE(log.Matching("giving up").empty());
  const auto took = next("giving up", 1);
  EXPECT_GE(took, 5000ms);
  EXPECT_LE(took, 5334ms);
  auto giveUp = log.Matching("giving up");
  ASSERT_EQ(giveUp.size(), 1u);
  EXPECT_EQ(giveUp[0], name + " - Handshake did not complete after 20 attempts, giving up");
  EXPECT_TRUE(peer->timers.zeroKeyMaterial->IsPending());
  clock.Advance(60s);
  EXPECT_EQ(log.Matching("retrying (try").size(), 19u);  // nothing more until new traffic
  clock.Advance(540s);
  EXPECT_EQ(log.Matching("Removing all keys, since we haven't received a new one in 540 seconds").size(), 1u);
  dev->Close();
}

TEST(Timers, DelAfterFireDoesNotRunAndDelSyncWaits) {
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  int ran = 0;
  Timer t(timers, [&] { ++ran; });
  t.Mod(1s);
  EXPECT_TRUE(t.IsPending());
  t.Del();
  clock.Advance(2s);
  EXPECT_EQ(ran, 0);
  t.Mod(1s);
  clock.Advance(2s);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(t.IsPending());
  t.DelSync();
}

}  // namespace
}  // namespace corvane::wireguard::device
