/*
 * Serves a bearer token and CA pool from a cache guarded by mu_, which Current() refills through
 * Read() once it is stale.
 */
#include "pam/kube_credentials.h"

#include <openssl/crypto.h>

#include "base/credential_file.h"

namespace corvane::pam {

const base::Error kErrNoServiceAccount = base::Error::New("no service account credentials mounted");
const base::Error kErrCaHasNoCertificate = base::Error::New("ca.crt has no certificate");

ServiceAccountCredentials::ServiceAccountCredentials(std::string dir,
                                                     std::function<base::SystemTime()> now)
    : dir_(std::move(dir)), now_(std::move(now)) {}

base::Error ServiceAccountCredentials::Read(std::string& token, std::string& ca) {
  auto t = base::ReadCredentialFile(dir_ + "/token", false);
  if (!t) {
    // Only a missing token file means there is no service account; a missing ca.crt keeps its own
    // error.
    if (t.error().IsErrno(ENOENT)) return kErrNoServiceAccount;
    return t.error();
  }
  token = std::move(*t);
  auto c = base::ReadCredentialFile(dir_ + "/ca.crt", false);
  if (!c) return c.error();
  ca = std::move(*c);
  return {};
}

base::Result<KubeCredential> ServiceAccountCredentials::Current() {
  std::lock_guard lk(mu_);
  const base::SystemTime now = now_();
  // A clock set back before read_at_ also forces a read, since the age would otherwise be negative
  // and count as fresh.
  if (read_ && now - read_at_ < std::chrono::seconds(60) && now >= read_at_) {
    if (err_) return err_;
    return KubeCredential{token_, roots_};
  }
  read_ = true;
  read_at_ = now;
  std::string token, ca;
  if (base::Error err = Read(token, ca)) {
    OPENSSL_cleanse(token_.data(), token_.size());
    token_.clear();
    roots_.reset();
    err_ = err;
    return err;
  }
  // A failed read resets roots_, so the next good read parses again even if the PEM text equals
  // ca_pem_.
  if (!roots_ || ca != ca_pem_) {
    auto pool = http::CertPool::FromPEM(ca);
    if (!pool) {
      token_.clear();
      roots_.reset();
      err_ = kErrCaHasNoCertificate;
      return err_;
    }
    roots_ = std::move(*pool);
    ca_pem_ = std::move(ca);
  }
  token_ = std::move(token);
  err_ = {};
  return KubeCredential{token_, roots_};
}

}  // namespace corvane::pam
