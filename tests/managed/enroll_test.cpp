// Enrolment against the control-plane double: the account written and resumed, and each
// refusal named as the local API and the enrolment task recognise it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/cp_double.h"
#include "agent/state.h"
#include "base/encoding.h"
#include "daemon/broadcaster.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"
#include "doubles/runtime.h"
#include "doubles/wait.h"
#include "managed/orchestrator.h"
#include "netcheck/probe_double.h"
#include "wireguard/keys/keys.h"

namespace corvane::managed {
namespace {

using agent::testing::CaptureLog;
using agent::testing::ControlPlaneDouble;
namespace fs = std::filesystem;

// Each test gets its own control-plane double, directory and orchestrator. The orchestrator
// borrows timers_, which in turn reads clock_, so clock_ must be declared before timers_ and both
// must outlive orch_.
class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/enroll-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The account directory is a path below the temporary one and is not created here, so the code
    // under test has to create it when it first saves.
    dir_ = std::string(tmpl) + "/managed";
    // Installed before the orchestrator is built, so that lines logged during its construction are
    // captured too.
    log_ = CaptureLog::Install();
    std::tie(root_, cancel_root_) = base::WithCancel(base::Context::Background());
    store_ = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
    OrchestratorOptions options;
    options.client.ca_file = cp_.Ca();
    // Timers run on a clock that stands still until a test advances it, so a back-off does not
    // elapse by itself.
    options.timers = &timers_;
    // An empty list is a set value, unlike an unset optional: it says that there are no fallback
    // servers.
    options.fallback_stun_servers = std::vector<std::string>{};
    orch_ = std::make_unique<ManagedOrchestrator>(testing::TestRuntime(), root_, dir_,
                                                  std::string(kClientVersion), store_, options);
  }
  void TearDown() override {
    // The order matters: cancelling tells running work to end, destroying the orchestrator comes
    // next, and the log and the directory go last because the shutdown may still use them.
    cancel_root_();
    orch_.reset();
    log_->Uninstall();
    fs::remove_all(fs::path(dir_).parent_path());
  }

  std::string dir_;
  ControlPlaneDouble cp_;
  std::shared_ptr<CaptureLog> log_;
  base::Context root_;
  base::CancelFunc cancel_root_;
  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::shared_ptr<daemon::StateStore> store_;
  std::unique_ptr<ManagedOrchestrator> orch_;
};

TEST_F(EnrollTest, RegistersSavesAndResumesTheAccount) {
  ASSERT_FALSE(orch_->Enroll(base::Context::Background(), "ek-1", cp_.Url(), "box-1"));
  auto stored = agent::LoadState(dir_);
  // Two things are checked: that loading did not fail and that an account was found. A missing
  // account is not an error, hence the separate text "none".
  ASSERT_TRUE(stored.ok() && *stored) << (stored.ok() ? "none" : stored.error().Message());
  const agent::State& s = **stored;
  EXPECT_EQ(s.controlplane_url, cp_.Url());
  EXPECT_FALSE(s.device_id.empty());
  EXPECT_FALSE(s.device_token.empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/state.json").c_str(), &st), 0);
  // The file holds the device token and the private key, so nobody but its owner may read or write
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto registers = cp_.RequestsTo("/api/v1/device-agent/register");
  ASSERT_EQ(registers.size(), 1u);
  const auto& body = registers[0].at("json").as_object();
  EXPECT_EQ(body.at("name").as_string(), "box-1");
  // The public key that was registered must belong to the private key that was saved. Otherwise
  // the device would come back after a restart with a key the control plane does not know.
  auto key = wireguard::keys::ParsePrivateKeyBase64(s.private_key);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(body.at("public_key").as_string(), key->Public()->Base64());
  EXPECT_EQ(registers[0].at("headers").as_object().at("authorization").as_string(), "Bearer ek-1");

  EXPECT_TRUE(orch_->Active());
  EXPECT_EQ(orch_->Generation(), 1u);
  EXPECT_EQ(store_->GetManaged().device_id, s.device_id);
  EXPECT_EQ(log_->Lines("managed.orchestration.started").size(), 1u);
  // The enrolment key is a credential and must not show up in the managed log lines.
  for (const std::string& line : log_->Lines("managed.")) {
    EXPECT_EQ(line.find("ek-1"), std::string::npos) << line;
  }

  // Another control plane while this account is active.
  EXPECT_TRUE(orch_->Enroll(base::Context::Background(), "ek-2", "https://other.example", "")
                  .Is(daemon::ErrControlplaneMismatch));
}

TEST_F(EnrollTest, RefusalsAreNamed) {
  struct Case {
    const char* reply;  // queued for the registration; empty: none
    const char* hostname;
    base::Error want;  // by identity; empty: neither of the named refusals
  };
  // A refusal is recognised by the code in its body as well as by its status: two of these share
  // 403 and must still give different errors.
  const Case cases[] = {
      {R"({"path":"/api/v1/device-agent/register","status":401,
           "body":{"code":"unauthorized","message":"bad key"}})",
       "", daemon::ErrAccessTokenRejected},
      {R"({"path":"/api/v1/device-agent/register","status":403,
           "body":{"code":"device_blocked","message":"blocked"}})",
       "", daemon::ErrEnrollDeviceBlocked},
      {R"({"path":"/api/v1/device-agent/register","status":403,
           "body":{"code":"tenant_suspended","message":"suspended"}})",
       "", daemon::ErrTenantSuspended},
      {"", "---", daemon::ErrInvalidHostname},
      {R"({"path":"/api/v1/device-agent/register","status":503,
           "body":{"code":"unavailable","message":"later"}})",
       "", base::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply[0] ? c.reply : c.hostname);
    // The double is shared by the cases and keeps its record of requests, so the difference is
    // what counts, not the total.
    const std::size_t before = cp_.RequestsTo("/api/v1/device-agent/register").size();
    if (c.reply[0]) cp_.Respond(c.reply);
    base::Error err = orch_->Enroll(base::Context::Background(), "ek-1", cp_.Url(), c.hostname);
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << err.Message();
    } else {
      // A 503 must still be an error, but it may not pass for one of the named refusals, since it
      // says nothing about the key, the device or the account.
      for (const base::Error& named :
           {daemon::ErrAccessTokenRejected, daemon::ErrEnrollDeviceBlocked,
            daemon::ErrTenantSuspended, daemon::ErrInvalidHostname}) {
        EXPECT_FALSE(err.Is(named)) << err.Message();
      }
    }
    // The bad hostname is refused before any request is sent, so its count stays the same.
    EXPECT_EQ(cp_.RequestsTo("/api/v1/device-agent/register").size(),
              before + (c.reply[0] ? 1u : 0u));
    // A refused enrolment leaves neither a running account nor a state file, and the next case
    // depends on that clean start.
    EXPECT_FALSE(orch_->Active());
    EXPECT_FALSE(fs::exists(dir_ + "/state.json"));
  }
}

// A credential counts as a token if it has three parts separated by dots and the middle one is
// unpadded URL-safe base64 of a JSON object. Anything else, such as a plain enrolment key, must
// come back with is_token false and no claims instead of an error.
TEST(TokenClaims, OnlyThreePartsWithAnUnpaddedJSONObjectAreAToken) {
  // {"sub":"acct-a","tid":"t-1","amr":["pwd","mfa"]}
  const std::string payload = "eyJzdWIiOiJhY2N0LWEiLCJ0aWQiOiJ0LTEiLCJhbXIiOlsicHdkIiwibWZhIl19";
  TokenClaims c = ReadTokenClaims("eyJhbGciOiJub25lIn0." + payload + ".c2ln");
  EXPECT_TRUE(c.is_token);
  EXPECT_EQ(c.sub, "acct-a");
  EXPECT_EQ(c.tid, "t-1");
  EXPECT_EQ(c.amr, (std::vector<std::string>{"pwd", "mfa"}));
  // In order: one part, two parts, four parts, padding, a JSON array, a character outside the
  // URL-safe alphabet, and an empty middle part.
  for (const std::string& not_token :
       {std::string("ck_live_123"), "a." + payload, "a." + payload + ".b.c",
        "a." + payload + "==.b",  // padded
        std::string("a.WzFd.b"),  // [1]: not an object
        std::string("a.e30+.b"),  // standard alphabet
        std::string("a..b")}) {
    EXPECT_FALSE(ReadTokenClaims(not_token).is_token) << not_token;
    EXPECT_TRUE(ReadTokenClaims(not_token).sub.empty()) << not_token;
  }
  EXPECT_TRUE(ReadTokenClaims("a.e30.b").is_token);  // {}: a token without claims
}

// Two enrolments to different control planes (one double under two names) register at the
// same time; only the first to commit wins, the other is refused at its commit.
TEST_F(EnrollTest, ConcurrentEnrolmentsToTwoControlPlanesCommitOnlyOne) {
  const std::string by_ip = cp_.Url();
  std::string by_name = by_ip;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  const auto reply = [](double delay, const char* id) {
    return std::string(R"({"path":"/api/v1/device-agent/register","delay":)") +
           std::to_string(delay) + R"(,"status":200,"body":{"data":{"device_id":")" + id +
           R"(","device_token":"t-)" + id + R"(","overlay_ipv4":"100.64.0.9"}}})";
  };
  // Whichever registration arrives first is answered first.
  cp_.Respond(reply(0.2, "dev-first"));
  cp_.Respond(reply(1.5, "dev-second"));
  base::Error via_ip, via_name;
  // Either thread may reach the double first, so the checks below work out the winner from the
  // errors and do not assume one.
  std::thread t(
      [&] { via_name = orch_->Enroll(base::Context::Background(), "ek-2", by_name, ""); });
  via_ip = orch_->Enroll(base::Context::Background(), "ek-1", by_ip, "");
  t.join();
  // Both must have registered. With a single request, the loser would have been turned away early
  // and the check at commit would go untested.
  ASSERT_EQ(cp_.RequestsTo("/api/v1/device-agent/register").size(), 2u);
  // An empty error is false, so this holds when exactly one of the two failed.
  EXPECT_NE(!via_ip, !via_name) << via_ip.Message() << " / " << via_name.Message();
  const base::Error& lost = via_ip ? via_ip : via_name;
  EXPECT_TRUE(lost.Is(daemon::ErrControlplaneMismatch)) << lost.Message();
  auto stored = agent::LoadState(dir_);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->device_id, "dev-first");
  // The saved URL must be that of the enrolment that succeeded, so the loser has overwritten
  // nothing.
  EXPECT_EQ((*stored)->controlplane_url, via_ip ? by_name : by_ip);
  // The losing account is not kept as a parked profile either.
  EXPECT_FALSE(fs::exists(dir_ + "/profiles"));
}

// Signing in again to the running account registers the device again, and the control plane
// replaces its token at once. Until the enrolment brings the new token, the generation's 401s
// wait for it: the network-map stream refused meanwhile opens again with the new token, and
// the device stays signed in.
TEST_F(EnrollTest, AReenrolmentOutlivesRefusalsOfTheReplacedToken) {
  std::string claims = base::Base64Encode(R"({"sub":"acct-a","amr":["pwd"]})");
  // Turns standard base64 into the URL-safe alphabet, and the loop after it strips the padding,
  // because ReadTokenClaims does not accept either in a token.
  for (char& c : claims) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!claims.empty() && claims.back() == '=') claims.pop_back();
  const std::string credential = "eyJhbGciOiJub25lIn0." + claims + ".c2ln";
  const base::Context bg;
  ASSERT_FALSE(orch_->Enroll(bg, credential, cp_.Url(), ""));
  auto first = agent::LoadState(dir_);
  ASSERT_TRUE(first.ok() && *first);
  const std::string old_token = (*first)->device_token;
  const std::string netmap = "/api/v1/device-agent/devices/" + (*first)->device_id + "/netmap";
  // The stream must be open with the first token before the second enrolment starts, or there
  // would be no stream to drop later.
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return cp_.RequestsTo(netmap).size() == 1; }));

  // The member profile, asked after the registration, waits at the control plane: the new
  // token is issued and the enrolment still under way when the stream opens again.
  const std::string profile = "/api/v1/iam/members/me";
  cp_.Respond(R"({"method":"GET","path":")" + profile + R"(","hold":true,"pass":true})");
  base::Error again;
  std::thread enrol([&] { again = orch_->Enroll(bg, credential, cp_.Url(), ""); });
  // The first enrolment already asked for the profile once, so the held request is the second one.
  // The result is kept in a variable because a fatal assertion here would return while the thread
  // is still joinable, and that ends the whole program.
  const bool held = corvane::testing::WaitFor([&] {
    auto r = cp_.RequestsTo(profile);
    return r.size() == 2 && r[1].contains("held");
  });
  // Closes the open stream so that the client has to connect again. It still has the old token,
  // since the enrolment that brings the new one is being held.
  cp_.Control("/control/drop_streams");
  auto refused = [&] {
    for (const auto& r : cp_.RequestsTo(netmap))
      if (r.contains("status") && r.at("status").as_int64() == 401) return true;
    return false;
  };
  // The stream's back-off runs on the test's clock.
  const bool seen =
      corvane::testing::WaitFor([&] { return !log_->Lines("netmap.stream.retrying").empty(); }) &&
      corvane::testing::WaitFor([&] {
        clock_.Advance(std::chrono::milliseconds(100));
        return refused();
      });
  // Done even if a wait above failed, because the enrolment would otherwise stay held and join
  // could hang.
  cp_.Control("/control/release");
  enrol.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(seen);
  ASSERT_FALSE(again) << again.Message();

  auto second = agent::LoadState(dir_);
  ASSERT_TRUE(second.ok() && *second);
  const std::string new_token = (*second)->device_token;
  EXPECT_NE(new_token, old_token);
  // (The double records no status for a stream it opens, only for a refusal.)
  EXPECT_TRUE(corvane::testing::WaitFor([&] {
    auto r = cp_.RequestsTo(netmap);
    return r.back().at("headers").as_object().at("authorization").as_string() ==
               "Bearer " + new_token &&
           !r.back().contains("status");
  }));
  EXPECT_EQ(log_->Lines("managed.enroll.applied").size(), 1u);
  EXPECT_TRUE(log_->Lines("managed.orchestration.stopped").empty());
  EXPECT_FALSE(store_->GetManaged().needs_reauth);
  // Still the first generation: the running one took over the new token and was not replaced.
  EXPECT_EQ(orch_->Generation(), 1u);
}

TEST_F(EnrollTest, ProfilesSortedAndSwitchChecksTheIdFirst) {
  // Writes an account straight into profiles/<id>/state.json, where the id is derived from the
  // device id, so no enrolment is needed to have signed-in profiles.
  const auto park = [&](const char* device, const char* tenant, const char* email) {
    agent::State s;
    s.controlplane_url = cp_.Url();
    s.device_id = device;
    s.private_key = "k";
    s.tenant_name = tenant;
    s.email = email;
    const std::string id = agent::ProfileID(device);
    ASSERT_FALSE(
        agent::WriteFileAtomic(dir_ + "/profiles/" + id, "state.json", agent::EncodeState(s)));
  };
  // Sorting goes by tenant and then by email, both without regard to case. d2 and d3 share the
  // tenant alpha, and y@a comes before z@a, so d3 leads. Comparing bytes would put "Alpha" and so
  // d2 first.
  park("d1", "beta", "x@b");
  park("d2", "Alpha", "z@a");
  park("d3", "alpha", "Y@a");
  std::vector<std::string> order;
  for (const daemon::Profile& p : SignedInProfiles(dir_)) order.push_back(p.device_id);
  EXPECT_EQ(order, (std::vector<std::string>{"d3", "d2", "d1"}));

  // Upper case, nine characters, a path of the right length that climbs out of the directory, and
  // nothing at all. The id becomes part of a path, so its form has to be checked before it is
  // used.
  for (const char* bad : {"ABCDEF12", "abcdef123", "../../x1", ""}) {
    EXPECT_TRUE(
        orch_->SwitchProfile(base::Context::Background(), bad).Is(daemon::ErrProfileNotFound))
        << bad;
  }
  // A well-formed id with no profile behind it gives the same error as a malformed one.
  EXPECT_TRUE(
      orch_->SwitchProfile(base::Context::Background(), "00000000").Is(daemon::ErrProfileNotFound));
  // Incomplete credentials: named, and nothing moves.
  const std::string id1 = agent::ProfileID("d1");
  // Replaces the parked d1 with a state that has a device id but no key or URL.
  agent::State broken;
  broken.device_id = "d1";
  ASSERT_FALSE(
      agent::WriteFileAtomic(dir_ + "/profiles/" + id1, "state.json", agent::EncodeState(broken)));
  base::Error err = orch_->SwitchProfile(base::Context::Background(), id1);
  EXPECT_NE(err.Message().find("has incomplete credentials"), std::string::npos) << err.Message();
  // The parked file stays where it was and no active account appears, so a failed switch can be
  // tried again.
  EXPECT_TRUE(fs::exists(dir_ + "/profiles/" + id1 + "/state.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/state.json"));
}

// Logging out without an account succeeds. It still publishes the unenrolled mode and logs one
// stop, so callers need not check first.
TEST_F(EnrollTest, LogoutWithNothingEnrolled) {
  EXPECT_FALSE(orch_->Logout(base::Context::Background(), false));
  EXPECT_EQ(store_->GetManaged().mode, "unenrolled");
  EXPECT_TRUE(store_->Profiles().empty());
  EXPECT_EQ(log_->Lines("managed.orchestration.stopped").size(), 1u);
}

TEST(RelayCheck, OneRowPerRegionWithTheHomeMarked) {
  // No map and a map without regions are treated alike: no rows and no error.
  EXPECT_TRUE(CheckRelayRegions(base::Context::Background(), std::nullopt, "").empty());
  EXPECT_TRUE(CheckRelayRegions(base::Context::Background(), agent::NetMapRelayMap{}, "").empty());

  netcheck::testing::ProbeEndpoints live({"127.0.0.1"});
  const std::string& at = live.Listening()[0];
  const auto node = [](const char* id, int port) {
    agent::NetMapRelayNode n;
    n.node_id = id;
    n.hostname = "127.0.0.1";
    n.relay_port = port;
    n.ipv4 = *base::ParseAddr("127.0.0.1");
    return n;
  };
  agent::NetMapRelayMap map;
  // The double listens on a port chosen at run time, so the number is cut from the text after the
  // last colon.
  map.regions.push_back({"zrh", {node("z1", std::stoi(at.substr(at.rfind(':') + 1)))}});
  // This node points at port 1, where no relay is expected to answer. It stands second in the map
  // but first in the result, which shows that rows are sorted by region.
  map.regions.push_back({"ams", {node("a1", 1)}});
  const auto rows = CheckRelayRegions(base::Context::Background(), map, live.Ca());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].region, "ams");
  EXPECT_FALSE(rows[0].ok);
  EXPECT_FALSE(rows[0].home);
  // A region that could not be reached keeps its row, with a round-trip time of 0. Home goes to
  // the region that answered.
  EXPECT_EQ(rows[0].rtt_ms, 0);
  EXPECT_EQ(rows[1].region, "zrh");
  EXPECT_TRUE(rows[1].ok);
  EXPECT_TRUE(rows[1].home);
  EXPECT_GT(rows[1].rtt_ms, 0);
}

}  // namespace
}  // namespace corvane::managed
