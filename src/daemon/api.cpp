/*
 * Turns local API requests into JSON replies through a table of routes keyed by exact path and
 * method. NewServeMux fills the table, binding handlers to the store and to whichever controllers
 * the options supply. For a request, Find picks the route, RunChecks may answer in its place, and
 * the handler comes last. That order is required: many handlers dereference a controller that only
 * their route's check has shown to be present. Handlers that take a body decode and validate it,
 * call the controller, and map its error to a status and code. The table has no lock, so
 * registration must end before lookups from other threads begin.
 */
#include "daemon/api.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "cpurl/cpurl.h"
#include "daemon/account_routes.h"
#include "daemon/body.h"
#include "daemon/broadcaster.h"
#include "daemon/controllers.h"
#include "daemon/errors.h"
#include "daemon/kube_routes.h"
#include "daemon/state_store.h"

namespace corvane::daemon {

namespace log = base::log;

namespace {

// Guards the string in VersionSlot. Both accessors below hold it, so a request that reads the
// version cannot see a half-moved string.
std::mutex version_mu;
// A function-local static is built on first use, so the slot is ready even if another translation
// unit's static initialiser calls SetVersion. The returned reference must only be used while
// version_mu is held.
std::string& VersionSlot() {
  static std::string v = "0.1.0-dev";
  return v;
}

// The single exit for hand-built JSON in these routes: a writer in a failed state goes to
// AbortOnJsonFailure before its text can be used, which is why the callers test no result.
std::string Compact(const base::JsonWriter& w) {
  if (!w.ok()) AbortOnJsonFailure(w.error());
  return w.str();
}

// Body caps in bytes, passed to the routes at registration. A body longer than its route's cap
// reaches the handler with body_truncated set, and the handlers hand that flag to DecodeBody along
// with the bytes.
constexpr std::size_t kEnrollCap = 65536;
constexpr std::size_t kSmallCap = 16384;
constexpr std::size_t kTinyCap = 4096;

const char* const kOrchestrationMissing = "managed orchestration not configured";

}  // namespace

void SetVersion(std::string version) {
  std::lock_guard<std::mutex> lk(version_mu);
  VersionSlot() = std::move(version);
}

// Returns a copy made under the lock, so the caller's string stays valid when SetVersion runs
// later.
std::string Version() {
  std::lock_guard<std::mutex> lk(version_mu);
  return VersionSlot();
}

std::optional<Peer> PeerCredentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // A length other than the full struct counts as a failure too, since some fields would then
  // still hold the zeros from the initialiser, and a uid of 0 would read as root.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  Peer p;
  p.uid = cred.uid;
  p.gid = cred.gid;
  // With a daemon running as uid 1000, peers 0 and 1000 are privileged and 1001 is not. With a
  // root daemon both halves of the test name the same uid.
  p.privileged = cred.uid == 0 || cred.uid == ::geteuid();
  return p;
}

// Adds the trailing newline itself, so callers pass JSON without one. The string is taken by value
// and moved into the body.
Reply WriteJSONStatus(int status, std::string json) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(json);
  r.body.push_back('\n');
  return r;
}

Reply WriteJSON(std::string json) {
  return WriteJSONStatus(200, std::move(json));
}

// Members are written in the order of the calls, so the alphabetical key order (code, error, ok,
// reason) depends on keeping these lines in sequence.
Reply WriteError(int status, std::string_view code, std::string_view message,
                 std::string_view reason) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("code", code);
  w.Member("error", message);
  w.Member("ok", false);
  w.MemberOmitEmpty("reason", reason);
  w.EndObject();
  return WriteJSONStatus(status, Compact(w));
}

Reply OKReply(int status) {
  return WriteJSONStatus(status, R"({"ok":true})");
}

// An unknown peer counts as unprivileged, so a connection whose credentials could not be read is
// refused wherever privilege is required.
bool PrivilegedPeer(const Request& request) {
  return request.peer != nullptr && request.peer->privileged;
}

Check RequirePrivilegedPeer() {
  return [](const Request& r) -> std::optional<Reply> {
    if (PrivilegedPeer(r)) return std::nullopt;
    return WriteError(403, "privileged_peer_required", kPrivilegedPeerMessage);
  };
}

Check RequireController(bool present, std::string code, std::string message) {
  // The lambda owns copies of its strings, so the check can outlive the call that made it. The
  // present flag is fixed here as well: a controller supplied after registration would not change
  // the answer.
  return [present, code = std::move(code),
          message = std::move(message)](const Request&) -> std::optional<Reply> {
    if (present) return std::nullopt;
    return WriteError(501, code, message);
  };
}

ServeMux::ServeMux(std::shared_ptr<StateStore> store, std::shared_ptr<Broadcaster> broadcaster,
                   ServeMuxOptions options)
    : store_(std::move(store)),
      broadcaster_(std::move(broadcaster)),
      options_(std::move(options)) {}

// Keeps by_path_ pointing into routes_. The path is used as the key before the route is moved
// from, and a route found again is overwritten in place, so its address and its position in the
// list stay the same.
void ServeMux::Add(Route route) {
  auto& list = by_path_[route.path];
  for (const Route* existing : list) {
    if (existing->method == route.method) {
      *const_cast<Route*>(existing) = std::move(route);
      return;
    }
  }
  // routes_ is a deque because push_back leaves references to its existing elements valid. In a
  // vector, growth would leave the pointers in by_path_ dangling.
  routes_.push_back(std::move(route));
  list.push_back(&routes_.back());
}

// On success the match points into the mux's own table, so it must not outlive the mux. A null
// route means that reply holds the finished 404 or 405.
ServeMux::Match ServeMux::Find(std::string_view method, std::string_view path) const {
  Match m;
  // The map's transparent comparator allows this lookup by string_view without building a
  // std::string key.
  auto it = by_path_.find(path);
  if (it == by_path_.end()) {
    m.reply = WriteError(404, "not_found", "not found");
    return m;
  }
  // HEAD is rewritten before the comparison, so a route registered under the method HEAD itself
  // would never match. Other methods are compared exactly, including their case.
  const std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  for (const Route* r : it->second) {
    if (r->method == want) {
      m.route = r;
      return m;
    }
  }
  // The path exists but not with this method, so the reply lists what would work. HEAD is added
  // beside GET to agree with the rewrite above: a path with PUT and GET yields "GET, HEAD, PUT"
  // after sorting.
  std::vector<std::string> allow;
  for (const Route* r : it->second) {
    allow.push_back(r->method);
    if (r->method == "GET") allow.push_back("HEAD");
  }
  std::sort(allow.begin(), allow.end());
  std::string joined;
  for (const auto& a : allow) joined += (joined.empty() ? "" : ", ") + a;
  m.reply = WriteError(405, "method_not_allowed", "method not allowed");
  m.reply.headers.emplace_back("Allow", std::move(joined));
  return m;
}

// Stops at the first check that answers, so the order in a route's list decides which error a
// caller sees when several would fail. Empty means that the handler may run.
std::optional<Reply> ServeMux::RunChecks(const Route& route, const Request& request) const {
  for (const Check& c : route.checks) {
    if (auto reply = c(request)) return reply;
  }
  return std::nullopt;
}

namespace {

// The state object, keys in alphabetical order.
std::string StateJson(const StateStore& store) {
  // The whole object is built from one View rather than from separate getters, between which the
  // store could change.
  const StateStore::View v = store.GetView();
  base::JsonWriter w;
  w.Reserve(1024);
  w.BeginObject();
  w.Member("blocked", v.managed.blocked);
  w.Member("blockedReason", v.blocked_reason);
  w.Key("connection");
  WriteJson(w, v.connection);
  w.Key("controlplane");
  WriteJson(w, v.controlplane);
  w.Member("daemon", String(v.daemon));
  w.Member("deviceID", v.managed.device_id);
  w.Member("mode", v.managed.mode);
  w.Member("needsReauth", v.managed.needs_reauth);
  w.Key("networkSettings");
  WriteJson(w, v.network_settings);
  // The key is written even without a challenge, with null as its value, so the object keeps the
  // same set of keys.
  w.Key("resourceAuthenticationChallenge");
  if (v.challenge) {
    WriteJson(w, *v.challenge);
  } else {
    w.Null();
  }
  w.Key("secureDNSHealth");
  WriteJson(w, v.secure_dns_health);
  w.Member("signInPolicyReason", v.sign_in_policy_reason);
  w.Member("uptime", v.uptime);
  w.Member("vpnAddress", v.vpn_address);
  w.EndObject();
  return Compact(w);
}

// Leaves the body mode at kNone and the blocking flag at false. A GET whose handler may wait has
// to set blocking on the returned route before adding it.
Route Get(std::string path, std::function<Reply(const Request&)> handle,
          std::vector<Check> checks = {}) {
  Route r;
  r.method = "GET";
  r.path = std::move(path);
  r.checks = std::move(checks);
  r.handle = std::move(handle);
  return r;
}

// Takes the body mode and cap explicitly, since a changing route either reads a capped body or
// passes kNotRead with a cap of 0. Blocking still starts as false, as with Get.
Route Change(std::string method, std::string path, Route::Body body, std::size_t cap,
             std::vector<Check> checks, std::function<Reply(const Request&)> handle) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = body;
  r.body_cap = cap;
  r.checks = std::move(checks);
  r.handle = std::move(handle);
  return r;
}

// The handler of a route whose controller is not wired yet: its checks answer first, so
// this only runs should a controller be present without its operations.
std::function<Reply(const Request&)> Unwired(std::string code, std::string message) {
  return [code = std::move(code), message = std::move(message)](const Request&) {
    return WriteError(501, code, message);
  };
}

// The row type selects the WriteJsonList call, so one template serves both traffic and connection
// rows. An empty vector is passed on like any other, with the key already written.
template <class T>
std::string ListJson(std::string_view key, const std::vector<T>& rows) {
  base::JsonWriter w;
  w.BeginObject().Key(key);
  WriteJsonList(w, rows);
  w.EndObject();
  return Compact(w);
}

// The errors Up refuses with, in the order they are tested.
Reply UpFailure(const base::Error& err) {
  // Rows hold pointers to the sentinels, not copies. The first match wins, so row order matters
  // for an error that matches more than one, and the reply carries the message of the actual error
  // rather than the sentinel's.
  struct Row {
    const base::Error* sentinel;
    int status;
    const char* code;
  };
  static const Row kRows[] = {{&ErrNotEnrolled, 409, "not_managed"},
                              {&ErrNeedsReauth, 409, "needs_reauth"},
                              {&ErrDeviceBlocked, 403, "device_blocked"},
                              {&ErrTenantSuspended, 403, "tenant_suspended"}};
  for (const Row& r : kRows) {
    if (err.Is(*r.sentinel)) return WriteError(r.status, r.code, err.Message());
  }
  return WriteError(500, "engine_start_failed", err.Message());
}

// The fields are optionals, so one the body leaves out can reach the controller as unset, distinct
// from an empty string. The reply shows the configuration the controller returned, not an echo of
// the request.
Reply SetNetworking(NetworkingConfigController& ctl, const Request& r) {
  NetworkingUpdate update;
  const BodyField fields[] = {
      BodyField::OptionalString("tun", &update.tun),
      BodyField::OptionalString("http_proxy", &update.http_proxy),
      BodyField::OptionalString("socks5_proxy", &update.socks5_proxy),
      BodyField::OptionalString("proxy_allow_remote", &update.proxy_allow_remote),
      BodyField::OptionalString("proxy_direct", &update.proxy_direct)};
  if (DecodeBody(r.body, r.body_truncated, fields)) {
    return WriteError(400, "invalid_request", "invalid networking config update");
  }
  auto got = ctl.SetNetworkingConfig(r.ctx, update);
  if (!got) {
    // Values the controller rejects are the caller's to correct and give 400; its other failures
    // give 500.
    if (got.error().Is(ErrInvalidNetworkingConfig)) {
      return WriteError(400, "invalid_networking_config", got.error().Message());
    }
    return WriteError(500, "networking_config_failed", got.error().Message());
  }
  return WriteJSON(MustJSON(*got));
}

std::string RegionsJson(const std::vector<NetCheckResult>& rows) {
  base::JsonWriter w;
  w.BeginObject().Key("regions").BeginArray();
  for (const NetCheckResult& r : rows) {
    w.BeginObject()
        .Member("region", r.region)
        .Member("rttMs", r.rtt_ms)
        .Member("ok", r.ok)
        .Member("home", r.home)
        .EndObject();
  }
  w.EndArray().EndObject();
  return Compact(w);
}

// Input is tested from the cheapest to the most specific: body shape, both credentials given, none
// given, then the URL. The enroller is reached only after these pass, so a malformed request never
// starts an enrolment.
Reply Enroll(Enroller& enroller, StateStore* store, bool allow_insecure, const Request& r) {
  std::string access_token, auth_key, url, hostname;
  const BodyField fields[] = {
      BodyField::String("accessToken", &access_token), BodyField::String("authKey", &auth_key),
      BodyField::String("controlplaneURL", &url), BodyField::String("hostname", &hostname)};
  if (DecodeBody(r.body, r.body_truncated, fields)) {
    return WriteError(400, "invalid_request", "invalid request body");
  }
  if (!access_token.empty() && !auth_key.empty()) {
    return WriteError(400, "invalid_request", "accessToken and authKey are mutually exclusive");
  }
  // Binds to whichever credential is set without copying it. If both are empty it refers to the
  // empty auth_key, which the next test catches.
  const std::string& token = access_token.empty() ? auth_key : access_token;
  if (token.empty() || url.empty()) {
    return WriteError(400, "invalid_request",
                      "exactly one of accessToken or authKey is required, and controlplaneURL is "
                      "required");
  }
  if (base::Error err = cpurl::Validate(url, allow_insecure)) {
    return WriteError(
        400, err.Is(cpurl::ErrInsecureScheme) ? "insecure_controlplane" : "invalid_request",
        err.Message());
  }
  // A failure is applied to the store before the reply is built, so by the time the caller gets
  // the error ApplyEnrollFault has already run.
  if (base::Error err = enroller.Enroll(r.ctx, token, url, hostname)) {
    ApplyEnrollFault(store, err);
    return EnrollFailureResponse(err);
  }
  return WriteJSON(R"({"message":"enrolled","ok":true})");
}

Reply Logout(ManagedLogout& ctl, EngineController* engine, const Request& r) {
  bool all = false;
  const BodyField fields[] = {BodyField::Bool("all", &all)};
  // An empty body is accepted and leaves all at false. The truncation test keeps a body that could
  // not be read in full from passing as an empty one.
  if (base::Error err = DecodeBody(r.body, r.body_truncated, fields);
      err && !(err.Is(ErrEmptyBody) && !r.body_truncated)) {
    return WriteError(400, "invalid_request", "invalid request body");
  }
  // The engine is stopped before the sign-out, and a failure to stop it is logged without ending
  // the request, so a stuck engine cannot block signing out. Unlike the logout controller, the
  // engine may be absent.
  if (engine != nullptr) {
    if (base::Error err = engine->Down(r.ctx)) {
      log::Warn("daemon.api.logout.engine_stop_failed", {{"action", "continue"}, {"err", err}});
    }
  }
  if (base::Error err = ctl.Logout(r.ctx, all)) {
    return WriteError(500, "logout_failed", err.Message());
  }
  return OKReply();
}

Reply Switch(ProfileSwitcher& ctl, const Request& r) {
  std::string id;
  const BodyField fields[] = {BodyField::String("id", &id)};
  // A missing id leaves the string empty, so it gets the same 400 as an explicit empty id.
  if (DecodeBody(r.body, r.body_truncated, fields) || id.empty()) {
    return WriteError(400, "invalid_request", R"(request body must be {"id":"<account id>"})");
  }
  if (base::Error err = ctl.SwitchProfile(r.ctx, id)) {
    if (err.Is(ErrProfileNotFound)) return WriteError(404, "profile_not_found", err.Message());
    return WriteError(500, "switch_failed", err.Message());
  }
  return OKReply();
}

constexpr std::int64_t kDefaultPingCount = 4;
constexpr std::int64_t kMaxPingCount = 10;

Reply Ping(PeerProber& prober, const Request& r) {
  std::string node_id;
  std::int64_t count = 0;
  const BodyField fields[] = {BodyField::String("nodeId", &node_id),
                              BodyField::Int("count", &count)};
  if (DecodeBody(r.body, r.body_truncated, fields) || node_id.empty()) {
    return WriteError(400, "invalid_request",
                      R"(request body must be {"nodeId":"<public key hex>"})");
  }
  // Zero, a missing count and negative values become 4; larger values are limited to 10, so 3
  // stays 3 and 25 becomes 10. The result lies between 1 and 10, which makes the narrowing to int
  // below lossless.
  count = count <= 0 ? kDefaultPingCount : std::min(count, kMaxPingCount);
  auto rtts = prober.ProbePeer(r.ctx, node_id, static_cast<int>(count));
  if (!rtts.ok()) {
    const base::Error& err = rtts.error();
    if (err.Is(ErrPeerNotFound)) return WriteError(404, "unknown_peer", err.Message());
    if (err.Is(ErrEngineNotRunning)) return WriteError(503, "engine_not_running", err.Message());
    return WriteError(500, "ping_failed", err.Message());
  }
  base::JsonWriter w;
  // The sent member is the count after limiting, not the number of measurements. The two are not
  // compared here, so a client should take the length of rttsMs for the latter.
  w.BeginObject().Member("sent", count).Key("rttsMs").BeginArray();
  for (double ms : *rtts) w.Double(ms);
  w.EndArray().EndObject();
  return WriteJSON(Compact(w));
}

Reply SelectExit(ExitNetworkSelector& ctl, const Request& r) {
  std::optional<std::string> network_id;
  const BodyField fields[] = {BodyField::OptionalString("network_id", &network_id)};
  // Only an unset network_id is refused. An empty string that was set has a value and goes on to
  // the selector, which decides what it means.
  if (DecodeBody(r.body, r.body_truncated, fields) || !network_id) {
    return WriteError(400, "invalid_request", "invalid Exit Network selection");
  }
  if (base::Error err = ctl.SelectExitNetwork(r.ctx, *network_id)) {
    return ExitSelectionFailure(err);
  }
  // Built by hand because WriteJSONStatus would append a newline, and a 204 reply has no body.
  Reply reply;
  reply.status = 204;
  return reply;
}

std::string CollectFeedbackDiagnostics(const StateStore& store, NetChecker* checker,
                                       ExitNetworkStatusProvider* exit, const Request& r) {
  std::vector<NetCheckResult> relays;
  // Relays are probed only in managed mode with a checker present; otherwise the list stays empty.
  // The probe may wait on the network, so both routes that use this function are marked blocking.
  if (store.GetManaged().mode == "managed" && checker != nullptr) relays = checker->NetCheck(r.ctx);
  std::optional<ExitNetworkStatus> status;
  if (exit != nullptr) status = exit->ExitNetworkStatus();
  return FeedbackDiagnostics(store, relays, status, std::chrono::system_clock::now());
}

// The message is checked before the account, so a bad message is reported even on a device that is
// not signed in. Nothing is sent until both pass.
Reply Feedback(FeedbackSender& sender, const StateStore& store, NetChecker* checker,
               ExitNetworkStatusProvider* exit, const Request& r) {
  std::string message;
  bool include_diagnostics = false;
  const BodyField fields[] = {BodyField::String("message", &message),
                              BodyField::Bool("include_diagnostics", &include_diagnostics)};
  if (DecodeBody(r.body, r.body_truncated, fields)) {
    return WriteError(400, "invalid_request", "invalid feedback request");
  }
  FeedbackMessage checked = CheckFeedbackMessage(message);
  if (checked.refusal) return *checked.refusal;
  // One copy serves both tests below, so mode and needs_reauth are judged from the same reading of
  // the store.
  const StateStore::Managed account = store.GetManaged();
  if (account.mode != "managed") {
    return WriteError(409, "not_managed", "this device is not signed in");
  }
  if (account.needs_reauth) return WriteError(409, "needs_reauth", ErrNeedsReauth.Message());
  std::string diagnostics;
  // Collected only when the caller asked for it; otherwise the sender receives an empty string and
  // no relay probe takes place.
  if (include_diagnostics) diagnostics = CollectFeedbackDiagnostics(store, checker, exit, r);
  auto receipt = sender.SendFeedback(r.ctx, checked.text, diagnostics);
  if (!receipt.ok()) return FeedbackFailure(receipt.error());
  base::JsonWriter w;
  w.BeginObject().Member("id", receipt->id).Member("created_at", receipt->created_at).EndObject();
  return WriteJSONStatus(201, Compact(w));
}

// Requires known credentials but not privilege: an ordinary user passes, because the kubeconfig
// routes act for the user who asks.
Check PeerKnown() {
  return [](const Request& r) -> std::optional<Reply> {
    if (r.peer != nullptr) return std::nullopt;
    return WriteError(
        403, "peer_credentials_unavailable",
        "can't tell which local user is asking; connect through the daemon's Unix socket");
  };
}

}  // namespace

std::shared_ptr<ServeMux> NewServeMux(std::shared_ptr<StateStore> store,
                                      std::shared_ptr<Broadcaster> broadcaster,
                                      ServeMuxOptions options) {
  auto mux =
      std::make_shared<ServeMux>(std::move(store), std::move(broadcaster), std::move(options));
  // The options argument has been moved from by now, so the rest of the function must read them
  // through the mux.
  const ServeMuxOptions& o = mux->options();
  // Handlers capture this raw pointer. It stays valid because they live inside the mux, which also
  // holds a shared reference to the store; a handler copied out must not outlive the mux.
  StateStore* st = &mux->store();
  using B = Route::Body;
  const auto p = RequirePrivilegedPeer;
  const auto orchestration = [](bool present) {
    return RequireController(present, "not_configured", kOrchestrationMissing);
  };

  // 1, 2: health and version.
  mux->Add(
      Get("/v1/health", [](const Request&) { return WriteJSONStatus(200, R"({"status":"ok"})"); }));
  // Version is called on each request, so a SetVersion after registration still shows up here.
  mux->Add(Get("/v1/version", [](const Request&) {
    base::JsonWriter w;
    w.BeginObject().Member("daemon", "corvane-sdwan").Member("version", Version()).EndObject();
    return WriteJSONStatus(200, Compact(w));
  }));
  // 3: the daemon's state in one object.
  mux->Add(Get("/v1/state", [st](const Request&) { return WriteJSONStatus(200, StateJson(*st)); }));
  // 4: the event stream, served by the server itself.
  {
    // This route has a null handler, and calling an empty std::function throws. The caller must
    // look at stream before it uses handle.
    Route events = Get("/v1/events", nullptr);
    events.stream = true;
    mux->Add(std::move(events));
  }
  // 5, 6: devices and resources, the same shapes as their events.
  mux->Add(Get("/v1/devices", [st](const Request&) {
    return WriteJSONStatus(200, DevicesJson(st->GetDevices()));
  }));
  mux->Add(Get("/v1/resources", [st](const Request&) {
    // The list and its mfa companion come from a single call, so they describe the same moment;
    // two separate reads could disagree.
    auto [list, mfa] = st->ResourcesSnapshot();
    return WriteJSONStatus(200, ResourcesJson(list, mfa));
  }));
  // 7: per-application traffic.
  mux->Add(Get("/v1/app-traffic",
               [provider = o.app_traffic](const Request&) {
                 std::vector<AppTrafficEntry> rows;
                 if (provider) rows = provider->AppTraffic();
                 return WriteJSON(ListJson("appTraffic", rows));
               },
               {p()}));
  // 8: live connections, TCP and UDP only. A caller that is not privileged could only be
  // narrowed to its own flows by a socket-owner source, which this system has not.
  mux->Add(Get("/v1/connections",
               [source = o.connections, has_owners = o.socket_owners != nullptr](const Request& r) {
                 if (!PrivilegedPeer(r) && !has_owners) {
                   return WriteError(403, "privileged_peer_required", kPrivilegedPeerMessage);
                 }
                 std::vector<ConnectionEntry> rows;
                 if (source && PrivilegedPeer(r)) {
                   for (ConnectionEntry& e : source->Connections()) {
                     if (e.proto == "tcp" || e.proto == "udp") rows.push_back(std::move(e));
                   }
                 }
                 return WriteJSON(ListJson("connections", rows));
               }));
  // 9: relay check: no regions without a checker.
  {
    Route netcheck = Get("/v1/netcheck", [checker = o.net_checker](const Request& r) {
      std::vector<NetCheckResult> rows;
      if (checker) rows = checker->NetCheck(r.ctx);
      return WriteJSON(RegionsJson(rows));
    });
    netcheck.blocking = true;
    mux->Add(std::move(netcheck));
  }
  // 10, 11: enrolment and sign-out.
  {
    // Privilege is tested first, so an unprivileged caller gets 403 whether or not an enroller is
    // configured, and a privileged one gets 501 without it. Only after both is the dereference in
    // the handler valid.
    Route enroll = Change("POST", "/v1/managed/enroll", B::kCapped, kEnrollCap,
                          {p(), orchestration(o.enroller != nullptr)},
                          [st, enroller = o.enroller, insecure = o.allow_insecure_controlplane](
                              const Request& r) { return Enroll(*enroller, st, insecure, r); });
    enroll.blocking = true;
    mux->Add(std::move(enroll));
    Route logout = Change("POST", "/v1/managed/logout", B::kCapped, kSmallCap,
                          {p(), orchestration(o.managed_logout != nullptr)},
                          [ctl = o.managed_logout, engine = o.engine_ctl](const Request& r) {
                            return Logout(*ctl, engine.get(), r);
                          });
    logout.blocking = true;
    mux->Add(std::move(logout));
  }
  // 12, 13: profiles.
  mux->Add(Get("/v1/profiles", [st](const Request&) {
    return WriteJSONStatus(200, ProfilesJson(st->Profiles()));
  }));
  {
    Route sw = Change("POST", "/v1/profiles/switch", B::kCapped, kSmallCap,
                      {p(), orchestration(o.switcher != nullptr)},
                      [ctl = o.switcher](const Request& r) { return Switch(*ctl, r); });
    sw.blocking = true;
    mux->Add(std::move(sw));
  }
  // 14: a change of the local network: answered {"ok":true} whether or not anyone listens.
  {
    Route changed = Change("POST", "/v1/network-changed", B::kNotRead, 0, {p()},
                           [ntf = o.network_ntf](const Request& r) {
                             if (ntf) ntf->NotifyNetworkChanged(r.ctx);
                             return OKReply();
                           });
    // Without a notifier the handler just returns a constant reply, so it can stay on the event
    // loop.
    changed.blocking = o.network_ntf != nullptr;
    mux->Add(std::move(changed));
  }
  // 15, 16: engine up and down (user-space mode only).
  const auto engine =
      RequireController(o.engine_ctl != nullptr, "not_configured", "engine host not configured");
  {
    // Both wait for the engine (Up up to the first network map, Down for the run to end): off
    // the event loop.
    Route up =
        Change("POST", "/v1/up", B::kNotRead, 0, {engine}, [ctl = o.engine_ctl](const Request& r) {
          if (base::Error err = ctl->Up(r.ctx)) return UpFailure(err);
          return OKReply();
        });
    up.blocking = true;
    mux->Add(std::move(up));
    Route down = Change("POST", "/v1/down", B::kNotRead, 0, {engine},
                        [ctl = o.engine_ctl](const Request& r) {
                          if (base::Error err = ctl->Down(r.ctx)) {
                            return WriteError(500, "engine_stop_failed", err.Message());
                          }
                          return OKReply();
                        });
    down.blocking = true;
    mux->Add(std::move(down));
  }
  // 17: ping a peer.
  {
    // Needs a prober but no privilege, so any local caller that reaches the API may ping a peer.
    Route ping =
        Change("POST", "/v1/ping", B::kCapped, kTinyCap, {orchestration(o.prober != nullptr)},
               [prober = o.prober](const Request& r) { return Ping(*prober, r); });
    ping.blocking = true;
    mux->Add(std::move(ping));
  }
  // 18, 19: Exit Networks.
  {
    Route select =
        Change("PUT", "/v1/exit-network", B::kCapped, kSmallCap,
               {p(), RequireController(o.exit_selector != nullptr, "exit_network_unavailable",
                                       "Exit Network is unavailable")},
               [ctl = o.exit_selector](const Request& r) { return SelectExit(*ctl, r); });
    select.blocking = true;
    mux->Add(std::move(select));
  }
  mux->Add(Get("/v1/exit-networks", [provider = o.exit_status](const Request&) {
    // Without a provider the reply is a default-constructed status, so this route answers 200
    // where the selecting route above answers 501.
    return WriteJSON(
        ExitNetworkStatusJson(provider ? provider->ExitNetworkStatus() : ExitNetworkStatus{}));
  }));
  // 20, 21: networking settings.
  const auto networking = RequireController(o.networking != nullptr, "not_configured",
                                            "networking config not configured");
  {
    // A change holds the settings' lock across the file write and a listener's stop, and a
    // read waits for it: both off the event loop.
    Route get = Get("/v1/config/networking",
                    [ctl = o.networking](const Request&) {
                      return WriteJSON(MustJSON(ctl->NetworkingConfig()));
                    },
                    {networking});
    get.blocking = true;
    mux->Add(std::move(get));
    // Here the controller check precedes the privilege check, the reverse of enrolment: with no
    // controller even an unprivileged caller gets 501. The SSH change below uses the same order.
    Route put = Change("PUT", "/v1/config/networking", B::kCapped, kSmallCap, {networking, p()},
                       [ctl = o.networking](const Request& r) { return SetNetworking(*ctl, r); });
    put.blocking = true;
    mux->Add(std::move(put));
  }
  // 22, 23: SSH known-hosts. A change holds the runtime's lock across the file write, and the
  // status waits for it: both off the event loop.
  {
    Route get = Get("/v1/ssh/known-hosts", [st, ctl = o.ssh_config](const Request&) {
      return SSHKnownHosts(*st, ctl.get());
    });
    // The handler accepts a null controller, and without one there is no runtime lock to wait for.
    // The cluster status below follows the same pattern.
    get.blocking = o.ssh_config != nullptr;
    mux->Add(std::move(get));
    Route put = Change(
        "PUT", "/v1/config/ssh", B::kCapped, kTinyCap,
        {RequireController(o.ssh_config != nullptr, "not_configured", "ssh config not configured"),
         p()},
        [ctl = o.ssh_config](const Request& r) { return PutSSHConfig(*ctl, r); });
    put.blocking = true;
    mux->Add(std::move(put));
  }
  // 24-26: kubeconfig. The changing routes act for the asking user and may wait for a
  // writer process: off the event loop.
  {
    // The status waits for a write in progress.
    Route clusters = Get("/v1/kube/clusters", [st, ctl = o.kube_config](const Request&) {
      return KubeClusters(*st, ctl.get());
    });
    clusters.blocking = o.kube_config != nullptr;
    mux->Add(std::move(clusters));
    const auto kube =
        RequireController(o.kube_config != nullptr, "not_configured", "kube config not configured");
    Route put = Change("PUT", "/v1/config/kube", B::kCapped, kTinyCap, {kube, PeerKnown()},
                       [ctl = o.kube_config](const Request& r) { return PutKubeConfig(*ctl, r); });
    put.blocking = true;
    mux->Add(std::move(put));
    Route sync = Change("POST", "/v1/kube/sync", B::kCapped, kTinyCap, {kube, PeerKnown()},
                        [ctl = o.kube_config](const Request& r) { return PostKubeSync(*ctl, r); });
    sync.blocking = true;
    mux->Add(std::move(sync));
  }
  // 27, 28: feedback. The diagnostics preview is built with the feedback sender.
  const auto feedback =
      RequireController(o.feedback != nullptr, "not_configured", "feedback is not configured");
  {
    // Has no check, so it answers even when no feedback sender is configured; missing checker or
    // exit providers simply leave their parts empty.
    Route diag = Get("/v1/feedback/diagnostics", [st, checker = o.net_checker,
                                                  exit = o.exit_status](const Request& r) {
      return WriteJSON(CollectFeedbackDiagnostics(*st, checker.get(), exit.get(), r));
    });
    diag.blocking = true;
    mux->Add(std::move(diag));
    // The cap covers the whole JSON body, escapes and keys included, so it is much larger than
    // kFeedbackLimit; the message itself is checked after decoding.
    Route send = Change(
        "POST", "/v1/feedback", B::kCapped, kEnrollCap, {feedback},
        [st, sender = o.feedback, checker = o.net_checker, exit = o.exit_status](const Request& r) {
          return Feedback(*sender, *st, checker.get(), exit.get(), r);
        });
    send.blocking = true;
    mux->Add(std::move(send));
  }
  // 29, 30: self-update, which this platform does not offer.
  const auto updater = RequireController(o.updater != nullptr, "not_configured",
                                         "self-update is not available on this platform");
  // Answers 501 with the same code and text whether or not an updater is present: the check
  // replies without one, and the handler replies with one.
  mux->Add(Get("/v1/update",
               Unwired("not_configured", "self-update is not available on this platform"),
               {updater}));
  mux->Add(Change("POST", "/v1/update", B::kNotRead, 0, {p(), updater},
                  Unwired("not_configured", "self-update is not available on this platform")));
  return mux;
}

}  // namespace corvane::daemon
