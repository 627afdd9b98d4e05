#pragma once
// Certificates signed by Vault's SSH secrets engine, for resources whose CA key the gateway
// does not hold. The signer logs in with one of three methods (Kubernetes service account,
// AppRole, or a token file), caches its token and renews it at two thirds of the lease, logs
// in again once when Vault refuses a token that worked before, and never lets a secret into an
// error text.
//
//   auto signer = pam::NewVaultSigner(cfg, runtime);   // at start-up
//   opts.Vault = *signer;                              // Proxy::issue calls sign
//
// sign and PublicKey block the calling thread (never call them on the event loop); their
// requests run on the runtime's loop.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "pam/proxy.h"
#include "ssh/cert.h"
#include "ssh/keys.h"

namespace corvane::base {
class Runtime;
}  // namespace corvane::base

namespace corvane::transport {
class Transport;
}  // namespace corvane::transport

namespace corvane::pam {

struct VaultAuthConfig {
  std::string method;          // "kubernetes", "approle" or "token"
  std::string mount;           // empty: the method's name (not used by "token")
  std::string role;            // "kubernetes"
  std::string jwt_file;        // "kubernetes"; empty: the pod's service-account token
  std::string role_id_file;    // "approle"
  std::string secret_id_file;  // "approle", private
  std::string token_file;      // "token", private
};

struct VaultConfig {
  std::string address;          // https://host[:port][/path]; http only to a loopback host
  std::string vault_namespace;  // sent as X-Vault-Namespace when set
  std::string ca_cert_file;  // the only roots trusted for Vault's certificate; empty: the system's
  std::string mount;         // of the SSH secrets engine; empty: "ssh"
  std::string user_role;
  std::string host_role;
  VaultAuthConfig auth;
};

inline constexpr std::string_view kDefaultKubernetesJWTFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

class VaultSigner final : public CertificateSigner {
 public:
  ~VaultSigner() override;

  // Log attributes of the settings, in order: address, namespace, mount, user_role, host_role,
  // auth.
  std::vector<std::pair<std::string, std::string>> Describe() const;
  // The CA's public key (no token needed).
  base::Result<ssh::PublicKey> PublicKey(const base::Context& ctx);
  // A token: the token file's content, or the cached one, or a new login.
  base::Result<std::string> CurrentToken(const base::Context& ctx);
  // A certificate like unsigned_cert, signed by Vault with the user or host role.
  base::Result<ssh::Certificate> Sign(const base::Context& ctx,
                                      const ssh::Certificate& unsigned_cert) override;

 private:
  friend base::Result<std::shared_ptr<VaultSigner>> NewVaultSigner(
      VaultConfig cfg, base::Runtime& rt, std::function<base::SystemTime()> now);
  VaultSigner() = default;

  struct Reply {
    int status = 0;
    std::string body;
  };
  base::Result<Reply> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                         std::string_view token, const std::string* body);
  base::Result<std::pair<std::string, base::Duration>> Login(const base::Context& ctx);
  bool RetryAfterDenied(const std::string& token);
  void MarkProven(const std::string& token);
  bool UsableLocked() const;

  VaultConfig cfg_;
  std::string base_;  // scheme://authority/path without a trailing slash
  std::unique_ptr<transport::Transport> client_;
  std::function<base::SystemTime()> now_;
  std::mutex login_mu_;  // one login at a time
  mutable std::mutex mu_;
  std::string token_;
  base::SystemTime token_at_{};
  base::SystemTime token_renew_at_{};  // zero: never
  bool token_proven_ = false;
  base::Error login_err_;
  base::SystemTime login_err_at_{};
};

// Checks cfg and fills in its defaults. now: the clock (empty: the system clock).
base::Result<std::shared_ptr<VaultSigner>> NewVaultSigner(
    VaultConfig cfg, base::Runtime& rt, std::function<base::SystemTime()> now = {});

// "localhost", or an IPv4 or IPv6 literal in the loopback range.
bool IsLoopbackHost(std::string_view host);

}  // namespace corvane::pam
