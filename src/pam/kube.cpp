/*
 * Serves a member's connection to a Kubernetes resource and forwards its requests to the API
 * server with the gateway's own token and impersonation headers. Proxy::HandleKubernetes registers
 * a KubeSession and runs Serve, which runs an HTTP server on that one connection until it closes.
 * ServeHTTP audits each request around Handle, which authorizes it and passes it to ServeRequest
 * or, for upgrades, ServeStream. KubeState shares serving certificates and upstream transports
 * between sessions. Requests and Shutdown note outcomes under the session's mu, and Finish derives
 * the final report from them.
 */
#include "pam/kube.h"

#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "http/reverse_proxy.h"

namespace corvane::pam {

namespace {

// ModifyResponse returns these three and HandleError chooses the reply by them. This one has no
// case of its own there and ends as target_unreachable.
const base::Error kErrSwitchedProtocols =
    base::Error::New("api server switched protocols on a request that wasn't an upgrade");
const base::Error kErrWouldAcceptUpgrade = base::Error::New(
    "api server would accept the exec or attach over a protocol the gateway can't record");
const base::Error kErrRejectedToken =
    base::Error::New("api server rejected the gateway service account token");

// The name expected in the API server's certificate, since the target is dialled by address;
// clusters commonly include it.
constexpr std::string_view kUpstreamServerName = "kubernetes.default.svc";

std::int64_t Millis(SystemTime from, SystemTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A body whose first bytes were read ahead: they come first, then the rest.
class PrefixBody final : public http::Body {
 public:
  PrefixBody(std::string head, std::shared_ptr<http::Body> rest, bool rest_ended)
      : head_(std::move(head)), rest_(std::move(rest)), rest_ended_(rest_ended) {}
  http::Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    // A small buffer takes the head in several reads: 10 bytes through a buffer of 4 come as 4, 4
    // and 2.
    if (off_ < head_.size()) {
      const std::size_t n = std::min(buf.size(), head_.size() - off_);
      std::memcpy(buf.data(), head_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    // The end was already seen while reading ahead, so it is repeated here and rest_ is not read
    // past it.
    if (rest_ended_) co_return http::ErrBodyEOF;
    co_return co_await rest_->Read(buf);
  }
  void Close() override { rest_->Close(); }
  const http::Header& Trailers() const override { return rest_->Trailers(); }

 private:
  std::string head_;
  std::size_t off_ = 0;
  std::shared_ptr<http::Body> rest_;
  bool rest_ended_;
};

}  // namespace

// Serves as the upstream host and also as the text by which KubeState notices that a resource has
// moved.
std::string TargetText(base::AddrPort target) {
  return target.Addr().String() + ":" + std::to_string(target.Port());
}

// A bad user gives up the whole identity, and ok is not set; a bad group is only left out.
// Kubernetes reserves the "system:" prefix for itself, and system:masters has full rights, so
// groups {dev, system:masters} become {dev}.
Impersonation NewImpersonation(const Identity& id) {
  Impersonation m;
  if (!ValidIdentityValue(id.user) || id.user.starts_with("system:")) return m;
  m.user = id.user;
  for (const std::string& g : id.groups) {
    if (ValidIdentityValue(g) && !g.starts_with("system:")) m.groups.push_back(g);
  }
  m.key = IdentityKey(m.user, m.groups);
  m.ok = true;
  return m;
}

// ---- Kubernetes state ----

base::Result<SigningKey> KubeState::ServingKey() {
  std::lock_guard lk(mu_);
  // One key serves the certificates of all resources. A failed attempt stores nothing, so the next
  // call tries again.
  if (!leaf_key_) {
    auto key = NewServingKey();
    if (!key) return key.error();
    leaf_key_ = std::move(*key);
  }
  return leaf_key_;
}

// key is the text of ServingCacheKey: when it changes, the stored certificate no longer counts.
std::optional<ServingCertificateValue> KubeState::CachedCert(const std::string& id,
                                                             const std::string& key,
                                                             SystemTime now) {
  std::lock_guard lk(mu_);
  const auto it = certs_.find(id);
  if (it == certs_.end() || it->second.names != key) return std::nullopt;
  // The last hour counts as expired, so that no new session starts on a certificate about to run
  // out: one that ends at 12:00 is a miss from 11:00 on.
  if (!(now < it->second.expires - std::chrono::hours(1))) return std::nullopt;
  return it->second.certificate;
}

// Two sessions may miss the cache at once and both sign; the later store wins, and each goes on
// with its own certificate.
void KubeState::StoreCert(const std::string& id, const std::string& key,
                          ServingCertificateValue cert, SystemTime expires) {
  std::lock_guard lk(mu_);
  certs_[id] = ServingCert{std::move(cert), expires, key};
}

// Drops the state of resources that are gone and, for upstreams, also of those whose target has
// moved.
void KubeState::Retain(const std::map<std::string, Resource>& by_id) {
  std::vector<std::shared_ptr<http::Transport>> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto it = certs_.begin(); it != certs_.end();) {
      it = by_id.count(it->first) ? std::next(it) : certs_.erase(it);
    }
    for (auto it = upstreams_.begin(); it != upstreams_.end();) {
      const auto r = by_id.find(it->first);
      if (r != by_id.end() && TargetText(r->second.target) == it->second.address) {
        ++it;
        continue;
      }
      // Kept alive here so that the connections are closed after mu_ is released. A request in
      // flight holds its own reference to the transport.
      dropped.push_back(it->second.transport);
      it = upstreams_.erase(it);
    }
  }
  for (auto& t : dropped) t->CloseIdleConnections();
}

std::shared_ptr<http::Transport> KubeState::upstream(const Resource& r,
                                                     std::shared_ptr<http::CertPool> roots,
                                                     const DialFunc& dial) {
  std::shared_ptr<http::Transport> old;
  std::shared_ptr<http::Transport> out;
  {
    std::lock_guard lk(mu_);
    const std::string address = TargetText(r.target);
    auto it = upstreams_.find(r.id);
    // roots is compared by pointer: a new pool object brings a new transport even when its
    // certificates are the same.
    if (it != upstreams_.end() && it->second.address == address && it->second.roots == roots) {
      return it->second.transport;
    }
    if (it != upstreams_.end()) old = it->second.transport;
    http::TransportOptions o;
    o.dial = dial;
    o.roots = roots;
    o.server_name = std::string(kUpstreamServerName);
    o.try_http2 = true;
    o.handshake_timeout = std::chrono::seconds(15);
    o.idle_timeout = std::chrono::seconds(90);
    o.max_idle_conns = 8;
    out = std::make_shared<http::Transport>(std::move(o));
    upstreams_[r.id] = KubeUpstream{address, roots, out};
  }
  // Only idle connections of the replaced transport are closed; requests still running on it can
  // finish.
  if (old) old->CloseIdleConnections();
  return out;
}

std::size_t KubeState::UpstreamCount() {
  std::lock_guard lk(mu_);
  return upstreams_.size();
}

// ---- the member's connection ----

TrackedConn::TrackedConn(std::shared_ptr<userspace::Conn> inner, std::atomic<std::int64_t>& in,
                         std::atomic<std::int64_t>& out)
    : inner_(std::move(inner)), in_(in), out_(out) {
  // closed_ ends when Close calls raise_, which lets others wait for the end of the connection.
  std::tie(closed_, raise_) = base::WithCancel(base::Context::Background());
}

base::Result<std::size_t> TrackedConn::Read(std::span<std::uint8_t> buf) {
  auto n = inner_->Read(buf);
  // Only bytes actually read are counted; an error adds nothing.
  if (n) in_ += static_cast<std::int64_t>(*n);
  return n;
}

base::Result<std::size_t> TrackedConn::Write(std::span<const std::uint8_t> buf) {
  auto n = inner_->Write(buf);
  if (n) out_ += static_cast<std::int64_t>(*n);
  return n;
}

bool TrackedConn::WriteAsync(std::span<const std::uint8_t> buf,
                             std::function<void(base::Result<std::size_t>)> done) {
  // The callback may run later, so it takes the counter's address and not this. The counter, a
  // member of the KubeSession, must outlive a pending write.
  std::atomic<std::int64_t>* out = &out_;
  return inner_->WriteAsync(buf, [out, done = std::move(done)](base::Result<std::size_t> r) {
    if (r) *out += static_cast<std::int64_t>(*r);
    done(std::move(r));
  });
}

// Raises closed_ after the inner connection is closed, and also when that close fails, so nobody
// is left waiting for it.
base::Error TrackedConn::Close() {
  base::Error err = inner_->Close();
  raise_();
  return err;
}

// ---- the gateway's side ----

base::Result<ServingCertificateValue> Proxy::ServingCertificate(const Resource& r) {
  // No CA for the resource and no private key for it on this gateway give the same error, as
  // neither case allows signing.
  if (!r.serving_ca) return kErrX509CaKeyNotHere;
  const auto key = opts_.x509_ca_keys.find(r.serving_ca->key_id);
  if (key == opts_.x509_ca_keys.end()) return kErrX509CaKeyNotHere;
  const std::string names = ServingCacheKey(r);
  const SystemTime now = opts_.now();
  // Before the cache: a cached leaf is not served once its CA has expired.
  if (!(now < CertNotAfter(r.serving_ca->ca.get()))) return kErrX509CaExpired;
  if (auto cached = kube_->CachedCert(r.id, names, now)) return *cached;
  auto leaf_key = kube_->ServingKey();
  if (!leaf_key) return leaf_key.error();
  auto leaf = SignServingCert(r.serving_ca->ca.get(), key->second.get(), *leaf_key, now, r);
  if (!leaf) return leaf.error();
  kube_->StoreCert(r.id, names, leaf->cert, leaf->not_after);
  return leaf->cert;
}

// Looked up by target and then compared by id, because the address may belong to another resource
// by now. Serve uses the answer to choose the reason for a refusal.
bool Proxy::KubeSourceAllowed(const Resource& r, base::Addr source) const {
  std::lock_guard lk(mu_);
  const auto it = resources_.find(r.target);
  return it != resources_.end() && it->second.id == r.id && it->second.Allows(source);
}

// Runs for each request against the current tables, so a change of access also reaches connections
// already open. An empty reason means allowed. It takes mu_ and then s.mu; taking them the other
// way round elsewhere could deadlock.
Proxy::KubeAccess Proxy::AuthorizeKube(KubeSession& s) {
  KubeAccess out;
  const std::string& name = s.resource.name;
  std::lock_guard lk(mu_);
  const auto it = resources_.find(s.resource.target);
  if (it == resources_.end() || it->second.id != s.resource.id ||
      !it->second.Allows(s.source.Addr())) {
    out.reason = "not_authorized";
    out.message = "You don't have access to " + name + " through Corvane.";
    return out;
  }
  const auto member = identities_.find(s.source.Addr());
  if (member != identities_.end() && member->second.kube.ok) {
    const Impersonation& m = member->second.kube;
    std::lock_guard g(s.mu);
    // The first authorized request fixes the identity of the session. If the member's key differs
    // later, requests are refused even though the new identity might have access: a session stays
    // with one identity.
    if (s.identity_key.empty()) s.identity_key = m.key;
    if (s.identity_key != m.key) {
      out.reason = "access_revoked";
      out.message = "Your access to " + name + " changed. Run the command again.";
      return out;
    }
    out.user = m.user;
    out.groups = m.groups;
    // The current entry, not the copy taken when the connection was made, so the request runs with
    // today's settings of the resource.
    out.resource = it->second;
    return out;
  }
  out.reason = "identity_not_allowed";
  out.message =
      "Corvane can't pass this device's identity to " + name + ". Ask your Corvane admin.";
  return out;
}

void Proxy::HandleKubernetes(const base::Context& ctx, std::shared_ptr<userspace::Conn> conn,
                             base::AddrPort source, const Resource& r) {
  auto s =
      std::make_shared<KubeSession>(*this, NewSessionID(), r, source, std::move(conn), opts_.now(),
                                    NewRecordingBudget(opts_.recording.max_bytes));
  // A refused session ends here without any event, since Serve and with it Finish never run.
  if (!RegisterSession(s.get())) {
    (void)s->conn->Close();  // closing on the way out: its error changes nothing
    return;
  }
  // Declared after s and so destroyed before it: the proxy drops its raw pointer while the session
  // still exists, also when Serve throws.
  struct Unregister {
    Proxy& p;
    KubeSession* s;
    ~Unregister() { p.UnregisterSession(s); }
  } unregister{*this, s.get()};
  s->Serve(ctx);
}

// ---- the session ----

KubeSession::KubeSession(Proxy& p, std::string session_id, Resource r, base::AddrPort src,
                         std::shared_ptr<userspace::Conn> c, SystemTime start,
                         std::shared_ptr<RecordingBudget> b)
    : proxy(p),
      id(std::move(session_id)),
      resource(std::move(r)),
      source(src),
      started(start),
      budget(std::move(b)),
      conn(std::make_shared<TrackedConn>(std::move(c), bytes_in, bytes_out)) {}

KubeSession::~KubeSession() = default;

namespace {}  // namespace

void KubeSession::Serve(const base::Context& ctx) {
  // Runs on every way out, so early refusals are reported as well.
  struct Finish {
    KubeSession& s;
    ~Finish() { s.Finish(); }
  } finish_on_exit{*this};

  const std::string src = source.Addr().String();
  const bool source_allowed = proxy.KubeSourceAllowed(resource, source.Addr());
  auto cert = proxy.ServingCertificate(resource);
  if (!cert) {
    // A source without access is recorded as not_authorized, whatever is wrong with the
    // certificate.
    const std::string reason = source_allowed ? "ca_key_unavailable" : "not_authorized";
    NoteDenied(reason);
    base::log::Warn("pam.kubernetes.session.denied", {{"session_id", id},
                                                      {"resource_id", resource.id},
                                                      {"source", src},
                                                      {"reason", reason},
                                                      {"err", cert.error()}});
    (void)conn->Close();  // refused: closing is all that is left
    return;
  }
  base::Runtime* rt = proxy.options().runtime;
  // Neither denied nor failed is noted here, so Finish reports nothing and the log line is the
  // only trace.
  if (rt == nullptr) {
    base::log::Warn("pam.kubernetes.session.no_event_loop",
                    {{"session_id", id}, {"resource_id", resource.id}, {"source", src}});
    (void)conn->Close();  // refused: closing is all that is left
    return;
  }

  auto listener = std::make_shared<SingleConnListener>(conn);
  const http::ServerOptions so = SessionServerOptions(proxy.options());
  // HTTP/2 is listed ahead of HTTP/1.1, which remains for clients that can't use it.
  auto server = std::make_shared<http::Server>(*this, cert->tls,
                                               std::vector<std::string>{"h2", "http/1.1"}, so);
  ServeUntilClosed(*rt, ctx, *conn, conn->Closed(), std::move(server), listener);
  {
    // ServeHTTP tests draining_ and joins handlers_ under the same lock. Each request is therefore
    // either counted before Wait or turned away; otherwise one could start late and use a session
    // that is already gone.
    std::lock_guard lk(mu);
    draining_ = true;
  }
  handlers_.Wait();
}

// The caller holds mu, which guards first_recording_. The byte counts are those of this moment, so
// an "active" event carries the traffic so far.
SessionEvent KubeSession::event(std::string outcome, std::string reason,
                                std::optional<SystemTime> ended) {
  SessionEvent e;
  e.id = id;
  e.resource_id = resource.id;
  e.protocol = "kubernetes";
  e.source_addr = source.Addr().String();
  e.outcome = std::move(outcome);
  e.reason = std::move(reason);
  e.recording = first_recording_;
  e.started_at = started;
  e.ended_at = ended;
  e.bytes_in = bytes_in.load();
  e.bytes_out = bytes_out.load();
  return e;
}

// The session becomes active with its first proxied request and is reported once. The report goes
// out after mu is released, so it holds up nothing that needs the lock.
void KubeSession::MarkProxied() {
  SessionEvent e;
  {
    std::lock_guard lk(mu);
    if (active_reported_) return;
    active_reported_ = true;
    e = event("active", "", std::nullopt);
  }
  base::log::Info("pam.kubernetes.session.started",
                  {{"session_id", id}, {"resource_id", resource.id}, {"source", e.source_addr}});
  proxy.options().report(e);
}

// Reports the end at most once. Having proxied anything outweighs refusals: a session with one
// allowed and one denied request ends as "closed", not "denied". If nothing was proxied, a denial
// outweighs a failure.
void KubeSession::Finish() {
  const SystemTime ended = proxy.options().now();
  SessionEvent e;
  {
    std::lock_guard lk(mu);
    if (final_reported_) return;
    std::string outcome, reason;
    if (active_reported_) {
      // Any other outcome given to Shutdown is reported as "closed", without its reason.
      if (end_outcome_ == "revoked") {
        outcome = "revoked";
        reason = end_reason_;
      } else {
        outcome = "closed";
      }
    } else if (!deny_reason_.empty()) {
      outcome = "denied";
      reason = deny_reason_;
    } else if (!fail_reason_.empty()) {
      outcome = "failed";
      reason = fail_reason_;
    } else {
      // Nothing was proxied, denied or failed, as when a client connects and leaves without a
      // request: no event is sent.
      return;
    }
    final_reported_ = true;
    e = event(outcome, reason, ended);
  }
  base::log::Info("pam.kubernetes.session.ended", {{"session_id", id},
                                                   {"resource_id", resource.id},
                                                   {"source", e.source_addr},
                                                   {"outcome", e.outcome},
                                                   {"reason", e.reason},
                                                   {"bytes_in", e.bytes_in},
                                                   {"bytes_out", e.bytes_out}});
  proxy.options().report(e);
}

// The first call decides the outcome and reason; later ones only close again. The outcome is set
// before anything is closed, so TrackStream already refuses new streams.
void KubeSession::Shutdown(std::string_view outcome, std::string_view reason) {
  std::function<void()> stream;
  {
    std::lock_guard lk(mu);
    if (end_outcome_.empty()) {
      end_outcome_ = outcome.empty() ? "closed" : std::string(outcome);
      end_reason_ = std::string(reason);
    }
    // Copied so that it can be called without mu: a closer that leads to UntrackStream would
    // otherwise deadlock.
    stream = stream_;
  }
  (void)conn->Close();  // closing on the way out: its error changes nothing
  if (stream) stream();
  if (outcome == "revoked") {
    base::log::Info(
        "pam.kubernetes.session.revoked",
        {{"session_id", id}, {"resource_id", resource.id}, {"source", source.Addr().String()}});
  }
}

// Whether an open session may go on under new tables. A resource that moved to another target ends
// it, as does a source or identity that no longer fits.
bool KubeSession::StillAllowed(
    const std::map<std::string, Resource>& by_id,
    const std::unordered_map<base::Addr, SourceIdentity>& members) const {
  const auto it = by_id.find(resource.id);
  if (it == by_id.end() || it->second.target != resource.target) return false;
  if (!it->second.Allows(source.Addr())) return false;
  std::string key;
  {
    std::lock_guard lk(mu);
    key = identity_key;
  }
  // No request has been authorized yet, so there is no identity to compare; AuthorizeKube checks
  // the first one when it comes.
  if (key.empty()) return true;
  const auto m = members.find(source.Addr());
  return m != members.end() && m->second.kube.ok && m->second.kube.key == key;
}

// The first reason stays, as in NoteFailed and NoteRecording, so the final event names what went
// wrong first.
void KubeSession::NoteDenied(std::string_view reason) {
  std::lock_guard lk(mu);
  if (deny_reason_.empty()) deny_reason_ = std::string(reason);
}

void KubeSession::NoteFailed(std::string_view reason) {
  std::lock_guard lk(mu);
  if (fail_reason_.empty()) fail_reason_ = std::string(reason);
}

void KubeSession::NoteRecording(std::string_view name) {
  std::lock_guard lk(mu);
  if (first_recording_.empty()) first_recording_ = std::string(name);
}

// Gives id.cast, then id-2.cast, id-3.cast. ProbeRecording uses up a number too, so the numbers of
// kept recordings may have gaps.
std::string KubeSession::NextRecordingName() {
  std::lock_guard lk(mu);
  ++recordings_;
  if (recordings_ == 1) return id + ".cast";
  return id + "-" + std::to_string(recordings_) + ".cast";
}

// False once Shutdown has begun: its closer would never be called, so the caller must not start
// the stream.
bool KubeSession::TrackStream(std::function<void()> closer) {
  std::lock_guard lk(mu);
  if (!end_outcome_.empty()) return false;
  stream_ = std::move(closer);
  return true;
}

void KubeSession::UntrackStream() {
  std::lock_guard lk(mu);
  stream_ = nullptr;
}

void KubeSession::SetImpersonation(http::Header& h, const std::string& token,
                                   const std::string& user,
                                   const std::vector<std::string>& groups) const {
  // The client's own identity headers go first, or it could name any user it likes. Matching the
  // prefix in lower case also catches Impersonate-Uid and the Impersonate-Extra- headers, however
  // they are spelled.
  h.DelIf([](std::string_view name) {
    const std::string lower = base::ToLower(name);
    return lower.starts_with("impersonate-") || lower.starts_with("x-remote-");
  });
  // The client's Authorization must not reach the API server, and its forwarding headers would be
  // taken for the gateway's word; the true source address is set below.
  for (const char* n : {"Authorization", "X-Real-Ip", "Forwarded", "X-Forwarded-For",
                        "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    h.Del(n);
  }
  h.Set("Authorization", "Bearer " + token);
  h.Set("Impersonate-User", user);
  // One header line per group, as Kubernetes expects; Set would keep only the last group.
  for (const std::string& g : groups) h.Add("Impersonate-Group", g);
  h.Set("X-Forwarded-For", source.Addr().String());
}

// Finds out whether a recording could be made now by creating one and discarding it. With
// recording off there is nothing to test.
base::Error KubeSession::ProbeRecording() {
  const RecordingOptions& ro = proxy.options().recording;
  if (ro.mode == kRecordingOff) return {};
  auto rec =
      Recording::CreateRecording(ro, budget, NextRecordingName(), false, proxy.options().now);
  if (!rec) return rec.error();
  (*rec)->Discard();
  return {};
}

// ---- replies ----

http::Task<void> WriteKubeStatus(http::ResponseWriter& w, const http::Request& r, int code,
                                 std::string_view message) {
  std::string body;
  std::string type = "application/json";
  // Requests for aggregated discovery name this group in Accept. They get the bare message, since
  // a JSON body could be read as a discovery document.
  if (r.header.Get("Accept").find("apidiscovery.k8s.io") != std::string_view::npos) {
    body = std::string(message);
    type = "text/plain; charset=utf-8";
  } else {
    body = KubeStatusJSON(code, message);
    // Without a JSON text the message itself is sent, so the reply still says something.
    if (body.empty()) {
      body = std::string(message);
      type = "text/plain; charset=utf-8";
    }
  }
  w.header().Set("Content-Type", type);
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(code);
  co_await w.Write(http::AsBytes(body));
}

// Notes the failure in the audit record, the session and the log, then answers. err goes to the
// log only; the member gets a fixed text. 503 stands for trouble on the gateway itself, 502 for an
// API server out of reach.
http::Task<void> KubeSession::Fail(http::ResponseWriter& w, http::Request& r,
                                   KubernetesRequest& audit, std::string_view reason,
                                   const base::Error& err) {
  audit.outcome = "failed";
  audit.reason = std::string(reason);
  NoteFailed(reason);
  base::log::Warn(
      "pam.kubernetes.request.failed",
      {{"session_id", id}, {"resource_id", resource.id}, {"reason", reason}, {"err", err}});
  std::string message = "The Corvane Gateway for " + resource.name;
  int code = 502;
  if (reason == "recording_unavailable") {
    code = 503;
    message += " can't record kubectl exec, attach or cp, so it doesn't run it. ";
    // A spent limit belongs to this session, so a new command can work; other recording errors
    // need an admin.
    message += err.Is(kErrRecordingLimit)
                   ? "The session reached its recording limit. Run the command again."
                   : "The gateway can't write recordings. Ask your Corvane admin.";
  } else if (reason == "cluster_credentials_unavailable") {
    code = 503;
    message +=
        " can't sign in to the cluster with its own service account. Ask your Corvane admin.";
  } else {
    message += " can't reach the Kubernetes API server.";
  }
  co_await WriteKubeStatus(w, r, code, message);
}

http::Task<void> KubeSession::DenyUnrecordable(http::ResponseWriter& w, http::Request& r,
                                               KubernetesRequest& audit) {
  audit.outcome = "denied";
  audit.reason = "recording_unsupported_protocol";
  NoteDenied("recording_unsupported_protocol");
  co_await WriteKubeStatus(w, r, 400,
                           "Corvane records kubectl exec and attach sessions, which needs kubectl "
                           "1.30 or later. Upgrade kubectl and try again.");
}

// Tests recording first: if the gateway can't record at all, advice to upgrade kubectl would not
// help the member.
http::Task<void> KubeSession::DenySPDY(http::ResponseWriter& w, http::Request& r,
                                       KubernetesRequest& audit) {
  if (base::Error err = ProbeRecording()) {
    co_await Fail(w, r, audit, "recording_unavailable", err);
    co_return;
  }
  co_await DenyUnrecordable(w, r, audit);
}

// Whether a 401 is about the gateway's token. Outside the API server's proxy paths it must be;
// behind them it may come from the proxied service, and then the member should see it.
http::Task<bool> GatewayUnauthorized(http::Response& res, const RequestInfo& info) {
  if (!info.ApiserverProxy()) co_return true;
  std::string_view media = res.header.Get("Content-Type");
  // "application/json; charset=utf-8" is cut to "application/json" before the comparison.
  if (const auto semi = media.find(';'); semi != std::string_view::npos)
    media = media.substr(0, semi);
  const std::string type = base::ToLower(base::TrimSpace(media));
  // For other types the content type decides alone, and the body stays unread.
  if (type != "application/json") co_return UnauthorizedFromAPIServer(type, "", false);
  // At most 4,097 bytes: one more than a Status may have.
  std::string head;
  bool failed = false;
  bool ended = false;
  std::uint8_t buf[4097];
  while (head.size() < sizeof buf) {
    // Asks only for what is still missing, so head can't pass the limit: with 4,000 bytes read, at
    // most 97 more.
    auto n = co_await res.body->Read(std::span<std::uint8_t>(buf, sizeof buf - head.size()));
    if (!n) {
      if (n.error().Is(http::ErrBodyEOF)) {
        ended = true;
      } else {
        failed = true;
      }
      break;
    }
    head.append(reinterpret_cast<const char*>(buf), *n);
  }
  const bool aimed = UnauthorizedFromAPIServer(type, head, failed);
  // Puts the bytes back in front, so that a 401 passed on to the member keeps its whole body.
  res.body = std::make_shared<PrefixBody>(std::move(head), res.body, ended);
  co_return aimed;
}

// ---- requests ----

namespace {

// What the reverse proxy asks of the session for one request.
class KubeHooks final : public http::ProxyHooks {
 public:
  // audit and info are kept by reference and must outlive the hooks; ServeHTTP holds both until
  // the request is over.
  KubeHooks(KubeSession& s, KubernetesRequest& audit, const RequestInfo& info, std::string token,
            std::string user, std::vector<std::string> groups, std::string target,
            bool refuse_upgrade, std::shared_ptr<IdleBody> watched)
      : s_(s),
        audit_(audit),
        info_(info),
        token_(std::move(token)),
        user_(std::move(user)),
        groups_(std::move(groups)),
        target_(std::move(target)),
        refuse_upgrade_(refuse_upgrade),
        watched_(std::move(watched)),
        wrote_(std::make_shared<std::atomic<bool>>(false)) {}

  void Rewrite(http::Request& out) override {
    out.scheme = "https";
    out.host = target_;
    out.header.Del("Host");
    // Without these two headers the request doesn't ask for a protocol switch, which is why
    // ModifyResponse treats a 101 as an error.
    out.header.Del("Connection");
    out.header.Del("Upgrade");
    s_.SetImpersonation(out.header, token_, user_, groups_);
    // The callback shares ownership of the flag, so it doesn't depend on the hooks still existing.
    auto wrote = wrote_;
    out.wrote_headers = [wrote] { wrote->store(true); };
  }

  http::Task<base::Error> ModifyResponse(http::Response& res) override {
    if (res.status == 101) co_return kErrSwitchedProtocols;
    // With refuse_upgrade_ set, the request was an upgrade sent on without its upgrade headers. A
    // 400 is read as the API server missing them, so it would have accepted the command; other
    // answers, such as 403 or 404, go to the member unchanged.
    if (res.status == 400 && refuse_upgrade_) co_return kErrWouldAcceptUpgrade;
    if (res.status == 401) {
      const bool aimed = co_await GatewayUnauthorized(res, info_);
      // The member can't mend the gateway's token, so this 401 is turned into an error of the
      // gateway.
      if (aimed) co_return kErrRejectedToken;
    }
    // Any other response counts as proxied, error statuses included: the API server has dealt with
    // the request.
    s_.MarkProxied();
    co_return base::Error{};
  }

  http::Task<void> HandleError(http::ResponseWriter& w, http::Request& r,
                               base::Error err) override {
    // Tested first, because a body that timed out also ends the forwarding with an error, which
    // would otherwise be blamed on the API server.
    if (watched_ && watched_->Expired()) {
      audit_.outcome = "failed";
      audit_.reason = "request_body_timeout";
      co_await WriteKubeStatus(w, r, 408,
                               "Corvane stopped waiting for the rest of the request body.");
      co_return;
    }
    if (!r.ctx.Done()) {
      if (err.Is(kErrWouldAcceptUpgrade)) {
        co_await s_.DenySPDY(w, r, audit_);
      } else if (err.Is(kErrRejectedToken)) {
        co_await s_.Fail(w, r, audit_, "cluster_credentials_unavailable", err);
      } else {
        co_await s_.Fail(w, r, audit_, "target_unreachable", err);
      }
      co_return;
    }
    // The member went away: nothing to answer.
    if (wrote_->load()) s_.MarkProxied();
  }

 private:
  KubeSession& s_;
  KubernetesRequest& audit_;
  const RequestInfo& info_;
  std::string token_;
  std::string user_;
  std::vector<std::string> groups_;
  std::string target_;
  bool refuse_upgrade_;
  std::shared_ptr<IdleBody> watched_;
  std::shared_ptr<std::atomic<bool>> wrote_;
};

}  // namespace

http::Task<void> KubeSession::ServeRequest(StatusRecorder& rec, http::Request& r,
                                           const std::string& user,
                                           const std::vector<std::string>& groups,
                                           std::shared_ptr<http::CertPool> roots,
                                           const Resource& res, const std::string& token,
                                           const RequestInfo& info, KubernetesRequest& audit,
                                           bool refuse_upgrade, std::shared_ptr<IdleBody> watched) {
  // Held until the request ends, so the transport survives when KubeState replaces or drops it
  // meanwhile.
  auto transport = proxy.Kube().upstream(res, std::move(roots), proxy.options().dial);
  // Set in advance; HandleError overwrites it when the request fails.
  audit.outcome = "allowed";
  KubeHooks hooks(*this, audit, info, token, user, groups, TargetText(res.target), refuse_upgrade,
                  std::move(watched));
  co_await http::ReverseProxy(*transport, hooks, rec, r);
}

http::Task<void> KubeSession::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  {
    std::lock_guard lk(mu);
    if (draining_) co_return;
    handlers_.Add(1);
  }
  // Declared early and so destroyed after the code below has run: Serve's wait ends only when the
  // audit record has been handed over.
  struct Leave {
    base::WaitGroup& wg;
    ~Leave() { wg.Done(); }
  } leave{handlers_};

  const Options& o = proxy.options();
  // Zero or a negative setting means 60 seconds, not "no limit".
  const base::Duration idle =
      o.body_idle_timeout > base::Duration::zero() ? o.body_idle_timeout : std::chrono::seconds(60);
  auto watched = WatchRequestBody(w, r, idle);
  const SystemTime start = o.now();
  const RequestInfo info = ParseRequestInfo(r);

  KubernetesRequest audit;
  audit.time = start;
  audit.session_id = id;
  audit.resource_id = resource.id;
  audit.resource_name = resource.name;
  audit.source = source.Addr().String();
  audit.method = r.method;
  audit.path = r.path;
  audit.verb = info.verb;
  audit.api_group = info.api_group;
  audit.api_version = info.api_version;
  audit.kube_namespace = info.kube_namespace;
  audit.resource = info.resource;
  audit.subresource = info.subresource;
  audit.name = info.name;
  if (info.resource == "pods" && info.subresource == "exec") {
    // Only the length is recorded, not the words: command=ls&command=-l counts 4 bytes.
    for (const std::string& c : r.QueryValues("command")) {
      audit.command_bytes += static_cast<std::int64_t>(c.size());
    }
  }
  if (auto c = r.QueryValue("container"); c.second) audit.container = c.first;
  StatusRecorder rec(w);

  // Kept and thrown again at the end, so that a request whose handler throws is audited like the
  // others.
  std::exception_ptr failure;
  try {
    co_await Handle(rec, r, info, audit, watched);
  } catch (...) {
    failure = std::current_exception();
  }
  // Taken from the recorder, which sees what was sent to the member, whoever wrote the reply.
  audit.status = rec.status;
  audit.duration_ms = Millis(start, o.now());
  o.audit(audit);
  if (failure) std::rethrow_exception(failure);
}

// Checks in a fixed order: method, access, path, kubelet commands, credentials. Each refusal fills
// in the audit record, notes the session's reason and answers before it returns, so nothing
// refused reaches the API server from here.
http::Task<void> KubeSession::Handle(StatusRecorder& rec, http::Request& r, const RequestInfo& info,
                                     KubernetesRequest& audit, std::shared_ptr<IdleBody> watched) {
  constexpr std::string_view kUnsupported = "recording_unsupported_protocol";
  // Comes before authorization, so the audit record of a CONNECT names no user.
  if (r.method == "CONNECT") {
    audit.outcome = "denied";
    audit.reason = std::string(kUnsupported);
    NoteDenied(kUnsupported);
    co_await WriteKubeStatus(rec, r, 405,
                             "Corvane doesn't pass CONNECT requests to the Kubernetes API server.");
    co_return;
  }
  Proxy::KubeAccess access = proxy.AuthorizeKube(*this);
  if (!access.reason.empty()) {
    audit.outcome = "denied";
    audit.reason = access.reason;
    NoteDenied(access.reason);
    co_await WriteKubeStatus(rec, r, 403, access.message);
    co_return;
  }
  // Filled in before the remaining checks, so their refusals are recorded with the member's name.
  audit.user = access.user;
  audit.groups = access.groups;
  // The decisions below rest on info, which is read from the path; a path the API server would
  // resolve differently could make that reading wrong.
  if (RefusesNonCanonical(r, info)) {
    audit.outcome = "denied";
    audit.reason = std::string(kUnsupported);
    NoteDenied(kUnsupported);
    co_await WriteKubeStatus(
        rec, r, 400,
        "Corvane only passes upgrade and API server proxy requests whose path "
        "is canonical: no empty, \".\" or \"..\" segments and no trailing slash.");
    co_return;
  }
  // Must come before the forwarding below: ServeRequest makes no recording and would let the
  // command run without one.
  if (info.RunsKubeletCommand()) {
    audit.outcome = "denied";
    audit.reason = std::string(kUnsupported);
    NoteDenied(kUnsupported);
    co_await WriteKubeStatus(rec, r, 403,
                             "Corvane can't record commands run through the API server proxy. Use "
                             "kubectl exec or kubectl attach instead.");
    co_return;
  }
  // Asked for with each request, so a renewed token takes effect on open sessions. It comes after
  // the access checks, so a refused member hears of the refusal and not of the gateway's
  // credentials.
  auto cred = proxy.options().kube_credentials->Current();
  if (!cred) {
    co_await Fail(rec, r, audit, "cluster_credentials_unavailable", cred.error());
    co_return;
  }
  if (IsUpgrade(r)) {
    co_await ServeStream(rec, r, access.user, access.groups, cred->roots, access.resource,
                         cred->token, info, audit);
    co_return;
  }
  // false, because this was no upgrade: a 400 from the API server is an ordinary answer and goes
  // to the member.
  co_await ServeRequest(rec, r, access.user, access.groups, cred->roots, access.resource,
                        cred->token, info, audit, false, std::move(watched));
}

}  // namespace corvane::pam
