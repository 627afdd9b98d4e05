#pragma once
// SSH public keys, private keys and signers for the key types OpenSSH uses (Ed25519, RSA,
// ECDSA on P-256/384/521), the authorized-keys text form, SHA-256 fingerprints, and the
// openssh-key-v1 private-key file format.
//
//   auto key = ssh::PrivateKey::GenerateEd25519();
//   auto pem = (*key)->MarshalOpenSSH("comment");          // what ssh-keygen writes
//   auto sig = (*key)->Sign(data);                          // wire signature
//   err = (*key)->Public().Verify(data, *sig);
//
// OpenSSL and libsodium stay in the .cpp files.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::ssh {

inline constexpr std::string_view kKeyEd25519 = "ssh-ed25519";
inline constexpr std::string_view kKeyRSA = "ssh-rsa";
inline constexpr std::string_view kKeyECDSA256 = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kKeyECDSA384 = "ecdsa-sha2-nistp384";
inline constexpr std::string_view kKeyECDSA521 = "ecdsa-sha2-nistp521";
inline constexpr std::string_view kSigRSASHA256 = "rsa-sha2-256";
inline constexpr std::string_view kSigRSASHA512 = "rsa-sha2-512";
// The suffix of every certificate key type ("ssh-ed25519-cert-v01@openssh.com").
inline constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// A signature that does not verify.
extern const base::Error ErrBadSignature;

struct KeyMaterial;

// A public key or a certificate in its wire form; a value. Certificates parse here too
// (cert.h reads their fields) but cannot verify signatures themselves.
class PublicKey {
 public:
  PublicKey() = default;
  static base::Result<PublicKey> Parse(std::string_view wire);
  // "type base64 [comment]", as in authorized_keys and .pub files.
  static base::Result<PublicKey> ParseAuthorized(std::string_view line);

  bool valid() const noexcept { return !wire_.empty(); }
  const std::string& Type() const noexcept { return type_; }
  const std::string& Wire() const noexcept { return wire_; }
  bool IsCertificate() const noexcept;
  // "type base64", no comment and no line end.
  std::string Authorized() const;
  // "SHA256:" and the unpadded Base64 of the wire form's digest.
  std::string Fingerprint() const;
  // Checks a wire signature (algorithm name and blob) over data. RSA signatures over SHA-1
  // ("ssh-rsa") are refused, as OpenSSH refuses them.
  base::Error Verify(std::string_view data, std::string_view signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) noexcept {
    return a.wire_ == b.wire_;
  }

 private:
  friend class PrivateKey;
  std::string type_;
  std::string wire_;
  std::shared_ptr<const KeyMaterial> material_;
};

// The fingerprint of a key's wire form.
std::string Fingerprint(std::string_view wire);

// Something that signs with an SSH key: a private key, or a certificate with its key.
class Signer {
 public:
  virtual ~Signer() = default;
  // The key (or certificate) that verifies the signatures.
  virtual const PublicKey& Public() const = 0;
  // The signature algorithms this signer can produce, its default first.
  virtual std::vector<std::string> Algorithms() const = 0;
  // The wire signature over data; an empty algorithm is the default one.
  virtual base::Result<std::string> Sign(std::string_view data,
                                         std::string_view algorithm = {}) const = 0;
};

class PrivateKey final : public Signer {
 public:
  ~PrivateKey() override;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  static base::Result<std::shared_ptr<PrivateKey>> GenerateEd25519();
  // An unencrypted key in the openssh-key-v1 format, or in PEM (PKCS#1, SEC1 or PKCS#8).
  static base::Result<std::shared_ptr<PrivateKey>> Parse(std::string_view text);

  // The openssh-key-v1 file, PEM-armoured, unencrypted, with the given comment.
  base::Result<std::string> MarshalOpenSSH(std::string_view comment) const;

  const PublicKey& Public() const override { return public_; }
  std::vector<std::string> Algorithms() const override;
  // RSA keys sign with rsa-sha2-512 by default and never with SHA-1.
  base::Result<std::string> Sign(std::string_view data,
                                 std::string_view algorithm = {}) const override;

 private:
  struct Secret;
  PrivateKey();
  PublicKey public_;
  std::unique_ptr<Secret> secret_;
};

// A signer that signs with algorithm only; fails with "<type> key cannot sign with <alg>"
// when the key does not offer it.
base::Result<std::shared_ptr<Signer>> WithAlgorithm(std::shared_ptr<Signer> signer,
                                                    std::string_view algorithm);

// Cryptographically random bytes.
void RandomBytes(void* out, std::size_t n);

}  // namespace corvane::ssh
