/*
 * Builds the trust pools that verify certificates, and shared handles to private keys, over
 * OpenSSL's reference-counted objects. A pool takes over the store it is built with and releases
 * it when destroyed; failures come back as errors, with OpenSSL's own error queue cleared.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace corvane::http {

base::Result<std::shared_ptr<CertPool>> CertPool::FromPEM(std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::Error::New("x509: out of memory");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::size_t added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Null means the end of the text or a block that doesn't parse; certificates added before it
    // stay.
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so this one must go.
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop's last, failed read leaves an entry that a later OpenSSL call on this thread could
  // mistake for its own.
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    return base::Error::New("no certificate in PEM text");
  }
  return std::shared_ptr<CertPool>(new CertPool(store, added));
}

base::Result<std::shared_ptr<CertPool>> CertPool::System() {
  // Loaded once: the default file and folder (SSL_CERT_FILE and SSL_CERT_DIR when set).
  static const base::Result<std::shared_ptr<CertPool>> kPool =
      []() -> base::Result<std::shared_ptr<CertPool>> {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return base::Error::New("x509: out of memory");
    if (X509_STORE_set_default_paths(store) != 1) {
      ERR_clear_error();
      X509_STORE_free(store);
      return base::Error::New("x509: can't load the system's trusted roots");
    }
    ERR_clear_error();
    return std::shared_ptr<CertPool>(new CertPool(store, 0));
  }();
  // A failed load is kept too: later calls return the same error without retrying.
  return kPool;
}

CertPool::~CertPool() {
  X509_STORE_free(store_);
}

std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  // Balances the deleter's EVP_PKEY_free, so the caller's own reference stays valid.
  EVP_PKEY_up_ref(key);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace corvane::http
