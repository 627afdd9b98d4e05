/*
 * Turns network map frames into privileged resources, identities and web app upstreams, and steers
 * the matching TCP connections into a session proxy. ApplyFrame updates the proxy first and then,
 * without a user-space stack, brings the nft redirect and its listener in line with the proxy's
 * targets. Connections come from the accept loop or through Handle, and both take a slot for the
 * source before the proxy sees them. Two threads carry session events and web app signing keys to
 * the control-plane client. Interception state sits under mu_, while slots, client and key
 * publisher have their own mutexes. Close stops the parts in a fixed order, the uploader last.
 */
#include "runtime/pam_runtime.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "agent/client.h"
#include "agent/reports.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "pam/audit.h"
#include "pam/recording.h"
#include "pam/serving_certs.h"
#include "pam/ssh_session.h"
#include "pam/uploader.h"
#include "pam/vault.h"
#include "pam/webapp_settings.h"
#include "runtime/nft.h"
#include "userspace/hostnet.h"

namespace corvane::runtime {
namespace log = base::log;
using base::Addr;
using base::AddrPort;

namespace {

// Returned by Send and SendSigningKeys until SetClient has supplied a client. For the key
// publisher it counts as a failed step, so the keys are tried again after a backoff.
const base::Error kClientNotReady = base::Error::New("controlplane client not ready");

// Neither trims nor drops empty parts: "a,,b" gives "a", "", "b", and an empty text gives one
// empty string, which is why New tests for empty before calling it.
std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Address order: IPv4 before IPv6, then bytes; then port.
bool AddrPortLess(const AddrPort& a, const AddrPort& b) {
  if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
  return a.Port() < b.Port();
}

// Apply flushes this table and Clear deletes it, so rules put here by anything else would be lost.
constexpr std::string_view kNftTable = "corvane_pam";

// Rewrites the destination of TCP connections entering through one interface to the local
// listener. It does not remember whether its table is in place; PAMRuntime tracks that in
// redirected_.
class NftRedirect final : public PAMRedirect {
 public:
  explicit NftRedirect(std::string interface) : interface_(std::move(interface)) {}

  // One nft call is one transaction: the table is replaced as a whole or not at all.
  base::Error Apply(const std::vector<AddrPort>& targets, AddrPort listen) override {
    // The add does nothing when the table exists and makes the flush valid when it does not, so
    // the first call and later ones can use the same script.
    std::string script =
        base::Sprintf("add table ip %s; flush table ip %s; ", kNftTable, kNftTable);
    // Prerouting comes before the routing decision, so a rewritten packet is delivered to the
    // local listener instead of being forwarded. The accept policy lets traffic that matches no
    // rule pass on unchanged.
    script += base::Sprintf(
        "add chain ip %s prerouting { type nat hook prerouting priority dstnat; policy accept; "
        "}; ",
        kNftTable);
    // Only values this process parsed reach the command: addresses and ports.
    for (const auto& t : targets) {
      // An IPv6 address in a table of family ip would make the script invalid and, as it is one
      // transaction, take the IPv4 rules down with it.
      if (!t.Addr().Is4()) continue;
      script += base::Sprintf(
          "add rule ip %s prerouting iifname \"%s\" ip daddr %s tcp dport %d dnat to %s; ",
          kNftTable, interface_, t.Addr().String(), static_cast<int>(t.Port()), listen.String());
    }
    return Run(script);
  }

  // Adding the table first keeps the delete from failing when there is none, so this may be called
  // before any Apply and more than once.
  void Clear() override {
    (void)Run(base::Sprintf("add table ip %s; delete table ip %s", kNftTable, kNftTable));
  }

 private:
  static base::Error Run(const std::string& script) {
    // ReconcileLocked waits for this with mu_ held, so a slow nft also delays frames and
    // BlockedTargets.
    return Nft({script}, std::chrono::seconds(10));
  }

  std::string interface_;
};

}  // namespace

std::shared_ptr<PAMRedirect> NewNftRedirect(std::string interface) {
  return std::make_shared<NftRedirect>(std::move(interface));
}

// ---- frame to gateway records ----

std::vector<pam::Resource> FramePAMResources(
    const std::vector<agent::NetMapPrivilegedResource>& resources) {
  // There are two levels of refusal. An entry with an unusable address, port or protocol is left
  // out; one with unusable keys, certificates or settings stays in the list without them, so the
  // proxy still knows the destination and the sessions are what gets rejected.
  std::vector<pam::Resource> out;
  for (const auto& e : resources) {
    auto addr = Addr::Parse(e.address);
    // The range is checked before the cast to 16 bits below: 65558 would otherwise turn into port
    // 22.
    if (!addr.ok() || !addr->Is4() || e.port < 1 || e.port > 65535) {
      log::Warn("pam.resource.skipped", {{"resource_id", e.id},
                                         {"address", e.address},
                                         {"port", e.port},
                                         {"reason", "invalid_address"}});
      continue;
    }
    if (e.protocol != "ssh" && e.protocol != "web_app" && e.protocol != "kubernetes") continue;
    pam::Resource r;
    r.id = e.id;
    r.name = e.name;
    r.protocol = e.protocol;
    r.target = AddrPort(*addr, static_cast<std::uint16_t>(e.port));
    r.host_names = e.host_names;
    for (const auto& s : e.allowed_sources) {
      if (auto a = Addr::Parse(s); a.ok()) r.allowed.push_back(a->Unmap());
    }
    if (e.protocol == "ssh") {
      if (e.ssh) {
        r.usernames = e.ssh->usernames;
        r.ca_fingerprint = e.ssh->ca_fingerprint;
        // On a parse error ca_public_key keeps its default value and the resource is still added
        // below.
        if (auto key = ssh::PublicKey::ParseAuthorized(e.ssh->ca_public_key); key.ok()) {
          r.ca_public_key = *key;
        } else {
          log::Warn("pam.resource.ca_public_key_invalid",
                    {{"resource_id", e.id}, {"err", key.error()}, {"action", "reject_sessions"}});
        }
      } else {
        log::Warn("pam.resource.ca_public_key_invalid", {{"resource_id", e.id},
                                                         {"reason", "missing_ssh_settings"},
                                                         {"action", "reject_sessions"}});
      }
    } else if (e.protocol == "web_app") {
      auto w = FrameWebApp(e);
      r.serving_ca = std::move(w.serving_ca);
      r.web_app = std::move(w.web_app);
    } else if (e.kubernetes) {
      auto ca = pam::NewServingCA(e.kubernetes->ca_certificate, e.kubernetes->ca_fingerprint);
      if (ca.ok()) {
        r.serving_ca = *ca;
      } else {
        log::Warn("pam.resource.ca_certificate_invalid",
                  {{"resource_id", e.id}, {"err", ca.error()}, {"action", "reject_sessions"}});
      }
    } else {
      log::Warn("pam.resource.ca_certificate_invalid", {{"resource_id", e.id},
                                                        {"reason", "missing_kubernetes_settings"},
                                                        {"action", "reject_sessions"}});
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Gives both the serving CA and the web app, or neither: each failure returns an empty result, so
// a resource does not end up with a CA but no rules, or the reverse.
FrameWebAppResult FrameWebApp(const agent::NetMapPrivilegedResource& e) {
  if (!e.web_app) {
    log::Warn("pam.resource.web_app_invalid", {{"resource_id", e.id},
                                               {"reason", "missing_web_app_settings"},
                                               {"action", "reject_sessions"}});
    return {};
  }
  auto ca = pam::NewServingCA(e.web_app->ca_certificate, e.web_app->ca_fingerprint);
  if (!ca.ok()) {
    log::Warn("pam.resource.ca_certificate_invalid",
              {{"resource_id", e.id}, {"err", ca.error()}, {"action", "reject_sessions"}});
    return {};
  }
  std::vector<pam::WebAppRule> rules;
  for (const auto& rule : e.web_app->rules) {
    rules.push_back({rule.action, rule.groups, rule.methods, rule.paths});
  }
  auto app = pam::NewWebApp(e.web_app->upstream, e.web_app->insecure_skip_verify, e.web_app->issuer,
                            e.host_names, rules);
  if (!app.ok()) {
    log::Warn("pam.resource.web_app_invalid",
              {{"resource_id", e.id}, {"err", app.error()}, {"action", "reject_sessions"}});
    return {};
  }
  return {*ca, *app};
}

// Looks at the upstream alone, not at whether FrameWebApp accepted the resource. An app refused
// for a bad certificate therefore still has its upstream listed, and BlockedTargets keeps direct
// access to it closed.
std::vector<AddrPort> FrameWebAppUpstreams(
    const std::vector<agent::NetMapPrivilegedResource>& resources) {
  std::vector<AddrPort> out;
  for (const auto& e : resources) {
    if (e.protocol != "web_app" || !e.web_app) continue;
    if (auto up = pam::ParseWebAppUpstream(e.web_app->upstream); up.ok()) {
      out.push_back(up->address);
    }
  }
  return out;
}

// Entries whose source does not parse are skipped. Addresses are unmapped so that an IPv4 source
// has one form however the frame wrote it.
std::vector<pam::Identity> FramePAMIdentities(
    const std::vector<agent::NetMapPrivilegedIdentity>& identities) {
  std::vector<pam::Identity> out;
  for (const auto& e : identities) {
    auto addr = Addr::Parse(e.source);
    if (!addr.ok()) continue;
    out.push_back({addr->Unmap(), e.user, e.groups, e.group_ids});
  }
  return out;
}

std::optional<Addr> ParseOverlayIPv4(std::string_view text) {
  if (auto p = base::Prefix::Parse(text); p.ok()) return p->Addr();
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  if (auto a = Addr::Parse(text); a.ok()) return *a;
  return std::nullopt;
}

// ---- construction ----

std::shared_ptr<PAMRuntime> PAMRuntime::New(Deps deps) {
  // Unusable keys, vault settings or recording mode are logged and construction goes on without
  // them; a proxy that cannot be built is what makes this return nullptr. A lookup given in deps
  // replaces the process environment, where an unset variable reads as empty.
  EnvLookup env = deps.env;
  if (!env) {
    env = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      return std::string(v ? v : "");
    };
  }
  // A variable holding nothing but blanks counts as unset for the settings read this way.
  auto trimmed = [&env](const char* name) { return std::string(base::TrimSpace(env(name))); };

  std::map<std::string, std::shared_ptr<ssh::Signer>> ca_keys;
  if (const std::string text = env("CORVANE_SSH_CA_KEY_FILE"); !text.empty()) {
    // The list loads as a whole: an error leaves ca_keys empty, whichever of the files caused it.
    auto keys = pam::LoadCAKeys(SplitCommas(text));
    if (!keys.ok()) {
      log::Error("pam.ca_key.load_failed", {{"env", "CORVANE_SSH_CA_KEY_FILE"},
                                            {"err", keys.error()},
                                            {"action", "reject_sessions"}});
    } else {
      ca_keys = std::move(*keys);
      for (const auto& [fingerprint, key] : ca_keys) {
        log::Info("pam.ca_key.applied", {{"fingerprint", fingerprint}});
      }
    }
  }

  pam::X509CAKeyTable x509_keys;
  if (const std::string text = env("CORVANE_X509_CA_KEY_FILE"); !text.empty()) {
    auto keys = pam::LoadX509CAKeys(SplitCommas(text));
    if (!keys.ok()) {
      log::Error("pam.x509_ca_key.load_failed", {{"env", "CORVANE_X509_CA_KEY_FILE"},
                                                 {"err", keys.error()},
                                                 {"action", "reject_sessions"}});
    } else {
      x509_keys = std::move(*keys);
      for (const auto& [kid, key] : x509_keys) {
        log::Info("pam.x509_ca_key.applied", {{"public_key_sha256", kid}});
      }
    }
  }

  std::shared_ptr<pam::VaultSigner> vault;
  // The address switches the vault signer on; without it the other vault variables are not read.
  // Invalid settings leave vault null, and signing then depends on the local CA keys.
  if (const std::string address = trimmed("CORVANE_SSH_VAULT_ADDR"); !address.empty()) {
    pam::VaultConfig vc;
    vc.address = address;
    vc.vault_namespace = trimmed("CORVANE_SSH_VAULT_NAMESPACE");
    vc.ca_cert_file = trimmed("CORVANE_SSH_VAULT_CACERT");
    vc.mount = trimmed("CORVANE_SSH_VAULT_MOUNT");
    vc.user_role = trimmed("CORVANE_SSH_VAULT_USER_ROLE");
    vc.host_role = trimmed("CORVANE_SSH_VAULT_HOST_ROLE");
    vc.auth.method = trimmed("CORVANE_SSH_VAULT_AUTH");
    vc.auth.mount = trimmed("CORVANE_SSH_VAULT_AUTH_MOUNT");
    vc.auth.role = trimmed("CORVANE_SSH_VAULT_AUTH_ROLE");
    vc.auth.jwt_file = trimmed("CORVANE_SSH_VAULT_JWT_FILE");
    vc.auth.role_id_file = trimmed("CORVANE_SSH_VAULT_ROLE_ID_FILE");
    vc.auth.secret_id_file = trimmed("CORVANE_SSH_VAULT_SECRET_ID_FILE");
    vc.auth.token_file = trimmed("CORVANE_SSH_VAULT_TOKEN_FILE");
    auto signer = pam::NewVaultSigner(vc, *deps.rt);
    if (!signer.ok()) {
      log::Error("pam.vault.config_invalid",
                 {{"err", signer.error()}, {"action", "reject_sessions_without_local_ca_key"}});
    } else {
      vault = *signer;
      auto d = vault->Describe();
      // The log call below indexes entries 0 to 5. Resizing pads a shorter description with empty
      // pairs and cuts a longer one, so these indexes are valid.
      d.resize(6);
      log::Info("pam.vault.applied", {{d[0].first, d[0].second},
                                      {d[1].first, d[1].second},
                                      {d[2].first, d[2].second},
                                      {d[3].first, d[3].second},
                                      {d[4].first, d[4].second},
                                      {d[5].first, d[5].second}});
      if (deps.tasks) {
        // The start-up probe: nothing depends on its outcome.
        (void)deps.tasks->SpawnThread([vault](base::Context c) {
          // One limit for both requests: if reading the public key takes 25 seconds, 5 are left
          // for the login.
          auto [ctx, cancel] = base::WithTimeout(c, std::chrono::seconds(30));
          if (auto key = vault->PublicKey(ctx); key.ok()) {
            log::Info("pam.vault.ca_public_key.read", {{"fingerprint", key->Fingerprint()}});
          } else {
            log::Warn("pam.vault.ca_public_key.read_failed", {{"err", key.error()}});
          }
          if (auto token = vault->CurrentToken(ctx); !token.ok()) {
            log::Warn("pam.vault.login_failed",
                      {{"err", token.error()}, {"session_reason", "ca_signer_unavailable"}});
          }
          cancel();
        });
      }
    }
  }

  // Stays in force when the variable does not parse, so a typo falls back to recording to file.
  std::string mode = std::string(pam::kRecordingFile);
  const std::string mode_text = trimmed("CORVANE_PAM_RECORDING");
  if (auto parsed = pam::ParseRecordingMode(mode_text); parsed.ok()) {
    mode = *parsed;
  } else {
    log::Error("pam.recording.invalid",
               {{"env", "CORVANE_PAM_RECORDING"}, {"err", parsed.error()}, {"fallback", "file"}});
  }
  std::string dir = trimmed("CORVANE_PAM_RECORDING_DIR");
  if (dir.empty()) dir = deps.state_dir + "/recordings";

  std::shared_ptr<PAMRuntime> r(new PAMRuntime());
  r->ctx_ = deps.ctx;
  r->userspace_ = deps.userspace;
  // With a user-space stack the connections come in through Handle, so there is nothing for the
  // kernel to redirect.
  if (!deps.userspace) r->redirect_ = deps.redirect;
  r->recording_mode_ = mode;
  r->recording_dir_ = dir;
  // The callbacks and threads below hold a plain pointer because the runtime owns them; a
  // shared_ptr would form a cycle and the destructor would never run. Close joins both threads
  // before the members go away.
  PAMRuntime* self = r.get();
  r->report_signing_keys_ = [self](const base::Context& c,
                                   const std::vector<pam::WebAppSigningKey>& keys) {
    return self->SendSigningKeys(c, keys);
  };
  r->uploader_ = std::make_unique<pam::Uploader>(
      [self](const base::Context& c, const std::vector<pam::SessionEvent>& events) {
        return self->Send(c, events);
      });

  pam::Options opts;
  opts.state_dir = deps.state_dir;
  opts.ca_keys = std::move(ca_keys);
  opts.vault = vault;
  opts.x509_ca_keys = std::move(x509_keys);
  // The callbacks keep a plain pointer, so the audit log must outlive the proxy.
  // PrivilegedAccess::Close follows this by closing the runtime before the log.
  if (pam::PamAuditLog* audit = deps.audit) {
    opts.audit = [audit](const pam::KubernetesRequest& rec) { audit->RecordKubernetes(rec); };
    opts.audit_web_app = [audit](const pam::WebAppRequest& rec) { audit->RecordWebApp(rec); };
  }
  opts.recording.mode = mode;
  opts.recording.dir = dir;
  opts.recording.max_bytes = 0;
  pam::Uploader* uploader = r->uploader_.get();
  opts.report = [uploader](const pam::SessionEvent& e) { uploader->Enqueue(e); };
  opts.runtime = deps.rt;
  // Runs after the options are filled in and before they are moved into the proxy, so the hook can
  // override whatever was set above.
  if (deps.adjust_options) deps.adjust_options(opts);
  auto proxy = pam::Proxy::New(std::move(opts));
  if (!proxy.ok()) {
    log::Error("pam.proxy.setup_failed", {{"err", proxy.error()}, {"fallback", "disabled"}});
    // Destroys r, whose destructor runs Close with no proxy, session group or threads yet. The
    // null and joinable checks in Close are there for this path.
    return nullptr;
  }
  r->proxy_ = *proxy;
  // The group has a background context, so the end of the daemon context does not cut sessions off
  // by itself; Close lets the proxy drain first and then stops the group.
  r->ssh_tasks_ = std::make_unique<base::TaskGroup>(deps.rt->Io().get_executor(),
                                                    base::Context::Background(), "pam.ssh");
  pam::Proxy::Handlers handlers;
  handlers.ssh = pam::SshHandler(*r->ssh_tasks_);
  r->proxy_->SetHandlers(std::move(handlers));

  // The uploader outlives the daemon context: only Close ends it, after the gateway drained.
  auto [up_ctx, up_cancel] = base::WithCancel(base::Context::Background());
  r->stop_uploader_ = up_cancel;
  r->uploader_thread_ = std::thread([uploader, c = up_ctx] { uploader->Run(c); });

  // The flag is set under keys_mu_ so that the publisher cannot test it, miss the change and then
  // go to sleep.
  r->keys_on_done_ = deps.ctx.OnDone([self] {
    std::lock_guard lk(self->keys_mu_);
    self->keys_stop_ = true;
    self->keys_cv_.notify_all();
  });
  r->keys_thread_ = std::thread([self] { self->RunKeyPublisher(); });
  return r;
}

// A running accept loop holds a shared_ptr to this object, so the destructor cannot be what ends
// it: the owner has to call Close. The call here serves runtimes without such a loop; after an
// earlier Close it does nothing.
PAMRuntime::~PAMRuntime() {
  Close();
}

// ---- control-plane outputs ----

void PAMRuntime::SetClient(std::shared_ptr<agent::Client> client) {
  {
    std::lock_guard lk(client_mu_);
    client_ = std::move(client);
  }
  // A new client has not been sent the keys, so the next sync must publish even if the ids are
  // unchanged. The flag is set after the client is in place and before the wake, so the woken
  // publisher finds both.
  keys_stale_.store(true);
  WakeSigningKeys();
}

// The client is copied under the lock and called outside it: a slow report does not hold up
// SetClient, and the copy keeps the old client alive if it is replaced meanwhile.
base::Error PAMRuntime::Send(const base::Context& ctx,
                             const std::vector<pam::SessionEvent>& events) {
  std::shared_ptr<agent::Client> client;
  {
    std::lock_guard lk(client_mu_);
    client = client_;
  }
  if (!client) return kClientNotReady;
  std::vector<agent::PrivilegedSession> sessions;
  sessions.reserve(events.size());
  for (const auto& e : events) {
    // Filled by position, so the order here must follow the fields of agent::PrivilegedSession.
    sessions.push_back({e.id, e.resource_id, e.protocol, e.source_addr, e.username, e.outcome,
                        e.reason, e.started_at, e.ended_at, e.bytes_in, e.bytes_out, e.recording,
                        e.requests, e.denied_requests});
  }
  return client->ReportPrivilegedSessions(ctx, sessions);
}

base::Error PAMRuntime::SendSigningKeys(const base::Context& ctx,
                                        const std::vector<pam::WebAppSigningKey>& keys) {
  std::shared_ptr<agent::Client> client;
  {
    std::lock_guard lk(client_mu_);
    client = client_;
  }
  if (!client) return kClientNotReady;
  return client->ReportWebAppSigningKeys(ctx, keys);
}

// The flag merges wakes: several calls during one publish lead to a single further round.
void PAMRuntime::WakeSigningKeys() {
  std::lock_guard lk(keys_mu_);
  keys_wake_ = true;
  keys_cv_.notify_all();
}

// Starting from zero this gives 1, 2, 4, 8, 16 and 32 seconds, then 60, since 64 is cut to the
// upper limit.
base::Duration PAMRuntime::NextKeysBackoff(base::Duration prev) {
  return std::clamp<base::Duration>(prev * 2, std::chrono::seconds(1), std::chrono::seconds(60));
}

// Returns the ids the caller should remember: last itself when there was nothing to send, the new
// list after a publish. Without web apps keys_stale_ is left alone, so a pending publish takes
// place once one appears.
base::Result<std::vector<std::string>> PAMRuntime::SyncSigningKeys(
    const std::vector<std::string>& last) {
  if (!proxy_->HasWebApps()) return last;
  auto keys = proxy_->WebAppSigningKeys();
  if (!keys.ok()) return keys.error();
  std::vector<std::string> ids;
  for (const auto& k : *keys) ids.push_back(k.kid);
  // Cleared before sending, not after: if SetClient runs during the request it sets the flag
  // again, and the next round publishes to the new client.
  const bool stale = keys_stale_.exchange(false);
  // The comparison includes order: {a, b} after {a, b} sends nothing, while {b, a} is published
  // again.
  if (!stale && ids == last) return last;
  if (base::Error err = report_signing_keys_(ctx_, *keys)) {
    // Puts the mark back, since the retry would otherwise see unchanged ids and skip the publish
    // the new client still needs.
    if (stale) keys_stale_.store(true);
    return err;
  }
  log::Info("pam.web_app.signing_keys.published", {{"kids", ids}});
  return ids;
}

void PAMRuntime::RunKeyPublisher() {
  std::vector<std::string> last;
  base::Duration backoff{};
  base::Duration wait = std::chrono::hours(1);
  std::unique_lock lk(keys_mu_);
  while (true) {
    // A timeout falls through to a sync as well: an hourly check after success, a retry after
    // failure. A wake during a backoff cuts the wait short.
    keys_cv_.wait_for(lk, wait, [this] { return keys_wake_ || keys_stop_; });
    if (keys_stop_) return;
    // Reset before unlocking, so that a wake arriving during the sync is kept and the next wait
    // returns at once.
    keys_wake_ = false;
    // The sync may wait on the network; holding the mutex would block ApplyFrame and SetClient in
    // WakeSigningKeys.
    lk.unlock();
    auto step = SyncSigningKeys(last);
    lk.lock();
    if (!step.ok()) {
      backoff = NextKeysBackoff(backoff);
      log::Warn("pam.web_app.signing_keys.publish_failed",
                {{"err", step.error()}, {"backoff", backoff}});
      wait = backoff;
    } else {
      wait = std::chrono::hours(1);
      backoff = {};
      last = std::move(*step);
    }
  }
}

// ---- frames ----

void PAMRuntime::ApplyFrame(const agent::NetMapFrame& frame) {
  // Must come before ReconcileLocked, which takes its targets from the proxy and would otherwise
  // work with those of the previous frame.
  proxy_->Update(FramePAMResources(frame.self.privileged_resources),
                 FramePAMIdentities(frame.self.privileged_identities));
  if (proxy_->HasWebApps()) WakeSigningKeys();
  auto upstreams = FrameWebAppUpstreams(frame.self.privileged_resources);
  auto overlay = ParseOverlayIPv4(frame.self.overlay_ipv4);
  std::lock_guard lk(mu_);
  upstreams_ = std::move(upstreams);
  // In user-space mode the frame changes nothing here but the upstreams, which BlockedTargets
  // reads.
  if (!userspace_) {
    overlay_ = overlay;
    ReconcileLocked();
  }
}

// ---- interception ----

bool PAMRuntime::Intercepts(AddrPort destination) {
  return proxy_->Intercepts(destination);
}

// Takes a slot for one session, or returns null when the source or the whole runtime is at its
// limit. The slot is held until the last copy of the pointer goes away.
std::shared_ptr<void> PAMRuntime::Acquire(Addr source) {
  std::lock_guard lk(sources_mu_);
  int& held = sources_[source];
  if (held >= kSlotsPerSource || slots_used_ >= kSlots) {
    // The lookup above created an entry for an unknown source. It is removed again when the
    // overall limit refuses it, so refused sources do not pile up in the map.
    if (held == 0) sources_.erase(source);
    return nullptr;
  }
  ++held;
  ++slots_used_;
  PAMRuntime* self = this;
  // Non-null so that callers can test it; the deleter gives the slot back.
  return std::shared_ptr<void>(self, [self, source](void*) { self->release(source); });
}

// Removes the entry at zero, so sources_ holds just the addresses with slots in use.
void PAMRuntime::release(Addr source) {
  std::lock_guard lk(sources_mu_);
  if (auto it = sources_.find(source); it != sources_.end() && --it->second <= 0) {
    sources_.erase(it);
  }
  --slots_used_;
}

void PAMRuntime::Handle(const base::Context& ctx, std::shared_ptr<userspace::Conn> conn,
                        AddrPort source, AddrPort destination) {
  auto slot = Acquire(source.Addr().Unmap());
  if (!slot) {
    (void)conn->Close();  // refused: closing is all that is left
    return;
  }
  proxy_->Handle(ctx, std::move(conn), source, destination);
}

// Changes no redirect by itself; the new pairs take effect at the next ApplyFrame or
// RefreshTranslations. The translator is called with mu_ held, so it must not call back into
// methods that take mu_.
void PAMRuntime::SetTranslator(Translator translator) {
  std::lock_guard lk(mu_);
  translator_ = std::move(translator);
}

std::vector<AddrPort> PAMRuntime::WithTranslationsLocked(std::vector<AddrPort> list) const {
  if (!translator_ || list.empty()) return list;
  std::map<Addr, std::vector<std::uint16_t>> ports;
  for (const auto& ap : list) ports[ap.Addr()].push_back(ap.Port());
  std::vector<AddrPort> out = list;
  for (const auto& [virt, real] : translator_()) {
    auto it = ports.find(real);
    if (it == ports.end()) continue;
    for (std::uint16_t port : it->second) out.emplace_back(virt, port);
  }
  std::sort(out.begin(), out.end(), AddrPortLess);
  return out;
}

std::vector<AddrPort> PAMRuntime::InterceptTargetsLocked() const {
  return WithTranslationsLocked(proxy_->Targets());
}

// Brings listener and redirect in line with the proxy's targets. protected_ ends up holding the
// targets whose redirect was applied and is emptied on the failure paths; BlockedTargetsLocked
// reports the difference, so that a target which cannot be intercepted is dropped and not reached
// directly.
void PAMRuntime::ReconcileLocked() {
  // After Close: a late frame or translation change would open a listener (and an accept loop
  // that nothing ends) and put the redirect back.
  if (closed_) return;
  const auto targets = InterceptTargetsLocked();
  auto unavailable = [this](const base::Error& err) {
    // This runs again for each frame and translation change, so the error is logged once. An empty
    // err means there is no redirect to use at all.
    if (warned_) return;
    warned_ = true;
    if (err) {
      log::Error("pam.intercept.unavailable",
                 {{"reason", "redirect_failed"}, {"err", err}, {"action", "drop"}});
    } else {
      log::Error("pam.intercept.unavailable",
                 {{"reason", "unsupported_platform"}, {"action", "drop"}});
    }
  };
  if (!redirect_) {
    protected_.clear();
    if (!targets.empty()) unavailable({});
    return;
  }
  if (targets.empty()) {
    // The redirect goes before the listener, so that new connections are not sent to a port where
    // nobody accepts.
    redirect_->Clear();
    redirected_ = false;
    CloseListenerLocked();
    protected_.clear();
    return;
  }
  if (!overlay_) {
    protected_.clear();
    log::Warn("pam.intercept.deferred",
              {{"reason", "overlay_address_missing"}, {"action", "drop"}});
    return;
  }
  // The listener comes first because the rules need its port.
  auto port = EnsureListenerLocked(*overlay_);
  if (!port.ok()) {
    protected_.clear();
    log::Error("pam.proxy.listen_failed",
               {{"addr", overlay_->String()}, {"err", port.error()}, {"action", "drop_and_retry"}});
    return;
  }
  if (base::Error err = redirect_->Apply(targets, AddrPort(*overlay_, *port))) {
    protected_.clear();
    log::Error("pam.intercept.apply_failed", {{"err", err}, {"action", "drop_and_retry"}});
    unavailable(err);
    return;
  }
  redirected_ = true;
  protected_ = targets;
}

base::Result<std::uint16_t> PAMRuntime::EnsureListenerLocked(Addr overlay) {
  // While the overlay address stays the same, the listener, its port and its accept loop are
  // reused. A new address closes the old listener and opens one on another socket.
  if (listener_ >= 0 && listen_addr_.Addr() == overlay) return listen_addr_.Port();
  CloseListenerLocked();
  if (!overlay.Is4()) return base::Error::New("overlay address is not IPv4");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The tunnel interface may get the address only after the first frame.
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  base::ToSockaddr(base::AddrPort(overlay, 0), &sa, &sa_len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const auto port = base::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), len).Port();
  listener_ = fd;
  listen_addr_ = AddrPort(overlay, port);
  auto self = shared_from_this();
  // The thread's shared_ptr keeps the runtime alive while the loop runs. From here on the loop
  // owns fd and closes it.
  if (base::Error err =
          ssh_tasks_->SpawnThread([self, fd](base::Context) { self->AcceptLoop(fd); })) {
    // No loop took over the descriptor, so it is closed here; the negative value makes the next
    // reconcile open a new one.
    listener_ = -1;
    ::close(fd);
    return err;
  }
  return port;
}

void PAMRuntime::CloseListenerLocked() {
  if (listener_ < 0) return;
  // Wakes the accept loop, which closes the descriptor.
  ::shutdown(listener_, SHUT_RDWR);
  // The loop compares this with its own fd to tell a wanted close from a failed accept. Closing
  // the descriptor here instead could let its number be reused while the loop still accepts on it.
  listener_ = -1;
  listen_addr_ = {};
}

void PAMRuntime::AcceptLoop(int fd) {
  base::Duration backoff{};
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      const int e = errno;
      bool closed;
      {
        std::lock_guard lk(mu_);
        // After a shutdown listener_ no longer equals fd and the loop ends; other errors, such as
        // running out of descriptors, are retried.
        closed = listener_ != fd;
      }
      if (closed || ctx_.Done()) break;
      // Grows from 5 ms through 10, 20 and so on up to one second, and is reset by the next
      // accepted connection.
      backoff = std::clamp<base::Duration>(backoff * 2, std::chrono::milliseconds(5),
                                           std::chrono::seconds(1));
      log::Warn("pam.proxy.accept.retrying",
                {{"err", base::Error::FromErrno(e)}, {"backoff", backoff}});
      if (ctx_.WaitFor(backoff)) break;
      continue;
    }
    backoff = {};
    sockaddr_in orig{};
    socklen_t olen = sizeof orig;
    // Asks the kernel for the destination before the redirect. Without it the connection would
    // seem to be meant for the listener, and there would be no resource to match, so a failure
    // closes it.
    if (::getsockopt(c, SOL_IP, SO_ORIGINAL_DST, &orig, &olen) != 0) {
      ::close(c);
      continue;
    }
    auto addr_of = [](const sockaddr_in& a) {
      std::array<std::uint8_t, 4> b{};
      // The address bytes are already in network order and are copied as they are; the port needs
      // ntohs.
      std::memcpy(b.data(), &a.sin_addr, 4);
      return AddrPort(Addr::From4(b), ntohs(a.sin_port));
    };
    const AddrPort source = addr_of(peer), destination = addr_of(orig);
    // Taken before a thread is started, so a refused source costs no more than the accept.
    auto slot = Acquire(source.Addr());
    if (!slot) {
      ::close(c);
      continue;
    }
    auto conn = userspace::NewSocketConn(c);
    auto self = shared_from_this();
    // The slot is captured without being used, so that it stays taken for as long as the session's
    // task exists. If the thread cannot start, the copies go away and the slot is free again.
    if (ssh_tasks_->SpawnThread([self, conn, source, destination, slot](base::Context ctx) {
          self->proxy_->Handle(ctx, conn, source, destination);
        })) {
      (void)conn->Close();  // closing on the way out: its error changes nothing
    }
  }
  ::close(fd);
}

// Lists what the packet filter has to drop: targets that are not intercepted, and web app
// upstreams, which would otherwise be reachable around the proxy.
std::vector<filter::Blocked> PAMRuntime::BlockedTargetsLocked() const {
  const auto targets = InterceptTargetsLocked();
  std::vector<filter::Blocked> out;
  if (!userspace_) {
    for (const auto& t : targets) {
      if (std::find(protected_.begin(), protected_.end(), t) == protected_.end()) {
        out.push_back({filter::Proto::kTcp, t});
      }
    }
  }
  for (const auto& up : WithTranslationsLocked(upstreams_)) {
    if (std::find(targets.begin(), targets.end(), up) == targets.end()) {
      out.push_back({filter::Proto::kTcp, up});
    }
    out.push_back({filter::Proto::kUdp, up});
  }
  // Sorting puts duplicates, such as two apps with one upstream, side by side for unique. It also
  // gives a stable order, which the comparison in RefreshTranslations relies on.
  std::sort(out.begin(), out.end(), [](const filter::Blocked& a, const filter::Blocked& b) {
    if (a.dst != b.dst) return AddrPortLess(a.dst, b.dst);
    return static_cast<int>(a.proto) < static_cast<int>(b.proto);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Remembers the list it hands out, as RefreshTranslations measures changes against it.
std::vector<filter::Blocked> PAMRuntime::BlockedTargets() {
  std::lock_guard lk(mu_);
  blocked_ = BlockedTargetsLocked();
  return blocked_;
}

// Returns true when the caller should fetch BlockedTargets again. blocked_ is not updated here, so
// the answer stays true until that is done or the list changes back.
bool PAMRuntime::RefreshTranslations() {
  std::lock_guard lk(mu_);
  if (!userspace_) ReconcileLocked();
  return BlockedTargetsLocked() != blocked_;
}

// ---- shutdown ----

void PAMRuntime::Close() {
  // A second caller waits until the first has finished and then does nothing.
  std::call_once(close_once_, [this] {
    keys_on_done_.Unregister();
    {
      std::lock_guard lk(keys_mu_);
      keys_stop_ = true;
      keys_cv_.notify_all();
    }
    // The publisher asks the proxy for keys, so it is joined before the proxy is closed.
    if (keys_thread_.joinable()) keys_thread_.join();
    if (proxy_) proxy_->Close(std::chrono::seconds(3));
    {
      // The accept loop runs on the session group: it ends before the group is waited for.
      std::lock_guard lk(mu_);
      closed_ = true;
      // Also after a failed update: the table of the last one that worked is still in place.
      if (redirect_ && redirected_) redirect_->Clear();
      CloseListenerLocked();
      protected_.clear();
    }
    if (ssh_tasks_) {
      // Runs with mu_ released: the accept loop takes mu_ to see that its listener is gone, and
      // waiting with the lock held would never end.
      ssh_tasks_->Stop();
      ssh_tasks_->Wait();
    }
    // Comes last because sessions ending above still hand their events to the uploader.
    if (stop_uploader_) stop_uploader_();
    if (uploader_thread_.joinable()) uploader_thread_.join();
  });
}

PrivilegedAccess::PrivilegedAccess() = default;

// PAMRuntime::New reads its audit pointer once, so this has to run first if the runtime is to use
// this log. A failed thread start is just logged.
void PrivilegedAccess::StartAuditLog(base::TaskGroup& tasks) {
  audit = std::make_shared<pam::PamAuditLog>();
  out = std::make_shared<base::LineWriter>(base::FdWriter(1, audit->OutputContext()));
  // The thread holds its own references, so the log and its writer stay alive until Run returns,
  // even if this object goes first.
  auto writer = [audit = audit, out = out](base::Context) { audit->Run(*out); };
  if (base::Error err = tasks.SpawnThread(std::move(writer))) {
    log::Warn("pam.audit.start_failed", {{"err", err}});
  }
}
PrivilegedAccess::PrivilegedAccess(PrivilegedAccess&&) noexcept = default;
PrivilegedAccess& PrivilegedAccess::operator=(PrivilegedAccess&&) noexcept = default;
PrivilegedAccess::~PrivilegedAccess() {
  Close();
}

// The runtime goes first, since its sessions may still write audit records. closed_ keeps the log
// from being closed twice when the destructor follows an explicit Close.
void PrivilegedAccess::Close() {
  if (runtime) runtime->Close();
  if (audit && !closed_) audit->close();
  closed_ = true;
}

}  // namespace corvane::runtime
