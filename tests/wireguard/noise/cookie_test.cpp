// MAC1/MAC2 and cookie replies between a device's checker and a peer's generator.

#include "wireguard/noise/cookie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace corvane::wireguard::noise {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  TimeSource Source() {
    return [this] { return MonoTime(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

keys::PublicKey Key(std::uint8_t start) {
  keys::PublicKey k;
  std::iota(k.bytes.begin(), k.bytes.end(), start);
  return k;
}

// An initiation-sized message with a recognisable body and zero MAC fields.
std::vector<std::uint8_t> Message(std::uint8_t salt = 0) {
  std::vector<std::uint8_t> m(kMessageInitiationSize, 0);
  for (std::size_t i = 0; i < kMessageInitiationMAC1Offset; ++i)
    m[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return m;
}

const std::vector<std::uint8_t> kSrcA = {192, 0, 2, 1, 0x1f, 0x90};
const std::vector<std::uint8_t> kSrcB = {192, 0, 2, 2, 0x1f, 0x90};

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checker_.SetTimeNow(clock_.Source());
    generator_.SetTimeNow(clock_.Source());
    checker_.Init(device_);
    generator_.Init(device_);  // the peer's generator is keyed with this device's public key
  }

  // One full round: the peer sends, the device answers with a cookie, the peer takes it.
  void ExchangeCookie(std::span<const std::uint8_t> src) {
    auto first = Message(1);
    ASSERT_TRUE(generator_.AddMacs(first));
    auto reply = checker_.CreateReply(first, 77, src);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    ASSERT_TRUE(generator_.ConsumeReply(*reply));
  }

  FakeClock clock_;
  keys::PublicKey device_ = Key(0x20);
  CookieChecker checker_;
  CookieGenerator generator_;
};

TEST_F(CookieTest, Mac1MatchesIndependentComputation) {
  auto m = Message();
  ASSERT_TRUE(generator_.AddMacs(m));
  // BLAKE2s-128 keyed by BLAKE2s-256("mac1----" || key) over bytes 0..115, from hashlib.
  EXPECT_EQ(base::HexEncode(std::span(m).subspan(kMessageInitiationMAC1Offset, kMacSize)),
            "7bfa489f66b8a6d536d952891d3ade2a");
  // No cookie yet: MAC2 stays zero.
  EXPECT_TRUE(IsZero(std::span(m).subspan(kMessageInitiationMAC2Offset)));
  EXPECT_TRUE(checker_.CheckMAC1(m));
}

TEST_F(CookieTest, Mac1RejectsTamperingAndOtherKeys) {
  auto m = Message();
  ASSERT_TRUE(generator_.AddMacs(m));
  for (std::size_t pos :
       {std::size_t{0}, std::size_t{60}, std::size_t{115}, std::size_t{116}, std::size_t{131}}) {
    auto bad = m;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(checker_.CheckMAC1(bad)) << pos;
  }
  // MAC2 is outside MAC1's cover.
  auto mac2_changed = m;
  mac2_changed[140] ^= 0xff;
  EXPECT_TRUE(checker_.CheckMAC1(mac2_changed));

  CookieChecker other;
  other.Init(Key(0x21));
  EXPECT_FALSE(other.CheckMAC1(m));
  EXPECT_FALSE(checker_.CheckMAC1(std::span(m).first(31)));

  // The same rule for the response size.
  std::vector<std::uint8_t> resp(kMessageResponseSize, 0x33);
  std::fill(resp.begin() + kMessageResponseMAC1Offset, resp.end(), 0);
  ASSERT_TRUE(generator_.AddMacs(resp));
  EXPECT_TRUE(checker_.CheckMAC1(resp));
}

TEST_F(CookieTest, NoMac2BeforeTheFirstCookieIsHandedOut) {
  auto m = Message();
  ASSERT_TRUE(generator_.AddMacs(m));
  EXPECT_FALSE(checker_.CheckMAC2(m, kSrcA));
}

TEST_F(CookieTest, ReplyIsConsumedAndThenMac2Validates) {
  auto first = Message(1);
  ASSERT_TRUE(generator_.AddMacs(first));
  auto reply = checker_.CreateReply(first, 0xcafef00d, kSrcA);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->type, kMessageCookieReplyType);
  EXPECT_EQ(reply->receiver, 0xcafef00du);
  // Through the wire and back, as it travels.
  std::array<std::uint8_t, kMessageCookieReplySize> wire;
  reply->Marshal(wire);
  auto parsed = MessageCookieReply::Unmarshal(wire);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(generator_.ConsumeReply(*parsed));

  auto next = Message(2);
  ASSERT_TRUE(generator_.AddMacs(next));
  EXPECT_FALSE(IsZero(std::span(next).subspan(kMessageInitiationMAC2Offset)));
  EXPECT_TRUE(checker_.CheckMAC1(next));
  EXPECT_TRUE(checker_.CheckMAC2(next, kSrcA));
  // The cookie is bound to the sender's address and port bytes.
  EXPECT_FALSE(checker_.CheckMAC2(next, kSrcB));
  // MAC2 covers MAC1 and the body.
  auto bad = next;
  bad[kMessageInitiationMAC1Offset] ^= 1;
  EXPECT_FALSE(checker_.CheckMAC2(bad, kSrcA));
}

TEST_F(CookieTest, ReplyMustAnswerTheLastMessageSent) {
  auto m = Message(1);
  auto reply0 = [&] {
    CookieChecker c;
    c.Init(device_);
    return c.CreateReply(m, 1, kSrcA);
  }();
  ASSERT_TRUE(reply0.ok());
  // Nothing sent yet.
  EXPECT_FALSE(generator_.ConsumeReply(*reply0));

  auto a = Message(1), b = Message(2);
  ASSERT_TRUE(generator_.AddMacs(a));
  auto for_a = checker_.CreateReply(a, 1, kSrcA);
  ASSERT_TRUE(for_a.ok());
  ASSERT_TRUE(generator_.AddMacs(b));
  EXPECT_FALSE(generator_.ConsumeReply(*for_a));

  auto for_b = checker_.CreateReply(b, 1, kSrcA);
  ASSERT_TRUE(for_b.ok());
  auto tampered = *for_b;
  tampered.cookie[0] ^= 1;
  EXPECT_FALSE(generator_.ConsumeReply(tampered));
  EXPECT_TRUE(generator_.ConsumeReply(*for_b));
}

TEST_F(CookieTest, CookieIsUsedForExactly120Seconds) {
  ExchangeCookie(kSrcA);
  clock_.Advance(kCookieRefreshTime);
  auto m = Message(3);
  ASSERT_TRUE(generator_.AddMacs(m));
  EXPECT_FALSE(IsZero(std::span(m).subspan(kMessageInitiationMAC2Offset)));

  clock_.Advance(1ns);
  auto late = Message(4);
  ASSERT_TRUE(generator_.AddMacs(late));
  EXPECT_TRUE(IsZero(std::span(late).subspan(kMessageInitiationMAC2Offset)));
}

TEST_F(CookieTest, SecretExpiresAndRotatesLazily) {
  ExchangeCookie(kSrcA);
  auto m = Message(5);
  ASSERT_TRUE(generator_.AddMacs(m));
  clock_.Advance(kCookieRefreshTime);
  EXPECT_TRUE(checker_.CheckMAC2(m, kSrcA));
  clock_.Advance(1ns);
  EXPECT_FALSE(checker_.CheckMAC2(m, kSrcA));

  // The next reply draws a new secret: the old cookie's MAC2 stays invalid, a new one works.
  ExchangeCookie(kSrcA);
  EXPECT_FALSE(checker_.CheckMAC2(m, kSrcA));
  auto fresh = Message(6);
  ASSERT_TRUE(generator_.AddMacs(fresh));
  EXPECT_TRUE(checker_.CheckMAC2(fresh, kSrcA));
}

TEST_F(CookieTest, ReinitForgetsTheSecret) {
  ExchangeCookie(kSrcA);
  auto m = Message(7);
  ASSERT_TRUE(generator_.AddMacs(m));
  ASSERT_TRUE(checker_.CheckMAC2(m, kSrcA));
  checker_.Init(device_);
  EXPECT_FALSE(checker_.CheckMAC2(m, kSrcA));
  EXPECT_TRUE(checker_.CheckMAC1(m));
}

TEST_F(CookieTest, ConcurrentChecksAndRotations) {
  // Handshake workers check and reply at once while the secret rotates under them.
  ExchangeCookie(kSrcA);
  std::atomic<bool> stop{false};
  std::atomic<int> mac1_failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      auto m = Message(static_cast<std::uint8_t>(t));
      CookieGenerator g;
      g.Init(device_);
      g.AddMacs(m);
      while (!stop) {
        if (!checker_.CheckMAC1(m)) ++mac1_failures;
        (void)checker_.CheckMAC2(m, kSrcA);
        auto r = checker_.CreateReply(m, 1, kSrcA);
        if (r.ok()) (void)g.ConsumeReply(*r);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(61s);
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(mac1_failures.load(), 0);
}

}  // namespace
}  // namespace corvane::wireguard::noise
