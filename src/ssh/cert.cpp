/*
 * Builds a certificate's wire form field by field and reads it back. SignedBytes() lays out what
 * the authority signs, and Marshal() appends the signature. Parse() undoes both, and
 * CheckCertificate() rebuilds the signed bytes from the parsed fields to verify them, so packing
 * and unpacking have to agree byte for byte. Sign() must run after the other fields are set,
 * because a later change to a signed field invalidates the signature.
 */
#include "ssh/cert.h"

#include "base/format.h"
#include "ssh/wire.h"

namespace corvane::ssh {

namespace {

using base::Error;
using base::Errorf;
using base::Result;

std::string PackStrings(const std::vector<std::string>& list) {
  WireWriter w;
  for (const auto& s : list) w.String(s);
  return w.Take();
}

// Each value is a string inside a string: "ls" becomes a data field of 6 bytes, the length 2 and
// then the two letters. A flag gets a data field of length 0 with no inner string.
std::string PackOptions(const std::map<std::string, std::string>& opts) {
  WireWriter w;
  for (const auto& [name, value] : opts) {
    w.String(name);
    if (value.empty()) {
      w.String("");
    } else {
      WireWriter inner;
      inner.String(value);
      w.String(inner.str());
    }
  }
  return w.Take();
}

bool UnpackStrings(std::string_view in, std::vector<std::string>& out) {
  WireReader r(in);
  while (!r.Empty()) {
    std::string_view s;
    if (!r.String(s)) return false;
    out.emplace_back(s);
  }
  return true;
}

bool UnpackOptions(std::string_view in, std::map<std::string, std::string>& out) {
  WireReader r(in);
  // A view into in, which outlives the loop, so remembering the previous name needs no copy.
  std::string_view last;
  bool first = true;
  while (!r.Empty()) {
    std::string_view name, data;
    if (!r.String(name) || !r.String(data)) return false;
    if (!first && name <= last) return false;  // sorted and unique
    first = false;
    last = name;
    std::string value;
    if (!data.empty()) {
      WireReader vr(data);
      std::string_view v;
      // The inner string has to fill the data field exactly; bytes left after it make the whole
      // list malformed.
      if (!vr.String(v) || !vr.Empty()) return false;
      value = std::string(v);
    }
    out.emplace(std::string(name), std::move(value));
  }
  return true;
}

// The number of length-prefixed fields after the type in a plain key of this type.
int KeyFields(std::string_view type) {
  // These counts tell Parse() how far the key reaches: Ed25519 has the public key alone, RSA the
  // exponent and modulus, ECDSA the curve name and point. Zero means the type is not supported.
  if (type == kKeyEd25519) return 1;
  if (type == kKeyRSA) return 2;
  if (type == kKeyECDSA256 || type == kKeyECDSA384 || type == kKeyECDSA521) return 2;
  return 0;
}

}  // namespace

std::string Certificate::Type() const {
  return key.Type() + std::string(kCertSuffix);
}

std::string Certificate::SignedBytes() const {
  WireWriter w;
  w.String(Type()).String(nonce);
  // The key's fields without its type name.
  WireReader kr(key.Wire());
  // A certificate names its own type first and has the nonce before the key fields, so the type
  // name in the plain key's encoding is read and dropped.
  std::string_view ignored;
  kr.String(ignored);
  w.Raw(kr.Rest());
  w.U64(serial).U32(cert_type).String(key_id).String(PackStrings(principals));
  w.U64(valid_after).U64(valid_before);
  w.String(PackOptions(critical_options)).String(PackOptions(extensions)).String(reserved);
  w.String(signature_key.Wire());
  return w.Take();
}

std::string Certificate::Marshal() const {
  WireWriter w;
  w.Raw(SignedBytes()).String(signature);
  return w.Take();
}

// Goes through the wire form, so a certificate that PublicKey::Parse refuses yields a
// default-constructed key instead of an error.
PublicKey Certificate::AsPublicKey() const {
  auto k = PublicKey::Parse(Marshal());
  return k.ok() ? *k : PublicKey();
}

Result<Certificate> Certificate::Parse(std::string_view wire) {
  WireReader r(wire);
  std::string_view type, nonce;
  if (!r.String(type) || !r.String(nonce)) return Error::New("ssh: short certificate");
  // With <=, a type that is nothing but the suffix is refused too, so base_type is never empty.
  if (type.size() <= kCertSuffix.size() ||
      type.substr(type.size() - kCertSuffix.size()) != kCertSuffix)
    return Errorf("ssh: %q is not a certificate type", type);
  const std::string_view base_type = type.substr(0, type.size() - kCertSuffix.size());
  const int fields = KeyFields(base_type);
  if (fields == 0) return Errorf("ssh: unsupported certificate type %q", type);
  const std::string_view key_start = r.Rest();
  for (int i = 0; i < fields; ++i) {
    std::string_view f;
    if (!r.String(f)) return Error::New("ssh: short certificate");
  }
  // Rebuilds the plain key's encoding: its type name, then the bytes the loop just stepped over.
  // For Ed25519 that is one field of 4 + 32 = 36 bytes, the difference between the two Rest()
  // sizes.
  WireWriter kw;
  kw.String(base_type).Raw(key_start.substr(0, key_start.size() - r.Rest().size()));
  Certificate c;
  auto key = PublicKey::Parse(kw.str());
  if (!key.ok()) return key.error();
  c.key = std::move(*key);
  c.nonce = std::string(nonce);
  std::string_view key_id, principals, critical, extensions, reserved, sigkey, signature;
  // Fields are read in the order SignedBytes() writes them. The final Empty() refuses trailing
  // bytes, which would otherwise vanish when the certificate is marshalled again.
  if (!r.U64(c.serial) || !r.U32(c.cert_type) || !r.String(key_id) || !r.String(principals) ||
      !r.U64(c.valid_after) || !r.U64(c.valid_before) || !r.String(critical) ||
      !r.String(extensions) || !r.String(reserved) || !r.String(sigkey) || !r.String(signature) ||
      !r.Empty())
    return Error::New("ssh: malformed certificate");
  c.key_id = std::string(key_id);
  if (!UnpackStrings(principals, c.principals)) return Error::New("ssh: malformed principals");
  if (!UnpackOptions(critical, c.critical_options) || !UnpackOptions(extensions, c.extensions))
    return Error::New("ssh: malformed certificate options");
  c.reserved = std::string(reserved);
  auto sk = PublicKey::Parse(sigkey);
  if (!sk.ok()) return Errorf("ssh: certificate signature key: %w", sk.error());
  if (sk->IsCertificate()) return Error::New("ssh: certificate signed by a certificate");
  c.signature_key = std::move(*sk);
  c.signature = std::string(signature);
  return c;
}

Error Certificate::Sign(const Signer& ca, std::string_view algorithm) {
  // The nonce and signature_key are part of the signed bytes, so both are set before SignedBytes()
  // is called. When signing fails they stay changed while signature keeps its old value.
  nonce.assign(32, '\0');
  RandomBytes(nonce.data(), nonce.size());
  signature_key = ca.Public();
  if (signature_key.IsCertificate())
    return Error::New("ssh: a certificate cannot sign certificates");
  auto sig = ca.Sign(SignedBytes(), algorithm);
  if (!sig.ok()) return sig.error();
  signature = std::move(*sig);
  return {};
}

// Success means the signature matches c.signature_key; whether that key belongs to an accepted
// authority is left to the caller.
Error CheckCertificate(const Certificate& c, std::string_view principal, std::uint64_t now) {
  if (now < c.valid_after) return Error::New("ssh: cert is not yet valid");
  // The end is exclusive: with valid_before 1000, a now of 999 passes and 1000 has expired.
  if (now >= c.valid_before) return Error::New("ssh: cert has expired");
  if (!c.principals.empty()) {
    bool found = false;
    for (const auto& p : c.principals) found = found || p == principal;
    if (!found)
      return Errorf("ssh: principal %q not in the set of valid principals for given certificate",
                    principal);
  }
  if (!c.signature_key.valid()) return Error::New("ssh: certificate has no signature key");
  if (Error err = c.signature_key.Verify(c.SignedBytes(), c.signature))
    return Errorf("ssh: certificate signature does not verify: %w", err);
  return {};
}

namespace {

// Pairs the certificate's public key with the plain key's signer, so a peer is shown the
// certificate while signatures and algorithm names come from the key itself.
class CertSigner final : public Signer {
 public:
  CertSigner(PublicKey pub, std::shared_ptr<Signer> key)
      : pub_(std::move(pub)), key_(std::move(key)) {}
  const PublicKey& Public() const override { return pub_; }
  std::vector<std::string> Algorithms() const override { return key_->Algorithms(); }
  Result<std::string> Sign(std::string_view data, std::string_view algorithm) const override {
    return key_->Sign(data, algorithm);
  }

 private:
  PublicKey pub_;
  std::shared_ptr<Signer> key_;
};

}  // namespace

// Does not check that key belongs to cert; the caller has to pass a matching pair.
std::shared_ptr<Signer> NewCertSigner(const Certificate& cert, std::shared_ptr<Signer> key) {
  return std::make_shared<CertSigner>(cert.AsPublicKey(), std::move(key));
}

}  // namespace corvane::ssh
