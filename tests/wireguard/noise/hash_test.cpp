// Hashes, MACs and key derivation against vectors computed independently (RFC 7693 and
// Python's hashlib/hmac).

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "wireguard/noise/noise.h"

namespace corvane::wireguard::noise {
namespace {

std::string Hex(Bytes b) {
  return base::HexEncode(b);
}

// Gives predictable bytes: Iota(4) is 0, 1, 2, 3. Values wrap to 0 after 255.
std::vector<std::uint8_t> Iota(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(Blake2s, KnownAnswers) {
  // RFC 7693 appendix B.
  EXPECT_EQ(Hex(Blake2s256(AsBytes("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(Hex(Blake2s256(Bytes{})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

TEST(Blake2s, IncrementalMatchesOneShotAndResetsAfterFinal) {
  // 200 bytes make three full blocks and 8 bytes more. The chunks below are 1, 70 and 129 bytes,
  // so the second one ends at byte 71, past the first block boundary.
  const auto data = Iota(200);
  Blake2s h;
  Digest a, b;
  // Uneven chunks across the 64-byte block boundary.
  h.Update(Bytes(data).first(1)).Update(Bytes(data).subspan(1, 70)).Update(Bytes(data).subspan(71));
  h.Final(a);
  // The parts are hashed as one joined message, so a split at 100, inside the second block, must
  // not change the digest.
  Blake2s256(b, {Bytes(data).first(100), Bytes(data).subspan(100)});
  EXPECT_EQ(a, Blake2s256(data));
  EXPECT_EQ(b, a);
  // No reset call comes between: Final itself must return h to its starting state, or the 200
  // earlier bytes would still count in this digest.
  h.Update(AsBytes("abc"));
  h.Final(b);
  EXPECT_EQ(Hex(b), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2s, KeyedMac128) {
  Mac m;
  Blake2sMac128(m, Iota(32), {Iota(100)});
  EXPECT_EQ(Hex(m), "0b67d33f8b859c3157fbabd9e6e47ed0");
  // A 16-byte key (the cookie as MAC2 key), input split in parts.
  Blake2sMac128(m, Iota(16), {AsBytes("a"), AsBytes("bc")});
  EXPECT_EQ(Hex(m), "75296c2d2c0f51210b383f386bc8b1ff");
}

TEST(Hmac, KnownAnswers) {
  Digest d;
  HMAC1(d, Iota(32), Iota(100));
  EXPECT_EQ(Hex(d), "a81c95080ba2a7c4ed1b7b4c21dec2c4fd6dc9f03ff37b6d65289dc95a7d1ef1");
  // Keys longer than a block are hashed first.
  HMAC1(d, Iota(100), AsBytes("abc"));
  EXPECT_EQ(Hex(d), "c1b751501db12b753069a918627b623179be55c8cc7ca5c4e14bdf32274ac656");
  Digest two;
  const auto data = Iota(100);
  // The two parts, 33 and 67 bytes, stand for one 100-byte message, so the result must equal HMAC1
  // over the whole.
  HMAC2(two, Iota(32), Bytes(data).first(33), Bytes(data).subspan(33));
  HMAC1(d, Iota(32), data);
  EXPECT_EQ(two, d);
}

TEST(Kdf, ChainMatchesHkdfOverHmacBlake2s) {
  const auto key = Iota(32);
  Digest t1, t2, t3;
  KDF3(t1, t2, t3, key, AsBytes("input"));
  EXPECT_EQ(Hex(t1), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(Hex(t2), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(Hex(t3), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");

  // The shorter forms are prefixes of the longer one.
  Digest u1, u2, v1;
  // In HKDF each output depends on the extracted key, the output before it and a counter byte, not
  // on how many outputs follow. That is why asking for fewer gives the same leading values.
  KDF2(u1, u2, key, AsBytes("input"));
  KDF1(v1, key, AsBytes("input"));
  EXPECT_EQ(u1, t1);
  EXPECT_EQ(u2, t2);
  EXPECT_EQ(v1, t1);
}

TEST(Kdf, OutputsMayAliasTheKey) {
  // The handshake writes the new chain key over the old one: ck, k = KDF2(ck, dh).
  Digest ck = InitialChainKey(), k;
  Digest expect1, expect2;
  // The expected values go to separate buffers first, because the next call overwrites ck.
  KDF2(expect1, expect2, ck, AsBytes("dh"));
  // Here ck is both the key and the first output. Storing the first output before the key has been
  // fully used would change the results.
  KDF2(ck, k, ck, AsBytes("dh"));
  EXPECT_EQ(ck, expect1);
  EXPECT_EQ(k, expect2);

  Digest h = InitialHash(), expect;
  Blake2s256(expect, {InitialHash(), AsBytes("data")});
  // The old hash is input and destination at once; the result must be the hash of the old value
  // followed by the data.
  MixHash(h, h, AsBytes("data"));
  EXPECT_EQ(h, expect);

  Digest c = InitialChainKey();
  MixKey(c, c, AsBytes("eph"));
  KDF1(expect, InitialChainKey(), AsBytes("eph"));
  EXPECT_EQ(c, expect);
}

TEST(Noise, InitialChainKeyAndHash) {
  EXPECT_EQ(Hex(InitialChainKey()),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(InitialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Noise, HashesAgreeAcrossThreads) {
  // Per-thread contexts: concurrent users must not disturb one another.
  const Digest want = Blake2s256(AsBytes("abc"));
  // Both expected values are computed before the threads start and are only read afterwards, so
  // the workers need no lock for them.
  Digest want_hmac;
  HMAC1(want_hmac, Iota(32), Iota(100));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // The workers hold references to this test's locals, so they must be joined before it returns.
    // Each has its own digest, and the shared failure count is atomic.
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Digest d;
        HMAC1(d, Iota(32), Iota(100));
        if (Blake2s256(AsBytes("abc")) != want || d != want_hmac) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Noise, Helpers) {
  const auto a = Iota(32), b = Iota(32);
  auto c = Iota(32);
  // The change is in the last byte, so a comparison that stopped early would miss it.
  c[31] ^= 1;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  // Unequal lengths must compare as different even though the 31 shared bytes match.
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes(b).first(31)));
  EXPECT_TRUE(IsZero(std::vector<std::uint8_t>(32)));
  EXPECT_FALSE(IsZero(a));
  SecureZero(c);
  EXPECT_TRUE(IsZero(c));
  std::array<std::uint8_t, 32> r1{}, r2{};
  // The result tests false on success, so ASSERT_FALSE here requires the call to work.
  ASSERT_FALSE(RandomBytes(r1));
  ASSERT_FALSE(RandomBytes(r2));
  // Both arrays start as zeros, so they would still be equal if neither call had written anything.
  EXPECT_NE(r1, r2);
}

}  // namespace
}  // namespace corvane::wireguard::noise
