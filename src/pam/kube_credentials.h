#pragma once
// The gateway's own credentials towards Kubernetes API servers: a bearer token and the
// cluster's CA pool, by default the service account mounted into the gateway's environment.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "http/tls.h"

namespace corvane::pam {

struct KubeCredential {
  std::string token;
  // The same object for as long as the CA does not change: transports are kept per pool.
  std::shared_ptr<http::CertPool> roots;
};

class KubeCredentials {
 public:
  virtual ~KubeCredentials() = default;
  virtual base::Result<KubeCredential> Current() = 0;
};

inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";

extern const base::Error kErrNoServiceAccount;    // "no service account credentials mounted"
extern const base::Error kErrCaHasNoCertificate;  // "ca.crt has no certificate"

// Reads dir/token and dir/ca.crt at most once a minute; a failure is kept for that minute too.
class ServiceAccountCredentials final : public KubeCredentials {
 public:
  ServiceAccountCredentials(std::string dir, std::function<base::SystemTime()> now);
  base::Result<KubeCredential> Current() override;

 private:
  base::Error Read(std::string& token, std::string& ca);

  const std::string dir_;
  const std::function<base::SystemTime()> now_;
  std::mutex mu_;
  base::SystemTime read_at_{};
  bool read_ = false;
  std::string token_;
  std::string ca_pem_;
  std::shared_ptr<http::CertPool> roots_;
  base::Error err_;
};

}  // namespace corvane::pam
