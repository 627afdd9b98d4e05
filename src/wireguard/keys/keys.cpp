/*
 * Makes, parses and encodes 32-byte X25519 keys, and does the curve arithmetic through libsodium.
 * Fresh keys are filled by the kernel and then clamped, while both text parsers share one template
 * that only decodes. Failures come back inside a Result, which callers must test before using the
 * key.
 */
#include "wireguard/keys/keys.h"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/format.h"

namespace corvane::wireguard::keys {

using base::Error;
using base::Errorf;

namespace {

bool AllZero(const KeyBytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

template <class Key>
base::Result<Key> ParseBase64(std::string_view text, std::string_view what) {
  auto decoded = base::Base64Decode(text);
  if (!decoded) return Errorf("base64 decode %s key: %w", what, decoded.error());
  // Must precede the copy below, which reads exactly kKeySize bytes from the decoded data.
  if (decoded->size() != kKeySize)
    return Errorf("%s key: want 32 bytes, got %d", what, decoded->size());
  Key key;
  std::memcpy(key.bytes.data(), decoded->data(), kKeySize);
  return key;
}

// sodium_init returns 1 when the library was already initialised, so only a negative value means
// failure.
const bool kSodiumReady = sodium_init() >= 0;

}  // namespace

std::string PublicKey::Base64() const {
  return base::Base64Encode(bytes);
}
std::string PublicKey::Hex() const {
  return base::HexEncode(bytes);
}
std::string PublicKey::Short() const {
  return Hex().substr(0, 8);
}
bool PublicKey::IsZero() const {
  return AllZero(bytes);
}

std::string PrivateKey::Base64() const {
  return base::Base64Encode(bytes);
}
std::string PrivateKey::Hex() const {
  return base::HexEncode(bytes);
}
bool PrivateKey::IsZero() const {
  return AllZero(bytes);
}

base::Result<PublicKey> PrivateKey::Public() const {
  PublicKey pub;
  if (!kSodiumReady || crypto_scalarmult_curve25519_base(pub.bytes.data(), bytes.data()) != 0)
    return Errorf("derive public key: %w", Error::New("x25519 rejected the key"));
  return pub;
}

void Clamp(KeyBytes& key) {
  // Clears the lowest three bits, making the scalar a multiple of 8. The next step clears the top
  // bit and sets the one below: a last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  key[0] &= 0xF8;
  key[31] = (key[31] & 0x7F) | 0x40;
}

base::Result<PrivateKey> GenerateKey() {
  PrivateKey key;
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues where the
  // last call stopped.
  while (got < kKeySize) {
    const ssize_t n = ::getrandom(key.bytes.data() + got, kKeySize - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("generate random bytes: %w", Error::FromErrno(errno));
    got += static_cast<std::size_t>(n);
  }
  Clamp(key.bytes);
  return key;
}

base::Result<PrivateKey> ParsePrivateKeyBase64(std::string_view text) {
  return ParseBase64<PrivateKey>(text, "private");
}

base::Result<PublicKey> ParsePublicKeyBase64(std::string_view text) {
  return ParseBase64<PublicKey>(text, "public");
}

base::Result<KeyBytes> SharedSecret(const PrivateKey& priv, const PublicKey& pub) {
  KeyBytes out;
  if (crypto_scalarmult_curve25519(out.data(), priv.bytes.data(), pub.bytes.data()) != 0)
    return Error::New("x25519: low-order public key");
  return out;
}

}  // namespace corvane::wireguard::keys
