#pragma once
// TLS material the HTTP layer takes from its users: the server certificate a connection
// presents, and the pool of certificate authorities a client trusts. OpenSSL's types are
// only declared here.

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::http {

// What a TLS server presents: the chain in DER form (leaf first) and the leaf's private key.
struct ServerCertificate {
  std::vector<std::string> chain_der;
  std::shared_ptr<EVP_PKEY> key;
};

// Chooses the certificate of one TLS handshake by the server name the client sent (empty when
// it sent none); an error fails the handshake. Runs on the connection's strand.
using CertificateFunc =
    std::function<base::Result<ServerCertificate>(std::string_view server_name)>;

// A set of trusted certificate authorities. Transports compare pools by identity: the same
// object means the same trust.
class CertPool {
 public:
  // Every certificate in the PEM text; fails when none could be added.
  static base::Result<std::shared_ptr<CertPool>> FromPEM(std::string_view pem);
  // The system's trusted roots (OpenSSL's default locations), loaded once per process.
  static base::Result<std::shared_ptr<CertPool>> System();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // The store; its reference count is the pool's.
  X509_STORE* store() const noexcept { return store_; }
  std::size_t size() const noexcept { return count_; }

 private:
  CertPool(X509_STORE* store, std::size_t count) : store_(store), count_(count) {}
  X509_STORE* store_;
  std::size_t count_;
};

// Shares ownership of an OpenSSL key (its reference count goes up).
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key);

}  // namespace corvane::http
