#pragma once
// TLS serving certificates for the resources whose TLS the gateway ends itself (Kubernetes
// API servers, web apps): the CA of a resource as the network map gives it, the CA private keys
// on this machine joined to it by key identifier, and the leaf issued per resource.

#include <openssl/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "http/tls.h"

namespace corvane::pam {

struct Resource;

// A signing private key (ECDSA, RSA or Ed25519).
using SigningKey = std::shared_ptr<EVP_PKEY>;
// X.509 CA private keys by key identifier.
using X509CAKeyTable = std::map<std::string, SigningKey>;

// The CA of a resource; immutable once built.
struct ServingCA {
  std::shared_ptr<X509> ca;
  std::string ca_fingerprint;
  std::string key_id;
};

// What a handshake presents: the leaf alone (the CA is not sent) with the serving key.
struct ServingCertificateValue {
  http::ServerCertificate tls;
  std::shared_ptr<X509> leaf;
};

extern const base::Error kErrExpectPemCertificate;  // "expect a PEM certificate"
extern const base::Error kErrExpectPemPrivateKey;   // "expect a PEM private key"
extern const base::Error kErrKeyCantSign;           // "key can't sign"
extern const base::Error kErrX509CaKeyNotHere;      // "x509 ca private key isn't on this gateway"
extern const base::Error kErrX509CaExpired;         // "x509 ca certificate has expired"

base::Result<std::shared_ptr<const ServingCA>> NewServingCA(std::string_view pem,
                                                            std::string fingerprint);
// Every path (blanks trimmed, empty entries skipped); the first failure fails the whole load.
base::Result<X509CAKeyTable> LoadX509CAKeys(const std::vector<std::string>& paths);
base::Result<SigningKey> ParseX509PrivateKey(std::string_view pem);
// SHA-256 of the key's DER SubjectPublicKeyInfo, 64 lower-case hex digits.
base::Result<std::string> PublicKeyID(EVP_PKEY* key);
// A fresh ECDSA P-256 key.
base::Result<SigningKey> NewServingKey();

struct SignedLeaf {
  ServingCertificateValue cert;
  base::SystemTime not_after{};
};
// One leaf for r: random 127-bit serial, valid from now-60 s to now+24 h (or the CA's end),
// CN the name cut at 63 bytes, digital signature, server authentication, the host names (or
// the target address) as SANs.
base::Result<SignedLeaf> SignServingCert(X509* ca, EVP_PKEY* ca_key, const SigningKey& leaf_key,
                                         base::SystemTime now, const Resource& r);
// The cache key: fingerprint, target, host names in order.
std::string ServingCacheKey(const Resource& r);
// The end of a certificate's validity.
base::SystemTime CertNotAfter(const X509* cert);

}  // namespace corvane::pam
