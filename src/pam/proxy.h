#pragma once
// The privileged-access gateway: the resources and members of the network map, the dispatch
// of intercepted TCP connections to the session kinds, the revocation of sessions that a new
// configuration no longer allows, the SSH keys and certificates it holds on both sides, and
// the drain at shutdown.
//
//   auto proxy = pam::Proxy::New(opts);          // once, by the runtime host
//   (*proxy)->Update(resources, identities);     // every network-map frame
//   stack->SetInterceptor(*proxy);               // Intercepts and Handle per connection
//   (*proxy)->Close(std::chrono::seconds(3));    // at shutdown
//
// Lock order: the gateway's mutex comes before any session's; nothing signs, dials, reports
// or does file I/O under it.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/sync.h"
#include "pam/audit.h"
#include "pam/known_targets.h"
#include "pam/kube_credentials.h"
#include "pam/recording.h"
#include "pam/serving_certs.h"
#include "pam/webapp_identity.h"
#include "pam/webapp_settings.h"
#include "ssh/cert.h"
#include "ssh/keys.h"
#include "userspace/conn.h"
#include "userspace/stack.h"

namespace corvane::base {
class Runtime;
}  // namespace corvane::base

namespace corvane::ssh {
class Conn;
}  // namespace corvane::ssh

namespace corvane::pam {

using SystemTime = base::SystemTime;

// One privileged resource of the network map. A value: the gateway and every session keep
// their own copies.
struct Resource {
  std::string id;
  std::string name;
  std::string protocol;  // "ssh", "kubernetes" or "web_app"
  base::AddrPort target;
  std::vector<std::string> host_names;
  std::vector<base::Addr> allowed;  // sorted by Update (the order allows searches in)
  std::vector<std::string> usernames;
  std::string ca_fingerprint;  // "SHA256:..." of the SSH CA's public key
  std::optional<ssh::PublicKey> ca_public_key;
  // Issues the TLS serving certificate of a Kubernetes or web-app resource.
  std::shared_ptr<const ::corvane::pam::ServingCA> serving_ca;
  // The compiled settings of a web app; absent when it has none usable.
  std::shared_ptr<const ::corvane::pam::WebApp> web_app;

  // True when source is in Allowed (exact: an IPv4-mapped form does not match IPv4).
  bool Allows(base::Addr source) const;
  // The host names that are not IP addresses, normalised (lower case, no trailing dot).
  std::vector<std::string> AliasNames() const;
  // Whether an HTTP host value names this resource (a port must be 443).
  bool ServesHost(std::string_view host) const;
};

// One member of the network map.
struct Identity {
  base::Addr source;
  std::string user;
  std::vector<std::string> groups;
  std::vector<std::string> group_ids;
};

// The Kubernetes identity of a member: the user and the groups that may be impersonated.
struct Impersonation {
  std::string user;
  std::vector<std::string> groups;
  std::string key;  // IdentityKey(user, groups)
  bool ok = false;  // false: the user cannot be impersonated (everything else empty)
};
Impersonation NewImpersonation(const Identity& id);

// What the gateway keeps per member; the Kubernetes and web-app kinds derive their own
// identities from it.
struct SourceIdentity {
  Identity identity;
  Impersonation kube;
  WebIdentity web;
};

// The state of one session, reported first as "active" and later with its end.
struct SessionEvent {
  std::string id;
  std::string resource_id;
  std::string protocol;
  std::string source_addr;
  std::string username;
  std::string outcome;  // "active", then "closed", "denied", "failed" or "revoked"
  std::string reason;
  std::string recording;
  SystemTime started_at{};
  std::optional<SystemTime> ended_at;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::int64_t requests = 0;
  std::int64_t denied_requests = 0;

  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// Signs SSH certificates for CAs whose key the gateway does not hold (Vault).
class CertificateSigner {
 public:
  virtual ~CertificateSigner() = default;
  virtual base::Result<ssh::Certificate> Sign(const base::Context& ctx,
                                              const ssh::Certificate& unsigned_cert) = 0;
};

using DialFunc = std::function<base::Result<std::shared_ptr<userspace::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

struct Options {
  std::string state_dir;
  // CA fingerprint ("SHA256:...") to signer (LoadCAKeys).
  std::map<std::string, std::shared_ptr<ssh::Signer>> ca_keys;
  std::shared_ptr<CertificateSigner> vault;
  RecordingOptions recording;
  DialFunc dial;                                            // empty: the host, 10 s to connect
  std::function<void(const SessionEvent&)> report;          // empty: discarded
  std::function<void(const KubernetesRequest&)> audit;      // empty: discarded
  std::function<void(const WebAppRequest&)> audit_web_app;  // empty: discarded
  std::function<SystemTime()> now;                          // empty: the system clock
  // X.509 CA private keys for serving certificates, by key identifier (LoadX509CAKeys).
  X509CAKeyTable x509_ca_keys;
  // The gateway's credentials towards Kubernetes API servers; empty: the service account.
  std::shared_ptr<::corvane::pam::KubeCredentials> kube_credentials;
  // The event loop the HTTP sessions run on; they are refused without one.
  base::Runtime* runtime = nullptr;
  // Idle limit while reading a Kubernetes or web-app request body; zero: 60 s (tests only).
  base::Duration body_idle_timeout{};
  // The Kubernetes and web-app HTTP servers' limits on a request head, on a connection
  // without requests and on a client that takes none of a response; zero: 30 s, 90 s and the
  // server's own (tests only).
  base::Duration http_header_timeout{};
  base::Duration http_idle_timeout{};
  base::Duration http_write_stall{};
  // The timers of the web-app session windows; null: the process's queue (tests: a
  // ManualClock's, with Now on the same clock).
  base::TimerQueue* timers = nullptr;
  // How long a web-app session window stays open without requests; zero: 10 minutes.
  base::Duration web_app_idle{};
};

// Every live session kind meets this. shutdown may be called more than once and from any
// task and never blocks on the session's own work.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual void Shutdown(std::string_view outcome, std::string_view reason) = 0;
  virtual bool StillAllowed(
      const std::map<std::string, Resource>& by_id,
      const std::unordered_map<base::Addr, SourceIdentity>& members) const = 0;
};

class Proxy;
struct SshServe;
class KubeState;
class KubeSession;
class WebAppState;
class WebConn;

// One SSH session as the gateway starts it; the SSH proxy (ssh_session.h) serves it.
class SshSession final : public LiveSession {
 public:
  SshSession(Proxy& proxy, std::string id, Resource resource, base::AddrPort source,
             std::shared_ptr<userspace::Conn> conn, SystemTime started,
             std::shared_ptr<RecordingBudget> budget);
  ~SshSession() override;

  // Keeps the first outcome, closes both SSH connections and the member's connection.
  void Shutdown(std::string_view outcome, std::string_view reason) override;
  bool StillAllowed(const std::map<std::string, Resource>& by_id,
                    const std::unordered_map<base::Addr, SourceIdentity>& members) const override;

  Proxy& proxy;
  const std::string id;
  const Resource resource;
  const base::AddrPort source;
  const std::shared_ptr<userspace::Conn> conn;
  const SystemTime started;
  const std::shared_ptr<RecordingBudget> budget;
  // Channel data from and to the member, all channels together.
  std::atomic<std::int64_t> bytes_in{0};
  std::atomic<std::int64_t> bytes_out{0};

  // The login name once the member has asked for one (empty before).
  void SetUsername(std::string name);
  std::string Username() const;
  std::string CurrentUsername() const { return Username(); }
  // The end outcome and reason; empty while the session runs.
  std::pair<std::string, std::string> EndState() const;
  // Waits until shutdown was called; false when ctx ended first.
  bool WaitDone(const base::Context& ctx);

  // Recording names: the session id + ".cast", then id-2.cast, id-3.cast, ...
  std::string NextRecordingName();
  void NoteRecording(std::string name);

  // Session events; each goes to Report after mu_ is released. At most one final event.
  void ReportActive();
  void ReportFinal(std::string_view outcome, std::string_view reason);
  void Finish();
  void CloseTarget();

 private:
  friend struct SshServe;
  SessionEvent EventLocked(std::string_view outcome, std::string_view reason,
                           std::optional<SystemTime> ended) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string username_;
  bool attempted_ = false;
  std::shared_ptr<ssh::Conn> server_;  // the member side
  std::shared_ptr<ssh::Conn> target_;
  bool reported_ = false;
  bool final_reported_ = false;
  std::string outcome_;  // endOutcome
  std::string reason_;   // endReason
  int recordings_ = 0;
  std::string first_recording_;
  bool done_ = false;
};

// The gateway's sentinel errors.
extern const base::Error kErrCertificateSignerUnavailable;
extern const base::Error kErrCertificateNotSignedByCa;
extern const base::Error kErrNoCaPrivateKey;

class Proxy final : public userspace::TCPInterceptor {
 public:
  static base::Result<std::shared_ptr<Proxy>> New(Options opts);
  ~Proxy() override;

  // Replaces the whole configuration and revokes the sessions it no longer allows.
  void Update(const std::vector<Resource>& resources, const std::vector<Identity>& identities);
  // Every target, each once, ascending.
  std::vector<base::AddrPort> Targets() const;
  bool Intercepts(base::AddrPort destination) override;
  // Takes over conn; returns when its session has ended.
  void Handle(const base::Context& ctx, std::shared_ptr<userspace::Conn> conn,
              base::AddrPort source, base::AddrPort destination) override;
  void Close(base::Duration drain);

  // Adds a session before it serves; false once the gateway is closed. Each success is
  // paired with one UnregisterSession.
  bool RegisterSession(LiveSession* s);
  void UnregisterSession(LiveSession* s);
  std::optional<Resource> CurrentResource(base::AddrPort target) const;

  void LogSession(const SshSession& s, base::LogLevel level, std::string_view event,
                  std::initializer_list<base::LogAttr> attrs = {}) const;

  // ---- keys and certificates ----
  base::Result<std::shared_ptr<ssh::Signer>> GatewayHostKey();
  // A fresh key with a five-minute user certificate, for one login to the target.
  base::Result<std::shared_ptr<ssh::Signer>> UserCertSigner(const base::Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view source,
                                                            std::string_view username,
                                                            const Resource& r);
  // What the gateway shows the member: a host certificate from the resource's CA when it can
  // get one, else its plain host key.
  base::Result<std::shared_ptr<ssh::Signer>> HostSigner(const base::Context& ctx,
                                                        const Resource& r);
  // Signs with the local CA key, else with Vault (then checked).
  base::Result<ssh::Certificate> Issue(const base::Context& ctx, const ssh::Certificate& cert,
                                       const Resource& r);

  const Options& options() const noexcept { return opts_; }
  KnownTargets& targets() noexcept { return *targets_; }

  // The session kinds plug in here; a kind without a handler closes its connections.
  struct Handlers {
    std::function<void(const base::Context&, SshSession&)> ssh;
    std::function<void(const base::Context&, std::shared_ptr<userspace::Conn>, base::AddrPort,
                       base::AddrPort)>
        web_app;
    std::function<void(const base::Context&, std::shared_ptr<userspace::Conn>, base::AddrPort,
                       Resource)>
        kubernetes;
  };
  void SetHandlers(Handlers h);

  // ---- Kubernetes and web apps ----
  // The certificate a TLS handshake presents for r now; may be a cached one.
  base::Result<ServingCertificateValue> ServingCertificate(const Resource& r);
  // Serves one intercepted Kubernetes connection to its end.
  void HandleKubernetes(const base::Context& ctx, std::shared_ptr<userspace::Conn> conn,
                        base::AddrPort source, const Resource& r);
  KubeState& Kube() noexcept { return *kube_; }
  WebAppState& Web() noexcept { return *web_; }

  // Serves one intercepted web-app connection to its end.
  void HandleWebApp(const base::Context& ctx, std::shared_ptr<userspace::Conn> conn,
                    base::AddrPort source, base::AddrPort target);
  // The web app at target that answers to a TLS server name (the target's only one when the
  // name is empty or an address).
  std::optional<Resource> WebAppForServerName(base::AddrPort target,
                                              std::string_view server_name) const;
  // The access check of a web-app request (under the gateway's mutex, then the connection's).
  struct WebAccess {
    int status = 0;       // 0 when allowed
    std::string reason;   // empty when allowed
    std::string message;  // the refusal's text
    Resource resource;
    WebIdentity identity;
  };
  WebAccess AuthorizeWebApp(WebConn& c, const Resource& resolved);
  // The token signing keys in public form, at the gateway clock's time.
  base::Result<std::vector<WebAppSigningKey>> WebAppSigningKeys();
  // Whether any web-app target is configured.
  bool HasWebApps() const;

  // The access check of a Kubernetes request (under the gateway's mutex, then the session's).
  struct KubeAccess {
    std::string reason;   // empty when allowed
    std::string message;  // the refusal's text
    std::string user;
    std::vector<std::string> groups;
    Resource resource;
  };
  KubeAccess AuthorizeKube(KubeSession& s);
  // Whether the resource registered at the session's target now is the session's and allows
  // its source.
  bool KubeSourceAllowed(const Resource& r, base::Addr source) const;

 private:
  struct Issuance;
  struct HostCert {
    std::string fingerprint;
    std::string names;
    std::shared_ptr<ssh::Signer> signer;
    SystemTime expires{};
    SystemTime renew_at{};
    std::shared_ptr<Issuance> issuing;
    base::Error failed;
    SystemTime retry_at{};
  };

  explicit Proxy(Options opts);
  base::Result<std::shared_ptr<ssh::Signer>> IssueHostCert(const base::Context& ctx,
                                                           std::shared_ptr<ssh::Signer> host_key,
                                                           const std::vector<std::string>& names,
                                                           bool valid, const Resource& r,
                                                           HostCert entry, SystemTime t);

  Options opts_;
  std::unique_ptr<KnownTargets> targets_;

  std::once_flag host_key_once_;
  std::shared_ptr<ssh::Signer> host_key_;
  base::Error host_key_err_;

  mutable std::mutex mu_;
  std::unordered_map<base::AddrPort, Resource> resources_;
  std::unordered_map<base::AddrPort, std::vector<Resource>> web_apps_;
  std::unordered_map<base::Addr, SourceIdentity> identities_;
  std::map<std::string, HostCert> host_certs_;
  std::set<LiveSession*> sessions_;
  // Sessions an Update or Close is calling from its snapshot: they stay alive until it is
  // done with them (UnregisterSession waits on revoked_).
  std::multiset<LiveSession*> revoking_;
  std::condition_variable revoked_;
  bool closed_ = false;
  Handlers handlers_;
  std::shared_ptr<base::WaitGroup> serving_ = std::make_shared<base::WaitGroup>();
  std::unique_ptr<KubeState> kube_;
  std::unique_ptr<WebAppState> web_;
};

// A new version-4 UUID from the system's random source.
std::string NewSessionID();

// The user certificate for one login: key id "corvane session=S source=A", one principal,
// valid from T-60 s to T+300 s, the four permit extensions.
ssh::Certificate UserCertificate(const ssh::PublicKey& key, std::string_view session_id,
                                 std::string_view source, std::string_view username,
                                 SystemTime now);
// The gateway's host certificate for resource id: key id "corvane gateway resource=R", the
// names as principals, valid from T-60 s to T+24 h.
ssh::Certificate HostCertificate(const ssh::PublicKey& key, std::string_view resource_id,
                                 const std::vector<std::string>& names, SystemTime now);
// Checks a certificate that Vault returned against the request and the resource's CA.
base::Error VerifyIssued(const ssh::Certificate& issued, const ssh::Certificate& requested,
                         const ssh::PublicKey& ca, SystemTime now);

// The CA keys in the files of paths (surrounding blanks trimmed, empty entries skipped), by
// fingerprint; any failure fails the whole load.
base::Result<std::map<std::string, std::shared_ptr<ssh::Signer>>> LoadCAKeys(
    const std::vector<std::string>& paths);
// RSA CAs sign with rsa-sha2-512 only.
base::Result<std::shared_ptr<ssh::Signer>> CaSigner(std::shared_ptr<ssh::Signer> key);

// Reason codes of certificate failures.
std::string SignerReason(const base::Error& err);
std::string HostCertReason(const base::Error& err);

// The file name of the gateway's host key in the state directory.
inline constexpr std::string_view kHostKeyFile = "pam_host_key";
inline constexpr std::string_view kHostKeyComment = "corvane gateway privileged access host key";

}  // namespace corvane::pam
