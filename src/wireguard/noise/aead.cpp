#include "wireguard/noise/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// --- OpenSSL EVP ---------------------------------------------------------------------------

const EVP_CIPHER* Cipher() {
  // Fetched once; an implicit fetch per init would dominate small packets.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// One encrypting and one decrypting context per thread, set up once and only re-keyed per
// call, so the data path allocates nothing.
struct EvpContexts {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~EvpContexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  EVP_CIPHER_CTX* Get(bool encrypt) {
    EVP_CIPHER_CTX*& ctx = encrypt ? enc : dec;
    if (!ctx) {
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      if (!c || !Cipher() ||
          EVP_CipherInit_ex2(c, Cipher(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
      }
      ctx = c;
    }
    return ctx;
  }
};
thread_local EvpContexts evp;

bool EvpSeal(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> dst,
             std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  EVP_CIPHER_CTX* ctx = evp.Get(true);
  if (!ctx) return false;
  int n = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())) != 1)
    return false;
  int len = 0;
  if (!src.empty() && EVP_EncryptUpdate(ctx, dst.data(), &len, src.data(), int(src.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(ctx, dst.data() + len, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize),
                             dst.data() + src.size()) == 1;
}

bool EvpOpen(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> dst,
             std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  EVP_CIPHER_CTX* ctx = evp.Get(false);
  if (!ctx) return false;
  const std::size_t textLen = src.size() - kAeadTagSize;
  // OpenSSL takes the expected tag through a non-const pointer.
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, src.data() + textLen, kAeadTagSize);
  int n = 0, len = 0;
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 0, nullptr) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
            (textLen == 0 ||
             EVP_DecryptUpdate(ctx, dst.data(), &len, src.data(), int(textLen)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, dst.data() + len, &n) == 1;
  return ok;
}

// --- libsodium -----------------------------------------------------------------------------

bool SodiumSeal(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> dst,
                std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  if (!SodiumReady()) return false;
  unsigned long long tagLen = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt_detached(
             dst.data(), dst.data() + src.size(), &tagLen, src.data(), src.size(),
             ad.empty() ? nullptr : ad.data(), ad.size(), nullptr, nonce.data(),
             key.data()) == 0;
}

bool SodiumOpen(const AeadKey& key, const AeadNonce& nonce, std::span<std::uint8_t> dst,
                std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  if (!SodiumReady()) return false;
  const std::size_t textLen = src.size() - kAeadTagSize;
  const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                      dst.data(), nullptr, src.data(), textLen, src.data() + textLen,
                      ad.empty() ? nullptr : ad.data(), ad.size(), nonce.data(),
                      key.data()) == 0;
  return ok;
}

}  // namespace

const char* AeadImplName(AeadImpl impl) noexcept {
  return impl == AeadImpl::kOpenSSL ? "openssl-evp" : "libsodium";
}

AeadNonce CounterNonce(std::uint64_t counter) noexcept {
  AeadNonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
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

bool SealWith(AeadImpl impl, const AeadKey& key, std::uint64_t counter,
              std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
              std::span<const std::uint8_t> ad) {
  return SealWith(impl, key, CounterNonce(counter), dst, src, ad);
}

bool OpenWith(AeadImpl impl, const AeadKey& key, std::uint64_t counter,
              std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
              std::span<const std::uint8_t> ad) {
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

Aead::~Aead() { SecureZero(key_); }

bool XSeal(const AeadKey& key, const XNonce& nonce, std::span<std::uint8_t> dst,
           std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  if (!SealSizesOk(dst, src, ad) || !SodiumReady()) return false;
  unsigned long long tagLen = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
             dst.data(), dst.data() + src.size(), &tagLen, src.data(), src.size(),
             ad.empty() ? nullptr : ad.data(), ad.size(), nullptr, nonce.data(),
             key.data()) == 0;
}

bool XOpen(const AeadKey& key, const XNonce& nonce, std::span<std::uint8_t> dst,
           std::span<const std::uint8_t> src, std::span<const std::uint8_t> ad) {
  if (!OpenSizesOk(dst, src, ad) || !SodiumReady()) {
    SecureZero(dst);
    return false;
  }
  const std::size_t textLen = src.size() - kAeadTagSize;
  const bool ok = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                      dst.data(), nullptr, src.data(), textLen, src.data() + textLen,
                      ad.empty() ? nullptr : ad.data(), ad.size(), nonce.data(),
                      key.data()) == 0;
  if (!ok) SecureZero(dst);
  return ok;
}

}  // namespace corvane::wireguard::noise
