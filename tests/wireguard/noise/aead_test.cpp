// ChaCha20-Poly1305 and XChaCha20-Poly1305: published vectors, the protocol's nonce layout,
// agreement of the two implementations, and rejection of anything altered.

#include "wireguard/noise/aead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "wireguard/noise/chacha20.h"
#include "wireguard/noise/noise.h"

namespace corvane::wireguard::noise {
namespace {

std::vector<std::uint8_t> FromHex(std::string_view h) {
  auto s = base::HexDecode(h);
  EXPECT_TRUE(s.ok());
  return {s->begin(), s->end()};
}
std::vector<std::uint8_t> FromText(std::string_view t) {
  return {t.begin(), t.end()};
}
template <std::size_t N>
std::array<std::uint8_t, N> Arr(std::string_view h) {
  std::array<std::uint8_t, N> a{};
  auto v = FromHex(h);
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

constexpr AeadImpl kImpls[] = {AeadImpl::kOpenSSL, AeadImpl::kSodium};

// RFC 8439 section 2.8.2 (the XChaCha draft's A.3.1 uses the same key, text and data).
const AeadKey kRfcKey = Arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const std::string kRfcText =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
const auto kRfcAd = FromHex("50515253c0c1c2c3c4c5c6c7");

class AeadImplTest : public ::testing::TestWithParam<AeadImpl> {};

// Batches on our own ChaCha20 or on OpenSSL's for a scope.
class OwnCipher {
 public:
  explicit OwnCipher(bool on) { AllowOwnChaCha20(on); }
  ~OwnCipher() { AllowOwnChaCha20(true); }
  OwnCipher(const OwnCipher&) = delete;
  OwnCipher& operator=(const OwnCipher&) = delete;
};

TEST_P(AeadImplTest, Rfc8439Vector) {
  const auto nonce = Arr<12>("070000004041424344454647");
  const auto pt = FromText(kRfcText);
  const auto want = FromHex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
      "45585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<std::uint8_t> ct(pt.size() + kAeadTagSize);
  ASSERT_TRUE(SealWith(GetParam(), kRfcKey, nonce, ct, pt, kRfcAd));
  EXPECT_EQ(ct, want);
  std::vector<std::uint8_t> back(pt.size());
  ASSERT_TRUE(OpenWith(GetParam(), kRfcKey, nonce, back, ct, kRfcAd));
  EXPECT_EQ(back, pt);
}

TEST_P(AeadImplTest, CounterNonceLayout) {
  // 4 zero bytes then the counter little-endian; expected from Python's cryptography.
  const std::uint64_t counter = 0x0102030405060708;
  EXPECT_EQ(CounterNonce(counter), Arr<12>("000000000807060504030201"));
  const auto pt = FromText("wireguard");
  std::vector<std::uint8_t> ct(pt.size() + kAeadTagSize);
  ASSERT_TRUE(SealWith(GetParam(), kRfcKey, counter, ct, pt, FromText("ad")));
  EXPECT_EQ(base::HexEncode(ct), "83d89cde37af3aaf4710985da42bf42b712a40fa880f5467ec");
}

TEST_P(AeadImplTest, InPlaceRoundTripAtDataPathSizes) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 1420u, 65535u - 32u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> buf(n + kAeadTagSize);
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(rng());
    const std::vector<std::uint8_t> pt(buf.begin(), buf.begin() + n);
    std::span<std::uint8_t> all(buf);
    ASSERT_TRUE(SealWith(GetParam(), kRfcKey, n, all, all.first(n), {}));
    ASSERT_TRUE(OpenWith(GetParam(), kRfcKey, n, all.first(n), all, {}));
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
  }
}

TEST_P(AeadImplTest, OpenRejectsAnyAlteration) {
  const auto pt = FromText(kRfcText);
  const std::vector<std::uint8_t> ad = {1, 2, 3};
  std::vector<std::uint8_t> ct(pt.size() + kAeadTagSize);
  ASSERT_TRUE(SealWith(GetParam(), kRfcKey, 9, ct, pt, ad));
  std::vector<std::uint8_t> out(pt.size(), 0xee);

  // One flipped bit anywhere: in the text, in the tag.
  for (std::size_t pos : {std::size_t{0}, pt.size() / 2, pt.size(), ct.size() - 1}) {
    auto bad = ct;
    bad[pos] ^= 0x10;
    EXPECT_FALSE(OpenWith(GetParam(), kRfcKey, 9, out, bad, ad)) << pos;
    // Nothing unauthenticated is handed back.
    EXPECT_TRUE(IsZero(out)) << pos;
  }
  auto other_key = kRfcKey;
  other_key[0] ^= 1;
  EXPECT_FALSE(OpenWith(GetParam(), other_key, 9, out, ct, ad));
  EXPECT_FALSE(OpenWith(GetParam(), kRfcKey, 10, out, ct, ad));
  EXPECT_FALSE(OpenWith(GetParam(), kRfcKey, 9, out, ct, std::vector<std::uint8_t>{1, 2}));
  // Shorter than a tag, and wrong output sizes.
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(OpenWith(GetParam(), kRfcKey, 9, none, std::span(ct).first(15), ad));
  std::vector<std::uint8_t> short_out(pt.size() - 1);
  EXPECT_FALSE(OpenWith(GetParam(), kRfcKey, 9, short_out, ct, ad));
  std::vector<std::uint8_t> short_ct(pt.size());
  EXPECT_FALSE(SealWith(GetParam(), kRfcKey, 9, short_ct, pt, ad));
  // In place after a failure: the buffer holds no plaintext either.
  auto in_place = ct;
  in_place[3] ^= 1;
  EXPECT_FALSE(
      OpenWith(GetParam(), kRfcKey, 9, std::span(in_place).first(pt.size()), in_place, ad));
  EXPECT_TRUE(IsZero(std::span(in_place).first(pt.size())));
  // And the context is still good for the next packet.
  ASSERT_TRUE(OpenWith(GetParam(), kRfcKey, 9, out, ct, ad));
  EXPECT_EQ(out, pt);
}

TEST_P(AeadImplTest, RejectsPartlyOverlappingBuffers) {
  std::vector<std::uint8_t> buf(64 + kAeadTagSize + 1);
  std::span<std::uint8_t> s(buf);
  EXPECT_FALSE(SealWith(GetParam(), kRfcKey, 1, s.subspan(1, 64 + kAeadTagSize), s.first(64), {}));
}

INSTANTIATE_TEST_SUITE_P(Impl, AeadImplTest, ::testing::ValuesIn(kImpls), [](const auto& info) {
  return std::string(info.param == AeadImpl::kOpenSSL ? "OpenSSL" : "Sodium");
});

TEST(Aead, ImplementationsAgreeOnRandomInputs) {
  std::mt19937_64 rng(20240611);
  auto bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  // Two keys at random: runs under one key (only the nonce changes between calls) and
  // switches between keys both occur.
  AeadKey keys[2];
  for (auto& k : keys)
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  for (int i = 0; i < 400; ++i) {
    const AeadKey& key = keys[rng() % 2];
    const std::uint64_t counter = rng();
    const auto pt = bytes(rng() % 2000);
    const auto ad = bytes(rng() % 3 == 0 ? 0 : rng() % 64);
    std::vector<std::uint8_t> a(pt.size() + kAeadTagSize), b(a.size());
    ASSERT_TRUE(SealWith(AeadImpl::kOpenSSL, key, counter, a, pt, ad));
    ASSERT_TRUE(SealWith(AeadImpl::kSodium, key, counter, b, pt, ad));
    ASSERT_EQ(a, b) << "iteration " << i;
    // Each opens what the other sealed; now and then after a forgery under the same key, so
    // a failed open is followed by a good one in the same per-thread context.
    std::vector<std::uint8_t> x(pt.size()), y(pt.size());
    if (i % 7 == 0) {
      auto forged = b;
      forged[rng() % forged.size()] ^= 0x01;
      ASSERT_FALSE(OpenWith(AeadImpl::kOpenSSL, key, counter, y, forged, ad));
    }
    ASSERT_TRUE(OpenWith(AeadImpl::kSodium, key, counter, x, a, ad));
    ASSERT_TRUE(OpenWith(AeadImpl::kOpenSSL, key, counter, y, b, ad));
    ASSERT_EQ(x, pt);
    ASSERT_EQ(y, pt);
  }
}

TEST(Aead, SessionKeyObjectUsesDefault) {
  Aead send(kRfcKey);
  const auto pt = FromText("ping");
  std::vector<std::uint8_t> ct(pt.size() + kAeadTagSize), via_free(ct.size()), back(pt.size());
  ASSERT_TRUE(send.Seal(42, ct, pt));
  ASSERT_TRUE(Seal(kRfcKey, 42, via_free, pt, {}));
  EXPECT_EQ(ct, via_free);
  ASSERT_TRUE(send.Open(42, back, ct));
  EXPECT_EQ(back, pt);
}

// A batch gives the bytes the messages give one by one. The thread's cipher context carries
// its key from call to call, so the batches switch keys, start with a job too short to
// reach the context, and hold a forged message whose failure resets the context mid-batch.
TEST_P(AeadImplTest, BatchesAgreeWithSingleMessages) {
  AeadKey other = kRfcKey;
  other[0] ^= 1;
  const AeadKey* keys[] = {&kRfcKey, &other, &kRfcKey};
  std::mt19937 rng(7);
  std::uint64_t counter = 1000;
  for (const bool own : {true, false}) {
    const OwnCipher use(own);
    for (const AeadKey* key : keys) {
      constexpr std::size_t kJobs = 6;
      std::vector<std::vector<std::uint8_t>> pts(kJobs), sealed(kJobs), opened(kJobs);
      std::vector<AeadJob> seal(kJobs), open(kJobs);
      for (std::size_t i = 0; i < kJobs; ++i) {
        pts[i].resize(i == 0 ? 0 : 1 + rng() % 1500);
        for (auto& b : pts[i]) b = static_cast<std::uint8_t>(rng());
        // The first job's room is one byte short of a tag: it fails without sealing.
        sealed[i].resize(pts[i].size() + kAeadTagSize - (i == 0 ? 1 : 0));
        seal[i] = {counter + i, sealed[i], pts[i]};
      }
      ASSERT_EQ(SealBatchWith(GetParam(), *key, seal), kJobs - 1);
      EXPECT_FALSE(seal[0].ok);
      for (std::size_t i = 1; i < kJobs; ++i) {
        std::vector<std::uint8_t> one(pts[i].size() + kAeadTagSize);
        ASSERT_TRUE(SealWith(GetParam(), *key, counter + i, one, pts[i], {}));
        EXPECT_EQ(sealed[i], one) << i;
      }
      sealed[3][5] ^= 0x80;  // forged
      for (std::size_t i = 1; i < kJobs; ++i) {
        opened[i].assign(pts[i].size(), 0xee);
        open[i] = {counter + i, opened[i], sealed[i]};
      }
      ASSERT_EQ(OpenBatchWith(GetParam(), *key, std::span(open).subspan(1)), kJobs - 2);
      for (std::size_t i = 1; i < kJobs; ++i) {
        EXPECT_EQ(open[i].ok, i != 3) << i;
        EXPECT_EQ(opened[i], i == 3 ? std::vector<std::uint8_t>(pts[i].size(), 0) : pts[i]) << i;
      }
      counter += kJobs;
    }
  }
}

// In place with spare room, the batch may end the cipher on a whole block past the message:
// lengths on each side of its call boundaries give the same bytes as libsodium one by one,
// only the allowed bytes after the message change, and a forged message leaves zeros.
TEST(AeadBatch, InPlaceWithSpareRoomAgreesAtEveryBoundary) {
  constexpr std::size_t kGuard = 80;
  constexpr std::uint8_t kFill = 0xa5;
  std::mt19937 rng(11);
  for (const bool own : {true, false}) {
    const OwnCipher use(own);
    for (std::size_t n :
         {0,   1,   15,   16,   63,   64,   65,   447,  448,  449,  511,  512,  513,  959,
          960, 961, 1023, 1024, 1025, 1408, 1420, 1424, 1471, 1472, 1473, 1500, 2000, 9000}) {
      for (std::size_t spare : {0, 1, 47, 63}) {
        const std::uint64_t counter = 5000 + n;
        std::vector<std::uint8_t> pt(n);
        for (auto& b : pt) b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> want(n + kAeadTagSize);
        ASSERT_TRUE(SealWith(AeadImpl::kSodium, kRfcKey, counter, want, pt, {}));

        // [message | tag | guard]: the batch may touch spare bytes of the guard and no more.
        std::vector<std::uint8_t> buf(n + kAeadTagSize + kGuard, kFill);
        std::copy(pt.begin(), pt.end(), buf.begin());
        std::span<std::uint8_t> all(buf);
        AeadJob seal{counter, all.first(n + kAeadTagSize), all.first(n), false, spare};
        ASSERT_EQ(SealBatch(kRfcKey, std::span(&seal, 1)), 1u) << n << " " << spare;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << n << " " << spare;
        const auto untouched = [&](std::size_t from) {
          return std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(from), buf.end(),
                             [](std::uint8_t b) { return b == kFill; });
        };
        EXPECT_TRUE(untouched(n + kAeadTagSize + spare)) << n << " " << spare;

        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(n + kAeadTagSize), buf.end(), kFill);
        AeadJob open{counter, all.first(n), all.first(n + kAeadTagSize), false, spare};
        ASSERT_EQ(OpenBatch(kRfcKey, std::span(&open, 1)), 1u) << n << " " << spare;
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin())) << n << " " << spare;
        EXPECT_TRUE(untouched(n + kAeadTagSize + spare)) << n << " " << spare;

        std::copy(want.begin(), want.end(), buf.begin());
        buf[n] ^= 1;  // the tag
        EXPECT_EQ(OpenBatch(kRfcKey, std::span(&open, 1)), 0u);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                                [](std::uint8_t b) { return b == 0; }));
      }
    }
  }
}

// Our own stream against libsodium's sealed text, at every length over its runs of 8, 16 and
// 24 blocks, from the key block or from a later block, in place or apart: the bytes agree and
// nothing past n is written.
TEST(OwnChaCha20, StreamAgreesAtEveryLengthAndStart) {
  if (!chacha20::Available()) GTEST_SKIP() << "no AVX-512 here";
  constexpr std::size_t kGuard = 64;
  constexpr std::uint8_t kFill = 0x5a;
  std::mt19937 rng(13);
  for (std::size_t n = 0; n <= 3200; ++n) {
    const std::uint64_t counter = 0x0123456789abcdefULL + n;
    std::vector<std::uint8_t> pt(n);
    for (auto& b : pt) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> sealed(n + kAeadTagSize);
    ASSERT_TRUE(SealWith(AeadImpl::kSodium, kRfcKey, counter, sealed, pt, {}));
    for (const std::size_t skip : {0, 1, 23, 24, 40}) {
      if (skip > 0 && skip * 64 >= n) continue;
      const std::size_t len = n - skip * 64;
      const std::uint8_t* in = pt.data() + skip * 64;
      const auto want = sealed.begin() + static_cast<std::ptrdiff_t>(skip * 64);
      std::vector<std::uint8_t> apart(len + kGuard, kFill);
      std::uint8_t key_block[32] = {};
      chacha20::Keystream ks(kRfcKey.data());
      ks.Xor(counter, static_cast<std::uint32_t>(1 + skip), in, apart.data(), len,
             skip == 0 ? key_block : nullptr);
      ASSERT_TRUE(std::equal(want, want + static_cast<std::ptrdiff_t>(len), apart.begin()))
          << n << " " << skip;
      ASSERT_TRUE(std::all_of(apart.begin() + static_cast<std::ptrdiff_t>(len), apart.end(),
                              [](std::uint8_t b) { return b == kFill; }))
          << n << " " << skip;
      if (skip == 0) EXPECT_FALSE(IsZero(key_block)) << n;
      std::vector<std::uint8_t> in_place(in, in + len);
      in_place.resize(len + kGuard, kFill);
      ks.Xor(counter, static_cast<std::uint32_t>(1 + skip), in_place.data(), in_place.data(), len,
             nullptr);
      ASSERT_EQ(in_place, apart) << n << " " << skip;
    }
  }
}

TEST(XAead, DraftVectorA31) {
  // draft-irtf-cfrg-xchacha section A.3.1; recomputed with a hand-written HChaCha20 feeding
  // Python's ChaCha20-Poly1305.
  const auto nonce = Arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto pt = FromText(kRfcText);
  const auto want = FromHex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
      "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369"
      "488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> ct(pt.size() + kAeadTagSize);
  ASSERT_TRUE(XSeal(kRfcKey, nonce, ct, pt, kRfcAd));
  EXPECT_EQ(ct, want);
  std::vector<std::uint8_t> back(pt.size());
  ASSERT_TRUE(XOpen(kRfcKey, nonce, back, ct, kRfcAd));
  EXPECT_EQ(back, pt);
  ct[5] ^= 0x01;
  EXPECT_FALSE(XOpen(kRfcKey, nonce, back, ct, kRfcAd));
  EXPECT_TRUE(IsZero(back));
}

}  // namespace
}  // namespace corvane::wireguard::noise
