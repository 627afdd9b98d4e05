#include "ssh/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "ssh/cert.h"
#include "ssh/wire.h"

namespace corvane::ssh {

const base::Error ErrBadSignature = base::Error::New("ssh: signature did not verify");

namespace {

using base::Error;
using base::Errorf;
using base::Result;

constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kPEMBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kPEMEnd = "-----END OPENSSH PRIVATE KEY-----";

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be secure
  });
}

Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn BnFrom(std::string_view magnitude) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                      static_cast<int>(magnitude.size()), nullptr));
}

std::string BnBytes(const BIGNUM* b) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The curve of an ECDSA key type: its SSH identifier, OpenSSL group, digest and field size.
struct Curve {
  std::string_view type;
  std::string_view id;
  const char* group;
  const EVP_MD* (*md)();
};
constexpr Curve kCurves[] = {
    {kKeyECDSA256, "nistp256", "prime256v1", EVP_sha256},
    {kKeyECDSA384, "nistp384", "secp384r1", EVP_sha384},
    {kKeyECDSA521, "nistp521", "secp521r1", EVP_sha512},
};
const Curve* CurveByType(std::string_view type) {
  for (const Curve& c : kCurves)
    if (c.type == type) return &c;
  return nullptr;
}
const Curve* CurveByGroup(std::string_view group) {
  for (const Curve& c : kCurves)
    if (group == c.group) return &c;
  if (group == "P-256") return &kCurves[0];
  if (group == "P-384") return &kCurves[1];
  if (group == "P-521") return &kCurves[2];
  return nullptr;
}

Result<Pkey> FromParams(const char* name, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (params == nullptr) return OpenSSLError("ssh: key parameters");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &pkey, selection, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) return OpenSSLError("ssh: invalid key");
  return Pkey(pkey);
}

struct RSAParts {
  std::string_view n, e, d, iqmp, p, q;
};

Result<Pkey> RSAKey(const RSAParts& k, bool with_private) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Bn n = BnFrom(k.n), e = BnFrom(k.e);
  Bn d, p, q, iqmp, dmp1, dmq1;
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  if (with_private) {
    d = BnFrom(k.d), p = BnFrom(k.p), q = BnFrom(k.q), iqmp = BnFrom(k.iqmp);
    dmp1.reset(BN_new());
    dmq1.reset(BN_new());
    BN_CTX* bctx = BN_CTX_new();
    Bn p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mod(dmp1.get(), d.get(), p1.get(), bctx);
    BN_mod(dmq1.get(), d.get(), q1.get(), bctx);
    BN_CTX_free(bctx);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
  }
  auto key = FromParams("RSA", bld, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  if (!key.ok()) return key.error();
  if (EVP_PKEY_get_bits(key->get()) < 1024)
    return Error::New("ssh: RSA key shorter than 1024 bits");
  return key;
}

Result<Pkey> ECKey(const Curve& c, std::string_view point, std::string_view priv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c.group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Bn d;
  if (!priv.empty()) {
    d = BnFrom(priv);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  }
  return FromParams("EC", bld, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR);
}

// Digest-sign or digest-verify with an OpenSSL key.
Result<std::string> DigestSign(EVP_PKEY* pkey, const EVP_MD* md, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return OpenSSLError("ssh: sign");
  return sig;
}

bool DigestVerify(EVP_PKEY* pkey, const EVP_MD* md, std::string_view data, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

const EVP_MD* RSADigest(std::string_view alg) {
  if (alg == kSigRSASHA512) return EVP_sha512();
  if (alg == kSigRSASHA256) return EVP_sha256();
  return nullptr;
}

std::string Unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

}  // namespace

void RandomBytes(void* out, std::size_t n) {
  EnsureSodium();
  randombytes_buf(out, n);
}

struct KeyMaterial {
  std::string ed25519;  // the 32-byte public key
  Pkey pkey;            // RSA and ECDSA
  const Curve* curve = nullptr;
};

// ---- public keys ----

namespace {

Result<std::shared_ptr<const KeyMaterial>> ParseMaterial(std::string_view type, WireReader& r) {
  auto m = std::make_shared<KeyMaterial>();
  if (type == kKeyEd25519) {
    std::string_view pk;
    if (!r.String(pk) || pk.size() != crypto_sign_PUBLICKEYBYTES)
      return Error::New("ssh: malformed ssh-ed25519 key");
    m->ed25519 = std::string(pk);
  } else if (type == kKeyRSA) {
    std::string_view e, n;
    if (!r.Mpint(e) || !r.Mpint(n)) return Error::New("ssh: malformed ssh-rsa key");
    auto key = RSAKey({n, e, {}, {}, {}, {}}, false);
    if (!key.ok()) return key.error();
    m->pkey = std::move(*key);
  } else if (const Curve* c = CurveByType(type)) {
    std::string_view id, point;
    if (!r.String(id) || !r.String(point) || id != c->id)
      return Errorf("ssh: malformed %s key", type);
    auto key = ECKey(*c, point, {});
    if (!key.ok()) return key.error();
    m->pkey = std::move(*key);
    m->curve = c;
  } else {
    return Errorf("ssh: unsupported key type %q", type);
  }
  return std::shared_ptr<const KeyMaterial>(std::move(m));
}

}  // namespace

Result<PublicKey> PublicKey::Parse(std::string_view wire) {
  WireReader r(wire);
  std::string_view type;
  if (!r.String(type)) return Error::New("ssh: short key");
  PublicKey k;
  k.type_ = std::string(type);
  if (k.IsCertificate()) {
    auto cert = Certificate::Parse(wire);
    if (!cert.ok()) return cert.error();
    k.wire_ = std::string(wire);
    return k;
  }
  auto m = ParseMaterial(type, r);
  if (!m.ok()) return m.error();
  if (!r.Empty()) return Error::New("ssh: trailing bytes after the key");
  k.material_ = std::move(*m);
  k.wire_ = std::string(wire);
  return k;
}

Result<PublicKey> PublicKey::ParseAuthorized(std::string_view line) {
  line = base::TrimSpace(line);
  const auto sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return Error::New("ssh: no key data");
  const std::string_view type = line.substr(0, sp);
  std::string_view rest = base::TrimSpace(line.substr(sp));
  rest = rest.substr(0, rest.find_first_of(" \t"));
  auto wire = base::Base64Decode(rest);
  if (!wire.ok()) return Errorf("ssh: key data: %w", wire.error());
  auto k = Parse(*wire);
  if (!k.ok()) return k.error();
  if (k->Type() != type) return Errorf("ssh: key type %q does not match its data", type);
  return k;
}

bool PublicKey::IsCertificate() const noexcept {
  return type_.size() > kCertSuffix.size() &&
         std::string_view(type_).substr(type_.size() - kCertSuffix.size()) == kCertSuffix;
}

std::string PublicKey::Authorized() const {
  return type_ + " " + base::Base64Encode(wire_);
}

std::string Fingerprint(std::string_view wire) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), digest);
  return "SHA256:" + Unpadded(base::Base64Encode(
                         std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
}

std::string PublicKey::Fingerprint() const {
  return ssh::Fingerprint(wire_);
}

Error PublicKey::Verify(std::string_view data, std::string_view signature) const {
  if (!material_) return Error::New("ssh: this key cannot verify signatures");
  WireReader r(signature);
  std::string_view alg, blob;
  if (!r.String(alg) || !r.String(blob) || !r.Empty())
    return base::Error::WithCause("ssh: malformed signature", ErrBadSignature);
  if (type_ == kKeyEd25519) {
    if (alg != kKeyEd25519 || blob.size() != crypto_sign_BYTES) return ErrBadSignature;
    EnsureSodium();
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(blob.data()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            reinterpret_cast<const unsigned char*>(material_->ed25519.data())) != 0)
      return ErrBadSignature;
    return {};
  }
  if (type_ == kKeyRSA) {
    const EVP_MD* md = RSADigest(alg);
    if (md == nullptr) return ErrBadSignature;
    return DigestVerify(material_->pkey.get(), md, data, blob) ? Error() : ErrBadSignature;
  }
  if (material_->curve != nullptr) {
    if (alg != type_) return ErrBadSignature;
    WireReader sr(blob);
    std::string_view rb, sb;
    if (!sr.Mpint(rb) || !sr.Mpint(sb) || !sr.Empty()) return ErrBadSignature;
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BnFrom(rb).release(), BnFrom(sb).release());
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (len <= 0) return ErrBadSignature;
    const bool ok =
        DigestVerify(material_->pkey.get(), material_->curve->md(), data,
                     std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    return ok ? Error() : ErrBadSignature;
  }
  return ErrBadSignature;
}

// ---- private keys ----

struct PrivateKey::Secret {
  std::string ed25519;  // libsodium's 64-byte secret key: seed and public key
  Pkey pkey;
  const Curve* curve = nullptr;
  ~Secret() {
    if (!ed25519.empty()) sodium_memzero(ed25519.data(), ed25519.size());
  }
};

PrivateKey::PrivateKey() : secret_(std::make_unique<Secret>()) {}
PrivateKey::~PrivateKey() = default;

namespace {

PublicKey MakeEd25519Public(std::string_view pk) {
  WireWriter w;
  w.String(kKeyEd25519).String(pk);
  return *PublicKey::Parse(w.str());
}

// The wire form of an OpenSSL key's public half.
Result<std::string> PublicWire(EVP_PKEY* pkey, const Curve** curve) {
  *curve = nullptr;
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    BIGNUM *n = nullptr, *e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
      BN_free(n);
      return OpenSSLError("ssh: RSA key");
    }
    WireWriter w;
    w.String(kKeyRSA).Mpint(BnBytes(e)).Mpint(BnBytes(n));
    BN_free(n);
    BN_free(e);
    return w.Take();
  }
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    std::size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &glen) != 1)
      return OpenSSLError("ssh: EC key");
    const Curve* c = CurveByGroup(group);
    if (c == nullptr) return Errorf("ssh: unsupported curve %q", std::string_view(group));
    unsigned char point[200];
    std::size_t plen = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &plen) != 1)
      return OpenSSLError("ssh: EC key");
    *curve = c;
    WireWriter w;
    w.String(c->type).String(c->id).String(std::string_view(reinterpret_cast<char*>(point), plen));
    return w.Take();
  }
  return Error::New("ssh: unsupported key type");
}

std::string_view Trim(std::string_view s) {
  return base::TrimSpace(s);
}

}  // namespace

Result<std::shared_ptr<PrivateKey>> PrivateKey::GenerateEd25519() {
  EnsureSodium();
  std::shared_ptr<PrivateKey> k(new PrivateKey());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  k->secret_->ed25519.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk, reinterpret_cast<unsigned char*>(k->secret_->ed25519.data()));
  k->public_ = MakeEd25519Public(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
  return k;
}

Result<std::shared_ptr<PrivateKey>> PrivateKey::Parse(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  std::shared_ptr<PrivateKey> k(new PrivateKey());
  if (trimmed.substr(0, kPEMBegin.size()) != kPEMBegin) {
    // Other PEM forms through OpenSSL; no passphrase is ever asked for.
    BIO* bio = BIO_new_mem_buf(trimmed.data(), static_cast<int>(trimmed.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(
        bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(bio);
    if (pkey == nullptr) {
      ERR_clear_error();
      return Error::New("ssh: no key found");
    }
    Pkey owned(pkey);
    if (EVP_PKEY_is_a(pkey, "ED25519")) {
      unsigned char seed[32];
      std::size_t len = sizeof seed;
      if (EVP_PKEY_get_raw_private_key(pkey, seed, &len) != 1 || len != sizeof seed)
        return OpenSSLError("ssh: Ed25519 key");
      EnsureSodium();
      unsigned char pk[crypto_sign_PUBLICKEYBYTES];
      k->secret_->ed25519.resize(crypto_sign_SECRETKEYBYTES);
      crypto_sign_seed_keypair(pk, reinterpret_cast<unsigned char*>(k->secret_->ed25519.data()),
                               seed);
      sodium_memzero(seed, sizeof seed);
      k->public_ = MakeEd25519Public(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
      return k;
    }
    const Curve* curve = nullptr;
    auto wire = PublicWire(pkey, &curve);
    if (!wire.ok()) return wire.error();
    if (EVP_PKEY_is_a(pkey, "RSA") && EVP_PKEY_get_bits(pkey) < 1024)
      return Error::New("ssh: RSA key shorter than 1024 bits");
    auto pub = PublicKey::Parse(*wire);
    if (!pub.ok()) return pub.error();
    k->public_ = std::move(*pub);
    k->secret_->pkey = std::move(owned);
    k->secret_->curve = curve;
    return k;
  }

  const auto end = trimmed.find(kPEMEnd);
  if (end == std::string_view::npos) return Error::New("ssh: no key found");
  std::string b64;
  for (char c : trimmed.substr(kPEMBegin.size(), end - kPEMBegin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) b64.push_back(c);
  auto raw = base::Base64Decode(b64);
  if (!raw.ok()) return Errorf("ssh: key data: %w", raw.error());
  std::string_view in = *raw;
  if (in.substr(0, kOpenSSHMagic.size()) != kOpenSSHMagic)
    return Error::New("ssh: invalid openssh private key format");
  WireReader r(in.substr(kOpenSSHMagic.size()));
  std::string_view cipher, kdf, kdfopts, pubwire, section;
  std::uint32_t count = 0;
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdfopts) || !r.U32(count) ||
      !r.String(pubwire) || !r.String(section))
    return Error::New("ssh: malformed openssh private key");
  if (cipher != "none" || kdf != "none") return Error::New("ssh: encrypted keys are not supported");
  if (count != 1) return Error::New("ssh: multi-key files are not supported");
  auto pub = PublicKey::Parse(pubwire);
  if (!pub.ok()) return pub.error();

  WireReader s(section);
  std::uint32_t check1 = 0, check2 = 0;
  std::string_view type;
  if (!s.U32(check1) || !s.U32(check2) || check1 != check2 || !s.String(type) ||
      type != pub->Type())
    return Error::New("ssh: malformed openssh private key");
  if (type == kKeyEd25519) {
    std::string_view pk, sk;
    if (!s.String(pk) || !s.String(sk) || sk.size() != crypto_sign_SECRETKEYBYTES ||
        sk.substr(32) != pk || MakeEd25519Public(pk) != *pub)
      return Error::New("ssh: malformed ssh-ed25519 private key");
    k->secret_->ed25519 = std::string(sk);
  } else if (type == kKeyRSA) {
    RSAParts p;
    if (!s.Mpint(p.n) || !s.Mpint(p.e) || !s.Mpint(p.d) || !s.Mpint(p.iqmp) || !s.Mpint(p.p) ||
        !s.Mpint(p.q))
      return Error::New("ssh: malformed ssh-rsa private key");
    auto key = RSAKey(p, true);
    if (!key.ok()) return key.error();
    k->secret_->pkey = std::move(*key);
  } else if (const Curve* c = CurveByType(type)) {
    std::string_view id, point, d;
    if (!s.String(id) || id != c->id || !s.String(point) || !s.Mpint(d))
      return Errorf("ssh: malformed %s private key", type);
    auto key = ECKey(*c, point, d);
    if (!key.ok()) return key.error();
    k->secret_->pkey = std::move(*key);
    k->secret_->curve = c;
  } else {
    return Errorf("ssh: unsupported key type %q", type);
  }
  k->public_ = std::move(*pub);
  return k;
}

Result<std::string> PrivateKey::MarshalOpenSSH(std::string_view comment) const {
  if (secret_->ed25519.empty()) return Error::New("ssh: only Ed25519 keys are written");
  std::uint32_t check = 0;
  RandomBytes(&check, sizeof check);
  WireWriter s;
  s.U32(check).U32(check).String(kKeyEd25519).String(std::string_view(secret_->ed25519).substr(32));
  s.String(secret_->ed25519).String(comment);
  for (std::uint8_t pad = 1; s.str().size() % 8 != 0; ++pad) s.U8(pad);
  WireWriter w;
  w.Raw(kOpenSSHMagic).String("none").String("none").String("").U32(1).String(public_.Wire());
  w.String(s.str());
  std::string section = s.Take();
  sodium_memzero(section.data(), section.size());
  std::string raw = w.Take();
  const std::string b64 = base::Base64Encode(raw);
  sodium_memzero(raw.data(), raw.size());
  std::string out(kPEMBegin);
  out.push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out.push_back('\n');
  }
  out.append(kPEMEnd);
  out.push_back('\n');
  return out;
}

std::vector<std::string> PrivateKey::Algorithms() const {
  if (public_.Type() == kKeyRSA) return {std::string(kSigRSASHA512), std::string(kSigRSASHA256)};
  return {public_.Type()};
}

Result<std::string> PrivateKey::Sign(std::string_view data, std::string_view algorithm) const {
  const std::string& type = public_.Type();
  if (algorithm.empty()) algorithm = type == kKeyRSA ? kSigRSASHA512 : std::string_view(type);
  std::string blob;
  if (type == kKeyEd25519) {
    if (algorithm != kKeyEd25519) return Errorf("ssh: %s key cannot sign with %s", type, algorithm);
    blob.resize(crypto_sign_BYTES);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(blob.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         reinterpret_cast<const unsigned char*>(secret_->ed25519.data()));
  } else if (type == kKeyRSA) {
    if (algorithm != kSigRSASHA512 && algorithm != kSigRSASHA256)
      return Errorf("ssh: %s key cannot sign with %s", type, algorithm);
    auto sig = DigestSign(secret_->pkey.get(), RSADigest(algorithm), data);
    if (!sig.ok()) return sig.error();
    blob = std::move(*sig);
  } else {
    if (algorithm != type) return Errorf("ssh: %s key cannot sign with %s", type, algorithm);
    auto der = DigestSign(secret_->pkey.get(), secret_->curve->md(), data);
    if (!der.ok()) return der.error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
    if (es == nullptr) return OpenSSLError("ssh: ECDSA signature");
    WireWriter sw;
    sw.Mpint(BnBytes(ECDSA_SIG_get0_r(es))).Mpint(BnBytes(ECDSA_SIG_get0_s(es)));
    ECDSA_SIG_free(es);
    blob = sw.Take();
  }
  WireWriter w;
  w.String(algorithm).String(blob);
  return w.Take();
}

namespace {

class FixedAlgorithmSigner final : public Signer {
 public:
  FixedAlgorithmSigner(std::shared_ptr<Signer> inner, std::string alg)
      : inner_(std::move(inner)), alg_(std::move(alg)) {}
  const PublicKey& Public() const override { return inner_->Public(); }
  std::vector<std::string> Algorithms() const override { return {alg_}; }
  Result<std::string> Sign(std::string_view data, std::string_view algorithm) const override {
    if (!algorithm.empty() && algorithm != alg_)
      return Errorf("ssh: signer restricted to %s", alg_);
    return inner_->Sign(data, alg_);
  }

 private:
  std::shared_ptr<Signer> inner_;
  std::string alg_;
};

}  // namespace

Result<std::shared_ptr<Signer>> WithAlgorithm(std::shared_ptr<Signer> signer,
                                              std::string_view algorithm) {
  const auto algs = signer->Algorithms();
  if (std::find(algs.begin(), algs.end(), algorithm) == algs.end())
    return Errorf("%s key cannot sign with %s", signer->Public().Type(), algorithm);
  return std::shared_ptr<Signer>(
      std::make_shared<FixedAlgorithmSigner>(std::move(signer), std::string(algorithm)));
}

}  // namespace corvane::ssh
