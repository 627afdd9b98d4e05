#pragma once
// ChaCha20-Poly1305 (RFC 8439) as WireGuard uses it: a 32-byte key and a 12-byte nonce made
// of 4 zero bytes and a 64-bit little-endian counter (the handshake always uses counter 0),
// and XChaCha20-Poly1305 with a 24-byte nonce for cookie replies.
//
// Sealing writes ciphertext plus a 16-byte tag; opening checks the tag and writes the
// plaintext. dst may be exactly src (in place) or must not overlap it at all:
//
//   // buf = [plaintext (n bytes) | 16 bytes of room]
//   noise::Seal(key, counter, buf, buf.first(n), {});
//   if (!noise::Open(key, counter, buf.first(n), buf, {})) drop();
//
// Two implementations are offered with the same results: OpenSSL (a reusable cipher context
// per thread, re-keyed per call, no allocation per packet; batches use its ChaCha20 and
// Poly1305 apart, which costs less per packet than its AEAD) and libsodium.
// Seal/Open use the one that measured faster (bench/aead); SealWith/OpenWith pick one.
//
// All functions are thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::wireguard::noise {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using AeadKey = std::array<std::uint8_t, kAeadKeySize>;
using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using XNonce = std::array<std::uint8_t, kXNonceSize>;

enum class AeadImpl { kOpenSSL, kSodium };
// Chosen by bench/aead: OpenSSL ran about 1.85x libsodium's rate at 1420 bytes (seal and
// open alike). Below ~300 bytes libsodium is faster, as OpenSSL's fixed cost per message
// (parameter handling on every init and final) outweighs its faster cipher.
inline constexpr AeadImpl kDefaultAeadImpl = AeadImpl::kOpenSSL;
const char* AeadImplName(AeadImpl impl) noexcept;

// Encrypts src into dst[0, src.size()) and writes the tag to dst[src.size(), +16).
// dst.size() must be src.size() + 16. False only when the crypto library fails (never for
// valid sizes).
[[nodiscard]] bool Seal(const AeadKey& key, std::uint64_t counter, std::span<std::uint8_t> dst,
                        std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad);
// Checks src (ciphertext + tag) and writes the plaintext to dst, whose size must be
// src.size() - 16. False when src is shorter than a tag or does not authenticate; dst is
// then zeroed, so unauthenticated bytes never reach the caller.
[[nodiscard]] bool Open(const AeadKey& key, std::uint64_t counter, std::span<std::uint8_t> dst,
                        std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad);

// One message of a batch for SealBatch/OpenBatch, with the sizes and overlap rules of
// Seal/Open and no additional data; ok is set by the batch call.
struct AeadJob {
  std::uint64_t counter = 0;
  std::span<std::uint8_t> dst;
  std::span<const std::uint8_t> src;
  bool ok = false;
  // In place only: how many bytes after the message (after src, opening; after dst, sealing)
  // the batch may overwrite, with the tag when opening. Up to 63 let the cipher end on a
  // whole block, which costs less than a partial one.
  std::size_t spare = 0;
};

// Seals (opens) every job under one key: the cipher is keyed once for the batch and each
// message only changes the nonce, so a batch costs less than the messages one by one. Returns
// how many succeeded; a job that fails to open has its dst zeroed, as with Open. Opening
// checks the tag before it writes dst.
std::size_t SealBatch(const AeadKey& key, std::span<AeadJob> jobs);
std::size_t OpenBatch(const AeadKey& key, std::span<AeadJob> jobs);
std::size_t SealBatchWith(AeadImpl impl, const AeadKey& key, std::span<AeadJob> jobs);
std::size_t OpenBatchWith(AeadImpl impl, const AeadKey& key, std::span<AeadJob> jobs);

// Batches under OpenSSL run on a ChaCha20 of our own where the processor has AVX-512 (one
// pass per full-size packet, no cipher set-up per nonce), on OpenSSL's otherwise. Allowed by
// default; tests and bench/aead turn it off to compare. OwnChaCha20: allowed and available.
void AllowOwnChaCha20(bool on) noexcept;
bool OwnChaCha20() noexcept;

// The protocol's nonce: 4 zero bytes, then the counter little-endian.
AeadNonce CounterNonce(std::uint64_t counter) noexcept;

[[nodiscard]] bool SealWith(AeadImpl impl, const AeadKey& key, std::uint64_t counter,
                            std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                            std::span<const std::uint8_t> ad);
[[nodiscard]] bool OpenWith(AeadImpl impl, const AeadKey& key, std::uint64_t counter,
                            std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                            std::span<const std::uint8_t> ad);
// The same with a full 12-byte nonce (RFC 8439's general form).
[[nodiscard]] bool SealWith(AeadImpl impl, const AeadKey& key, const AeadNonce& nonce,
                            std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                            std::span<const std::uint8_t> ad);
[[nodiscard]] bool OpenWith(AeadImpl impl, const AeadKey& key, const AeadNonce& nonce,
                            std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                            std::span<const std::uint8_t> ad);

// A session key for one direction: holds the key, zeroes it when destroyed.
class Aead {
 public:
  Aead() noexcept = default;
  explicit Aead(const AeadKey& key) noexcept : key_(key) {}
  void SetKey(const AeadKey& key) noexcept { key_ = key; }
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  [[nodiscard]] bool Seal(std::uint64_t counter, std::span<std::uint8_t> dst,
                          std::span<const std::uint8_t> src,
                          std::span<const std::uint8_t> ad = {}) const {
    return noise::Seal(key_, counter, dst, src, ad);
  }
  [[nodiscard]] bool Open(std::uint64_t counter, std::span<std::uint8_t> dst,
                          std::span<const std::uint8_t> src,
                          std::span<const std::uint8_t> ad = {}) const {
    return noise::Open(key_, counter, dst, src, ad);
  }
  std::size_t SealBatch(std::span<AeadJob> jobs) const { return noise::SealBatch(key_, jobs); }
  std::size_t OpenBatch(std::span<AeadJob> jobs) const { return noise::OpenBatch(key_, jobs); }

 private:
  AeadKey key_{};
};

// XChaCha20-Poly1305 (libsodium); same size and overlap rules as Seal/Open.
[[nodiscard]] bool XSeal(const AeadKey& key, const XNonce& nonce, std::span<std::uint8_t> dst,
                         std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad);
[[nodiscard]] bool XOpen(const AeadKey& key, const XNonce& nonce, std::span<std::uint8_t> dst,
                         std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad);

}  // namespace corvane::wireguard::noise
