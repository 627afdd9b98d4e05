/*
 * Checks how the daemon's account routes turn errors and input into HTTP replies and feedback
 * diagnostics. The failure tables pass errors straight to the response functions and look at
 * status, code and body text. The last test goes through a mux built by NewServeMux, with fakes
 * for the prober and the exit selector; the test keeps its own pointers to them, so it can set an
 * error or read the last argument between requests. Bodies are searched as text, not parsed, so
 * the expectations depend on the exact JSON spacing.
 */
#include "daemon/account_routes.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "daemon/broadcaster.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"

namespace corvane::daemon {
namespace {

std::string Code(const Reply& r) {
  const auto at = r.body.find(R"("code":")");
  if (at == std::string::npos) return "<none>";
  const auto from = at + 8;
  return r.body.substr(from, r.body.find('"', from) - from);
}

bool Has(const Reply& r, std::string_view text) {
  return r.body.find(text) != std::string::npos;
}

// A rejection by the control plane keeps its own code, but its status may change: 402 becomes 409,
// 401 becomes 403 and 0 becomes 502, while 429 passes through. With an empty message the text
// falls back to the code, as in "controlplane rejected: odd". The first row wraps its error, so
// the mapping has to look through the wrapping.
TEST(AccountRoutes, EnrollFailures) {
  struct Case {
    base::Error err;
    int status;
    const char* code;
    const char* text;  // expected in the body
  } cases[] = {
      {base::Error::Wrap("enroll", ErrEnrollDeviceBlocked), 403, "device_blocked", "blocked"},
      {ErrTenantSuspended, 403, "tenant_suspended", "suspended"},
      {ErrAccessTokenRejected, 401, "unauthorized", "rejected access token"},
      {ErrInvalidHostname, 400, "invalid_hostname",
       "\"hostname must contain at least one letter or digit\""},
      {ErrControlplaneMismatch, 409, "controlplane_mismatch", "run corvane logout"},
      {NewControlplaneRejected({402, "quota_exceeded", "no seats", "seat_limit"}), 409,
       "quota_exceeded", "\"reason\":\"seat_limit\""},
      {NewControlplaneRejected({401, "sign_in_policy_denied", "", "mfa_required"}), 403,
       "sign_in_policy_denied", "controlplane rejected: sign_in_policy_denied"},
      {NewControlplaneRejected({0, "odd", "", ""}), 502, "odd", "controlplane rejected: odd"},
      {NewControlplaneRejected({429, "slow_down", "later", ""}), 429, "slow_down", "later"},
      {base::Error::New("dial tcp: connection refused"), 500, "", "connection refused"},
  };
  for (const Case& c : cases) {
    const Reply r = EnrollFailureResponse(c.err);
    EXPECT_EQ(r.status, c.status) << c.err.Message();
    EXPECT_EQ(Code(r), c.code) << r.body;
    EXPECT_TRUE(Has(r, c.text)) << r.body;
  }
}

// Runs each error through both functions. Account states such as a blocked device give the same
// answer in both, while the two exit network errors have their own 501 codes for selection and are
// just a failed send for feedback.
TEST(AccountRoutes, ExitSelectionAndFeedbackFailures) {
  struct Case {
    base::Error err;
    int exit_status;
    std::string exit_code;
    int feedback_status;
    std::string feedback_code;
  } cases[] = {
      {ErrExitNetworkUnavailable, 501, "exit_network_unavailable", 502, "feedback_send_failed"},
      {ErrExitNetworksUserspace, 501, "exit_network_userspace", 502, "feedback_send_failed"},
      {ErrNotEnrolled, 409, "not_managed", 409, "not_managed"},
      {ErrNeedsReauth, 409, "needs_reauth", 409, "needs_reauth"},
      {ErrDeviceBlocked, 403, "device_blocked", 403, "device_blocked"},
      {ErrTenantSuspended, 403, "tenant_suspended", 403, "tenant_suspended"},
      {NewControlplaneRejected({422, "bad_network", "", "gone"}), 422, "bad_network", 422,
       "bad_network"},
      // 5xx and code-less rejections are failures to reach the control plane.
      {NewControlplaneRejected({500, "boom", "", ""}), 502, "exit_network_selection_failed", 502,
       "feedback_send_failed"},
      {NewControlplaneRejected({409, "", "", ""}), 502, "exit_network_selection_failed", 502,
       "feedback_send_failed"},
  };
  for (const Case& c : cases) {
    const Reply e = ExitSelectionFailure(c.err);
    EXPECT_EQ(e.status, c.exit_status) << c.err.Message();
    EXPECT_EQ(Code(e), c.exit_code) << e.body;
    const Reply f = FeedbackFailure(c.err);
    EXPECT_EQ(f.status, c.feedback_status) << c.err.Message();
    EXPECT_EQ(Code(f), c.feedback_code) << f.body;
  }
  // With no message from the control plane, the feedback reply names the code in its fallback
  // text, while exit selection uses a fixed sentence. The reason is still passed on.
  const Reply empty = FeedbackFailure(NewControlplaneRejected({422, "bad_network", "", "gone"}));
  EXPECT_TRUE(Has(empty, "\"Corvane didn't accept the feedback (bad_network)\"")) << empty.body;
  EXPECT_TRUE(Has(empty, "\"reason\":\"gone\"")) << empty.body;
  const Reply exit_empty =
      ExitSelectionFailure(NewControlplaneRejected({422, "bad_network", "", ""}));
  EXPECT_TRUE(Has(exit_empty, "\"Exit Network selection rejected\"")) << exit_empty.body;
}

TEST(AccountRoutes, FeedbackMessageLimit) {
  // The no-break space counts as blank too, so this text is empty once trimmed.
  EXPECT_TRUE(CheckFeedbackMessage(" \n\t\u00a0 ").refusal);
  EXPECT_TRUE(Has(*CheckFeedbackMessage("  \n ").refusal, "the feedback message is empty"));
  std::string four_thousand;
  for (int i = 0; i < 4000; ++i) four_thousand += "\xc3\xa9";  // one code point, two bytes
  // Trimming comes before counting: with the two spaces and the newline this would be 4003
  // characters, but 4000 remain and are accepted. They take 8000 bytes, so the limit is on code
  // points.
  const FeedbackMessage ok = CheckFeedbackMessage("  " + four_thousand + "\n");
  EXPECT_FALSE(ok.refusal);
  EXPECT_EQ(ok.text, four_thousand);
  const FeedbackMessage longer = CheckFeedbackMessage(four_thousand + "x");
  // Must be an ASSERT, because the lines below dereference the refusal.
  ASSERT_TRUE(longer.refusal);
  EXPECT_EQ(longer.refusal->status, 400);
  EXPECT_TRUE(
      Has(*longer.refusal, "\"the feedback message is 4001 characters; the limit is 4000\""))
      << longer.refusal->body;
  // Each byte that is not UTF-8 counts as one character.
  EXPECT_TRUE(CheckFeedbackMessage(std::string(3999, 'a') + "\xff\xfe").refusal);
  // 3999 letters and one stray byte make exactly 4000, which still fits; the two stray bytes above
  // make 4001.
  EXPECT_FALSE(CheckFeedbackMessage(std::string(3999, 'a') + "\xff").refusal);
}

TEST(AccountRoutes, DiagnosticTokens) {
  EXPECT_TRUE(DiagnosticToken("a"));
  EXPECT_TRUE(DiagnosticToken("fra-1.relay_2:x"));
  EXPECT_TRUE(DiagnosticToken(std::string(64, 'z')));
  EXPECT_FALSE(DiagnosticToken(""));
  EXPECT_FALSE(DiagnosticToken(std::string(65, 'z')));
  EXPECT_FALSE(DiagnosticToken("has space"));
  EXPECT_FALSE(DiagnosticToken("a/b"));
  // A letter outside ASCII is refused, although it is well within the 64 byte limit.
  EXPECT_FALSE(DiagnosticToken("\xc3\xa9"));
}

TEST(AccountRoutes, DiagnosticsOfAManagedDevice) {
  auto store = std::make_shared<StateStore>(std::make_shared<Broadcaster>());
  const base::SystemTime now = std::chrono::system_clock::now();
  // Unenrolled: no peer, route or relay keys.
  std::string unenrolled = FeedbackDiagnostics(*store, {{"fra", 3, true, true}}, {}, now);
  EXPECT_EQ(unenrolled.find("peers_total"), std::string::npos) << unenrolled;
  EXPECT_EQ(unenrolled.find("home_relay"), std::string::npos) << unenrolled;
  EXPECT_NE(unenrolled.find("\"needs_reauth\":false"), std::string::npos) << unenrolled;

  // From here the device is managed, so the peer and relay keys missing above are expected in the
  // output.
  store->SetManaged("dev-1");
  DeviceNode self, online, relayed;
  self.node_id = "a";
  // Keeps this node out of the peer counts: three nodes are stored, two of them online, yet
  // peers_total is 2 and peers_online is 1.
  self.is_local_device = true;
  self.is_online = true;
  online.node_id = "b";
  online.is_online = true;
  online.connection_mode = "direct";
  relayed.node_id = "c";
  relayed.connection_mode = "relay";
  store->SetDevices({self, online, relayed});
  ExitNetworkStatus exit;
  exit.status = "active";
  // The first region has the lowest figure, 1, but its name contains a space, which
  // DiagnosticToken refuses, so the home relay expected is fra with 12.5 rounded to 13. It still
  // counts as reachable, which makes 2 with fra; ams has both flags false and does not count.
  const std::string d = FeedbackDiagnostics(
      *store, {{"bad region", 1, true, true}, {"fra", 12.5, true, true}, {"ams", 0, false, false}},
      exit, now);
  for (const char* want :
       {"\"exit_network_active\":true", "\"home_relay_region\":\"fra\"", "\"home_relay_rtt_ms\":13",
        "\"peers_direct\":1", "\"peers_online\":1", "\"peers_relayed\":1", "\"peers_total\":2",
        "\"relay_regions_reachable\":2", "\"routes\":0", "\"dns_managed\":false"}) {
    EXPECT_NE(d.find(want), std::string::npos) << want << " in " << d;
  }
  // Keys in alphabetical order.
  EXPECT_LT(d.find("connection_status"), d.find("controlplane_status"));
  EXPECT_LT(d.find("peers_total"), d.find("relay_regions_reachable"));
}

struct FakeProber : PeerProber {
  int last_count = -1;
  base::Error err;
  base::Result<std::vector<double>> ProbePeer(const base::Context&, std::string_view,
                                              int count) override {
    // Stored before the error check, so the count is known even when the probe is set to fail. The
    // handler must have limited it by now, since a negative count would turn into a huge vector
    // size below.
    last_count = count;
    if (err) return err;
    return std::vector<double>(static_cast<std::size_t>(count), 1.5);
  }
};

struct FakeSelector : ExitNetworkSelector {
  // A value no request here sends, so that selecting the empty id can be told from not being
  // called.
  std::string last = "<none>";
  base::Error SelectExitNetwork(const base::Context&, std::string_view id) override {
    last = std::string(id);
    return {};
  }
};

// Takes a request through the mux in process, without a socket: find the route, run its checks,
// then call the handler. An unmatched path or method returns the mux's own reply, and a failed
// check ends the request before the handler runs.
Reply Serve(ServeMux& mux, std::string_view method, std::string_view path, std::string_view body) {
  Peer admin{0, 0, true};
  Request r;
  r.method = method;
  r.path = path;
  r.peer = &admin;
  r.body = body;
  ServeMux::Match m = mux.Find(method, path);
  if (m.route == nullptr) return m.reply;
  if (auto failed = mux.RunChecks(*m.route, r)) return *failed;
  return m.route->handle(r);
}

TEST(AccountRoutes, PingCountAndExitSelection) {
  auto broadcaster = std::make_shared<Broadcaster>();
  auto store = std::make_shared<StateStore>(broadcaster);
  auto prober = std::make_shared<FakeProber>();
  auto selector = std::make_shared<FakeSelector>();
  ServeMuxOptions o;
  o.prober = prober;
  o.exit_selector = selector;
  auto mux = NewServeMux(store, broadcaster, o);
  // A missing or negative count becomes the default of 4, 7 is passed on as it is, and 25 is cut
  // to 10.
  struct PingCase {
    const char* body;
    int sent;
  } pings[] = {{R"({"nodeId":"ab"})", 4},
               {R"({"nodeId":"ab","count":-3})", 4},
               {R"({"nodeId":"ab","count":7})", 7},
               {R"({"nodeId":"ab","count":25})", 10}};
  for (const PingCase& c : pings) {
    const Reply r = Serve(*mux, "POST", "/v1/ping", c.body);
    EXPECT_EQ(prober->last_count, c.sent) << c.body;
    EXPECT_TRUE(Has(r, "\"sent\":" + std::to_string(c.sent) + ",")) << r.body;
  }
  EXPECT_EQ(Serve(*mux, "POST", "/v1/ping", R"({"count":2})").status, 400);
  // The known error is only the cause here, so the handler must search the chain to answer 404 and
  // not a general failure.
  prober->err = base::Error::WithCause("x", ErrPeerNotFound);
  EXPECT_EQ(Serve(*mux, "POST", "/v1/ping", R"({"nodeId":"ab"})").status, 404);
  prober->err = ErrEngineNotRunning;
  EXPECT_EQ(Serve(*mux, "POST", "/v1/ping", R"({"nodeId":"ab"})").status, 503);

  // An empty id is a valid request that clears the selection, and it must reach the selector.
  const Reply cleared = Serve(*mux, "PUT", "/v1/exit-network", R"({"network_id":""})");
  EXPECT_EQ(cleared.status, 204);
  EXPECT_TRUE(cleared.body.empty());
  EXPECT_TRUE(cleared.content_type.empty());
  EXPECT_EQ(selector->last, "");
  // Puts the marker back, so the final check proves that neither refused request reached the
  // selector. A missing or null network_id must not be taken as the empty id, or a malformed
  // request would clear the user's choice.
  selector->last = "<none>";
  EXPECT_EQ(Serve(*mux, "PUT", "/v1/exit-network", "{}").status, 400);
  EXPECT_EQ(Serve(*mux, "PUT", "/v1/exit-network", R"({"network_id":null})").status, 400);
  EXPECT_EQ(selector->last, "<none>");
}

}  // namespace
}  // namespace corvane::daemon
