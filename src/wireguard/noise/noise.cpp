/*
 * Builds the handshake's hashes, MACs and key derivation on OpenSSL's EVP interface. The one-shot
 * functions share one digest and one MAC context per thread, re-initialised for each computation,
 * while a Blake2s object owns its context. The KDFs are chains of Hmac, which runs two digests
 * through DigestParts and the thread's context; MixKey and MixHash sit on top. OpenSSL failures
 * abort the process, so these functions return no errors; only RandomBytes reports one.
 */
#include "wireguard/noise/noise.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace corvane::wireguard::noise {

namespace {

// Failures here mean the crypto library is broken or out of memory; there is no meaningful
// way to continue a handshake with a wrong hash, so stop loudly.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: openssl %s failed\n", what);
  std::abort();
}

// Fetched once: an implicit fetch on every init costs more than hashing a handshake field.
const EVP_MD* Md() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls fetch
  // once. The algorithm is kept for the life of the process.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!m) Fatal("fetch BLAKE2S-256");
    return m;
  }();
  return md;
}

EVP_MAC* MacAlg() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m) Fatal("fetch BLAKE2SMAC");
    return m;
  }();
  return mac;
}

// Per-thread contexts, so a hash or MAC costs no allocation.
struct ThreadCtx {
  // Both contexts start null and are created on first use, so a thread that never hashes allocates
  // neither. They are freed when the thread ends.
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ~ThreadCtx() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
  }
  EVP_MD_CTX* Md() {
    if (!md && !(md = EVP_MD_CTX_new())) Fatal("EVP_MD_CTX_new");
    return md;
  }
  EVP_MAC_CTX* Mac() {
    if (!mac && !(mac = EVP_MAC_CTX_new(MacAlg()))) Fatal("EVP_MAC_CTX_new");
    return mac;
  }
};
thread_local ThreadCtx tctx;

// Hashes the parts as one message, dropping whatever state ctx held. A context taken from tctx
// must therefore not be in the middle of another digest on this thread.
void DigestParts(EVP_MD_CTX* ctx, Digest& out, std::initializer_list<Bytes> parts) {
  if (EVP_DigestInit_ex2(ctx, Md(), nullptr) != 1) Fatal("digest init");
  for (Bytes p : parts) {
    // Empty parts are skipped, since an empty span may carry a null pointer; they would add
    // nothing to the hash.
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) Fatal("digest update");
  }
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != kHashSize) Fatal("digest final");
}

void Hmac(Digest& out, Bytes key, std::initializer_list<Bytes> parts) {
  std::uint8_t pad[kBlockSize] = {};
  // HMAC fits the key to one 64-byte block: a longer key is replaced by its 32-byte digest, a
  // shorter one is padded with the zeros already in pad.
  if (key.size() > kBlockSize) {
    Digest k;
    DigestParts(tctx.Md(), k, {key});
    std::memcpy(pad, k.data(), k.size());
    SecureZero(k);
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  EVP_MD_CTX* ctx = tctx.Md();
  for (auto& b : pad) b ^= 0x36;
  if (EVP_DigestInit_ex2(ctx, Md(), nullptr) != 1 || EVP_DigestUpdate(ctx, pad, sizeof pad) != 1)
    Fatal("hmac inner");
  for (Bytes p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) Fatal("hmac update");
  }
  Digest inner;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, inner.data(), &n) != 1) Fatal("hmac inner final");
  // Turns the inner pad into the outer one without keeping the key: XOR with 0x6a undoes 0x36 and
  // applies 0x5c. A zero key byte goes from 0x36 to 0x5c.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  // The inner digest is finished, so the same context can be restarted for the outer one.
  DigestParts(ctx, out, {Bytes(pad, sizeof pad), inner});
  SecureZero(pad);
  SecureZero(inner);
}

constexpr std::uint8_t kOne[1] = {0x01};
constexpr std::uint8_t kTwo[1] = {0x02};
constexpr std::uint8_t kThree[1] = {0x03};

}  // namespace

Blake2s::Blake2s() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Md(), nullptr) != 1)
    Fatal("digest init");
}

Blake2s::~Blake2s() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Blake2s& Blake2s::Update(Bytes data) {
  if (!data.empty() &&
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    Fatal("digest update");
  return *this;
}

void Blake2s::Final(Digest& out) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned int n = 0;
  // Finalising ends the context's digest, so it is initialised again at once to let the next
  // Update start a new message.
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || EVP_DigestInit_ex2(ctx, Md(), nullptr) != 1)
    Fatal("digest final");
}

void Blake2s256(Digest& out, std::initializer_list<Bytes> parts) {
  Digest d;  // parts may alias out
  DigestParts(tctx.Md(), d, parts);
  out = d;
}

void Blake2sMac128(Mac& out, Bytes key, std::initializer_list<Bytes> parts) {
  EVP_MAC_CTX* ctx = tctx.Mac();
  // The output length is a parameter of BLAKE2s itself, so this 16-byte MAC is not the first half
  // of a 32-byte one. OSSL_PARAM keeps a pointer to size, which must stay alive through the init
  // call.
  std::size_t size = kMacSize;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) Fatal("mac init");
  for (Bytes p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) Fatal("mac update");
  }
  Mac m;
  std::size_t n = 0;
  if (EVP_MAC_final(ctx, m.data(), &n, m.size()) != 1 || n != kMacSize) Fatal("mac final");
  out = m;
}

void HMAC1(Digest& out, Bytes key, Bytes input) {
  Digest d;
  Hmac(d, key, {input});
  out = d;
}

void HMAC2(Digest& out, Bytes key, Bytes input1, Bytes input2) {
  Digest d;
  Hmac(d, key, {input1, input2});
  out = d;
}

void KDF1(Digest& t1, Bytes key, Bytes input) {
  Digest prk;
  // key and input are read only in this first step, so t1 may be the same storage as either.
  HMAC1(prk, key, input);
  HMAC1(t1, prk, kOne);
  SecureZero(prk);
}

void KDF2(Digest& t1, Digest& t2, Bytes key, Bytes input) {
  Digest prk, a;
  HMAC1(prk, key, input);
  HMAC1(a, prk, kOne);
  HMAC2(t2, prk, a, kTwo);
  // t1 is computed in a local because t2 is derived from it. With KDF2(ck, key, ck, secret) the
  // old ck has been consumed before the new one is stored.
  t1 = a;
  SecureZero(prk);
  SecureZero(a);
}

void KDF3(Digest& t1, Digest& t2, Digest& t3, Bytes key, Bytes input) {
  Digest prk, a, b;
  HMAC1(prk, key, input);
  HMAC1(a, prk, kOne);
  HMAC2(b, prk, a, kTwo);
  // Each output feeds the next, so t3 is keyed by the PRK over b, the value returned as t2,
  // followed by the byte 3.
  HMAC2(t3, prk, b, kThree);
  t1 = a;
  t2 = b;
  SecureZero(prk);
  SecureZero(a);
  SecureZero(b);
}

void MixHash(Digest& out, const Digest& h, Bytes data) {
  Blake2s256(out, {h, data});
}

void MixKey(Digest& out, const Digest& c, Bytes data) {
  KDF1(out, c, data);
}

const Digest& InitialChainKey() {
  static const Digest kCk = Blake2s256(AsBytes(kNoiseConstruction));
  return kCk;
}

const Digest& InitialHash() {
  static const Digest kH = [] {
    Digest d;
    Blake2s256(d, {InitialChainKey(), AsBytes(kWGIdentifier)});
    return d;
  }();
  return kH;
}

bool ConstantTimeEqual(Bytes a, Bytes b) noexcept {
  // A length mismatch returns early, so the time can reveal the lengths but not the contents. Two
  // empty inputs compare equal.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes b) noexcept {
  std::uint8_t acc = 0;
  for (std::uint8_t x : b) acc |= x;
  // Through a volatile, so the loop is not turned into an early exit.
  volatile std::uint8_t v = acc;
  return v == 0;
}

void SecureZero(std::span<std::uint8_t> b) noexcept {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

base::Error RandomBytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    // A signal may interrupt the call before it delivers anything; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read random bytes: %w", base::Error::FromErrno(errno));
    // getrandom may return fewer bytes than asked, so the loop goes on from the first unfilled
    // byte. An empty span makes no call and succeeds.
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace corvane::wireguard::noise
