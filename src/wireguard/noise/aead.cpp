#include "wireguard/noise/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A batch through OpenSSL. The first message keys the context (a full init when it does not
// hold the key yet); every later one changes only the nonce, and when opening the expected
// tag, through one parameter call whose array is built once for the batch. The per-message
// fixed cost (about a quarter of a full-sized packet's time) is mostly OpenSSL's own: the
// block that makes the Poly1305 key and its parameter lookups; this keeps ours out of it.
std::size_t EvpBatch(bool seal, const AeadKey& key, std::span<AeadJob> jobs) {
  static constexpr std::span<const std::uint8_t> kNoAd;
  EvpContext& c = seal ? evp_seal : evp_open;
  const bool nonce_param = NonceParamWorks();
  AeadNonce nonce{};  // 4 zero bytes, then the counter: only the counter changes below
  std::uint8_t tag[kAeadTagSize];
  OSSL_PARAM set[3] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce.data(),
                                        nonce.size()),
      seal ? OSSL_PARAM_construct_end()
           : OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
      OSSL_PARAM_construct_end(),
  };
  OSSL_PARAM get[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, kAeadTagSize),
      OSSL_PARAM_construct_end(),
  };
  // Whether c holds this batch's key and a message may go by the nonce parameter alone.
  bool ready = false;
  std::size_t done = 0;
  for (AeadJob& j : jobs) {
    j.ok = false;
    if (seal ? SealSizesOk(j.dst, j.src, kNoAd) : OpenSizesOk(j.dst, j.src, kNoAd)) {
      StoreLE64(nonce.data() + 4, j.counter);
      const std::size_t text_len = seal ? j.src.size() : j.src.size() - kAeadTagSize;
      if (!seal) std::memcpy(tag, j.src.data() + text_len, kAeadTagSize);
      EVP_CIPHER_CTX* ctx = nullptr;
      if (ready) {
        ctx = EVP_CIPHER_CTX_set_params(c.ctx, set) == 1 ? c.ctx : nullptr;
      } else {
        ctx = c.Begin(seal, key, nonce, nonce_param, seal ? nullptr : tag);
      }
      int len = 0, n = 0;
      if (ctx && seal) {
        get[0].data = j.dst.data() + text_len;
        j.ok = (text_len == 0 ||
                EVP_EncryptUpdate(ctx, j.dst.data(), &len, j.src.data(), int(text_len)) == 1) &&
               EVP_EncryptFinal_ex(ctx, j.dst.data() + len, &n) == 1 &&
               EVP_CIPHER_CTX_get_params(ctx, get) == 1;
      } else if (ctx) {
        j.ok = (text_len == 0 ||
                EVP_DecryptUpdate(ctx, j.dst.data(), &len, j.src.data(), int(text_len)) == 1) &&
               EVP_DecryptFinal_ex(ctx, j.dst.data() + len, &n) == 1;
      }
      // After any failure the next message starts from a full init, whatever state the
      // failure left.
      if (!j.ok) c.Reset();
      ready = c.keyed && nonce_param;
    }
    // OpenSSL decrypts before it checks the tag: never leave forged plaintext behind.
    if (!seal && !j.ok) SecureZero(j.dst);
    done += j.ok ? 1 : 0;
  }
  return done;
}

std::size_t BatchWith(AeadImpl impl, bool seal, const AeadKey& key, std::span<AeadJob> jobs) {
  static constexpr std::span<const std::uint8_t> kNoAd;
  if (impl == AeadImpl::kOpenSSL) return EvpBatch(seal, key, jobs);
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

}  // namespace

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
