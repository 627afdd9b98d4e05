/*
 * Gets SSH certificates signed by Vault over its HTTP API and manages the login token this needs.
 * NewVaultSigner checks the whole configuration before it builds a signer, without contacting
 * Vault. Sign asks CurrentToken for a token, which reads a file or reuses or renews a login, and
 * sends the request through Do. A refused token may be dropped and the request repeated once. The
 * cached token and its times are guarded by mu_, while login_mu_ lets one login run at a time and
 * is taken before mu_.
 */
#include "pam/vault.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/credential_file.h"
#include "base/file.h"
#include "base/format.h"
#include "base/netip.h"
#include "base/strings.h"
#include "transport/transport.h"

namespace corvane::pam {

namespace {

constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);
// After a failed login, callers within this time get the stored error instead of starting another
// login.
constexpr base::Duration kLoginHoldOff = std::chrono::seconds(3);
// A token younger than this that has not yet signed anything is kept when Vault answers 403; see
// RetryAfterDenied.
constexpr base::Duration kFreshToken = std::chrono::seconds(60);
constexpr std::size_t kMaxReply = 1 << 20;
constexpr std::int64_t kUserTTL = 300;
constexpr std::int64_t kHostTTL = 86400;

// Accepts slash-separated segments that don't start with a dot, so configured names can be put
// into a request path without changing its structure. "ssh/prod" passes; "", "/ssh", "a//b" and
// "../sys" fail.
bool ValidPath(std::string_view s) {
  static const RE2 kRe("^[A-Za-z0-9_-][A-Za-z0-9_.-]*(/[A-Za-z0-9_-][A-Za-z0-9_.-]*)*$");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kRe);
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// "vault returned %d: %s" with Vault's own messages, or without them.
base::Error StatusError(int status, std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (const auto* errs = v.as_object().if_contains("errors"); errs && errs->is_array()) {
      std::vector<std::string> list;
      // The messages are used only when every entry is a string and there is at least one. A 403
      // with {"errors":["permission denied"]} gives "vault returned 403: permission denied"; other
      // bodies leave just the status.
      bool strings = true;
      for (const auto& e : errs->as_array()) {
        if (!e.is_string()) {
          strings = false;
          break;
        }
        list.emplace_back(e.as_string());
      }
      if (strings && !list.empty())
        return base::Errorf("vault returned %d: %s", status, base::Join(list, "; "));
    }
  }
  return base::Errorf("vault returned %d", status);
}

base::Error CheckCACertFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Errorf("vault CA certificate: %w", text.error());
  // The BIO reads from text's memory without copying it, so text must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  int count = 0;
  // Reading ends when no further certificate can be read, so one readable certificate is enough to
  // pass.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  if (count == 0) return base::Errorf("vault CA certificate %s has no PEM certificates", path);
  return {};
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  auto addr = base::Addr::Parse(host);
  return addr.ok() && addr->IsLoopback();
}

base::Result<std::shared_ptr<VaultSigner>> NewVaultSigner(VaultConfig cfg, base::Runtime& rt,
                                                          std::function<base::SystemTime()> now) {
  const std::string address = Trim(cfg.address);
  const auto u = boost::urls::parse_absolute_uri(address);
  const base::Error not_url = base::Error::New("vault address must be an http(s) URL");
  if (!u || !u->has_authority() || u->has_query() || u->has_fragment()) return not_url;
  const std::string scheme = u->scheme();
  std::string host = u->host_address();
  if (host.empty() || (scheme != "https" && scheme != "http")) return not_url;
  if (u->has_userinfo())
    return base::Error::New("vault address must not contain a user name or password");
  if (scheme == "http" && !IsLoopbackHost(host))
    return base::Errorf(
        "vault address %s must use https unless it is a loopback address (such as a local "
        "Vault Agent)",
        address);
  // Only the mount has a default here. The two roles must be set, because ValidPath refuses an
  // empty string.
  if (cfg.mount.empty()) cfg.mount = "ssh";
  if (!ValidPath(cfg.mount))
    return base::Errorf("vault SSH mount %q is not a valid path", cfg.mount);
  if (!ValidPath(cfg.user_role))
    return base::Errorf("vault SSH user role %q is not a valid role name", cfg.user_role);
  if (!ValidPath(cfg.host_role))
    return base::Errorf("vault SSH host role %q is not a valid role name", cfg.host_role);
  // A reference into cfg, so the defaults filled in below are part of what is later moved into the
  // signer.
  VaultAuthConfig& a = cfg.auth;
  if (a.method == "token") {
    if (a.token_file.empty()) return base::Error::New("vault token auth needs a token file");
  } else if (a.method == "approle") {
    if (a.role_id_file.empty() || a.secret_id_file.empty())
      return base::Error::New("vault approle auth needs a role ID file and a secret ID file");
  } else if (a.method == "kubernetes") {
    if (a.role.empty()) return base::Error::New("vault kubernetes auth needs a role");
    if (a.jwt_file.empty()) a.jwt_file = std::string(kDefaultKubernetesJWTFile);
  } else {
    return base::Errorf("vault auth method %q is not one of kubernetes, approle, token", a.method);
  }
  if (a.method != "token") {
    // The auth mount defaults to the method's name, so approle logs in at auth/approle/login.
    if (a.mount.empty()) a.mount = a.method;
    if (!ValidPath(a.mount))
      return base::Errorf("vault auth mount %q is not a valid path", a.mount);
  }
  if (!cfg.ca_cert_file.empty()) {
    if (base::Error err = CheckCACertFile(cfg.ca_cert_file)) return err;
  }

  std::shared_ptr<VaultSigner> s(new VaultSigner());
  std::string base = address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  s->base_ = std::move(base);
  transport::TransportOptions topts;
  topts.ca_file = cfg.ca_cert_file;
  topts.ca_file_only = !cfg.ca_cert_file.empty();
  topts.max_redirects = -1;
  topts.connect_timeout = kRequestTimeout;
  topts.tls_handshake_timeout = kRequestTimeout;
  s->client_ = std::make_unique<transport::Transport>(rt, std::move(topts));
  // This clock decides token age, renewal and the login hold-off; request timeouts don't use it.
  s->now_ = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
  s->cfg_ = std::move(cfg);
  return s;
}

VaultSigner::~VaultSigner() = default;

// Lists settings only; the token and the paths of the credential files are left out.
std::vector<std::pair<std::string, std::string>> VaultSigner::Describe() const {
  return {{"address", base_},
          {"namespace", cfg_.vault_namespace},
          {"mount", cfg_.mount},
          {"user_role", cfg_.user_role},
          {"host_role", cfg_.host_role},
          {"auth", cfg_.auth.method}};
}

// Sends one request and returns any HTTP status as a Reply, so callers must check it; an error
// means that no complete reply was obtained. An empty token sends no token header, as for the
// public key and logins.
base::Result<VaultSigner::Reply> VaultSigner::Do(const base::Context& ctx, std::string_view method,
                                                 std::string_view path, std::string_view token,
                                                 const std::string* body) {
  transport::HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + "/v1/" + std::string(path);
  req.headers.emplace_back("X-Vault-Request", "true");
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  if (!token.empty()) req.headers.emplace_back("X-Vault-Token", std::string(token));
  if (!cfg_.vault_namespace.empty())
    req.headers.emplace_back("X-Vault-Namespace", cfg_.vault_namespace);
  // One deadline covers both the round trip and reading the body, so cancel must come after
  // ReadAll.
  auto [rctx, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  auto resp = client_->RoundTrip(rctx, std::move(req));
  if (!resp.ok()) {
    cancel();
    return base::Errorf("vault %s %s: %w", method, path, resp.error());
  }
  auto text = resp->ReadAll(rctx, kMaxReply);
  cancel();
  if (!text.ok()) return base::Errorf("vault %s %s: %w", method, path, text.error());
  return Reply{resp->status(), std::move(*text)};
}

// Works without a token, so it neither triggers a login nor depends on one.
base::Result<ssh::PublicKey> VaultSigner::PublicKey(const base::Context& ctx) {
  auto r = Do(ctx, "GET", cfg_.mount + "/public_key", {}, nullptr);
  if (!r.ok()) return r.error();
  if (r->status != 200) return StatusError(r->status, r->body);
  auto key = ssh::PublicKey::ParseAuthorized(Trim(r->body));
  if (!key.ok()) return base::Errorf("vault SSH CA public key: %w", key.error());
  return key;
}

// The caller must hold mu_. A zero renewal time means that the token has no known end and stays
// usable until it is dropped.
bool VaultSigner::UsableLocked() const {
  return !token_.empty() && (token_renew_at_ == base::SystemTime{} || now_() < token_renew_at_);
}

base::Result<std::string> VaultSigner::CurrentToken(const base::Context&) {
  if (cfg_.auth.method == "token") {
    // Read again on each call, so a replaced token file takes effect with the next request.
    auto t = base::ReadCredentialFile(cfg_.auth.token_file, true);
    if (!t.ok()) return base::Errorf("vault token file: %w", t.error());
    return t;
  }
  {
    std::lock_guard lk(mu_);
    if (UsableLocked()) return token_;
  }
  // Held through the login so that concurrent callers share one result, while mu_ stays free
  // during the network request.
  std::lock_guard login_lock(login_mu_);
  {
    std::lock_guard lk(mu_);
    // Checked again because another caller may have logged in while this one waited for login_mu_.
    if (UsableLocked()) return token_;
    // Callers that queued behind a failed login get its error here, rather than each repeating the
    // login in turn.
    if (login_err_ && now_() - login_err_at_ < kLoginHoldOff) return login_err_;
  }
  // A login once started goes on even when its caller gives up.
  auto [lctx, cancel] = base::WithTimeout(base::Context::Background(), kRequestTimeout);
  auto got = Login(lctx);
  cancel();
  std::lock_guard lk(mu_);
  if (!got.ok()) {
    login_err_ = got.error();
    login_err_at_ = now_();
    return got.error();
  }
  login_err_ = {};
  token_ = got->first;
  token_at_ = now_();
  // A new login has to prove itself again; Sign does this through MarkProven.
  token_proven_ = false;
  // Renewal is due after two thirds of the lease, before the token expires: a lease of 3600 s is
  // renewed after 2400 s. A lease of zero or less stores the zero time, which UsableLocked takes
  // as no renewal.
  token_renew_at_ =
      got->second > base::Duration::zero()
          ? token_at_ + std::chrono::duration_cast<base::SystemTime::duration>(got->second * 2 / 3)
          : base::SystemTime{};
  return token_;
}

// Returns the token and its lease, which is zero when the reply gives none. CurrentToken handles
// the token method itself and NewVaultSigner admits only three methods, so the else branch below
// is kubernetes.
base::Result<std::pair<std::string, base::Duration>> VaultSigner::Login(const base::Context& ctx) {
  const VaultAuthConfig& a = cfg_.auth;
  boost::json::object body;
  if (a.method == "approle") {
    auto role_id = base::ReadCredentialFile(a.role_id_file, false);
    if (!role_id.ok()) return base::Errorf("vault approle role ID file: %w", role_id.error());
    auto secret_id = base::ReadCredentialFile(a.secret_id_file, true);
    if (!secret_id.ok()) return base::Errorf("vault approle secret ID file: %w", secret_id.error());
    body["role_id"] = *role_id;
    body["secret_id"] = *secret_id;
  } else {
    auto jwt = base::ReadCredentialFile(a.jwt_file, false);
    if (!jwt.ok()) return base::Errorf("vault kubernetes service account token: %w", jwt.error());
    body["role"] = a.role;
    body["jwt"] = *jwt;
  }
  const std::string text = boost::json::serialize(body);
  auto r = Do(ctx, "POST", "auth/" + a.mount + "/login", {}, &text);
  if (!r.ok()) return r.error();
  if (r->status != 200)
    return base::Errorf("vault %s login: %w", a.method, StatusError(r->status, r->body));
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r->body, ec);
  const boost::json::object* auth = nullptr;
  if (!ec && v.is_object()) {
    if (const auto* x = v.as_object().if_contains("auth"); x && x->is_object())
      auth = &x->as_object();
  }
  if (!auth) return base::Errorf("vault %s login response: %s", a.method, "no auth object");
  std::string token;
  std::int64_t lease = 0;
  if (const auto* t = auth->if_contains("client_token")) {
    if (!t->is_string())
      return base::Errorf("vault %s login response: %s", a.method, "client_token is not a string");
    token = std::string(t->as_string());
  }
  if (const auto* l = auth->if_contains("lease_duration")) {
    if (l->is_int64()) {
      lease = l->as_int64();
    } else if (l->is_uint64()) {
      // A value too large for a signed integer is reduced before the cast, which could otherwise
      // turn it negative.
      lease = static_cast<std::int64_t>(
          std::min<std::uint64_t>(l->as_uint64(), INT64_MAX / 2000000000));
    } else {
      return base::Errorf("vault %s login response: %s", a.method,
                          "lease_duration is not a whole number");
    }
  }
  if (token.empty()) return base::Errorf("vault %s login returned no token", a.method);
  // Capped at 100 years, 3,153,600,000 s. Even counted in nanoseconds and doubled for the
  // two-thirds rule, that is about 6.3e18 and fits in 64 bits.
  lease = std::min<std::int64_t>(lease, std::int64_t{100} * 365 * 86400);
  return std::pair<std::string, base::Duration>(std::move(token), std::chrono::seconds(lease));
}

// Decides whether a 403 is worth a second try, and drops the token if it may have gone bad. True
// means that CurrentToken should be asked again.
bool VaultSigner::RetryAfterDenied(const std::string& token) {
  std::lock_guard lk(mu_);
  // Another caller has already replaced or dropped the refused token, so the current one must be
  // left alone.
  if (token_ != token) return true;
  // A new token that has never signed points to missing rights, which another login would not
  // cure. Refused 20 s after login, it is kept and the error stands; after 90 s, or once it has
  // signed, it is cleared and the next call logs in.
  if (!token_proven_ && now_() - token_at_ < kFreshToken) return false;
  token_.clear();
  return true;
}

void VaultSigner::MarkProven(const std::string& token) {
  std::lock_guard lk(mu_);
  // The token may have been replaced while the request ran, and a success with the old one says
  // nothing about the new one.
  if (token_ == token) token_proven_ = true;
}

base::Result<ssh::Certificate> VaultSigner::Sign(const base::Context& ctx,
                                                 const ssh::Certificate& c) {
  const bool host = c.cert_type == ssh::kHostCert;
  const std::string& role = host ? cfg_.host_role : cfg_.user_role;
  // Principals are sent as one comma-separated string, so a name such as "a,b" would arrive as two
  // principals and an empty one would blur the list.
  for (const auto& p : c.principals) {
    if (p.empty() || p.find(',') != std::string::npos)
      return base::Errorf("principal %q can't be sent to vault", p);
  }
  boost::json::object body;
  body["public_key"] = c.key.Authorized() + "\n";
  body["cert_type"] = host ? "host" : "user";
  body["valid_principals"] = base::Join(c.principals, ",");
  // Sent as a duration in text: "86400s" for host certificates, "300s" for user certificates.
  body["ttl"] = std::to_string(host ? kHostTTL : kUserTTL) + "s";
  body["key_id"] = c.key_id;
  if (!c.extensions.empty()) {
    boost::json::object ext;
    for (const auto& [name, value] : c.extensions) ext[name] = value;
    body["extensions"] = std::move(ext);
  }
  const std::string text = boost::json::serialize(body);
  const std::string path = cfg_.mount + "/sign/" + role;
  // Runs at most twice, and the second time only after a 403. Transport errors and other statuses
  // return at once.
  for (int attempt = 0;; ++attempt) {
    auto token = CurrentToken(ctx);
    if (!token.ok()) return token.error();
    auto r = Do(ctx, "POST", path, *token, &text);
    if (!r.ok()) return r.error();
    if (r->status == 200) {
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(r->body, ec);
      const boost::json::value* key = nullptr;
      if (!ec && v.is_object()) {
        if (const auto* d = v.as_object().if_contains("data"); d && d->is_object())
          key = d->as_object().if_contains("signed_key");
      }
      if (!key || !key->is_string())
        return base::Errorf("vault sign response: %s", "no data.signed_key text");
      auto pk = ssh::PublicKey::ParseAuthorized(Trim(std::string_view(key->as_string())));
      if (!pk.ok()) return base::Errorf("vault signed key: %w", pk.error());
      if (!pk->IsCertificate()) return base::Error::New("vault signed key is not a certificate");
      auto cert = ssh::Certificate::Parse(pk->Wire());
      if (!cert.ok()) return base::Errorf("vault signed key: %w", cert.error());
      // Marked only after the reply has parsed as a certificate; a later 403 then counts against
      // the token, however young it is.
      MarkProven(*token);
      return cert;
    }
    base::Error err =
        base::Errorf("vault sign with role %s: %w", role, StatusError(r->status, r->body));
    // RetryAfterDenied comes last because it can clear the token, which must happen only for a
    // first 403 with a login method. The token method has no login to renew, so its 403 is final.
    if (r->status != 403 || attempt > 0 || cfg_.auth.method == "token" || !RetryAfterDenied(*token))
      return err;
  }
}

}  // namespace corvane::pam
