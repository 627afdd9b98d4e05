#include "wireguard/noise/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "wireguard/noise/chacha20.h"
#include "wireguard/noise/messages.h"
#include "wireguard/noise/noise.h"

namespace corvane::wireguard::noise {

namespace {

// dst must be src itself or lie wholly apart from it.
bool Overlapping(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (dst.empty() || src.empty() || dst.data() == src.data()) return false;
  const auto d = reinterpret_cast<std::uintptr_t>(dst.data());
  const auto s = reinterpret_cast<std::uintptr_t>(src.data());
  return d < s + src.size() && s < d + dst.size();
}

bool SealSizesOk(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                 std::span<const std::uint8_t> ad) {
  return dst.size() == src.size() + kAeadTagSize && src.size() <= INT_MAX - kAeadTagSize &&
         ad.size() <= INT_MAX && !Overlapping(dst, src);
}

bool OpenSizesOk(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                 std::span<const std::uint8_t> ad) {
  return src.size() >= kAeadTagSize && dst.size() == src.size() - kAeadTagSize &&
         src.size() <= INT_MAX && ad.size() <= INT_MAX && !Overlapping(dst, src);
}

bool SodiumReady() {
  static const bool kReady = sodium_init() >= 0;
  return kReady;
}

// --- OpenSSL EVP ---------------------------------------------------------------------------

const EVP_CIPHER* Cipher() {
  // Fetched once; an implicit fetch per init would dominate small packets.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// One encrypting and one decrypting context per thread, set up once and only re-keyed per
// call, so the data path allocates nothing. Each remembers its key: a worker usually seals
// a run of packets for one session. Under the same key only the nonce changes, and it is set
// through the cipher's fixed-IV parameter (the whole 12 bytes; with no TLS record header the
// nonce is exactly that) instead of a re-init: OpenSSL 3.0's init path queries the IV length
// through its parameter interface on every call (5-10 % of a 1420-byte packet's time).
struct EvpContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  AeadKey key{};
  bool keyed = false;

  ~EvpContext() {
    EVP_CIPHER_CTX_free(ctx);
    SecureZero(key);
  }
  // Ready for a message under key and nonce, with the expected tag set when one is given
  // (opening); nullptr when OpenSSL fails. After any failure the caller calls Reset, so the
  // next message starts from a full init whatever state the failure left.
  // key_known: the context holds k already (a batch checked it once for all its messages).
  EVP_CIPHER_CTX* Begin(bool encrypt, const AeadKey& k, const AeadNonce& nonce, bool nonce_param,
                        std::uint8_t* tag = nullptr, bool key_known = false) {
    if (!ctx) {
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      if (!c || !Cipher() ||
          EVP_CipherInit_ex2(c, Cipher(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
      }
      ctx = c;
    }
    // The parameter's data pointer is not const in OpenSSL's type; it is only read.
    AeadNonce n = nonce;
    OSSL_PARAM params[3];
    std::size_t np = 0;
    const bool same = keyed && (key_known || ConstantTimeEqual(key, k));
    if (same && nonce_param) {
      params[np++] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                       n.data(), n.size());
    } else {
      if (EVP_CipherInit_ex2(ctx, nullptr, same ? nullptr : k.data(), nonce.data(), encrypt ? 1 : 0,
                             nullptr) != 1) {
        Reset();
        return nullptr;
      }
      if (!same) {
        key = k;
        keyed = true;
      }
    }
    if (tag) {
      params[np++] =
          OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize);
    }
    if (np > 0) {
      params[np] = OSSL_PARAM_construct_end();
      if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) {
        Reset();
        return nullptr;
      }
    }
    return ctx;
  }
  void Reset() { keyed = false; }
};
thread_local EvpContext evp_seal;
thread_local EvpContext evp_open;

bool EvpSealIn(EvpContext& c, bool nonce_param, const AeadKey& key, const AeadNonce& nonce,
               std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
               std::span<const std::uint8_t> ad, bool key_known = false) {
  EVP_CIPHER_CTX* ctx = c.Begin(true, key, nonce, nonce_param, nullptr, key_known);
  if (!ctx) return false;
  int n = 0;
  int len = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst.data() + src.size(),
                                        kAeadTagSize),
      OSSL_PARAM_construct_end(),
  };
  // The tag through the parameter call directly: EVP_CIPHER_CTX_ctrl would translate to it.
  const bool ok =
      (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
      (src.empty() || EVP_EncryptUpdate(ctx, dst.data(), &len, src.data(), int(src.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx, dst.data() + len, &n) == 1 &&
      EVP_CIPHER_CTX_get_params(ctx, params) == 1;
  if (!ok) c.Reset();
  return ok;
}

bool EvpOpenIn(EvpContext& c, bool nonce_param, const AeadKey& key, const AeadNonce& nonce,
               std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
               std::span<const std::uint8_t> ad, bool key_known = false) {
  const std::size_t text_len = src.size() - kAeadTagSize;
  // OpenSSL takes the expected tag through a non-const pointer.
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, src.data() + text_len, kAeadTagSize);
  EVP_CIPHER_CTX* ctx = c.Begin(false, key, nonce, nonce_param, tag, key_known);
  if (!ctx) return false;
  int n = 0, len = 0;
  const bool ok =
      (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
      (text_len == 0 || EVP_DecryptUpdate(ctx, dst.data(), &len, src.data(), int(text_len)) == 1) &&
      EVP_DecryptFinal_ex(ctx, dst.data() + len, &n) == 1;
  if (!ok) c.Reset();
  return ok;
}

// Whether this OpenSSL takes a whole nonce through the fixed-IV parameter as the fast path
// above expects: checked once against libsodium, with contexts of its own, sealing and then
// opening two messages under one key (the second through the parameter). Falls back to a
// re-init per message if not.
bool CheckNonceParam() {
  if (!SodiumReady()) return false;
  AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::uint8_t msg[100];
  for (std::size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<std::uint8_t>(i);
  const std::uint8_t ad[3] = {1, 2, 3};
  EvpContext seal, open;
  for (std::uint64_t counter : {5u, 6u}) {
    const AeadNonce nonce = CounterNonce(counter);
    std::uint8_t got[sizeof msg + kAeadTagSize], want[sizeof msg + kAeadTagSize];
    std::uint8_t back[sizeof msg];
    unsigned long long tag_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(want, want + sizeof msg, &tag_len, msg,
                                                           sizeof msg, ad, sizeof ad, nullptr,
                                                           nonce.data(), k.data()) != 0 ||
        !EvpSealIn(seal, true, k, nonce, got, msg, ad) || std::memcmp(got, want, sizeof got) != 0 ||
        !EvpOpenIn(open, true, k, nonce, back, want, ad) ||
        std::memcmp(back, msg, sizeof msg) != 0) {
      return false;
    }
  }
  return true;
}

bool NonceParamWorks() {
  static const bool kWorks = CheckNonceParam();
  return kWorks;
}

bool EvpSeal(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> dst,
             std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  return EvpSealIn(evp_seal, NonceParamWorks(), key, nonce, dst, src, ad);
}

bool EvpOpen(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> dst,
             std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  return EvpOpenIn(evp_open, NonceParamWorks(), key, nonce, dst, src, ad);
}

// --- libsodium -----------------------------------------------------------------------------

bool SodiumSeal(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> dst,
                std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  if (!SodiumReady()) return false;
  unsigned long long tag_len = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt_detached(
             dst.data(), dst.data() + src.size(), &tag_len, src.data(), src.size(),
             ad.empty() ? nullptr : ad.data(), ad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool SodiumOpen(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> dst,
                std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  if (!SodiumReady()) return false;
  const std::size_t text_len = src.size() - kAeadTagSize;
  const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                      dst.data(), nullptr, src.data(), text_len, src.data() + text_len,
                      ad.empty() ? nullptr : ad.data(), ad.size(), nonce.data(), key.data()) == 0;
  return ok;
}

}  // namespace

const char* AeadImplName(AeadImpl impl) noexcept {
  return impl == AeadImpl::kOpenSSL ? "openssl-evp" : "libsodium";
}

AeadNonce CounterNonce(std::uint64_t counter) noexcept {
  AeadNonce n{};
  StoreLE64(n.data() + 4, counter);
  return n;
}

bool SealWith(AeadImpl impl, const AeadKey& key, const AeadNonce& nonce,
              std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
              std::span<const std::uint8_t> ad) {
  if (!SealSizesOk(dst, src, ad)) return false;
  return impl == AeadImpl::kOpenSSL ? EvpSeal(key, nonce, dst, src, ad)
                                    : SodiumSeal(key, nonce, dst, src, ad);
}

bool OpenWith(AeadImpl impl, const AeadKey& key, const AeadNonce& nonce,
              std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
              std::span<const std::uint8_t> ad) {
  if (!OpenSizesOk(dst, src, ad)) {
    SecureZero(dst);
    return false;
  }
  const bool ok = impl == AeadImpl::kOpenSSL ? EvpOpen(key, nonce, dst, src, ad)
                                             : SodiumOpen(key, nonce, dst, src, ad);
  // OpenSSL decrypts before it checks the tag: never leave forged plaintext behind.
  if (!ok) SecureZero(dst);
  return ok;
}

bool SealWith(AeadImpl impl, const AeadKey& key, std::uint64_t counter, std::span<std::uint8_t> dst,
              std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  return SealWith(impl, key, CounterNonce(counter), dst, src, ad);
}

bool OpenWith(AeadImpl impl, const AeadKey& key, std::uint64_t counter, std::span<std::uint8_t> dst,
              std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  return OpenWith(impl, key, CounterNonce(counter), dst, src, ad);
}

bool Seal(const AeadKey& key, std::uint64_t counter, std::span<std::uint8_t> dst,
          std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  return SealWith(kDefaultAeadImpl, key, counter, dst, src, ad);
}

bool Open(const AeadKey& key, std::uint64_t counter, std::span<std::uint8_t> dst,
          std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  return OpenWith(kDefaultAeadImpl, key, counter, dst, src, ad);
}

namespace {

// Batches through OpenSSL's ChaCha20 and Poly1305 apart rather than its AEAD. A ChaCha20 call
// costs about the same for any length up to its widest code's stride (16 blocks with AVX-512,
// latency-bound within a block), and the AEAD makes three such calls for a full packet: the
// block that makes the Poly1305 key, the whole blocks, and the partial last block. Here the
// key block and the message's first bytes go through one call on a copy, and the rest
// through one more that, given spare room, runs on to a whole block. A 1,420-byte message
// takes about 30 % less time so (bench/aead).
constexpr std::size_t kBlock = 64;
constexpr std::size_t kStride = 16 * kBlock;
// The first call's share of a message longer than one call can take: at least 512 bytes, as
// OpenSSL's code for 5 to 8 blocks is slower than for 9 to 16.
constexpr std::size_t kHeadMin = 8 * kBlock;
constexpr std::size_t kHeadMax = kStride - kBlock;

constexpr std::size_t RoundUpToBlock(std::size_t n) {
  return (n + kBlock - 1) & ~(kBlock - 1);
}

// The bytes of a message that go through the first call (beside the key block): all of a
// short one; of a longer one, a whole number of blocks chosen so the rest fits one call.
constexpr std::size_t HeadLength(std::size_t n) {
  if (n <= kHeadMax) return n;
  const std::size_t over = RoundUpToBlock(n) > kStride ? RoundUpToBlock(n) - kStride : 0;
  return std::clamp(over, kHeadMin, kHeadMax);
}

const EVP_CIPHER* StreamCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return c;
}

EVP_MAC* Poly1305Mac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return m;
}

// A thread's cipher and MAC contexts for batches, made once, and the copy the first call of a
// message runs on.
struct SplitContext {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  bool cipher_set = false;
  alignas(64) std::uint8_t scratch[kStride];
  // Our own cipher opens a message's first blocks here, so that dst sees nothing before the
  // tag is checked: all of a full-size packet, which then costs one pass.
  alignas(64) std::uint8_t opened[23 * kBlock];

  ~SplitContext() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
    SecureZero(scratch);
  }

  // The MAC context; false when this OpenSSL lacks Poly1305.
  bool Mac() {
    if (!mac && Poly1305Mac()) mac = EVP_MAC_CTX_new(Poly1305Mac());
    return mac != nullptr;
  }

  // Keys the cipher for a batch; false when this OpenSSL lacks either primitive.
  bool Key(const AeadKey& key) {
    if (!cipher) cipher = EVP_CIPHER_CTX_new();
    if (!cipher || !Mac() || !StreamCipher()) return false;
    const std::uint8_t iv[16] = {};
    // Naming the cipher again would make OpenSSL free and allocate its state on every batch.
    const EVP_CIPHER* const fresh = cipher_set ? nullptr : StreamCipher();
    if (EVP_EncryptInit_ex2(cipher, fresh, key.data(), iv, nullptr) != 1) return false;
    cipher_set = true;
    return true;
  }

  // Sets the nonce and runs the message's first call over the key block and the first
  // `head` bytes of `in`: the one-time Poly1305 key is then scratch[0, 32) and those bytes'
  // result scratch[64, 64 + head).
  bool Start(std::uint64_t counter, const std::uint8_t* in, std::size_t head) {
    // ChaCha20's 16-byte IV: the block counter (0: the key block), then the nonce.
    std::uint8_t iv[16] = {};
    StoreLE64(iv + 8, counter);
    if (EVP_EncryptInit_ex2(cipher, nullptr, nullptr, iv, nullptr) != 1) return false;
    std::memset(scratch, 0, kBlock);
    if (head > 0) std::memcpy(scratch + kBlock, in, head);
    int len = 0;
    return EVP_EncryptUpdate(cipher, scratch, &len, scratch,
                             static_cast<int>(RoundUpToBlock(kBlock + head))) == 1;
  }

  // The rest of the message after its head. With room, runs on to a whole block: `room` is
  // how many bytes after out's end may be overwritten (in place only).
  bool Rest(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t room) {
    if (n == 0) return true;
    const std::size_t whole = RoundUpToBlock(n);
    const std::size_t run = in == out && whole - n <= room ? whole : n;
    int len = 0;
    return EVP_EncryptUpdate(cipher, out, &len, in, static_cast<int>(run)) == 1;
  }

  // The tag over text (no additional data) under the key Start left in scratch.
  bool Tag(const std::uint8_t* text, std::size_t n, std::uint8_t* tag) {
    // The text's padding and the lengths in one update: [0..15 zeros | 0 | n].
    std::uint8_t tail[32] = {};
    const std::size_t pad = (16 - n % 16) % 16;
    StoreLE64(tail + pad + 8, n);
    std::size_t out = 0;
    return EVP_MAC_init(mac, scratch, 32, nullptr) == 1 &&
           (n == 0 || EVP_MAC_update(mac, text, n) == 1) &&
           EVP_MAC_update(mac, tail, pad + 16) == 1 &&
           EVP_MAC_final(mac, tag, &out, kAeadTagSize) == 1 && out == kAeadTagSize;
  }

  // The key block is no longer needed once a message is done.
  void Finish() { SecureZero(std::span<std::uint8_t>(scratch, kBlock)); }
};
thread_local SplitContext split_context;

bool SplitSeal(SplitContext& c, AeadJob& j) {
  const std::size_t n = j.src.size();
  const std::size_t head = HeadLength(n);
  // Sealing in place may also run over the tag's room, written last.
  const std::size_t room = j.spare > 0 ? kAeadTagSize + j.spare : 0;
  std::uint8_t tag[kAeadTagSize];
  const bool ok = c.Start(j.counter, j.src.data(), head) &&
                  (std::memcpy(j.dst.data(), c.scratch + kBlock, head), true) &&
                  c.Rest(j.src.data() + head, j.dst.data() + head, n - head, room) &&
                  c.Tag(j.dst.data(), n, tag);
  c.Finish();
  if (ok) std::memcpy(j.dst.data() + n, tag, kAeadTagSize);
  return ok;
}

// Checks the tag before anything reaches dst.
bool SplitOpen(SplitContext& c, AeadJob& j) {
  const std::size_t n = j.src.size() - kAeadTagSize;
  const std::size_t head = HeadLength(n);
  // Opening in place may run over the tag, once it has been checked.
  const std::size_t room = j.spare > 0 ? kAeadTagSize + j.spare : 0;
  std::uint8_t tag[kAeadTagSize];
  bool ok = c.Start(j.counter, j.src.data(), head) && c.Tag(j.src.data(), n, tag) &&
            CRYPTO_memcmp(tag, j.src.data() + n, kAeadTagSize) == 0;
  if (ok) {
    std::memcpy(j.dst.data(), c.scratch + kBlock, head);
    ok = c.Rest(j.src.data() + head, j.dst.data() + head, n - head, room);
  }
  c.Finish();
  return ok;
}

// With our own ChaCha20: the stream and the Poly1305 key come from one pass.
bool OwnSeal(SplitContext& c, chacha20::Keystream& ks, AeadJob& j) {
  const std::size_t n = j.src.size();
  std::uint8_t tag[kAeadTagSize];
  ks.Xor(j.counter, 1, j.src.data(), j.dst.data(), n, c.scratch);
  const bool ok = c.Tag(j.dst.data(), n, tag);
  c.Finish();
  if (ok) std::memcpy(j.dst.data() + n, tag, kAeadTagSize);
  return ok;
}

// Opens the first blocks aside in the same pass that makes the Poly1305 key, checks the tag,
// and only then writes dst.
bool OwnOpen(SplitContext& c, chacha20::Keystream& ks, AeadJob& j) {
  const std::size_t n = j.src.size() - kAeadTagSize;
  const std::size_t head = std::min(n, sizeof c.opened);
  std::uint8_t tag[kAeadTagSize];
  ks.Xor(j.counter, 1, j.src.data(), c.opened, head, c.scratch);
  const bool ok =
      c.Tag(j.src.data(), n, tag) && CRYPTO_memcmp(tag, j.src.data() + n, kAeadTagSize) == 0;
  c.Finish();
  if (!ok) return false;
  std::memcpy(j.dst.data(), c.opened, head);
  if (n > head) {
    ks.Xor(j.counter, static_cast<std::uint32_t>(1 + head / kBlock), j.src.data() + head,
           j.dst.data() + head, n - head, nullptr);
  }
  return true;
}

std::atomic<bool> own_chacha20_allowed{true};

std::size_t SodiumBatch(bool seal, const AeadKey& key, std::span<AeadJob> jobs);

std::size_t EvpBatch(bool seal, const AeadKey& key, std::span<AeadJob> jobs) {
  static constexpr std::span<const std::uint8_t> kNoAd;
  SplitContext& c = split_context;
  const bool own = OwnChaCha20();
  if (!(own ? c.Mac() : c.Key(key))) return SodiumBatch(seal, key, jobs);
  // Keyed once for the batch, and only for our own cipher.
  std::optional<chacha20::Keystream> ks;
  if (own) ks.emplace(key.data());
  std::size_t done = 0;
  for (AeadJob& j : jobs) {
    j.ok = false;
    if (seal ? SealSizesOk(j.dst, j.src, kNoAd) : OpenSizesOk(j.dst, j.src, kNoAd)) {
      if (own) {
        j.ok = seal ? OwnSeal(c, *ks, j) : OwnOpen(c, *ks, j);
      } else {
        j.ok = seal ? SplitSeal(c, j) : SplitOpen(c, j);
      }
    }
    // Never leave forged or half-opened plaintext behind.
    if (!seal && !j.ok) SecureZero(j.dst);
    done += j.ok ? 1 : 0;
  }
  return done;
}

std::size_t SodiumBatch(bool seal, const AeadKey& key, std::span<AeadJob> jobs) {
  static constexpr std::span<const std::uint8_t> kNoAd;
  std::size_t done = 0;
  for (AeadJob& j : jobs) {
    const AeadNonce nonce = CounterNonce(j.counter);
    j.ok = false;
    if (seal ? SealSizesOk(j.dst, j.src, kNoAd) : OpenSizesOk(j.dst, j.src, kNoAd)) {
      j.ok = seal ? SodiumSeal(key, nonce, j.dst, j.src, kNoAd)
                  : SodiumOpen(key, nonce, j.dst, j.src, kNoAd);
    }
    if (!seal && !j.ok) SecureZero(j.dst);
    done += j.ok ? 1 : 0;
  }
  return done;
}

std::size_t BatchWith(AeadImpl impl, bool seal, const AeadKey& key, std::span<AeadJob> jobs) {
  return impl == AeadImpl::kOpenSSL ? EvpBatch(seal, key, jobs) : SodiumBatch(seal, key, jobs);
}

}  // namespace

void AllowOwnChaCha20(bool on) noexcept {
  own_chacha20_allowed.store(on, std::memory_order_relaxed);
}

bool OwnChaCha20() noexcept {
  return own_chacha20_allowed.load(std::memory_order_relaxed) && chacha20::Available();
}

std::size_t SealBatchWith(AeadImpl impl, const AeadKey& key, std::span<AeadJob> jobs) {
  return BatchWith(impl, true, key, jobs);
}

std::size_t OpenBatchWith(AeadImpl impl, const AeadKey& key, std::span<AeadJob> jobs) {
  return BatchWith(impl, false, key, jobs);
}

std::size_t SealBatch(const AeadKey& key, std::span<AeadJob> jobs) {
  return SealBatchWith(kDefaultAeadImpl, key, jobs);
}

std::size_t OpenBatch(const AeadKey& key, std::span<AeadJob> jobs) {
  return OpenBatchWith(kDefaultAeadImpl, key, jobs);
}

Aead::~Aead() {
  SecureZero(key_);
}

bool XSeal(const AeadKey& key, const XNonce& nonce, std::span<std::uint8_t> dst,
           std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  if (!SealSizesOk(dst, src, ad) || !SodiumReady()) return false;
  unsigned long long tag_len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
             dst.data(), dst.data() + src.size(), &tag_len, src.data(), src.size(),
             ad.empty() ? nullptr : ad.data(), ad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool XOpen(const AeadKey& key, const XNonce& nonce, std::span<std::uint8_t> dst,
           std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  if (!OpenSizesOk(dst, src, ad) || !SodiumReady()) {
    SecureZero(dst);
    return false;
  }
  const std::size_t text_len = src.size() - kAeadTagSize;
  const bool ok = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                      dst.data(), nullptr, src.data(), text_len, src.data() + text_len,
                      ad.empty() ? nullptr : ad.data(), ad.size(), nonce.data(), key.data()) == 0;
  if (!ok) SecureZero(dst);
  return ok;
}

}  // namespace corvane::wireguard::noise
