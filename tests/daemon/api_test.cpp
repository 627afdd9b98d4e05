/*
 * Drives the daemon's HTTP API in process, with no listening socket, and pins its statuses, error
 * codes and JSON bytes. Two fixtures build a mux over a fresh state store: one leaves the
 * controllers out, the other plugs in fakes whose public fields a test sets before a request or
 * reads after it. In both, a request passes through route lookup, then the route's checks, then
 * its handler, and the first step to refuse supplies the reply. Other tests call the error values
 * and the peer credential lookup directly.
 */
#include "daemon/api.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/broadcaster.h"
#include "daemon/controllers.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"

namespace corvane::daemon {
namespace {

// kUnknown stands for a caller without credentials, which the Serve helpers pass on as a null
// peer. Where a route needs privilege, the table expects that caller to be refused just like an
// ordinary user.
enum class Caller { kUnknown, kUser, kAdmin };

// Uses default options, so no controller is set: routes that need one are expected to answer 501,
// while the list routes still give 200 with an empty list. GoogleTest builds a new fixture for
// each test, so changes to the store don't carry over.
class MuxTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so that order matters: the
  // broadcaster must exist before the store that takes it, and both before the mux.
  MuxTest()
      : broadcaster_(std::make_shared<Broadcaster>()),
        store_(std::make_shared<StateStore>(broadcaster_)),
        mux_(NewServeMux(store_, broadcaster_, ServeMuxOptions{})) {}

  // Serves the request the way the server does, without a body.
  Reply Serve(std::string_view method, std::string_view path, Caller caller,
              std::string_view body = {}) {
    // The request holds just a pointer to one of these, so they must stay alive until the checks
    // and the handler have run.
    Peer user{1000, 1000, false}, admin{0, 0, true};
    Request r;
    r.method = method;
    r.path = path;
    r.peer = caller == Caller::kUser ? &user : caller == Caller::kAdmin ? &admin : nullptr;
    r.body = body;
    // Find settles unknown paths and wrong methods by itself: when it gives no route, its reply
    // already holds the 404 or 405 that the table expects.
    ServeMux::Match m = mux_->Find(method, path);
    if (m.route == nullptr) return m.reply;
    // A stream has no single reply to compare, which is why /v1/events is absent from the table of
    // replies and is just looked up in the route test.
    EXPECT_FALSE(m.route->stream) << path;
    // A value from RunChecks is the refusal to send, and the handler must not run after it; an
    // empty result lets the request go on.
    if (auto failed = mux_->RunChecks(*m.route, r)) return *failed;
    return m.route->handle(r);
  }

  // Shared with the mux, so a test can change the store between two requests and see the change in
  // the second reply.
  std::shared_ptr<Broadcaster> broadcaster_;
  std::shared_ptr<StateStore> store_;
  std::shared_ptr<ServeMux> mux_;
};

// Pulls the error code out by text search instead of a JSON parser, which is enough because the
// replies are written without spaces and the codes hold no escaped quotes.
std::string Code(const Reply& r) {
  const auto at = r.body.find(R"("code":")");
  // Success bodies have no code, which the table writes as an empty string. An error with an empty
  // code would look the same, so the status is compared as well.
  if (at == std::string::npos) return "";
  // The pattern is 8 characters long. In {"code":"c"} it matches at 1, the value starts at 9 and
  // the next quote is at 10, which leaves one character, c.
  const auto from = at + 8;
  return r.body.substr(from, r.body.find('"', from) - from);
}

// Every route of the API with no controllers wired, as each kind of caller sees it.
TEST_F(MuxTest, EveryRouteWithoutControllers) {
  // Rows that differ just in the caller show which check answers first. A 403 for a user where an
  // admin gets 501 means privilege is tested before the controller; a 501 for a user means that
  // the route needs no privilege or tests the controller first.
  struct Case {
    const char* method;
    const char* path;
    Caller caller;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/v1/health", Caller::kUnknown, 200, ""},
      {"GET", "/v1/version", Caller::kUnknown, 200, ""},
      {"GET", "/v1/state", Caller::kUnknown, 200, ""},
      {"GET", "/v1/devices", Caller::kUnknown, 200, ""},
      {"GET", "/v1/resources", Caller::kUnknown, 200, ""},
      {"GET", "/v1/app-traffic", Caller::kUser, 403, "privileged_peer_required"},
      {"GET", "/v1/app-traffic", Caller::kUnknown, 403, "privileged_peer_required"},
      {"GET", "/v1/app-traffic", Caller::kAdmin, 200, ""},
      {"GET", "/v1/connections", Caller::kUser, 403, "privileged_peer_required"},
      {"GET", "/v1/connections", Caller::kAdmin, 200, ""},
      {"GET", "/v1/netcheck", Caller::kUser, 200, ""},
      // The privilege check comes before the controller's.
      {"POST", "/v1/managed/enroll", Caller::kUser, 403, "privileged_peer_required"},
      {"POST", "/v1/managed/enroll", Caller::kAdmin, 501, "not_configured"},
      {"POST", "/v1/managed/logout", Caller::kUser, 403, "privileged_peer_required"},
      {"POST", "/v1/managed/logout", Caller::kAdmin, 501, "not_configured"},
      {"GET", "/v1/profiles", Caller::kUser, 200, ""},
      {"POST", "/v1/profiles/switch", Caller::kUser, 403, "privileged_peer_required"},
      {"POST", "/v1/profiles/switch", Caller::kAdmin, 501, "not_configured"},
      {"POST", "/v1/network-changed", Caller::kUser, 403, "privileged_peer_required"},
      {"POST", "/v1/network-changed", Caller::kAdmin, 200, ""},
      // up, down, ping and feedback need no privilege.
      {"POST", "/v1/up", Caller::kUser, 501, "not_configured"},
      {"POST", "/v1/down", Caller::kUnknown, 501, "not_configured"},
      {"POST", "/v1/ping", Caller::kUser, 501, "not_configured"},
      {"PUT", "/v1/exit-network", Caller::kUser, 403, "privileged_peer_required"},
      {"PUT", "/v1/exit-network", Caller::kAdmin, 501, "exit_network_unavailable"},
      {"GET", "/v1/exit-networks", Caller::kUser, 200, ""},
      {"GET", "/v1/config/networking", Caller::kUser, 501, "not_configured"},
      // The controller check comes before the privilege check here.
      {"PUT", "/v1/config/networking", Caller::kUser, 501, "not_configured"},
      {"GET", "/v1/ssh/known-hosts", Caller::kUser, 200, ""},
      {"PUT", "/v1/config/ssh", Caller::kUser, 501, "not_configured"},
      {"GET", "/v1/kube/clusters", Caller::kUser, 200, ""},
      {"PUT", "/v1/config/kube", Caller::kUnknown, 501, "not_configured"},
      {"POST", "/v1/kube/sync", Caller::kUser, 501, "not_configured"},
      {"GET", "/v1/feedback/diagnostics", Caller::kUser, 200, ""},
      {"POST", "/v1/feedback", Caller::kUser, 501, "not_configured"},
      {"GET", "/v1/update", Caller::kAdmin, 501, "not_configured"},
      {"POST", "/v1/update", Caller::kUser, 403, "privileged_peer_required"},
      {"POST", "/v1/update", Caller::kAdmin, 501, "not_configured"},
      {"HEAD", "/v1/health", Caller::kUnknown, 200, ""},
      {"DELETE", "/v1/health", Caller::kAdmin, 405, "method_not_allowed"},
      {"GET", "/v1/managed/enroll", Caller::kAdmin, 405, "method_not_allowed"},
      {"GET", "/v1/nope", Caller::kAdmin, 404, "not_found"},
      {"GET", "/v1/health/", Caller::kAdmin, 404, "not_found"},
      {"GET", "/v1//health", Caller::kAdmin, 404, "not_found"},
  };
  // Paths must match exactly: a trailing or doubled slash gives 404, while a known path with a
  // method it lacks gives 405. Even these replies must be JSON that ends in a newline.
  for (const auto& c : cases) {
    const Reply r = Serve(c.method, c.path, c.caller);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(Code(r), c.code) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.content_type, "application/json") << c.path;
    // An assertion that ends the test, because back() on an empty string is undefined behaviour.
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
  }
}

// Looks routes up without running them, so the streaming one can be included. The list is the
// test's own: a route added to the mux is covered once it has a row here.
TEST_F(MuxTest, ThirtyRoutesRegistered) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/v1/health"},
      {"GET", "/v1/version"},
      {"GET", "/v1/state"},
      {"GET", "/v1/events"},
      {"GET", "/v1/devices"},
      {"GET", "/v1/resources"},
      {"GET", "/v1/app-traffic"},
      {"GET", "/v1/connections"},
      {"GET", "/v1/netcheck"},
      {"POST", "/v1/managed/enroll"},
      {"POST", "/v1/managed/logout"},
      {"GET", "/v1/profiles"},
      {"POST", "/v1/profiles/switch"},
      {"POST", "/v1/network-changed"},
      {"POST", "/v1/up"},
      {"POST", "/v1/down"},
      {"POST", "/v1/ping"},
      {"PUT", "/v1/exit-network"},
      {"GET", "/v1/exit-networks"},
      {"GET", "/v1/config/networking"},
      {"PUT", "/v1/config/networking"},
      {"GET", "/v1/ssh/known-hosts"},
      {"PUT", "/v1/config/ssh"},
      {"GET", "/v1/kube/clusters"},
      {"PUT", "/v1/config/kube"},
      {"POST", "/v1/kube/sync"},
      {"GET", "/v1/feedback/diagnostics"},
      {"POST", "/v1/feedback"},
      {"GET", "/v1/update"},
      {"POST", "/v1/update"},
  };
  // GET and PUT on /v1/config/networking are separate rows, as are GET and POST on /v1/update,
  // because a route is found by method and path together.
  for (const auto& [method, path] : routes) {
    EXPECT_NE(mux_->Find(method, path).route, nullptr) << method << " " << path;
  }
  // Body caps of the routes that read one.
  EXPECT_EQ(mux_->Find("POST", "/v1/managed/enroll").route->body_cap, 65536u);
  EXPECT_EQ(mux_->Find("POST", "/v1/ping").route->body_cap, 4096u);
  EXPECT_EQ(mux_->Find("PUT", "/v1/exit-network").route->body_cap, 16384u);
  // This route takes no input, so what is checked is the mark that its body is not read, instead
  // of a cap.
  EXPECT_EQ(mux_->Find("POST", "/v1/up").route->body, Route::Body::kNotRead);
  EXPECT_TRUE(mux_->Find("GET", "/v1/events").route->stream);

  // The path is known but has no PATCH, so the reply must list what it does accept: GET and POST
  // from its two routes, and HEAD, which comes with GET.
  const ServeMux::Match m = mux_->Find("PATCH", "/v1/update");
  ASSERT_EQ(m.reply.headers.size(), 1u);
  EXPECT_EQ(m.reply.headers[0], (std::pair<std::string, std::string>{"Allow", "GET, HEAD, POST"}));
}

// Pins the exact bytes a client parses. Empty lists must appear as [] and not as null or a missing
// key, and the keys must keep this order.
TEST_F(MuxTest, ReplyBodies) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/v1/health", "{\"status\":\"ok\"}\n"},
      {"/v1/version", "{\"daemon\":\"corvane-sdwan\",\"version\":\"0.1.0-dev\"}\n"},
      {"/v1/devices", "{\"devices\":[]}\n"},
      {"/v1/resources", "{\"resources\":[]}\n"},
      {"/v1/profiles", "{\"profiles\":[]}\n"},
      {"/v1/netcheck", "{\"regions\":[]}\n"},
      {"/v1/exit-networks",
       "{\"available\":[],\"requested_network_id\":\"\",\"status\":\"direct\"}\n"},
      {"/v1/ssh/known-hosts", "{\"authorities\":[],\"autosync\":false}\n"},
      {"/v1/kube/clusters", "{\"clusters\":[],\"autosync\":false}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Serve("GET", c.path, Caller::kUser).body, c.body);
  EXPECT_EQ(Serve("GET", "/v1/app-traffic", Caller::kAdmin).body, "{\"appTraffic\":[]}\n");
  EXPECT_EQ(Serve("GET", "/v1/connections", Caller::kAdmin).body, "{\"connections\":[]}\n");
  EXPECT_EQ(Serve("POST", "/v1/network-changed", Caller::kAdmin).body, "{\"ok\":true}\n");

  // SetVersion takes no mux, so its value outlives this fixture. The default is put back
  // afterwards because the table above, on a repeated run in the same process, expects it.
  SetVersion("1.2.3");
  EXPECT_EQ(Serve("GET", "/v1/version", Caller::kUser).body,
            "{\"daemon\":\"corvane-sdwan\",\"version\":\"1.2.3\"}\n");
  SetVersion("0.1.0-dev");

  // The flag adds mfaEnrolled to the reply. Until the store has been given it, the key is left out
  // altogether, as the /v1/resources row above shows.
  store_->SetResources({}, true);
  EXPECT_EQ(Serve("GET", "/v1/resources", Caller::kUser).body,
            "{\"mfaEnrolled\":true,\"resources\":[]}\n");
  // The initialiser's four values come out in the same order as id, name, server and
  // ca_certificate.
  store_->SetKubernetesClusters(std::vector<Cluster>{{"c1", "prod", "https://k:6443", "PEM"}});
  EXPECT_EQ(Serve("GET", "/v1/kube/clusters", Caller::kUser).body,
            "{\"clusters\":[{\"id\":\"c1\",\"name\":\"prod\",\"server\":\"https://k:6443\","
            "\"ca_certificate\":\"PEM\"}],\"autosync\":false}\n");
}

TEST_F(MuxTest, StateHasItsFourteenKeysInOrder) {
  store_->SetVPNAddress("100.64.0.9");
  store_->SetManaged("dev-1");
  const std::string body = Serve("GET", "/v1/state", Caller::kUser).body;
  const char* keys[] = {"blocked",
                        "blockedReason",
                        "connection",
                        "controlplane",
                        "daemon",
                        "deviceID",
                        "mode",
                        "needsReauth",
                        "networkSettings",
                        "resourceAuthenticationChallenge",
                        "secureDNSHealth",
                        "signInPolicyReason",
                        "uptime",
                        "vpnAddress"};
  // Each search starts where the last key was found, so a key that is missing or out of order
  // fails. The closing quote and colon are part of the pattern, which keeps "blocked" from
  // matching "blockedReason".
  std::size_t at = 0;
  for (const char* k : keys) {
    const std::size_t found = body.find("\"" + std::string(k) + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " after " << at << " in " << body;
    at = found;
  }
  // SetManaged shows up in two places: the device id is filled in and the mode becomes managed.
  EXPECT_NE(body.find(R"("daemon":"running","deviceID":"dev-1","mode":"managed")"),
            std::string::npos);
  // The closing brace in the pattern proves that vpnAddress is the last key.
  EXPECT_NE(body.find(R"("vpnAddress":"100.64.0.9"})"), std::string::npos);
}

TEST_F(MuxTest, ErrorReplies) {
  EXPECT_EQ(WriteError(409, "c", "m").body, "{\"code\":\"c\",\"error\":\"m\",\"ok\":false}\n");
  EXPECT_EQ(WriteError(409, "quota_exceeded", "a<b", "r&d").body,
            "{\"code\":\"quota_exceeded\",\"error\":\"a\\u003cb\",\"ok\":false,"
            "\"reason\":\"r\\u0026d\"}\n");
  EXPECT_EQ(WriteError(500, "", "x").body, "{\"code\":\"\",\"error\":\"x\",\"ok\":false}\n");
}

// Answers with whatever error the test has stored. A default base::Error means success, so an
// untouched fake makes both routes reply with ok.
class FakeEngine : public EngineController {
 public:
  base::Error Up(const base::Context&) override { return up; }
  base::Error Down(const base::Context&) override { return down; }
  base::Error up, down;
};

// Records the update it was handed, so a test can tell what the handler decoded from the body
// apart from what it replied.
class FakeNetworking : public NetworkingConfigController {
 public:
  // The type is qualified because, inside this class, the plain name refers to the method.
  daemon::NetworkingConfig NetworkingConfig() override { return cfg; }
  base::Result<daemon::NetworkingConfig> SetNetworkingConfig(const base::Context&,
                                                             const NetworkingUpdate& u) override {
    // Recorded before the failure check, so calls counts failed updates too. An unchanged count
    // therefore proves that the handler refused the body without reaching the controller.
    last = u;
    ++calls;
    if (fail) return fail;
    daemon::NetworkingConfig out = cfg;
    // The note goes into a copy, so cfg stays as it was and a later read shows no notes.
    out.notes = {"tun=off takes effect after the daemon restarts"};
    return out;
  }
  daemon::NetworkingConfig cfg;
  NetworkingUpdate last;
  int calls = 0;
  base::Error fail;
};

// One object serves as both sources, and the wired fixture passes the same pointer for the two
// options.
class FakeTraffic : public AppTrafficProvider, public ConnectionsSource {
 public:
  std::vector<AppTrafficEntry> AppTraffic() override {
    AppTrafficEntry e;
    e.app_bundle_id = "/usr/bin/curl";
    e.proto = 6;
    e.remote_addr = "100.64.0.2";
    e.remote_port = 443;
    e.connections = 2;
    e.tx_bytes = 10;
    e.rx_bytes = 20;
    return {e};
  }
  std::vector<ConnectionEntry> Connections() override {
    std::vector<ConnectionEntry> out;
    // Two of the four protocols are neither TCP nor UDP and have to be filtered out by the
    // handler, since this source returns them all.
    for (const char* proto : {"icmp", "tcp", "proto-47", "udp"}) {
      ConnectionEntry e;
      e.proto = proto;
      e.local_addr = "100.64.0.1";
      e.remote_addr = "100.64.0.2";
      // The epoch with a zero offset gives a fixed text to compare: 1970-01-01T00:00:00Z.
      e.first_seen = e.last_seen = base::ZonedTime{base::SystemTime(std::chrono::seconds(0)), 0};
      out.push_back(e);
    }
    // Index 1 is the tcp row. The udp row keeps no peer, so the reply shows both an object and a
    // null.
    out[1].peer = ConnectionPeer{"ab", "db"};
    return out;
  }
};

// Has an engine, networking and traffic source, but leaves the other controllers unset. The fakes
// are shared with the mux, so a test steers the next reply by changing their fields.
class WiredMuxTest : public ::testing::Test {
 protected:
  WiredMuxTest() {
    ServeMuxOptions o;
    o.engine_ctl = engine_;
    o.networking = networking_;
    o.app_traffic = traffic_;
    o.connections = traffic_;
    mux_ = NewServeMux(store_, broadcaster_, o);
    // Set after the mux is built, which works because the handler asks the fake for its
    // configuration at request time.
    networking_->cfg.tun = {"off", "flag"};
    networking_->cfg.http_proxy = {"127.0.0.1:18080", "file"};
    networking_->cfg.file = "/etc/corvane/network-config.json";
    networking_->cfg.active = "userspace";
  }
  Reply Serve(std::string_view method, std::string_view path, Caller caller,
              std::string_view body = {}) {
    Peer user{1000, 1000, false}, admin{0, 0, true};
    Request r;
    r.method = method;
    r.path = path;
    r.peer = caller == Caller::kUser ? &user : caller == Caller::kAdmin ? &admin : nullptr;
    r.body = body;
    ServeMux::Match m = mux_->Find(method, path);
    if (m.route == nullptr) return m.reply;
    if (auto failed = mux_->RunChecks(*m.route, r)) return *failed;
    return m.route->handle(r);
  }

  // These initialisers run in declaration order and before the constructor's body, so the store
  // gets a live broadcaster and the options get live fakes.
  std::shared_ptr<Broadcaster> broadcaster_ = std::make_shared<Broadcaster>();
  std::shared_ptr<StateStore> store_ = std::make_shared<StateStore>(broadcaster_);
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeNetworking> networking_ = std::make_shared<FakeNetworking>();
  std::shared_ptr<FakeTraffic> traffic_ = std::make_shared<FakeTraffic>();
  std::shared_ptr<ServeMux> mux_;
};

TEST_F(WiredMuxTest, UpAndDownAnswerTheirErrors) {
  EXPECT_EQ(Serve("POST", "/v1/up", Caller::kUser).body, "{\"ok\":true}\n");
  EXPECT_EQ(Serve("POST", "/v1/down", Caller::kUnknown).body, "{\"ok\":true}\n");
  // Both routes must carry the blocking mark, which is read from the route here because Serve runs
  // handlers directly and pays no attention to it.
  EXPECT_TRUE(mux_->Find("POST", "/v1/up").route->blocking);
  EXPECT_TRUE(mux_->Find("POST", "/v1/down").route->blocking);
  struct Case {
    base::Error err;
    int status;
    const char* code;
  } cases[] = {
      {base::Errorf("up: %w", ErrNotEnrolled), 409, "not_managed"},
      {ErrNeedsReauth, 409, "needs_reauth"},
      {ErrDeviceBlocked, 403, "device_blocked"},
      {ErrTenantSuspended, 403, "tenant_suspended"},
      // Same text, but only the enrolment path's value: not a refusal of Up.
      {ErrEnrollDeviceBlocked, 500, "engine_start_failed"},
      {base::Error::New("start engine: no thread"), 500, "engine_start_failed"},
  };
  // The first row wraps its error as "up: ..." and must still give 409, so the handler has to look
  // through the wrapping. Errors it doesn't recognise become 500 with engine_start_failed, and the
  // full message reaches the client either way.
  for (const Case& c : cases) {
    engine_->up = c.err;
    const Reply r = Serve("POST", "/v1/up", Caller::kUser);
    EXPECT_EQ(r.status, c.status) << c.err.Message();
    EXPECT_EQ(Code(r), c.code) << c.err.Message();
    EXPECT_NE(r.body.find(c.err.Message()), std::string::npos) << r.body;
  }
  engine_->down = base::Error::New("clear desired_up: remove /x: permission denied");
  const Reply r = Serve("POST", "/v1/down", Caller::kUser);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"code\":\"engine_stop_failed\",\"error\":\"clear desired_up: remove /x: "
            "permission denied\",\"ok\":false}\n");
}

TEST_F(WiredMuxTest, NetworkingReadAndChange) {
  // Left without its closing brace so that it serves both replies: a read adds just the brace,
  // while a change adds the notes first. Settings that are not set still appear, with an empty
  // value and source.
  const std::string record =
      "{\"tun\":{\"value\":\"off\",\"source\":\"flag\"},"
      "\"http_proxy\":{\"value\":\"127.0.0.1:18080\",\"source\":\"file\"},"
      "\"socks5_proxy\":{\"value\":\"\",\"source\":\"\"},"
      "\"proxy_allow_remote\":{\"value\":\"\",\"source\":\"\"},"
      "\"proxy_direct\":{\"value\":\"\",\"source\":\"\"},"
      "\"proxy_auth\":{\"value\":\"\",\"source\":\"\"},"
      "\"file\":\"/etc/corvane/network-config.json\",\"active\":\"userspace\"";
  EXPECT_EQ(Serve("GET", "/v1/config/networking", Caller::kUser).body, record + "}\n");

  // With a controller wired, the same user request that gave 501 in the other fixture now gets as
  // far as the privilege check.
  EXPECT_EQ(Code(Serve("PUT", "/v1/config/networking", Caller::kUser, "{}")),
            "privileged_peer_required");
  Reply r = Serve("PUT", "/v1/config/networking", Caller::kAdmin,
                  R"({"http_proxy":"127.0.0.1:18081","tun":null,"socks5_proxy":""})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, record + ",\"notes\":[\"tun=off takes effect after the daemon restarts\"]}\n");
  // An update keeps three cases apart: a value, an empty string that is passed on as such, and no
  // change. A null, as for tun, counts as no change, just like the absent proxy_direct.
  EXPECT_EQ(networking_->last.http_proxy, "127.0.0.1:18081");
  EXPECT_EQ(networking_->last.socks5_proxy, "");
  EXPECT_FALSE(networking_->last.tun);
  EXPECT_FALSE(networking_->last.proxy_direct);

  const int before = networking_->calls;
  // An empty body, a body that is not an object, a value of the wrong type and a cut one share a
  // single reply, and none may reach the controller.
  for (const char* bad : {"", "[1]", R"({"tun":true})", "{\"tun\":"}) {
    r = Serve("PUT", "/v1/config/networking", Caller::kAdmin, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body,
              "{\"code\":\"invalid_request\",\"error\":\"invalid networking config update\","
              "\"ok\":false}\n")
        << bad;
  }
  EXPECT_EQ(networking_->calls, before);

  // Wrapping the sentinel is what makes this the client's mistake and a 400. The next error
  // doesn't wrap it, so it is reported as a 500, with its text kept.
  networking_->fail =
      base::Errorf("%w: tun must be on or off, got \"x\"", ErrInvalidNetworkingConfig);
  r = Serve("PUT", "/v1/config/networking", Caller::kAdmin, R"({"tun":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), "invalid_networking_config");
  networking_->fail = base::Error::New("http proxy: listen tcp 127.0.0.1:1: address in use");
  r = Serve("PUT", "/v1/config/networking", Caller::kAdmin, R"({"http_proxy":"127.0.0.1:1"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Code(r), "networking_config_failed");
  EXPECT_NE(r.body.find("http proxy: listen tcp"), std::string::npos);
}

TEST_F(WiredMuxTest, TrafficAndConnectionRows) {
  EXPECT_EQ(Code(Serve("GET", "/v1/app-traffic", Caller::kUser)), "privileged_peer_required");
  EXPECT_EQ(Serve("GET", "/v1/app-traffic", Caller::kAdmin).body,
            "{\"appTraffic\":[{\"appBundleID\":\"/usr/bin/curl\",\"proto\":6,"
            "\"remoteAddr\":\"100.64.0.2\",\"remotePort\":443,\"connections\":2,"
            "\"txBytes\":10,\"rxBytes\":20}]}\n");
  EXPECT_EQ(Code(Serve("GET", "/v1/connections", Caller::kUser)), "privileged_peer_required");
  // Only TCP and UDP rows, in the order given.
  EXPECT_EQ(Serve("GET", "/v1/connections", Caller::kAdmin).body,
            "{\"connections\":["
            "{\"localAddr\":\"100.64.0.1\",\"proto\":\"tcp\",\"localPort\":0,"
            "\"remoteAddr\":\"100.64.0.2\",\"remotePort\":0,\"direction\":\"\",\"txBytes\":0,"
            "\"rxBytes\":0,\"firstSeen\":\"1970-01-01T00:00:00Z\","
            "\"lastSeen\":\"1970-01-01T00:00:00Z\",\"peer\":{\"nodeID\":\"ab\","
            "\"hostname\":\"db\"}},"
            "{\"localAddr\":\"100.64.0.1\",\"proto\":\"udp\",\"localPort\":0,"
            "\"remoteAddr\":\"100.64.0.2\",\"remotePort\":0,\"direction\":\"\",\"txBytes\":0,"
            "\"rxBytes\":0,\"firstSeen\":\"1970-01-01T00:00:00Z\","
            "\"lastSeen\":\"1970-01-01T00:00:00Z\",\"peer\":null}]}\n");
}

// Errors are matched by identity, not by text: the two blocked errors read the same, yet a wrapped
// one must not match the other. The handler for /v1/up relies on this to tell them apart.
TEST(Errors, SentinelsAndRejections) {
  EXPECT_EQ(ErrDeviceBlocked.Message(), ErrEnrollDeviceBlocked.Message());
  EXPECT_FALSE(base::Errorf("x: %w", ErrEnrollDeviceBlocked).Is(ErrDeviceBlocked))
      << "two values with one text";
  EXPECT_EQ(ErrInvalidNetworkingConfig.Message(), "daemon: invalid networking config");
  EXPECT_EQ(ErrTenantSuspended.Message(), "daemon: network suspended by Corvane");

  struct Case {
    ControlplaneRejected r;
    const char* text;
  } cases[] = {
      {{409, "", "m", "r"}, "controlplane rejected"},
      {{409, "quota_exceeded", "", ""}, "controlplane rejected: quota_exceeded"},
      {{403, "sign_in_policy_denied", "not from here", "geo"},
       "controlplane rejected: sign_in_policy_denied: not from here"},
  };
  // Unwrap drops the "enroll: " layer, leaving the rejection's own text. That text shows the
  // message just when there is a code, and leaves the reason out, so a caller gets the reason and
  // status from the typed record through As.
  for (const auto& c : cases) {
    const base::Error err = base::Errorf("enroll: %w", NewControlplaneRejected(c.r));
    EXPECT_EQ(err.Unwrap().Message(), c.text);
    const auto* found = err.As<ControlplaneRejected>();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->status, c.r.status);
    EXPECT_EQ(found->reason, c.r.reason);
  }
}

TEST(PeerCredentials, ReadsTheOtherEnd) {
  int sv[2];
  // Both ends belong to this process, so the credentials reported for the other end must be its
  // own effective user and group.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto p = PeerCredentials(sv[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->uid, ::geteuid());
  EXPECT_EQ(p->gid, ::getegid());
  EXPECT_TRUE(p->privileged);
  ::close(sv[0]);
  ::close(sv[1]);
  // A descriptor that can't be queried gives an empty result, not a peer with default ids.
  EXPECT_FALSE(PeerCredentials(-1));
}

}  // namespace
}  // namespace corvane::daemon
