// The client against the control-plane test double over TLS.

#include "agent/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agent/claims.h"
#include "agent/errors.h"
#include "agent/state.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/platform.h"
#include "cp_double.h"
#include "doubles/runtime.h"
#include "doubles/wait.h"

namespace corvane::agent {
namespace {

using testing::ControlPlaneDouble;
namespace json = boost::json;

// Builds a token in the three-part, dot-separated shape of a JWT around the given claims. The
// first and last parts are fixed text, so the claims are the only thing that differs between the
// tokens the tests make.
std::string AccessToken(std::string_view claims) {
  std::string b = base::Base64Encode(claims);
  // JWT parts use the URL alphabet of base64 without padding: '+' becomes '-', '/' becomes '_',
  // and the loop below strips the trailing '='.
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return "eyJhbGciOiJub25lIn0." + b + ".c2ln";
}

// Boost.JSON objects iterate in insertion order, so for a parsed document this list is the order
// on the wire or on disk. Comparing it with a vector therefore checks the order of the members as
// well as their presence.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// as_string throws when the value is of another kind, so a member that arrives as a number or null
// fails the test that reads it.
std::string Str(const json::value& v) {
  return std::string(v.as_string());
}

// One control-plane double serves the whole suite, and its state is reset before each test. A test
// registers a device and gets a client from DeviceClient, scripts replies with Respond where the
// double's own answer is not wanted, makes calls, and then reads back the requests the double
// recorded.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cp = new ControlPlaneDouble(); }
  static void TearDownTestSuite() {
    delete cp;
    cp = nullptr;
  }
  // Several tests compare the full list of recorded requests or its length, so nothing may be left
  // over from the test before.
  void SetUp() override { cp->Control("/control/reset"); }

  // The base every client here starts from. Tests that need more change single fields of the
  // result: ca_file for two CAs, resolve for name lookups, request_timeout for a slow server.
  ClientOptions Options() {
    ClientOptions o;
    o.ca_file = cp->Ca();
    o.proxy = ProxySettings{};
    return o;
  }

  // A device the double knows, and a client for it with fixed posture and OS version.
  std::unique_ptr<Client> DeviceClient(const std::string& id = "dev-fixed",
                                       const std::string& token = "tok-fixed") {
    // The device is made known to the double before the client exists, so the first call is
    // already accepted. The id goes through the JSON serializer because one test uses an id with
    // odd characters; the token is pasted in as it is and must need no escaping.
    cp->Control("/control/add_device", R"({"device_id":)" + json::serialize(json::string(id)) +
                                           R"(,"device_token":")" + token + R"("})");
    auto c = std::make_unique<Client>(corvane::testing::TestRuntime(), cp->Url(), token, id,
                                      "1.2.3", Options());
    // Fixed values, because the heartbeat body is compared byte for byte and the real ones depend
    // on the machine. The first and third end up as hd_encryption and firewall.
    c->SetPostureCollector([](const base::Context&) {
      return SecurityPosture{"enabled", "", "disabled", "", ""};
    });
    // This value is sent in two places: inside posture in a heartbeat, and at the top level of a
    // feedback body.
    c->SetOSVersionCollector([] { return "12"; });
    return c;
  }

  // Static because the suite-wide setup and teardown are static functions and run outside any one
  // test object.
  static ControlPlaneDouble* cp;
};

ControlPlaneDouble* ClientTest::cp = nullptr;

// Follows an enrolment from end to end: register with a user's access token, check the request
// that went out, store the result as state and keys, then check what landed on disk. Last, the
// same public key is offered for a second account.
TEST_F(ClientTest, RegisterThenWriteStateAndKeys) {
  Client enrol(corvane::testing::TestRuntime(), cp->Url(), "", "", "1.2.3", Options());
  auto key = wireguard::keys::GenerateKey();
  ASSERT_TRUE(key.ok());
  const std::string access =
      AccessToken(R"({"sub":"user-1","tid":"tenant-1","amr":["pwd","mfa"]})");
  // The flag marks the sign-in as one with MFA, and Register passes the time on: 1700000000
  // seconds is the mfa_completed_at of 2023-11-14T22:13:20Z expected below.
  enrol.NoteUserAuthentication(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), true);
  // Authorised by the user's access token, not a device token: the device token is part of what
  // this call returns.
  auto reg = enrol.Register(base::Context::Background(), access, "", "1.2.3", "host-a", "Laptop A",
                            *key->Public());
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_FALSE(reg->device_id.empty());
  EXPECT_FALSE(reg->device_token.empty());
  EXPECT_EQ(reg->tenant_slug, "acme");
  EXPECT_GT(reg->device_token_expires_at, std::chrono::system_clock::now());

  auto sent = cp->RequestsTo("/api/v1/device-agent/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Str(sent[0].at("headers").as_object().at("authorization")), "Bearer " + access);
  EXPECT_EQ(Str(sent[0].at("headers").as_object().at("content-type")), "application/json");
  const json::object& body = sent[0].at("json").as_object();
  // Members in their order; the optional ones this machine may or may not have are dropped
  // from the comparison.
  std::vector<std::string> keys;
  for (const std::string& k : Keys(body))
    if (k != "os_version" && k != "serial_number" && k != "model" && k != "local_username" &&
        k != "hd_encryption" && k != "firewall" && k != "screen_lock" && k != "biometric")
      keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_version", "capability_version", "platform",
                                            "os_type", "device_type", "arch", "hostname", "name",
                                            "public_key", "mfa_completed_at", "labels"}));
  EXPECT_EQ(Str(body.at("os_type")), "linux");
  EXPECT_EQ(Str(body.at("arch")), base::BuildArch());
  EXPECT_EQ(Str(body.at("platform")), "desktop");
  // The heartbeat body in DeviceCallsSendTheirBodies holds the same number, so both places change
  // together when it is raised.
  EXPECT_EQ(body.at("capability_version").as_int64(), 7);
  EXPECT_EQ(Str(body.at("public_key")), key->Public()->Base64());
  EXPECT_EQ(Str(body.at("mfa_completed_at")), "2023-11-14T22:13:20Z");
  EXPECT_TRUE(body.at("labels").as_object().empty());
  // Not one of the names dropped from the comparison above: registration must leave it out on
  // every machine, although the posture in a heartbeat does carry it.
  EXPECT_FALSE(body.contains("antivirus"));
  EXPECT_FALSE(body.contains("client_nonce"));

  // What enrolment keeps.
  char tmpl[] = "/tmp/agent-enrol-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Neither level below the temporary folder exists yet, so SaveState has to create the
  // directories itself. The mode check further down depends on that.
  const std::string dir = std::string(tmpl) + "/net.corvane.Corvane/managed";
  // Filled by position, so the order must follow the members of State. Eleven values go in while
  // ten names are expected in state.json: the last one has no member there.
  State st{cp->Url(),
           reg->device_id,
           reg->device_token,
           reg->device_token_expires_at,
           reg->overlay_ipv4,
           key->Base64(),
           AccessTokenSubject(access),
           reg->tenant_id,
           reg->tenant_slug,
           reg->tenant_name,
           ""};
  ASSERT_FALSE(SaveState(dir, st));
  DeviceKeys keys_file;
  // Keys are filed by account, here the token's subject, user-1. That is the name KeyFor is asked
  // for below.
  keys_file.Set(st.account, st.private_key);
  ASSERT_FALSE(keys_file.Save(dir));
  // state.json holds the device token and the private key as plain text, so only the owner may
  // enter the directory (0700) or read the file (0600). The mask 0777 strips the file type bits
  // from st_mode.
  struct stat s {};
  ASSERT_EQ(::stat(dir.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/state.json").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  auto doc = base::ParseJson(*base::ReadFile(dir + "/state.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(Keys(doc->as_object()),
            (std::vector<std::string>{"controlplane_url", "device_id", "device_token",
                                      "token_expires_at", "overlay_ipv4", "private_key", "account",
                                      "tenant_id", "tenant_slug", "tenant_name"}));
  EXPECT_EQ(LoadDeviceKeys(dir)->KeyFor("user-1"), key->Base64());
  std::filesystem::remove_all(tmpl);

  // The same key under another account is refused with its own error.
  auto again = enrol.Register(base::Context::Background(), AccessToken(R"({"sub":"user-2"})"), "",
                              "1.2.3", "", "Laptop A", *key->Public());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrPublicKeyInUse));
}

// Makes each device call once and compares what the double received with a table. The rows stand
// in the order of the calls, so a call added above needs its row at the same position.
TEST_F(ClientTest, DeviceCallsSendTheirBodies) {
  auto c = DeviceClient();
  c->SetLabels({{"team", "core"}});
  // The odd 123 milliseconds show that a fraction is kept: the body has 22:13:20.123Z, while the
  // whole second used in the registration test is written without one.
  const auto auth = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  c->NoteUserAuthentication(auth, true);
  const base::Context bg;
  // These calls return a base::Error that is true when it holds a failure, so ASSERT_FALSE here
  // and in the other tests means the call succeeded.
  ASSERT_FALSE(c->Heartbeat(bg));
  EXPECT_GT(c->HeartbeatRTT(), base::Duration::zero());
  auto expiry = c->RefreshDeviceToken(bg);
  ASSERT_TRUE(expiry.ok()) << expiry.error().Message();
  EXPECT_GT(*expiry, std::chrono::system_clock::now());
  auto receipt = c->SubmitFeedback(bg, "it <works>", R"({"peers": 3, "ok": true})");
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  EXPECT_TRUE(receipt->id.starts_with("fb-"));
  ASSERT_FALSE(c->SelectExitNetwork(bg, ""));
  ASSERT_FALSE(c->ReportExitNode(bg, true, 4));
  auto infra = c->GetInfra(bg);
  ASSERT_TRUE(infra.ok());
  EXPECT_EQ(infra->relay_endpoint, "relay.corvane.test:443");
  ASSERT_FALSE(c->Disconnect(bg));
  ASSERT_FALSE(c->DeleteDevice(bg));

  struct Want {
    const char* method;
    const char* path;
    const char* body;
  } want[] = {
      {"POST", "/api/v1/device-agent/devices/dev-fixed/heartbeat",
       R"({"client_version":"1.2.3","capability_version":7,"posture":{"os_version":"12",)"
       R"("hd_encryption":"enabled","antivirus":"","firewall":"disabled","screen_lock":"",)"
       R"("biometric":""},"user_authenticated_at":"2023-11-14T22:13:20.123Z",)"
       R"("mfa_completed_at":"2023-11-14T22:13:20.123Z","labels":{"team":"core"}})"},
      {"POST", "/api/v1/device-agent/devices/dev-fixed/token/refresh", ""},
      {"POST", "/api/v1/device-agent/devices/dev-fixed/feedback",
       R"({"message":"it \u003cworks\u003e","app_version":"1.2.3","os_version":"12",)"
       R"("diagnostics":{"peers":3,"ok":true}})"},
      {"PUT", "/api/v1/device-agent/devices/dev-fixed/exit-network-selection",
       R"({"network_id":""})"},
      {"POST", "/api/v1/device-agent/devices/dev-fixed/exit-node/heartbeat",
       R"({"ready":true,"active_sessions":4})"},
      {"GET", "/api/v1/device-agent/devices/dev-fixed/infra", ""},
      {"POST", "/api/v1/device-agent/devices/dev-fixed/disconnect", ""},
      {"DELETE", "/api/v1/device-agent/devices/dev-fixed", ""},
  };
  auto got = cp->Requests();
  // Covers all paths, so a stray or repeated request fails here before any row is compared. The
  // control calls that set the device up are not part of this record.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& r = got[i].as_object();
    EXPECT_EQ(Str(r.at("method")), want[i].method) << i;
    EXPECT_EQ(Str(r.at("path")), want[i].path) << i;
    EXPECT_EQ(Str(r.at("body")), want[i].body) << i;
    EXPECT_EQ(Str(r.at("headers").as_object().at("authorization")), "Bearer tok-fixed") << i;
    // A content type must be sent exactly when there is a body. The first character of the
    // expected body tells which case the row is.
    EXPECT_EQ(r.at("headers").as_object().contains("content-type"), *want[i].body != 0) << i;
  }
}

// This endpoint is authorised by a machine key handed over with each call, not by the device token
// the client holds. Its failures have their own error and messages.
TEST_F(ClientTest, InternetSecurityConfig) {
  auto c = DeviceClient();
  const base::Context bg;
  auto cfg = c->GetInternetSecurityConfig(bg, "mk-test", "tok-fixed");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->version, 3);
  ASSERT_TRUE(cfg->secure_dns.has_value());
  EXPECT_EQ(cfg->secure_dns->fallback, "1.1.1.1");
  EXPECT_EQ(cfg->refresh_after_seconds, 300);
  ASSERT_TRUE(c->GetInternetSecurityConfig(bg, "mk-test", "").ok());
  auto sent = cp->RequestsTo("/api/v1/internet-security/config");
  ASSERT_EQ(sent.size(), 2u);
  // The machine key takes the authorization header that other calls use for the device token, so
  // the device token travels in a header of its own.
  const auto& h0 = sent[0].at("headers").as_object();
  EXPECT_EQ(Str(h0.at("authorization")), "Bearer mk-test");
  EXPECT_EQ(Str(h0.at("x-corvane-device-token")), "tok-fixed");
  EXPECT_FALSE(h0.contains("content-type"));
  EXPECT_FALSE(sent[1].at("headers").as_object().contains("x-corvane-device-token"));

  EXPECT_TRUE(c->GetInternetSecurityConfig(bg, "wrong", "").error().Is(ErrMachineKeyInvalid));
  // A 403 with a code is not turned into a ControlplaneError here, unlike for GetInfra: the
  // message names just the status, the method and the path.
  cp->Respond(R"({"path":"/api/v1/internet-security/config","status":403,"body":{"code":"x"}})");
  EXPECT_EQ(c->GetInternetSecurityConfig(bg, "mk-test", "").error().Message(),
            "unexpected status 403 from GET /api/v1/internet-security/config");
  cp->Respond(R"({"path":"/api/v1/internet-security/config","status":200,"body":{"other":1}})");
  EXPECT_EQ(c->GetInternetSecurityConfig(bg, "mk-test", "").error().Message(),
            "internet security config response missing data envelope");
  // The envelope is there but version is the string "3". It must be refused as a decoding error
  // and not be converted to the number 3.
  cp->Respond(
      R"({"path":"/api/v1/internet-security/config","status":200,"body":{"data":{"version":"3"}}})");
  EXPECT_TRUE(c->GetInternetSecurityConfig(bg, "mk-test", "")
                  .error()
                  .Message()
                  .starts_with("decode Internet Security config data: "));
}

// Feeds GetInfra one scripted reply after another and checks which error comes out. Known codes
// become their own errors, other refusals a ControlplaneError with the details, and a 200 with an
// unusable body a decoding error.
TEST_F(ClientTest, RefusalsBecomeTypedErrors) {
  auto c = DeviceClient();
  const std::string infra = "/api/v1/device-agent/devices/dev-fixed/infra";
  // The code comes first and is followed by 1048576 bytes of padding, far over the 65536 that are
  // read. A reader that picked the code out of the cut-off text would find it, so the case shows
  // that the body has to parse as a whole.
  const std::string big_owner =
      R"({"code":"device_owner_disabled","pad":")" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    std::string reply;  // the scripted reply, without the path
    std::function<void(const base::Error&)> check;
  } cases[] = {
      {R"("status":401,"body":{"code":"device_owner_disabled"})",
       [](const base::Error& e) {
         // Both must hold: a disabled owner also counts as an invalid device token, so a caller
         // that looks only for the general error still sees it. The next case shows that the
         // reverse is not true.
         EXPECT_TRUE(e.Is(ErrDeviceOwnerDisabled));
         EXPECT_TRUE(e.Is(ErrDeviceTokenInvalid));
       }},
      {R"("status":401,"raw":"<html>nope</html>")",
       [](const base::Error& e) {
         EXPECT_TRUE(e.Is(ErrDeviceTokenInvalid));
         EXPECT_FALSE(e.Is(ErrDeviceOwnerDisabled));
       }},
      // Only the first 64 KiB of an error body is read: this one no longer parses.
      {R"("status":401,"raw":)" + json::serialize(json::string(big_owner)),
       [](const base::Error& e) { EXPECT_FALSE(e.Is(ErrDeviceOwnerDisabled)); }},
      {R"("status":403,"body":{"code":"device_blocked"})",
       [](const base::Error& e) { EXPECT_EQ(e, ErrBlockedByAdministrator); }},
      {R"("status":403,"body":{"code":"tenant_suspended"})",
       [](const base::Error& e) { EXPECT_EQ(e, ErrTenantSuspendedByService); }},
      {R"("status":403,"body":{"code":"sign_in_policy_denied","reason":"device_posture_unmet"})",
       [](const base::Error& e) {
         EXPECT_TRUE(e.Is(ErrSignInPolicyDenied));
         EXPECT_EQ(SignInPolicyReason(e), "device_posture_unmet");
         EXPECT_EQ(e.Message(), "sign-in policy denied: device_posture_unmet");
       }},
      {R"("status":403,"body":{"code":"forbidden","message":"no","reason":"r","blockers":["a","b"]})",
       [](const base::Error& e) {
         // A code without an error of its own keeps its details in a ControlplaneError. The null
         // check has to be an ASSERT, as the lines after it use the pointer.
         const ControlplaneError* ce = e.As<ControlplaneError>();
         ASSERT_NE(ce, nullptr);
         EXPECT_EQ(ce->status, 403);
         EXPECT_EQ(ce->reason, "r");
         EXPECT_EQ(ce->blockers, (std::vector<std::string>{"a", "b"}));
         // The text grows with what the reply holds: status, code and message here, "controlplane
         // 409 conflict" without a message, and "controlplane 500" without a code, where the
         // message "boom" is left out too.
         EXPECT_EQ(e.Message(), "controlplane 403 forbidden: no");
       }},
      {R"("status":409,"body":{"code":"device_public_key_duplicated"})",
       [](const base::Error& e) { EXPECT_EQ(e, ErrPublicKeyInUse); }},
      {R"("status":409,"body":{"code":"conflict"})",
       [](const base::Error& e) { EXPECT_EQ(e.Message(), "controlplane 409 conflict"); }},
      {R"("status":500,"body":{"message":"boom"})",
       [](const base::Error& e) { EXPECT_EQ(e.Message(), "controlplane 500"); }},
      {R"("status":502,"raw":"bad gateway")",
       [](const base::Error& e) { EXPECT_EQ(e.Message(), "controlplane 502"); }},
      {R"("status":200,"body":{})",
       [&](const base::Error& e) {
         // From here on the status is 200 and the body is at fault. Three stages are told apart:
         // no data member, data that does not fit the result, and text that is not JSON at all.
         EXPECT_EQ(e.Message(), "response missing data envelope from GET " + infra);
       }},
      {R"("status":200,"body":{"data":{"relay_endpoint":5}})",
       [](const base::Error& e) {
         EXPECT_TRUE(e.Message().starts_with("decode response data: "));
       }},
      {R"("status":200,"raw":"[1,2")",
       [](const base::Error& e) { EXPECT_TRUE(e.Message().starts_with("decode response: ")); }},
  };
  for (const Case& tc : cases) {
    // Each case supplies only the members after the path, so the script becomes
    // {"path":"...","status":401,"body":{...}}. It answers the single GetInfra call that follows.
    cp->Respond(R"({"path":")" + infra + R"(",)" + tc.reply + "}");
    auto got = c->GetInfra(base::Context::Background());
    ASSERT_FALSE(got.ok()) << tc.reply;
    // The checks run in lambdas shared by one loop, so without this trace a failure would not show
    // which reply caused it.
    SCOPED_TRACE(tc.reply);
    tc.check(got.error());
  }
  // A call without a result is fine with a 204 and does not read a 200's body.
  cp->Respond(
      R"({"path":"/api/v1/device-agent/devices/dev-fixed/disconnect","status":200,"raw":"not json"})");
  EXPECT_FALSE(c->Disconnect(base::Context::Background()));
}

// Here the double refuses by itself, from the state set for the device, instead of sending a
// scripted reply. Other tests can then rely on these states to produce the same errors.
TEST_F(ClientTest, LifecycleStatesOfTheDouble) {
  struct Case {
    const char* state;
    base::Error want;
  } cases[] = {{"owner_disabled", ErrDeviceOwnerDisabled},
               {"blocked", ErrBlockedByAdministrator},
               {"tenant_suspended", ErrTenantSuspendedByService},
               {"policy_denied", ErrSignInPolicyDenied}};
  auto c = DeviceClient();
  for (const Case& tc : cases) {
    cp->Control("/control/device", std::string(R"({"device_id":"dev-fixed","state":")") + tc.state +
                                       R"(","reason":"mfa_required"})");
    base::Error err = c->Heartbeat(base::Context::Background());
    EXPECT_TRUE(err.Is(tc.want)) << tc.state << ": " << err.Message();
  }
  // The device is still in the last state of the loop, policy_denied, yet the answer is about the
  // token: the double judges the token before the state.
  c->SetDeviceToken("stale");
  EXPECT_TRUE(c->Heartbeat(base::Context::Background()).Is(ErrDeviceTokenInvalid));
}

// A re-enrolment replaces the device token at the control plane before the client has the
// new one. A 401 for a token replaced meanwhile is no refusal: the call goes again with the new
// token. One for the token still in use is, at once without a replacement under way, and once
// a replacement ended without bringing a new token.
TEST_F(ClientTest, A401ForAReplacedTokenGoesAgainWithTheNewOne) {
  // Held by shared_ptr because the TokenReplacement objects below are made from this pointer.
  std::shared_ptr<Client> c = DeviceClient();
  auto log = testing::CaptureLog::Install();
  const base::Context bg;
  const std::string hb = "/api/v1/device-agent/devices/dev-fixed/heartbeat";
  // Changes the token at the double only. Until SetDeviceToken is called the client goes on
  // sending the old one, which is the gap this test is about.
  auto rotate = [&](const std::string& token) {  // the device registered again
    cp->Control("/control/add_device",
                R"({"device_id":"dev-fixed","device_token":")" + token + R"("})");
  };
  // Gives each recorded heartbeat as its bearer token and the status it got, such as "Bearer tok-2
  // 204", with "-" for one that has no status yet.
  auto bearers = [&] {
    std::vector<std::string> out;
    for (const auto& r : cp->RequestsTo(hb))
      out.push_back(Str(r.at("headers").as_object().at("authorization")) + " " +
                    (r.contains("status") ? json::serialize(r.at("status")) : "-"));
    return out;
  };
  // Written by the helper threads and read here only after they are joined, so it needs no lock.
  base::Error err;

  // Replaced while the request was out: held at the control plane until the new token is here.
  cp->Respond(R"({"path":")" + hb + R"(","hold":true,"pass":true})");
  std::thread held([&] { err = c->Heartbeat(bg); });
  // The request must have left with tok-fixed before the token changes. Otherwise the client could
  // send tok-2 straight away and never meet the 401.
  EXPECT_TRUE(corvane::testing::WaitFor([&] {
    auto r = cp->RequestsTo(hb);
    return !r.empty() && r[0].contains("held");
  }));
  rotate("tok-2");
  c->SetDeviceToken("tok-2");
  // Released only now, so that the 401 for tok-fixed arrives when the client already holds tok-2
  // and can repeat the call without waiting.
  cp->Control("/control/release");
  held.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(bearers(), (std::vector<std::string>{"Bearer tok-fixed 401", "Bearer tok-2 204"}));
  auto retried = log->Lines("agent.request.retrying");
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_NE(retried[0].find("reason=device_token_replaced method=POST path=" + hb),
            std::string::npos)
      << retried[0];

  // Refused while a replacement is under way: the call waits for the new token.
  {
    TokenReplacement replacing(c);
    rotate("tok-3");
    std::thread waiting([&] { err = c->Heartbeat(bg); });
    // Two heartbeats were answered above, so the third answer is the 401 for tok-2. Setting tok-3
    // earlier could let the call go out with it at once and skip the wait.
    EXPECT_TRUE(corvane::testing::WaitFor([&] { return cp->AnsweredTo(hb) == 3; }));
    c->SetDeviceToken("tok-3");
    // Joined inside the block, so the replacement is still under way for as long as the call may
    // be waiting on it.
    waiting.join();
  }
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(bearers().back(), "Bearer tok-3 204");

  // A replacement that ends without a new token leaves the refusal standing; and so does one
  // that is not under way at all, at once.
  {
    // On the heap so that reset can end the replacement while the other thread waits. The client
    // keeps tok-3 while the double now wants tok-4, so every later heartbeat in this test is
    // refused.
    auto replacing = std::make_unique<TokenReplacement>(c);
    rotate("tok-4");
    std::thread waiting([&] { err = c->Heartbeat(bg); });
    // Four answers came before, the last a 204 for tok-3; the fifth is the refusal of this call.
    EXPECT_TRUE(corvane::testing::WaitFor([&] { return cp->AnsweredTo(hb) == 5; }));
    replacing.reset();
    waiting.join();
  }
  EXPECT_TRUE(err.Is(ErrDeviceTokenInvalid)) << err.Message();
  // The sixth heartbeat, with no replacement under way. It runs on the test's own thread, so a
  // wait that never ended would hang the test here.
  EXPECT_TRUE(c->Heartbeat(bg).Is(ErrDeviceTokenInvalid));

  // A call whose context ends while it waits ends with the context, not as a refusal.
  {
    TokenReplacement replacing(c);
    auto [ctx, cancel] = base::WithCancel(bg);
    std::thread waiting([&, ctx = ctx] { err = c->Heartbeat(ctx); });
    // The seventh answer is the 401 for this call. Cancelling before it came would test an
    // interrupted request instead of an interrupted wait.
    EXPECT_TRUE(corvane::testing::WaitFor([&] { return cp->AnsweredTo(hb) == 7; }));
    cancel();
    waiting.join();
  }
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.Message();
  // Every token in this test begins with "tok-", so this one search shows that none of them
  // reached the log, the retry line included.
  for (const std::string& line : log->Lines())
    EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
  log->Uninstall();
}

// Sends six heartbeats and checks which sign-in time each carries: t1 in the one that fails, t1
// again in its repeat, none, t2, t3, and none. A time is sent until a heartbeat carrying it
// succeeds.
TEST_F(ClientTest, PendingAuthenticationTimes) {
  auto c = DeviceClient();
  const base::Context bg;
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000001));
  c->NoteUserAuthentication(t1, true);
  const std::string hb = "/api/v1/device-agent/devices/dev-fixed/heartbeat";
  cp->Respond(R"({"path":")" + hb + R"(","status":503})");
  // The scripted 503 serves one request; the next heartbeat gets the double's normal answer again.
  EXPECT_TRUE(c->Heartbeat(bg));  // fails: nothing cleared
  ASSERT_FALSE(c->Heartbeat(bg));
  ASSERT_FALSE(c->Heartbeat(bg));  // cleared by the success before

  // A note made while a heartbeat is in flight survives its success.
  const auto t2 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000002));
  const auto t3 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000003));
  c->NoteUserAuthentication(t2, false);
  cp->Respond(R"({"path":")" + hb + R"(","status":204,"delay":1.0})");
  // The reply is held back for one second and t3 is noted after about 300 milliseconds, when the
  // body with t2 has gone out. The success must then clear t2 only, and the following heartbeat
  // brings t3.
  std::thread noter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c->NoteUserAuthentication(t3, false);
  });
  ASSERT_FALSE(c->Heartbeat(bg));
  noter.join();
  ASSERT_FALSE(c->Heartbeat(bg));
  ASSERT_FALSE(c->Heartbeat(bg));

  auto sent = cp->RequestsTo(hb);
  ASSERT_EQ(sent.size(), 6u);
  // An absent member reads as "-", so a time that was not sent can be told from one sent with a
  // wrong value.
  auto field = [&](int i, const char* k) -> std::string {
    const auto& o = sent[i].at("json").as_object();
    return o.contains(k) ? Str(o.at(k)) : "-";
  };
  EXPECT_EQ(field(0, "user_authenticated_at"), "2023-11-14T22:13:21Z");
  EXPECT_EQ(field(0, "mfa_completed_at"), "2023-11-14T22:13:21Z");
  EXPECT_EQ(field(1, "user_authenticated_at"), "2023-11-14T22:13:21Z");
  EXPECT_EQ(field(1, "mfa_completed_at"), "2023-11-14T22:13:21Z");
  EXPECT_EQ(field(2, "user_authenticated_at"), "-");
  EXPECT_EQ(field(2, "mfa_completed_at"), "-");
  EXPECT_EQ(field(3, "user_authenticated_at"), "2023-11-14T22:13:22Z");
  EXPECT_EQ(field(4, "user_authenticated_at"), "2023-11-14T22:13:23Z");
  EXPECT_EQ(field(5, "user_authenticated_at"), "-");
}

// The collector blocks until its context ends and then still returns a posture. The heartbeat must
// report the deadline and send nothing, which the empty request list confirms.
TEST_F(ClientTest, HeartbeatStopsWhenPostureOutlivesContext) {
  auto c = DeviceClient();
  c->SetPostureCollector([](const base::Context& ctx) {
    ctx.Wait();
    return SecurityPosture{};
  });
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  EXPECT_TRUE(c->Heartbeat(ctx).Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(cp->Requests().empty());
}

TEST_F(ClientTest, DeviceIdIsOnePathSegment) {
  // Holds characters that would split or end a path: '/' becomes %2F, the space %20, the two UTF-8
  // bytes of the letter %C3%A4, '?' %3F and '#' %23. The two dots stay, as they are only part of a
  // longer segment.
  const std::string id = "dev/1 \xc3\xa4?#..";
  auto c = DeviceClient(id, "tok-odd");
  ASSERT_FALSE(c->Heartbeat(base::Context::Background()));
  auto sent = cp->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Str(sent[0].at("raw_path")),
            "/api/v1/device-agent/devices/dev%2F1%20%C3%A4%3F%23../heartbeat");
  // Index 5 because the path starts with a slash: the empty piece before it is 0, then come api,
  // v1, device-agent, devices and the id, which must decode to exactly what was put in.
  EXPECT_EQ(Str(sent[0].at("segments").as_array()[5]), id);
  // A segment of just two dots means one level up in a URL, so here the dots are escaped. The
  // characters in the next check are allowed in a segment and stay as they are.
  EXPECT_EQ(EncodePathSegment(".."), "%2E%2E");
  EXPECT_EQ(EncodePathSegment("a:b@c+d"), "a:b@c+d");
}

TEST_F(ClientTest, RedirectsKeepCredentialsAtHome) {
  // A second double listens on its own port, which makes it another origin, and it records whether
  // the credentials followed the redirect.
  ControlPlaneDouble other;
  auto c = DeviceClient();
  const std::string infra = "/api/v1/device-agent/devices/dev-fixed/infra";
  // Same origin: the token goes along.
  cp->Respond(R"({"path":")" + infra + R"(","status":307,"headers":{"Location":"/moved"}})");
  cp->Respond(R"({"path":"/moved","status":200,"body":{"data":{"relay_endpoint":"r:1"}}})");
  auto same = c->GetInfra(base::Context::Background());
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->relay_endpoint, "r:1");
  auto moved = cp->RequestsTo("/moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(Str(moved[0].at("headers").as_object().at("authorization")), "Bearer tok-fixed");

  // Another origin (another port): no token, no device token. The client trusts both
  // doubles' CAs through one bundle.
  const std::string bundle = "/tmp/agent-ca-bundle-" + std::to_string(::getpid()) + ".pem";
  // A PEM file may hold several certificates one after another, so joining the two is enough. Both
  // CAs must be trusted, or the redirect would fail in the handshake before the headers could be
  // checked.
  ASSERT_FALSE(
      base::WriteFileAtomic(bundle, *base::ReadFile(cp->Ca()) + *base::ReadFile(other.Ca())));
  ClientOptions o = Options();
  o.ca_file = bundle;
  Client both(corvane::testing::TestRuntime(), cp->Url(), "tok-fixed", "dev-fixed", "1.2.3", o);
  cp->Respond(R"({"path":")" + infra + R"(","status":308,"headers":{"Location":")" + other.Url() +
              R"(/elsewhere"}})");
  other.Respond(R"({"path":"/elsewhere","status":200,"body":{"data":{"relay_endpoint":"far:2"}}})");
  auto far = both.GetInfra(base::Context::Background());
  ASSERT_TRUE(far.ok()) << far.error().Message();
  EXPECT_EQ(far->relay_endpoint, "far:2");
  auto seen = other.RequestsTo("/elsewhere");
  ASSERT_EQ(seen.size(), 1u);
  // The call itself succeeds at the other origin; just the token stays behind.
  EXPECT_FALSE(seen[0].at("headers").as_object().contains("authorization"));
  ::unlink(bundle.c_str());

  // POST after a 303 continues as GET without its body.
  const std::string hb = "/api/v1/device-agent/devices/dev-fixed/heartbeat";
  cp->Respond(R"({"path":")" + hb + R"(","status":303,"headers":{"Location":"/after"}})");
  cp->Respond(R"({"path":"/after","status":204})");
  ASSERT_FALSE(c->Heartbeat(base::Context::Background()));
  auto after = cp->RequestsTo("/after");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(Str(after[0].at("method")), "GET");
  EXPECT_EQ(Str(after[0].at("body")), "");
}

TEST_F(ClientTest, TransportFailures) {
  // An unknown CA fails the handshake.
  Client untrusted(corvane::testing::TestRuntime(), cp->Url(), "t", "d", "1",
                   ClientOptions{.proxy = ProxySettings{}});
  // This client was given no CA file, so the double's certificate cannot be verified. The message
  // names the request first and then the cause.
  auto err = untrusted.GetInfra(base::Context::Background()).error();
  EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
  EXPECT_TRUE(
      err.Message().starts_with("Get \"" + cp->Url() + "/api/v1/device-agent/devices/d/infra\": "))
      << err.Message();

  // A name resolved by the pluggable resolver; the certificate names localhost.
  ClientOptions o = Options();
  std::atomic<int> lookups{0};
  // Stands in for DNS: localhost is the one name it knows, and each call is counted to show
  // whether a connection was reused.
  o.resolve = [&](const base::Context&,
                  std::string_view host) -> base::Result<std::vector<base::Addr>> {
    ++lookups;
    if (host != "localhost") return base::Errorf("lookup %s: no such host", host);
    return std::vector<base::Addr>{*base::Addr::Parse("127.0.0.1")};
  };
  // Registers dev-fixed with tok-fixed at the double; the client below presents the same pair
  // under the name localhost.
  auto c = DeviceClient();
  Client named(corvane::testing::TestRuntime(),
               "https://localhost:" + cp->Url().substr(cp->Url().rfind(':') + 1), "tok-fixed",
               "dev-fixed", "1.2.3", o);
  ASSERT_TRUE(named.GetInfra(base::Context::Background()).ok());
  ASSERT_TRUE(named.GetInfra(base::Context::Background()).ok());
  EXPECT_EQ(lookups.load(), 1);  // the second call reused the kept-alive connection
  // Uses the same resolver and so raises the count as well, which is why the count is checked
  // before this.
  Client unknown(corvane::testing::TestRuntime(), "https://nowhere.test:1", "t", "d", "1", o);
  EXPECT_NE(unknown.GetInfra(base::Context::Background())
                .error()
                .Message()
                .find("lookup nowhere.test: no such host"),
            std::string::npos);

  // A server that takes the connection but never answers the TLS handshake: the caller's
  // context still ends the call.
  {
    // Listens but never accepts: the kernel completes the TCP connection from the backlog, so the
    // client connects and then waits for a TLS answer that does not come. The port is left at 0
    // for the system to choose and read back with getsockname.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    Client mute(corvane::testing::TestRuntime(),
                "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "t", "d", "1", o);
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(mute.GetInfra(ctx).error().Is(base::ErrDeadlineExceeded));
    // The context ends after 300 milliseconds; the wide bound leaves room for a busy machine and
    // still catches a call that ignores its context.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ::close(lfd);
  }

  // A refused port reports its errno; the request limit bounds a server that never answers.
  Client refused(corvane::testing::TestRuntime(), "https://127.0.0.1:1", "t", "d", "1", o);
  EXPECT_TRUE(refused.GetInfra(base::Context::Background()).error().IsErrno(ECONNREFUSED));
  cp->Respond(R"({"path":"/api/v1/device-agent/devices/dev-fixed/infra","status":204,"delay":3})");
  ClientOptions slow_o = Options();
  // The context has no deadline here, so this limit is what ends the call, with the same error as
  // an expired context. The reply comes after 3 seconds, and finishing in under 2 shows that the
  // client did not wait for it.
  slow_o.request_timeout = std::chrono::milliseconds(300);
  Client slow(corvane::testing::TestRuntime(), cp->Url(), "tok-fixed", "dev-fixed", "1", slow_o);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.GetInfra(base::Context::Background()).error().Is(base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace corvane::agent
