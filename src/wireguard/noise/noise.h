#pragma once
// The hash and key-derivation steps of the WireGuard handshake (Noise IKpsk2 over BLAKE2s):
// BLAKE2s-256, keyed BLAKE2s-128 for the message MACs, HMAC-BLAKE2s and the HKDF chain
// KDF1/KDF2/KDF3, MixHash/MixKey, the protocol's constant strings and the initial chain key
// and hash. Plus the small helpers every user of secrets needs: constant-time comparison,
// zeroing that the compiler keeps, and random bytes.
//
//   noise::Digest h = noise::InitialHash(), ck = noise::InitialChainKey();
//   noise::MixHash(h, h, responderStatic.bytes);
//   noise::Digest key;
//   noise::KDF2(ck, key, ck, sharedSecret);
//
// All functions are thread-safe. Output arguments may alias inputs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/error.h"

namespace corvane::wireguard::noise {

inline constexpr std::size_t kHashSize = 32;   // BLAKE2s-256
inline constexpr std::size_t kBlockSize = 64;  // BLAKE2s block, HMAC padding width
inline constexpr std::size_t kMacSize = 16;    // keyed BLAKE2s-128

using Digest = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kWGIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kWGLabelMAC1 = "mac1----";
inline constexpr std::string_view kWGLabelCookie = "cookie--";

// A string constant as bytes.
inline Bytes AsBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Incremental BLAKE2s-256. Not copyable; one per thread at a time.
class Blake2s {
 public:
  Blake2s();
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  Blake2s& Update(Bytes data);
  // Writes the digest; the object is then reset for a new message.
  void Final(Digest& out);

 private:
  void* ctx_;  // EVP_MD_CTX
};

// BLAKE2s-256 of the concatenation of the parts.
void Blake2s256(Digest& out, std::initializer_list<Bytes> parts);
inline Digest Blake2s256(Bytes data) {
  Digest d;
  Blake2s256(d, {data});
  return d;
}

// Keyed BLAKE2s with a 16-byte output (key 1..32 bytes) over the concatenated parts.
void Blake2sMac128(Mac& out, Bytes key, std::initializer_list<Bytes> parts);

// HMAC over BLAKE2s-256.
void HMAC1(Digest& out, Bytes key, Bytes input);
void HMAC2(Digest& out, Bytes key, Bytes input1, Bytes input2);

// The protocol's HKDF: PRK = HMAC(key, input); t1 = HMAC(PRK, 0x01);
// t2 = HMAC(PRK, t1 || 0x02); t3 = HMAC(PRK, t2 || 0x03). The PRK is zeroed.
void KDF1(Digest& t1, Bytes key, Bytes input);
void KDF2(Digest& t1, Digest& t2, Bytes key, Bytes input);
void KDF3(Digest& t1, Digest& t2, Digest& t3, Bytes key, Bytes input);

// out = BLAKE2s-256(h || data).
void MixHash(Digest& out, const Digest& h, Bytes data);
// out = t1 of KDF1(c, data).
void MixKey(Digest& out, const Digest& c, Bytes data);

// BLAKE2s-256(construction) and BLAKE2s-256(chain key || identifier), computed once.
const Digest& InitialChainKey();
const Digest& InitialHash();

// Equal lengths and contents, in time independent of the contents.
bool ConstantTimeEqual(Bytes a, Bytes b) noexcept;
// True when every byte is zero, in time independent of the contents.
bool IsZero(Bytes b) noexcept;
// Overwrites with zeros in a way the optimiser does not remove.
void SecureZero(std::span<std::uint8_t> b) noexcept;
// Fills from the kernel's random source; the read error otherwise.
base::Error RandomBytes(std::span<std::uint8_t> out);

}  // namespace corvane::wireguard::noise
