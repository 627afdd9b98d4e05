#pragma once
// The web-application proxy: each intercepted connection to a web-app target is ended with
// the serving certificate of the resource its TLS server name picks; every request is checked
// (host, member, identity, access rules), counted in the member's session window, audited, and
// what is allowed goes to the app's upstream with identity headers and a signed token. Every
// served host also answers the token keys at "/.corvane/jwks.json".
//
// Lock order: the gateway's mutex, then a connection's or the web-app state's; the key set and
// the session table have leaf mutexes of their own; nothing signs, dials or reports under the
// gateway's mutex.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/sync.h"
#include "http/client.h"
#include "http/message.h"
#include "http/server.h"
#include "pam/kube.h"
#include "pam/proxy.h"
#include "pam/serving.h"
#include "pam/webapp_identity.h"
#include "pam/webapp_sessions.h"
#include "pam/webapp_settings.h"

namespace corvane::pam {

// The gateway's web-app state: keys, session windows and one upstream transport per resource.
class WebAppState {
 public:
  WebAppState(std::string state_dir, std::function<base::SystemTime()> now,
              std::function<void(const SessionEvent&)> report, base::TimerQueue& timers,
              base::Duration idle)
      : keys(std::move(state_dir)), sessions(std::move(now), std::move(report), timers, idle) {}

  WebAppKeys keys;
  WebAppSessions sessions;

  // The pooled transport of r (which has a WebApp), rebuilt when its settings changed.
  std::shared_ptr<http::Transport> Transport(const Resource& r, const DialFunc& dial);
  // Keeps the transports whose resource still exists with the same settings; called under
  // the gateway's mutex.
  void Retain(const std::map<std::string, Resource>& by_id);
  std::size_t UpstreamCount();

 private:
  struct Upstream {
    std::string key;
    std::shared_ptr<http::Transport> transport;
  };
  std::mutex mu_;
  std::map<std::string, Upstream> upstreams_;
};

// What a request's handling came to.
struct WebAppResult {
  WebAppOutcome outcome = WebAppOutcome::kNone;
  std::string reason;
  int status = 0;  // the upstream's
  bool body_timeout = false;
  std::shared_ptr<WebWindow> window;  // the request's session window
};

// One intercepted connection to a web-app target.
class WebConn final : public LiveSession, public http::Handler {
 public:
  WebConn(Proxy& proxy, std::shared_ptr<userspace::Conn> conn, base::AddrPort source,
          base::AddrPort target);
  ~WebConn() override;

  void Shutdown(std::string_view outcome, std::string_view reason) override;
  bool StillAllowed(const std::map<std::string, Resource>& by_id,
                    const std::unordered_map<base::Addr, SourceIdentity>& members) const override;
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // Serves the connection to its end (the calling thread waits).
  void Serve(const base::Context& ctx);
  // The TLS certificate for a handshake naming server_name.
  base::Result<http::ServerCertificate> Certificate(std::string_view server_name);

  Proxy& proxy;
  const base::AddrPort source;
  const base::AddrPort target;
  std::atomic<std::int64_t> bytes_in{0};
  std::atomic<std::int64_t> bytes_out{0};
  const std::shared_ptr<TrackedConn> conn;

  // Under mu (authorize sets auth_key while the gateway's mutex is held).
  mutable std::mutex mu;
  std::string auth_key;

  // Takes and zeroes the byte counters.
  std::pair<std::int64_t, std::int64_t> TakeBytes();
  std::shared_ptr<WebWindow> Window();

 private:
  http::Task<void> Handle(http::ResponseWriter& w, http::Request& r, const Resource& resource,
                          WebAppRequest& audit, WebAppResult& result,
                          std::shared_ptr<IdleBody> watched);
  http::Task<void> Forward(http::ResponseWriter& w, http::Request& r, const Resource& resource,
                           const WebIdentity& identity, const std::string& token,
                           WebAppResult& result, std::shared_ptr<IdleBody> watched);
  http::Task<void> ServeJWKS(http::ResponseWriter& w);
  // Whether a request the member reset is audited: the first few of a connection are, the rest
  // are only counted and summed up in a log line now and then, and at the end.
  bool AuditReset(const std::string& resource_id);
  void LogResets(const std::string& resource_id, std::int64_t count);

  static constexpr std::int64_t kResetsAudited = 10;
  static constexpr base::Duration kResetSummaryEvery = std::chrono::seconds(60);

  base::WaitGroup handlers_;
  bool draining_ = false;
  bool resolved_ = false;
  Resource resource_;
  std::shared_ptr<WebWindow> window_;
  std::int64_t resets_ = 0;
  std::int64_t resets_unaudited_ = 0;  // since the last summary
  base::SystemTime resets_since_{};
};

// The refusal page: a short HTML document with the status and text, not cached or sniffed.
http::Task<void> WriteWebAppPage(http::ResponseWriter& w, int status, std::string_view text);
// The page's body.
std::string WebAppPage(int status, std::string_view text);
// The path as audited: every ";" parameter inside a segment reduced to the ";", then cut.
std::string AuditWebAppPath(std::string_view path);

inline constexpr std::string_view kJWKSPath = "/.corvane/jwks.json";

}  // namespace corvane::pam
