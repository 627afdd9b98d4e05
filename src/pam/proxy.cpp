/*
 * Dispatches intercepted connections by their destination address and ends the sessions that a new
 * configuration or a shutdown no longer permits. Update builds fresh lookup tables without the
 * lock and swaps them in under it; Handle copies what it needs from them and serves unlocked. Live
 * sessions are held as raw pointers, so the revoking_ marks keep each one alive while Update or
 * Close calls it. A session registers before it is served and unregisters afterwards, and Close
 * waits for that up to its drain time.
 */
#include "pam/proxy.h"

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "pam/kube.h"
#include "pam/webapp.h"
#include "userspace/hostnet.h"

namespace corvane::pam {

namespace {

// The conflict of a resource with those accepted so far: the code and the id that keeps
// the target; an empty code for none.
struct Conflict {
  std::string code;
  std::string kept;
};

// The result depends on what was accepted earlier, so the order of calls decides who keeps a
// target. Web apps may share one as long as their alias names differ; every other protocol needs
// the target to itself.
Conflict TargetConflict(const Resource& r,
                        const std::unordered_map<base::AddrPort, Resource>& resources,
                        const std::unordered_map<base::AddrPort, std::vector<Resource>>& web) {
  if (const auto it = resources.find(r.target); it != resources.end())
    return {"duplicate_target", it->second.id};
  const auto wit = web.find(r.target);
  if (wit == web.end() || wit->second.empty()) return {};
  if (r.protocol == "web_app") {
    // One common name is enough: with "wiki" accepted, a second app answering to "wiki" and "docs"
    // is refused as a whole.
    const auto mine = r.AliasNames();
    for (const Resource& other : wit->second) {
      for (const std::string& name : other.AliasNames())
        if (std::find(mine.begin(), mine.end(), name) != mine.end())
          return {"duplicate_alias", other.id};
    }
    return {};
  }
  return {"duplicate_target", wit->second.front().id};
}

}  // namespace

bool Resource::Allows(base::Addr source) const {
  // The search needs allowed in ascending order, which Update establishes before it stores a
  // resource.
  return std::binary_search(allowed.begin(), allowed.end(), source);
}

std::string NewSessionID() {
  std::uint8_t b[16];
  ssh::RandomBytes(b, sizeof b);
  // Sets the version and variant bits of a version-4 UUID and keeps the other bits random: 0xAB
  // becomes 0x4B here, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // The 8-4-4-4-12 form.
  std::string out = base::HexEncode(std::span(b));
  // The positions are those of the finished string, so they must be applied in ascending order:
  // each counts the hyphens already inserted, and 32 digits become 36 characters.
  for (std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

// ---- SSH sessions ----

SshSession::SshSession(Proxy& p, std::string session_id, Resource r, base::AddrPort src,
                       std::shared_ptr<userspace::Conn> c, SystemTime start,
                       std::shared_ptr<RecordingBudget> b)
    : proxy(p),
      id(std::move(session_id)),
      resource(std::move(r)),
      source(src),
      conn(std::move(c)),
      started(start),
      budget(std::move(b)) {}

// Judges the session's own copy of its resource against the new configuration. A resource that
// kept its id but moved to another target no longer covers the session.
bool SshSession::StillAllowed(const std::map<std::string, Resource>& by_id,
                              const std::unordered_map<base::Addr, SourceIdentity>&) const {
  const auto it = by_id.find(resource.id);
  if (it == by_id.end() || it->second.target != resource.target) return false;
  if (!it->second.Allows(source.Addr())) return false;
  const std::string user = Username();
  // Before the member has asked for a login name there is nothing to compare, so only the target
  // and the source count.
  if (user.empty()) return true;
  const auto& names = it->second.usernames;
  return std::find(names.begin(), names.end(), user) != names.end();
}

// ---- the gateway ----

Proxy::Proxy(Options opts) : opts_(std::move(opts)) {}
Proxy::~Proxy() = default;

base::Result<std::shared_ptr<Proxy>> Proxy::New(Options opts) {
  // Empty callbacks are replaced before the gateway exists, so later code can call them without
  // testing.
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  if (!opts.dial) {
    opts.dial = [](const base::Context& ctx, std::string_view network, std::string_view address) {
      return userspace::DialHost(ctx, network, address, std::chrono::seconds(10));
    };
  }
  if (!opts.report) opts.report = [](const SessionEvent&) {};
  if (!opts.audit) opts.audit = [](const KubernetesRequest&) {};
  if (!opts.audit_web_app) opts.audit_web_app = [](const WebAppRequest&) {};
  if (!opts.kube_credentials) {
    opts.kube_credentials = std::make_shared<ServiceAccountCredentials>(
        std::string(kServiceAccountDir), [] { return std::chrono::system_clock::now(); });
  }
  auto targets = KnownTargets::NewKnownTargets(opts.state_dir);
  if (!targets.ok()) return base::Errorf("pam: load known targets: %w", targets.error());
  std::shared_ptr<Proxy> p(new Proxy(std::move(opts)));
  p->targets_ = std::move(*targets);
  p->kube_ = std::make_unique<KubeState>();
  // The local opts has been moved from by now, so the remaining settings are read from the
  // gateway's own copy.
  const Options& o = p->opts_;
  p->web_ = std::make_unique<WebAppState>(
      o.state_dir, o.now, o.report, o.timers ? *o.timers : base::TimerQueue::Default(),
      o.web_app_idle > base::Duration::zero() ? o.web_app_idle : WebAppSessions::kIdle);
  return p;
}

void Proxy::SetHandlers(Handlers h) {
  std::lock_guard lk(mu_);
  handlers_ = std::move(h);
}

void Proxy::Update(const std::vector<Resource>& input, const std::vector<Identity>& identities) {
  std::vector<Resource> sorted = input;
  // Accepting in id order makes the lowest id win a conflict, whatever order the network map lists
  // the resources in.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Resource& a, const Resource& b) { return a.id < b.id; });
  std::unordered_map<base::AddrPort, Resource> resources;
  std::unordered_map<base::AddrPort, std::vector<Resource>> web;
  std::map<std::string, Resource> by_id;
  for (Resource& r : sorted) {
    const Conflict c = TargetConflict(r, resources, web);
    if (!c.code.empty()) {
      base::log::Warn(
          "pam.resource.skipped",
          {{"reason", c.code}, {"target", r.target.String()}, {"kept", c.kept}, {"ignored", r.id}});
      continue;
    }
    std::sort(r.allowed.begin(), r.allowed.end());
    if (r.protocol == "web_app") {
      web[r.target].push_back(r);
    } else {
      resources[r.target] = r;
    }
    // Only accepted resources get here. One skipped for a conflict counts as gone below, and loses
    // its cached host certificate and its sessions too.
    by_id[r.id] = r;
  }
  std::unordered_map<base::Addr, SourceIdentity> members;
  for (const Identity& id : identities)
    members[id.source] = SourceIdentity{id, NewImpersonation(id), NewWebIdentity(id)};

  std::vector<LiveSession*> snapshot;
  {
    std::lock_guard lk(mu_);
    resources_ = std::move(resources);
    web_apps_ = std::move(web);
    // Copied rather than moved, because the revocation loop still reads members after the lock is
    // released.
    identities_ = members;
    for (auto it = host_certs_.begin(); it != host_certs_.end();) {
      it = by_id.count(it->first) ? std::next(it) : host_certs_.erase(it);
    }
    kube_->Retain(by_id);
    web_->Retain(by_id);
    snapshot.assign(sessions_.begin(), sessions_.end());
    // Sessions stay registered while this runs: unregistering waits for the lock, and every
    // session kind unregisters only after it has returned from serving.
    for (LiveSession* s : snapshot) revoking_.insert(s);
  }
  for (LiveSession* s : snapshot) {
    if (!s->StillAllowed(by_id, members)) s->Shutdown("revoked", "access_revoked");
  }
  {
    std::lock_guard lk(mu_);
    // Erases one entry through its iterator. Update and Close may overlap and mark the same
    // session twice; erasing by value would drop both marks and let the session go while the other
    // caller still uses it.
    for (LiveSession* s : snapshot) revoking_.erase(revoking_.find(s));
  }
  revoked_.notify_all();
  web_->sessions.Revoke(by_id);
}

std::vector<base::AddrPort> Proxy::Targets() const {
  std::vector<base::AddrPort> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(resources_.size() + web_apps_.size());
    for (const auto& [target, r] : resources_) out.push_back(target);
    for (const auto& [target, list] : web_apps_) out.push_back(target);
  }
  // The hash maps have no order, and unique removes only equal neighbours, so the sort must come
  // first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Proxy::Intercepts(base::AddrPort destination) {
  std::lock_guard lk(mu_);
  return resources_.count(destination) != 0 || web_apps_.count(destination) != 0;
}

std::optional<Resource> Proxy::CurrentResource(base::AddrPort target) const {
  std::lock_guard lk(mu_);
  const auto it = resources_.find(target);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

// The closed_ test, the insertion and the count share one lock with Close, so a session is either
// refused or seen by both its snapshot and its wait.
bool Proxy::RegisterSession(LiveSession* s) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  sessions_.insert(s);
  serving_->Add(1);
  return true;
}

// Leaves sessions_ first, so no later snapshot can pick the session up, then waits out the current
// ones. Calling this from within the session's own Shutdown would wait for itself.
void Proxy::UnregisterSession(LiveSession* s) {
  {
    std::unique_lock lk(mu_);
    sessions_.erase(s);
    // An Update or Close may still be calling the session from its snapshot.
    revoked_.wait(lk, [&] { return revoking_.count(s) == 0; });
  }
  serving_->Done();
}

void Proxy::Handle(const base::Context& ctx, std::shared_ptr<userspace::Conn> conn,
                   base::AddrPort source, base::AddrPort destination) {
  std::optional<Resource> resource;
  bool web = false;
  bool closed = false;
  Handlers handlers;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (const auto it = resources_.find(destination); it != resources_.end()) resource = it->second;
    web = web_apps_.count(destination) != 0;
    handlers = handlers_;
  }
  if (closed || (!resource && !web)) {
    (void)conn->Close();  // closing on the way out: its error changes nothing
    return;
  }
  if (web) {
    if (handlers.web_app) return handlers.web_app(ctx, std::move(conn), source, destination);
    HandleWebApp(ctx, std::move(conn), source, destination);
    return;
  }
  if (resource->protocol == "kubernetes") {
    if (handlers.kubernetes) return handlers.kubernetes(ctx, std::move(conn), source, *resource);
    HandleKubernetes(ctx, std::move(conn), source, *resource);
    return;
  }
  if (!handlers.ssh) {
    (void)conn->Close();  // closing on the way out: its error changes nothing
    return;
  }
  // Passes conn as a copy, because the refusal below still has to close it.
  SshSession s(*this, NewSessionID(), std::move(*resource), source, conn,
               opts_.now() /* system_clock time points carry no zone: UTC */,
               NewRecordingBudget(opts_.recording.max_bytes));
  if (!RegisterSession(&s)) {
    (void)conn->Close();  // closing on the way out: its error changes nothing
    return;
  }
  // Declared after s and so destroyed before it: the session is unregistered, and no longer being
  // called, by the time its storage goes.
  struct Unregister {
    Proxy& p;
    SshSession& s;
    ~Unregister() { p.UnregisterSession(&s); }
  } unregister{*this, s};
  // The handler must serve the session to its end before it returns, since s lives on this stack
  // frame.
  handlers.ssh(ctx, s);
}

// A drain that times out is only logged; the web-app session windows are closed afterwards in
// either case.
void Proxy::Close(base::Duration drain) {
  std::vector<LiveSession*> snapshot;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    snapshot.assign(sessions_.begin(), sessions_.end());
    for (LiveSession* s : snapshot) revoking_.insert(s);
  }
  for (LiveSession* s : snapshot) s->Shutdown("closed", "");
  {
    std::lock_guard lk(mu_);
    for (LiveSession* s : snapshot) revoking_.erase(revoking_.find(s));
  }
  revoked_.notify_all();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), drain);
  if (!serving_->Wait(ctx)) {
    base::log::Warn("pam.shutdown.drain_failed", {{"timeout", drain}});
  }
  cancel();
  web_->sessions.CloseAll();
}

void Proxy::LogSession(const SshSession& s, base::LogLevel level, std::string_view event,
                       std::initializer_list<base::LogAttr> attrs) const {
  // Skips building the attributes for a level that is off. Otherwise the session's identifying
  // attributes come first and the caller's follow.
  if (!base::log::Enabled(level)) return;
  const std::string source = s.source.Addr().String();
  std::vector<base::LogAttr> all = {
      {"session_id", s.id}, {"resource_id", s.resource.id}, {"source", source}};
  all.insert(all.end(), attrs.begin(), attrs.end());
  base::LogRecord rec{std::chrono::system_clock::now(), level, event, {}, all};
  base::log::DefaultHandler()->Handle(rec);
}

}  // namespace corvane::pam
