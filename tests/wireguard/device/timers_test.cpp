#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/timer.h"
#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "wireguard/device/device.h"

namespace corvane::wireguard::device {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeBind;
using corvane::testing::FakeNet;
using corvane::testing::FakeTun;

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
  auto give_up = log.Matching("giving up");
  ASSERT_EQ(give_up.size(), 1u);
  EXPECT_EQ(give_up[0], name + " - Handshake did not complete after 20 attempts, giving up");
  EXPECT_TRUE(peer->timers.zero_key_material->IsPending());
  clock.Advance(60s);
  EXPECT_EQ(log.Matching("retrying (try").size(), 19u);  // nothing more until new traffic
  clock.Advance(540s);
  EXPECT_EQ(
      log.Matching("Removing all keys, since we haven't received a new one in 540 seconds").size(),
      1u);
  dev->Close();
}

// A retry handler about to take the static identity, a removal of its peer waiting for that
// handler, and a key change holding the identity while it waits for the peer list: all three
// finish. (The removal used to wait for the handler while it held the list: a deadlock.)
TEST(Timers, RemovingAPeerWhileARetryWaitsForAKeyChangeFinishes) {
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  auto net = std::make_shared<FakeNet>();
  net->drop = true;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool paused = false, open = false;
  // The retry line comes from the handler before it takes the identity: hold it there.
  auto sink = [&](std::string_view fmt, std::span<const base::FormatArg> args) {
    if (base::VSprintf(fmt, args.data(), args.size()).find("retrying (try") == std::string::npos)
      return;
    std::unique_lock lock(gate_mu);
    paused = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
  };
  auto dev =
      Device::NewDevice(std::make_shared<FakeTun>(), std::make_shared<FakeBind>(net),
                        Logger{sink, sink}, Device::Options{.timers = &timers, .workers = 1});
  ASSERT_FALSE(dev->SetPrivateKey(keys::GenerateKey().value()));
  const NoisePublicKey pk = keys::GenerateKey()->Public().value();
  auto peer = dev->NewPeer(pk).value();
  peer->SetEndpointFromPacket(conn::Endpoint(base::MustParseAddrPort("127.0.0.1:9")));
  ASSERT_FALSE(dev->Up());
  peer->Start();
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  peer.reset();

  std::atomic<bool> advanced = false, removed = false, rekeyed = false;
  std::thread handler([&] {  // the manual clock runs the handler on this thread
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(gate_mu);
        if (paused) break;
      }
      clock.Advance(1ms);
    }
    advanced = true;
  });
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return paused; })) << "no retry";
  }
  std::thread remover([&] {
    dev->RemovePeer(pk);
    removed = true;
  });
  std::this_thread::sleep_for(100ms);  // into the wait for the handler
  std::thread rekey([&] {
    (void)dev->SetPrivateKey(keys::GenerateKey().value());
    rekeyed = true;
  });
  std::this_thread::sleep_for(100ms);  // holding the identity, if it has to wait for the list
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(advanced && removed && rekeyed) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (!(advanced && removed && rekeyed)) {
    // The threads are stuck on each other and cannot be joined.
    std::fprintf(stderr, "deadlock: handler %d, removal %d, key change %d finished\n",
                 advanced.load(), removed.load(), rekeyed.load());
    std::_Exit(1);
  }
  handler.join();
  remover.join();
  rekey.join();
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
