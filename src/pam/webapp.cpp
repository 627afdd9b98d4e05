/*
 * Terminates an intercepted TLS connection to a web app and proxies its HTTP requests.
 * HandleWebApp registers a WebConn and blocks in Serve; the handshake callback, Certificate, fixes
 * the connection's resource, and requests need it fixed before they are handled. ServeHTTP opens a
 * session window, lets Handle authorize the request, apply rules and sign a token, and Forward
 * sends it upstream through WebHooks. These steps report back through one WebAppResult, which
 * ServeHTTP turns into the session count and the audit record. WebAppState pools one transport per
 * resource, shared by the connections.
 */
#include "pam/webapp.h"

#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "http/reverse_proxy.h"

namespace corvane::pam {

namespace {

const base::Error kErrNoWebAppForName = base::Error::New("no web app answers to this server name");

// Truncates toward zero, so 1999 microseconds become 1.
std::int64_t Millis(base::SystemTime from, base::SystemTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Works byte by byte. UTF-8 survives because bytes of multi-byte characters are 0x80 or above and
// match none of the cases. Both quote characters are covered, so the result also fits inside an
// attribute value: a<"b" becomes a&lt;&#34;b&#34;.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// kNone and kProxied both fall to the default and read "allowed"; ServeHTTP overrides that text
// for resets and body timeouts.
const char* OutcomeText(WebAppOutcome o) {
  switch (o) {
    case WebAppOutcome::kDenied:
      return "denied";
    case WebAppOutcome::kFailed:
      return "failed";
    default:
      return "allowed";
  }
}

}  // namespace

// ---- pages ----

std::string WebAppPage(int status, std::string_view text) {
  const std::string_view phrase = http::StatusText(status);
  std::string body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>";
  body += std::to_string(status);
  body.push_back(' ');
  body += phrase;
  body += "</title></head><body><h1>";
  body += phrase;
  body += "</h1><p>";
  // The text can carry resource names from the settings, so it must be escaped before it goes into
  // the markup.
  body += EscapeHTML(text);
  body += "</p><p>Corvane</p></body></html>\n";
  return body;
}

http::Task<void> WriteWebAppPage(http::ResponseWriter& w, int status, std::string_view text) {
  // The body is a local of the coroutine, so the view given to Write stays valid while the write
  // is suspended. The text parameter is only a view: callers must keep its string alive until the
  // co_await ends, as a temporary in the same expression does.
  const std::string body = WebAppPage(status, text);
  http::Header& h = w.header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  co_await w.Write(http::AsBytes(body));  // a member gone away is not told anything
}

// Copies up to each ";", then jumps to the next "/" and goes on. For example, "/a;v=1/b;x" becomes
// "/a;/b;": "v=1" is skipped up to the slash, and "x" has no slash after it, so the loop ends
// there. The length limit applies to what remains after the parameters are gone.
std::string AuditWebAppPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == ';') {
      out.push_back(';');
      const std::size_t slash = path.find('/', i);
      if (slash == std::string_view::npos) break;
      i = slash;
      continue;
    }
    out.push_back(path[i++]);
  }
  return base::CutText(out, 2048);
}

// ---- upstream transports ----

std::shared_ptr<http::Transport> WebAppState::Transport(const Resource& r, const DialFunc& dial) {
  const WebApp& app = *r.web_app;
  std::shared_ptr<http::Transport> old;
  std::shared_ptr<http::Transport> out;
  {
    // The lock is held from the lookup to the insertion, so two requests arriving together for a
    // new resource share one transport instead of each building its own. Creating the options
    // dials nothing here.
    std::lock_guard lk(mu_);
    auto it = upstreams_.find(r.id);
    // The settings key decides reuse: the same resource id with another key means changed
    // settings, and the entry is replaced below.
    if (it != upstreams_.end() && it->second.key == app.key) return it->second.transport;
    if (it != upstreams_.end()) old = it->second.transport;
    http::TransportOptions o;
    o.dial = dial;
    o.address = app.address.String();
    o.plaintext = app.scheme == "http";
    o.insecure_skip_verify = app.insecure_skip_verify;
    if (!o.plaintext && !o.insecure_skip_verify) {
      // Without the system's roots nothing verifies and every request fails with 502.
      if (auto roots = http::CertPool::System()) o.roots = *roots;
    }
    // The name given for TLS is the upstream's IP address as text, not the host the member asked
    // for.
    o.server_name = app.address.Addr().String();
    o.try_http2 = true;
    o.handshake_timeout = std::chrono::seconds(15);
    o.idle_timeout = std::chrono::seconds(90);
    o.expect_continue_timeout = std::chrono::seconds(1);
    o.max_idle_conns = 16;
    out = std::make_shared<http::Transport>(std::move(o));
    upstreams_[r.id] = Upstream{app.key, out};
  }
  // Done after the lock is released. Requests still running on the old transport hold their own
  // shared_ptr, so they can finish; only its idle connections are closed.
  if (old) old->CloseIdleConnections();
  return out;
}

void WebAppState::Retain(const std::map<std::string, Resource>& by_id) {
  // Dropped transports are collected first and closed after mu_ is released, so closing
  // connections does not hold up requests that are looking up theirs.
  std::vector<std::shared_ptr<http::Transport>> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto it = upstreams_.begin(); it != upstreams_.end();) {
      const auto r = by_id.find(it->first);
      if (r != by_id.end() && r->second.web_app && r->second.web_app->key == it->second.key) {
        ++it;
        continue;
      }
      dropped.push_back(it->second.transport);
      it = upstreams_.erase(it);
    }
  }
  for (auto& t : dropped) t->CloseIdleConnections();
}

std::size_t WebAppState::UpstreamCount() {
  std::lock_guard lk(mu_);
  return upstreams_.size();
}

// ---- the gateway's side ----

std::optional<Resource> Proxy::WebAppForServerName(base::AddrPort target,
                                                   std::string_view server_name) const {
  const std::string name = NormalizeHostName(server_name);
  std::lock_guard lk(mu_);
  const auto it = web_apps_.find(target);
  if (it == web_apps_.end()) return std::nullopt;
  // A real host name must match an alias, with no fallback, even when the target has just one app.
  // An empty name or an IP literal says nothing about which app is meant, so it is accepted below
  // only if the target has exactly one: with two apps on the same address and port, such a
  // handshake gets nothing.
  if (!name.empty() && !base::Addr::Parse(name).ok()) {
    for (const Resource& r : it->second) {
      const auto aliases = r.AliasNames();
      if (std::find(aliases.begin(), aliases.end(), name) != aliases.end()) return r;
    }
    return std::nullopt;
  }
  if (it->second.size() == 1) return it->second.front();
  return std::nullopt;
}

// An empty reason in the result means access is granted; otherwise status, reason and message
// describe the refusal. The resource is looked up again by target and id rather than taken from
// the handshake, so changed settings apply to the next request on an open connection.
Proxy::WebAccess Proxy::AuthorizeWebApp(WebConn& c, const Resource& resolved) {
  WebAccess out;
  const std::string& name = resolved.name;
  std::lock_guard lk(mu_);
  // Points into web_apps_ and is valid only while mu_ is held, which is why the result gets a copy
  // of the resource.
  const Resource* current = nullptr;
  if (const auto it = web_apps_.find(resolved.target); it != web_apps_.end()) {
    for (const Resource& r : it->second) {
      if (r.id == resolved.id) current = &r;
    }
  }
  if (current == nullptr || !current->Allows(c.source.Addr())) {
    out.status = 403;
    out.reason = "not_authorized";
    out.message = "You don't have access to " + name + " through Corvane.";
    return out;
  }
  if (!current->web_app || !current->serving_ca) {
    out.status = 503;
    out.reason = "ca_key_unavailable";
    out.message = "The settings of " + name + " can't be used. Ask your Corvane admin.";
    return out;
  }
  const auto member = identities_.find(c.source.Addr());
  if (member == identities_.end() || !member->second.web.ok) {
    out.status = 403;
    out.reason = "identity_not_allowed";
    out.message =
        "Corvane can't pass this device's identity to " + name + ". Ask your Corvane admin.";
    return out;
  }
  const WebIdentity& id = member->second.web;
  // The zero byte separates the two parts, so that "ab" with "c" and "a" with "bc" give different
  // keys. StillAllowed builds its key the same way; the two must change together, or live
  // connections would be judged revoked.
  std::string key = id.key;
  key.push_back('\0');
  key += current->web_app->key;
  {
    // Taken while the gateway's mutex is held; the reverse order could deadlock.
    std::lock_guard g(c.mu);
    // The first authorized request pins the identity and settings to the connection. Later
    // requests must produce the same key, so a change of either ends the use of this connection
    // and the member has to open a new one.
    if (c.auth_key.empty()) c.auth_key = key;
    if (c.auth_key != key) {
      out.status = 403;
      out.reason = "access_revoked";
      out.message = "Your access to " + name + " changed. Reload the page.";
      return out;
    }
  }
  out.resource = *current;
  out.identity = id;
  return out;
}

base::Result<std::vector<WebAppSigningKey>> Proxy::WebAppSigningKeys() {
  return web_->keys.Published(opts_.now());
}

bool Proxy::HasWebApps() const {
  std::lock_guard lk(mu_);
  return !web_apps_.empty();
}

void Proxy::HandleWebApp(const base::Context& ctx, std::shared_ptr<userspace::Conn> conn,
                         base::AddrPort source, base::AddrPort target) {
  auto c = std::make_shared<WebConn>(*this, std::move(conn), source, target);
  if (!RegisterSession(c.get())) {
    (void)c->conn->Close();  // closing on the way out: its error changes nothing
    return;
  }
  // Declared after c, so it is destroyed first: the session leaves the registry while the WebConn
  // still exists, also when Serve throws.
  struct Unregister {
    Proxy& p;
    WebConn* c;
    ~Unregister() { p.UnregisterSession(c); }
  } unregister{*this, c.get()};
  c->Serve(ctx);
}

// ---- the connection ----

WebConn::WebConn(Proxy& p, std::shared_ptr<userspace::Conn> c, base::AddrPort src,
                 base::AddrPort dst)
    : proxy(p),
      source(src),
      target(dst),
      conn(std::make_shared<TrackedConn>(std::move(c), bytes_in, bytes_out)) {}

WebConn::~WebConn() = default;

// Exchanging with zero hands each counted byte to exactly one caller. With several HTTP/2 streams
// open, the request that finishes first takes what all of them moved so far, so totals are exact
// per connection but not per request.
std::pair<std::int64_t, std::int64_t> WebConn::TakeBytes() {
  return {bytes_in.exchange(0), bytes_out.exchange(0)};
}

std::shared_ptr<WebWindow> WebConn::Window() {
  std::lock_guard lk(mu);
  return window_;
}

base::Result<http::ServerCertificate> WebConn::Certificate(std::string_view server_name) {
  const std::string src = source.Addr().String();
  auto found = proxy.WebAppForServerName(target, server_name);
  if (!found) {
    base::log::Warn("pam.web_app.handshake.rejected",
                    {{"target", target.String()},
                     {"source", src},
                     {"server_name", base::CutText(server_name, 255)},
                     {"reason", "unknown_server_name"}});
    return kErrNoWebAppForName;
  }
  {
    std::lock_guard lk(mu);
    // The first handshake that finds a resource fixes it for the connection's life. It is stored
    // before the certificate is obtained, because requests can arrive as soon as the handshake
    // completes.
    if (!resolved_) {
      resource_ = *found;
      resolved_ = true;
    }
  }
  // A resource without usable web-app settings takes the same error path as one whose certificate
  // can't be issued.
  base::Result<ServingCertificateValue> cert =
      found->web_app ? proxy.ServingCertificate(*found)
                     : base::Result<ServingCertificateValue>(kErrX509CaKeyNotHere);
  if (cert) return cert->tls;
  // The cause told to the session table depends on the source: one that has no access is reported
  // as "not_authorized" whatever the certificate error was.
  const std::string reason = found->Allows(source.Addr()) ? "ca_key_unavailable" : "not_authorized";
  base::log::Warn(
      "pam.web_app.handshake.rejected",
      {{"resource_id", found->id}, {"source", src}, {"reason", reason}, {"err", cert.error()}});
  // The handshake's bytes are taken here, since no request window exists to count them in.
  const auto [in, out] = TakeBytes();
  proxy.Web().sessions.RejectHandshake(found->id, source.Addr(), reason, in, out);
  return cert.error();
}

void WebConn::Serve(const base::Context& ctx) {
  base::Runtime* rt = proxy.options().runtime;
  if (rt == nullptr) {
    base::log::Warn("pam.web_app.connection.no_event_loop",
                    {{"target", target.String()}, {"source", source.Addr().String()}});
    (void)conn->Close();  // closing on the way out: its error changes nothing
    return;
  }
  auto listener = std::make_shared<SingleConnListener>(conn);
  const http::ServerOptions so = SessionServerOptions(proxy.options());
  // Captures this without owning it. HandleWebApp keeps the WebConn alive until Serve returns.
  http::CertificateFunc choose = [this](std::string_view name) { return Certificate(name); };
  auto server = std::make_shared<http::Server>(*this, std::move(choose),
                                               std::vector<std::string>{"h2", "http/1.1"}, so);
  ServeUntilClosed(*rt, ctx, *conn, conn->Closed(), std::move(server), listener);
  std::shared_ptr<WebWindow> window;
  {
    std::lock_guard lk(mu);
    // Set under mu, the mutex under which ServeHTTP checks it and adds to handlers_. A request is
    // therefore either counted before Wait starts or turned away; without this, one could start
    // after Wait and use a WebConn that is being destroyed.
    draining_ = true;
    window = window_;
  }
  handlers_.Wait();
  std::int64_t resets = 0;
  std::string resource_id;
  {
    std::lock_guard lk(mu);
    // Resets counted since the last summary would otherwise be lost, as AuditReset logs only when
    // another reset arrives.
    resets = std::exchange(resets_unaudited_, 0);
    resource_id = resource_.id;
  }
  if (resets > 0) LogResets(resource_id, resets);
  // Bytes moved after the last request took the counters go to the most recent window. If there
  // was no request window, there is nothing to add them to.
  if (window) {
    const auto [in, out] = TakeBytes();
    proxy.Web().sessions.AddBytes(window, in, out);
  }
}

void WebConn::Shutdown(std::string_view outcome, std::string_view) {
  (void)conn->Close();  // closing on the way out: its error changes nothing
  if (outcome == "revoked") {
    base::log::Info("pam.web_app.connection.revoked",
                    {{"target", target.String()}, {"source", source.Addr().String()}});
  }
}

bool WebConn::StillAllowed(const std::map<std::string, Resource>& by_id,
                           const std::unordered_map<base::Addr, SourceIdentity>& members) const {
  Resource resource;
  std::string key;
  {
    std::lock_guard lk(mu);
    // Before the handshake has picked a resource there is nothing to revoke.
    if (!resolved_) return true;
    resource = resource_;
    key = auth_key;
  }
  const auto it = by_id.find(resource.id);
  if (it == by_id.end() || it->second.target != resource.target) return false;
  if (!it->second.Allows(source.Addr())) return false;
  // No request has been authorized yet, so there is no pinned identity to compare; the first
  // request will be checked by AuthorizeWebApp.
  if (key.empty()) return true;
  const auto m = members.find(source.Addr());
  if (m == members.end() || !m->second.web.ok || !it->second.web_app) return false;
  std::string now_key = m->second.web.key;
  now_key.push_back('\0');
  now_key += it->second.web_app->key;
  return now_key == key;
}

// ---- requests ----

http::Task<void> WebConn::ServeJWKS(http::ResponseWriter& w) {
  auto keys = proxy.Web().keys.Published(proxy.options().now());
  if (!keys) {
    co_await WriteWebAppPage(w, 503, "The Corvane Gateway can't read its token signing keys.");
    co_return;
  }
  const std::string body = WebAppJWKS(*keys);
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "max-age=300");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  co_await w.Write(http::AsBytes(body));
}

http::Task<void> WebConn::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  Resource resource;
  {
    std::lock_guard lk(mu);
    // Returns without an answer or an audit record.
    if (draining_ || !resolved_) co_return;
    handlers_.Add(1);
    resource = resource_;
  }
  // Declared before the request's other resources so that Done runs after they are destroyed, on
  // every way out including an exception.
  struct Leave {
    base::WaitGroup& wg;
    ~Leave() { wg.Done(); }
  } leave{handlers_};

  const Options& o = proxy.options();
  // A zero or negative setting means 60 seconds, not "no limit".
  const base::Duration idle =
      o.body_idle_timeout > base::Duration::zero() ? o.body_idle_timeout : std::chrono::seconds(60);
  auto watched = WatchRequestBody(w, r, idle);
  const bool served = resource.ServesHost(r.host);
  // Answered before the session window is opened and before authorization, so fetching the keys is
  // neither audited nor counted as a request, and needs no member identity.
  if (served && r.path == kJWKSPath && (r.method == "GET" || r.method == "HEAD")) {
    co_await ServeJWKS(w);
    co_return;
  }

  const base::SystemTime start = o.now();
  WebAppSessions& sessions = proxy.Web().sessions;
  std::shared_ptr<WebWindow> window = sessions.Begin(resource.id, source.Addr());
  {
    std::lock_guard lk(mu);
    // Replaced by each request, so Serve finds the latest window when the connection ends.
    window_ = window;
  }
  // Remembers the status written to the member; zero later means that nothing was answered.
  StatusRecorder rec(w);
  WebAppRequest audit;
  audit.time = start;
  audit.session_id = window->id;
  audit.resource_id = resource.id;
  audit.resource_name = resource.name;
  audit.source = source.Addr().String();
  audit.method = base::CutText(r.method, 32);
  audit.host = base::CutText(r.host, 255);
  audit.path = AuditWebAppPath(r.path);
  // Records that there was a query without recording its content.
  audit.has_query = r.target.find('?') != std::string::npos;
  WebAppResult result;
  result.window = window;

  // An exception is held back until the window is finished and the audit record written, then
  // rethrown at the end.
  std::exception_ptr failure;
  try {
    if (!served) {
      result.outcome = WebAppOutcome::kDenied;
      result.reason = "unsupported_request";
      // HTTP/2 clients may reuse a connection for another host that its certificate covers. Status
      // 421 tells them to retry on a separate connection, which then gets its own resource.
      co_await WriteWebAppPage(rec, 421,
                               "This connection is for " + resource.name +
                                   ". Corvane doesn't pass requests for other hosts over it.");
    } else {
      co_await Handle(rec, r, resource, audit, result, std::move(watched));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  const auto [in, out] = TakeBytes();
  sessions.Finish(window, result.outcome, result.reason, in, out);
  // Nothing reached the app and nothing was answered: the member reset the request first.
  const bool reset = result.outcome == WebAppOutcome::kNone && rec.status == 0 && r.ctx.Done() &&
                     !result.body_timeout;
  // Falls back to the upstream's status when nothing was written to the member.
  audit.status = rec.status != 0 ? rec.status : result.status;
  audit.duration_ms = Millis(start, o.now());
  audit.outcome = reset ? "reset" : OutcomeText(result.outcome);
  if (result.outcome == WebAppOutcome::kDenied || result.outcome == WebAppOutcome::kFailed) {
    audit.reason = result.reason;
  }
  // Comes last so that it overrides the outcome: an app that already answered 200 while the
  // request body stalled is still audited as failed.
  if (result.body_timeout) {
    audit.outcome = "failed";
    audit.reason = "request_body_timeout";
  }
  // AuditReset runs only for resets, because it counts each call as one.
  if (!reset || AuditReset(resource.id)) o.audit_web_app(audit);
  if (failure) std::rethrow_exception(failure);
}

bool WebConn::AuditReset(const std::string& resource_id) {
  const base::SystemTime now = proxy.options().now();
  std::int64_t summed = 0;
  {
    std::lock_guard lk(mu);
    // Resets 1 to 10 are audited. The 11th starts a period with a count of 1; if the 51st comes 60
    // seconds later, resets 11 to 51 are logged as 41 and the next one starts a new period. No
    // timer is involved: a reset has to arrive for a summary to be written.
    if (++resets_ <= kResetsAudited) return true;
    // The period of the next summary begins with its first reset.
    if (resets_unaudited_++ == 0) resets_since_ = now;
    if (now - resets_since_ < kResetSummaryEvery) return false;
    summed = std::exchange(resets_unaudited_, 0);
  }
  // Logged after mu is released, so other streams don't wait for the log.
  LogResets(resource_id, summed);
  return false;
}

void WebConn::LogResets(const std::string& resource_id, std::int64_t count) {
  base::log::Warn(
      "pam.web_app.requests.reset",
      {{"resource_id", resource_id}, {"source", source.Addr().String()}, {"count", count}});
}

// Checks run from cheap to costly, and signing comes last. Each refusal fills in result before
// writing its page, so the audit has the outcome even if the write throws.
http::Task<void> WebConn::Handle(http::ResponseWriter& w, http::Request& r,
                                 const Resource& resolved, WebAppRequest& audit,
                                 WebAppResult& result, std::shared_ptr<IdleBody> watched) {
  const std::string& name = resolved.name;
  if (r.method == "CONNECT") {
    result.outcome = WebAppOutcome::kDenied;
    result.reason = "unsupported_request";
    co_await WriteWebAppPage(w, 405, "Corvane doesn't pass CONNECT requests to " + name + ".");
    co_return;
  }
  Proxy::WebAccess access = proxy.AuthorizeWebApp(*this, resolved);
  if (!access.reason.empty()) {
    // A missing CA key or unusable settings are the gateway's failure; the other reasons are
    // refusals of the member.
    result.outcome =
        access.reason == "ca_key_unavailable" ? WebAppOutcome::kFailed : WebAppOutcome::kDenied;
    result.reason = access.reason;
    co_await WriteWebAppPage(w, access.status, access.message);
    co_return;
  }
  audit.user = access.identity.user;
  audit.groups = access.identity.groups;
  const WebApp& app = *access.resource.web_app;
  const std::string& current_name = access.resource.name;
  if (!app.rules.empty()) {
    // Needed only when rules exist: a path like "/public/../admin" could match a rule as one path
    // and be served by the app as another.
    if (!CheckableRequest(r)) {
      result.outcome = WebAppOutcome::kDenied;
      result.reason = "unsupported_request";
      co_await WriteWebAppPage(
          w, 400,
          "Corvane can't check this request against the access rules for " + current_name +
              ". It only passes paths without empty, \".\" or \"..\" segments, backslashes, "
              "semicolons or encoded characters left after decoding, with an upper-case method "
              "and no method override header.");
      co_return;
    }
    const WebApp::Verdict v = app.Decide(r.method, r.path, access.identity.group_ids);
    // Recorded for allowed requests too, so the audit shows which rule let them through.
    audit.rule = v.rule;
    if (!v.allowed) {
      result.outcome = WebAppOutcome::kDenied;
      result.reason = "rule_denied";
      co_await WriteWebAppPage(
          w, 403, "The access rules for " + current_name + " don't allow this request.");
      co_return;
    }
  }
  // The member reset the request meanwhile (a flood of HTTP/2 streams reset as they open):
  // nothing is signed or sent for it.
  if (r.ctx.Done()) co_return;
  const Options& o = proxy.options();
  auto key = proxy.Web().keys.Signing(o.now());
  // A missing key and a failed signature end in the same branch below. The log gets the error, the
  // member only a general message.
  base::Result<std::string> token = key ? SignWebAppToken(*key, app, access.identity, o.now())
                                        : base::Result<std::string>(key.error());
  if (!token) {
    result.outcome = WebAppOutcome::kFailed;
    result.reason = "signing_key_unavailable";
    base::log::Error("pam.web_app.token.sign_failed",
                     {{"resource_id", access.resource.id}, {"err", token.error()}});
    co_await WriteWebAppPage(w, 503,
                             "The Corvane Gateway for " + current_name +
                                 " can't sign the identity token for the app. Ask your Corvane "
                                 "admin.");
    co_return;
  }
  co_await Forward(w, r, access.resource, access.identity, *token, result, std::move(watched));
}

namespace {

// What the reverse proxy asks of the connection for one request.
class WebHooks final : public http::ProxyHooks {
 public:
  // Most arguments are kept as references, so they must outlive the hooks; they live in the frames
  // of Handle and ServeHTTP, which wait for Forward.
  WebHooks(WebConn& c, const Resource& resource, const WebIdentity& identity,
           const std::string& token, std::shared_ptr<WebWindow> window, WebAppResult& result,
           std::shared_ptr<IdleBody> watched)
      : c_(c),
        resource_(resource),
        identity_(identity),
        token_(token),
        window_(std::move(window)),
        result_(result),
        watched_(std::move(watched)),
        wrote_(std::make_shared<std::atomic<bool>>(false)) {}

  void Rewrite(http::Request& out) override {
    out.scheme = resource_.web_app->scheme;
    // out.host stays the member's: the transport dials the upstream's address.
    SetWebAppIdentity(out.header, out.trailer, token_, c_.source.Addr().String(), out.host,
                      identity_);
    // The callback owns a share of the flag instead of pointing at this object, so it can run
    // after the hooks are gone.
    auto wrote = wrote_;
    out.wrote_headers = [wrote] { wrote->store(true); };
  }

  http::Task<base::Error> ModifyResponse(http::Response& res) override {
    // From here on the request counts as proxied, even if copying the response to the member fails
    // later.
    result_.outcome = WebAppOutcome::kProxied;
    result_.status = res.status;
    c_.proxy.Web().sessions.MarkProxied(window_);
    co_return base::Error{};
  }

  // The order of the checks matters. An expired body is tested first, since it would otherwise
  // pass for an unreachable app. An error with the member still there is the upstream's. If the
  // member left, the request counts as proxied once its headers had gone out; otherwise the
  // outcome stays kNone and ServeHTTP can treat it as a reset.
  http::Task<void> HandleError(http::ResponseWriter& w, http::Request& r,
                               base::Error err) override {
    if (watched_ && watched_->Expired()) {
      result_.body_timeout = true;
      co_await WriteWebAppPage(
          w, 408, "Corvane stopped waiting for the rest of the request to " + resource_.name + ".");
      co_return;
    }
    if (!r.ctx.Done()) {
      // A response has already begun, so an error page can't replace it any more.
      if (result_.outcome == WebAppOutcome::kProxied) co_return;
      result_.outcome = WebAppOutcome::kFailed;
      result_.reason = "target_unreachable";
      base::log::Warn(
          "pam.web_app.request.failed",
          {{"resource_id", resource_.id}, {"reason", "target_unreachable"}, {"err", err}});
      co_await WriteWebAppPage(
          w, 502, "The Corvane Gateway for " + resource_.name + " can't reach the app.");
      co_return;
    }
    // The member went away: nothing to answer.
    if (wrote_->load()) result_.outcome = WebAppOutcome::kProxied;
  }

 private:
  WebConn& c_;
  const Resource& resource_;
  const WebIdentity& identity_;
  const std::string& token_;
  std::shared_ptr<WebWindow> window_;
  WebAppResult& result_;
  std::shared_ptr<IdleBody> watched_;
  std::shared_ptr<std::atomic<bool>> wrote_;
};

}  // namespace

http::Task<void> WebConn::Forward(http::ResponseWriter& w, http::Request& r,
                                  const Resource& resource, const WebIdentity& identity,
                                  const std::string& token, WebAppResult& result,
                                  std::shared_ptr<IdleBody> watched) {
  // This shared_ptr keeps the transport alive for the whole request, even if a settings change
  // drops it from the pool meanwhile.
  auto transport = proxy.Web().Transport(resource, proxy.options().dial);
  WebHooks hooks(*this, resource, identity, token, result.window, result, std::move(watched));
  co_await http::ReverseProxy(*transport, hooks, w, r);
}

}  // namespace corvane::pam
