#pragma once
// The data plane's Curve25519 (X25519) keys: one key type for the device, the handshake, the
// relay client and the account state. Base64 between components and to the outside,
// lower-case hex in the WireGuard configuration text, 8 hex digits in log and error texts.
// PrivateKey deliberately has no String(): it cannot end up in a log line by accident.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::wireguard::keys {

inline constexpr std::size_t kKeySize = 32;
using KeyBytes = std::array<std::uint8_t, kKeySize>;

struct PublicKey {
  KeyBytes bytes{};

  std::string Base64() const;
  std::string Hex() const;
  // The first 8 hex characters, how logs and errors name a peer.
  std::string Short() const;
  std::string String() const { return Short(); }
  bool IsZero() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
};

struct PrivateKey {
  KeyBytes bytes{};

  std::string Base64() const;
  std::string Hex() const;
  bool IsZero() const;
  // The X25519 product with the base point; clamps internally, so an unclamped key and its
  // clamped form have one public key.
  base::Result<PublicKey> Public() const;
  friend bool operator==(const PrivateKey&, const PrivateKey&) = default;
};

// Fresh random bytes from the kernel, clamped for X25519.
base::Result<PrivateKey> GenerateKey();
void Clamp(KeyBytes& key);

// Standard padded Base64 of exactly 32 bytes; a parsed key is used as decoded, not clamped.
base::Result<PrivateKey> ParsePrivateKeyBase64(std::string_view text);
base::Result<PublicKey> ParsePublicKeyBase64(std::string_view text);

// X25519(private, public). Fails when the result is all zero (a low-order public key).
base::Result<KeyBytes> SharedSecret(const PrivateKey& priv, const PublicKey& pub);

}  // namespace corvane::wireguard::keys

template <>
struct std::hash<corvane::wireguard::keys::PublicKey> {
  std::size_t operator()(const corvane::wireguard::keys::PublicKey& k) const noexcept {
    // Keys are uniformly random: their leading bytes are a good hash.
    std::size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);
    return h;
  }
};
