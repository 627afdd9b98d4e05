/*
 * Checks key parsing, text forms, X25519 derivation and key generation against fixed strings and
 * vectors. FromHex turns hex vectors into key bytes, and results are compared through their hex
 * text, Base64 text or raw bytes. The tests share no state, so they can run in any order.
 */
#include "wireguard/keys/keys.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"

namespace corvane::wireguard::keys {
namespace {

// The hex must be valid and decode to at most 32 bytes, since the copy is bounded only by the
// input; shorter input leaves zeros at the end.
KeyBytes FromHex(std::string_view hex) {
  KeyBytes out{};
  auto raw = base::HexDecode(hex).value();
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

TEST(Keys, ParseRejectsWrongLengthsAndBadBase64) {
  // Bad Base64 is reported by offset: 43 characters hold ten whole groups (0 to 39), so the
  // unfinished group is reported at its start, 40. After 41 characters, the first misplaced '=' is
  // at 41.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "public key: want 32 bytes, got 0"},
      {base::Base64Encode(std::string(31, 'a')), "public key: want 32 bytes, got 31"},
      {base::Base64Encode(std::string(33, 'a')), "public key: want 32 bytes, got 33"},
      {std::string(43, 'A'), "base64 decode public key: illegal base64 data at input byte 40"},
      {std::string(41, 'A') + "===",
       "base64 decode public key: illegal base64 data at input byte 41"},
      {std::string(43, 'A') + "!",
       "base64 decode public key: illegal base64 data at input byte 43"},
      {"=" + std::string(43, 'A'), "base64 decode public key: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto pub = ParsePublicKeyBase64(c.text);
    ASSERT_FALSE(pub) << c.text;
    EXPECT_EQ(pub.error().Message(), c.want) << c.text;
  }
  auto priv = ParsePrivateKeyBase64("");
  EXPECT_EQ(priv.error().Message(), "private key: want 32 bytes, got 0");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(ParsePrivateKeyBase64("%%%").error().Message().rfind("base64 decode private key: ", 0),
            0u);
}

TEST(Keys, TextForms) {
  PublicKey zero;
  EXPECT_EQ(zero.Hex(), std::string(64, '0'));
  EXPECT_EQ(zero.Base64(), std::string(43, 'A') + "=");
  PublicKey k{FromHex("8520F0098930A754748B7DDCB43EF75A0DBF3A0D26381AF4EBA4A98EAA9B4E6A")};
  EXPECT_EQ(k.Hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(k.Short(), "8520f009");
  EXPECT_EQ(ParsePublicKeyBase64(k.Base64()).value(), k);
}

TEST(Keys, PublicMatchesX25519VectorsAndClampsInternally) {
  // RFC 7748, section 6.1.
  PrivateKey alice{FromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb")};
  PublicKey bob{FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")};
  EXPECT_EQ(alice.Public()->Hex(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::HexEncode(SharedSecret(alice, bob).value()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  PrivateKey unclamped = alice;
  unclamped.bytes[0] |= 0x07;
  // Clamping clears this bit, so the public key must not change. Here the byte goes from 0x2a to
  // 0xaa.
  unclamped.bytes[31] |= 0x80;
  EXPECT_EQ(unclamped.Public().value(), alice.Public().value());
  // Parsing keeps the bytes as given.
  EXPECT_EQ(ParsePrivateKeyBase64(unclamped.Base64())->bytes, unclamped.bytes);
  EXPECT_FALSE(SharedSecret(alice, PublicKey{}));  // low order point
}

TEST(Keys, GenerateKeyIsClampedAndFresh) {
  std::set<KeyBytes> seen;
  for (int i = 0; i < 64; ++i) {
    auto key = GenerateKey().value();
    EXPECT_EQ(key.bytes[0] & 0x07, 0);
    EXPECT_EQ(key.bytes[31] & 0x80, 0);
    EXPECT_EQ(key.bytes[31] & 0x40, 0x40);
    // A repeated key makes insert return false, so all 64 must differ.
    EXPECT_TRUE(seen.insert(key.bytes).second);
  }
}

}  // namespace
}  // namespace corvane::wireguard::keys
