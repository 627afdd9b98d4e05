#pragma once
// OpenSSH certificates (the "-cert-v01@openssh.com" key types): building, signing, parsing
// and checking, and a signer that presents a certificate.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys.h"

namespace corvane::ssh {

inline constexpr std::uint32_t kUserCert = 1;
inline constexpr std::uint32_t kHostCert = 2;

struct Certificate {
  std::string nonce;
  PublicKey key;  // the certified key (never a certificate)
  std::uint64_t serial = 0;
  std::uint32_t cert_type = 0;
  std::string key_id;
  std::vector<std::string> principals;
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
  // Name to value; an empty value is a flag. Written in name order, as OpenSSH requires.
  std::map<std::string, std::string> critical_options;
  std::map<std::string, std::string> extensions;
  std::string reserved;
  PublicKey signature_key;  // invalid until signed
  std::string signature;    // the wire signature

  static base::Result<Certificate> Parse(std::string_view wire);

  // The certificate key type: the key's type with the certificate suffix.
  std::string Type() const;
  // Everything but the signature: the bytes the CA signs.
  std::string SignedBytes() const;
  // The whole certificate.
  std::string Marshal() const;
  // The certificate as a public key (what goes into a .pub file or on the wire).
  PublicKey AsPublicKey() const;

  // Fills in a fresh nonce and the signature key, and signs with ca (algorithm empty: its
  // default).
  base::Error Sign(const Signer& ca, std::string_view algorithm = {});
};

// Checks c as an authority would accept it at Unix time now: the window (valid_after <= now <
// valid_before), principal among the principals unless they are empty, and the signature by
// c.signature_key.
base::Error CheckCertificate(const Certificate& c, std::string_view principal, std::uint64_t now);

// Presents cert and signs with key, the certified key's private half.
std::shared_ptr<Signer> NewCertSigner(const Certificate& cert, std::shared_ptr<Signer> key);

}  // namespace corvane::ssh
