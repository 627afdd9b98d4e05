// The Vault SSH signer: its settings check, and its requests, logins and retries against the
// Vault double (testing/vault) on loopback, with a clock the tests move.

#include "pam/vault.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <future>

#include "base/runtime.h"
#include "doubles/spawn.h"
#include "pam/pam_testing.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::RunTool;
using ssh::testing::TempDir;
using ssh::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;

// The source tree holding the double's script: CORVANE_SRC if set, otherwise the current
// directory.
std::string Src() {
  const char* s = std::getenv("CORVANE_SRC");
  return s ? s : ".";
}

// The double as a child process.
class VaultDouble {
 public:
  VaultDouble(const std::string& ca, std::vector<std::string> extra = {}) {
    // Its standard input stays open while this process lives: the double ends with it.
    std::vector<std::string> args = {"/usr/bin/python3", Src() + "/testing/vault/vault_double.py",
                                     "--ca", ca, "--exit-with-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = corvane::testing::Process::Spawn(std::move(args),
                                             {.pipe_stdin = true, .pipe_stdout = true});
    // Blocks until the double prints where it listens, so requests can follow at once. The prefix
    // is 20 characters long, and the port is what comes after it. With another line the port stays
    // 0, which some tests check for.
    const std::string line = proc_.ReadLine();
    if (line.rfind("listening 127.0.0.1:", 0) == 0) port_ = std::stoi(line.substr(20));
  }
  ~VaultDouble() { proc_.Signal(SIGTERM); }
  int Port() const { return port_; }
  std::string Address(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  void Script(const std::string& json) { Call("POST", "/double/script", json); }
  boost::json::array Log() { return boost::json::parse(Call("GET", "/double/log", "")).as_array(); }
  // The logged requests whose path contains part.
  std::vector<boost::json::object> Requests(std::string_view part) {
    std::vector<boost::json::object> out;
    for (const auto& r : Log())
      if (std::string_view(r.at("path").as_string()).find(part) != std::string_view::npos)
        out.push_back(r.as_object());
    return out;
  }

 private:
  // A small HTTP client for the double's control paths. Connection: close makes the server end the
  // stream after its reply, so reading to the end gives the whole answer without looking at its
  // length. The status is ignored; the result is the text after the first blank line, or empty if
  // the connection fails.
  std::string Call(const std::string& method, const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {};
    }
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto at = out.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : out.substr(at + 4);
  }
  corvane::testing::Process proc_;
  int port_ = 0;
};

class VaultTest : public ::testing::Test {
 protected:
  // The credential files end in a newline, as files written by hand do, and the tests expect the
  // values at Vault without it. The secret ID is written with the default mode, while the role ID
  // and the JWT may be readable by others.
  void SetUp() override {
    ASSERT_EQ(RunTool("ssh-keygen -q -N '' -t ed25519 -C '' -f " + (dir_ / "ca")).status, 0);
    WriteText(dir_ / "role-id", "role-id-1\n", 0644);
    WriteText(dir_ / "secret-id", "secret-id-1\n");
    WriteText(dir_ / "jwt", "jwt-1\n", 0644);
    auto started = base::Runtime::Start(2);
    ASSERT_TRUE(started.ok());
    rt_ = std::move(*started);
  }
  void TearDown() override {
    if (rt_) rt_->Shutdown();
  }

  // Fills in the settings of each login method, and method picks the one in use. The token file
  // isn't made by SetUp; a test that uses it writes it first.
  VaultConfig Config(const VaultDouble& v, std::string method = "approle") {
    VaultConfig c;
    c.address = v.Address();
    c.user_role = "member";
    c.host_role = "gateway-host";
    c.auth.method = method;
    c.auth.role_id_file = dir_ / "role-id";
    c.auth.secret_id_file = dir_ / "secret-id";
    c.auth.role = "gateway";
    c.auth.jwt_file = dir_ / "jwt";
    c.auth.token_file = dir_ / "token";
    return c;
  }
  // Passes the test clock, so token ages and hold-offs move when a test advances it. A failed
  // construction is recorded and gives null.
  std::shared_ptr<VaultSigner> Signer(VaultConfig c) {
    auto s = NewVaultSigner(std::move(c), *rt_, clock_.Func());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  // An unsigned user certificate with a new key on each call. The extensions are flags, so their
  // values are empty.
  ssh::Certificate Request(std::vector<std::string> principals = {"alice"}) {
    auto key = ssh::PrivateKey::GenerateEd25519();
    ssh::Certificate c;
    c.key = (*key)->Public();
    c.cert_type = ssh::kUserCert;
    c.key_id = "corvane session=s1";
    c.principals = std::move(principals);
    c.extensions = {{"permit-pty", ""}, {"permit-port-forwarding", ""}};
    return c;
  }

  TempDir dir_;
  std::unique_ptr<base::Runtime> rt_;
  testing::TestClock clock_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(VaultTest, SettingsAreChecked) {
  struct Case {
    const char* what;
    std::function<void(VaultConfig&)> change;
    // Null marks the row whose message contains a path known at run time; the loop builds that
    // text itself.
    const char* err;  // empty: accepted
  } cases[] = {
      {"http to localhost", [](VaultConfig& c) { c.address = "http://localhost:8200"; }, ""},
      {"http to ::1", [](VaultConfig& c) { c.address = " http://[::1]:8200/vault/ "; }, ""},
      {"http to 127.0.0.2", [](VaultConfig& c) { c.address = "http://127.0.0.2"; }, ""},
      {"https anywhere", [](VaultConfig& c) { c.address = "https://vault.corp:8200"; }, ""},
      {"http elsewhere", [](VaultConfig& c) { c.address = "http://vault.corp:8200"; },
       "vault address http://vault.corp:8200 must use https unless it is a loopback address "
       "(such as a local Vault Agent)"},
      {"user name", [](VaultConfig& c) { c.address = "https://u:p@vault.corp"; },
       "vault address must not contain a user name or password"},
      {"query", [](VaultConfig& c) { c.address = "https://vault.corp/?a=1"; },
       "vault address must be an http(s) URL"},
      {"fragment", [](VaultConfig& c) { c.address = "https://vault.corp/#x"; },
       "vault address must be an http(s) URL"},
      {"scheme", [](VaultConfig& c) { c.address = "ftp://vault.corp"; },
       "vault address must be an http(s) URL"},
      {"no host", [](VaultConfig& c) { c.address = "vault.corp:8200"; },
       "vault address must be an http(s) URL"},
      {"two segments", [](VaultConfig& c) { c.mount = "team/ssh-ca"; }, ""},
      {"dot dot", [](VaultConfig& c) { c.mount = "a/../b"; },
       "vault SSH mount \"a/../b\" is not a valid path"},
      {"double slash", [](VaultConfig& c) { c.mount = "a//b"; },
       "vault SSH mount \"a//b\" is not a valid path"},
      {"leading slash", [](VaultConfig& c) { c.mount = "/ssh"; },
       "vault SSH mount \"/ssh\" is not a valid path"},
      {"empty user role", [](VaultConfig& c) { c.user_role = ""; },
       "vault SSH user role \"\" is not a valid role name"},
      {"host role", [](VaultConfig& c) { c.host_role = "a b"; },
       "vault SSH host role \"a b\" is not a valid role name"},
      {"token without file",
       [](VaultConfig& c) {
         // Clears the approle files of the base configuration, so that the method is the one thing
         // set.
         c.auth = VaultAuthConfig();
         c.auth.method = "token";
       },
       "vault token auth needs a token file"},
      {"approle without files", [](VaultConfig& c) { c.auth.secret_id_file = ""; },
       "vault approle auth needs a role ID file and a secret ID file"},
      {"kubernetes without role",
       [](VaultConfig& c) {
         c.auth = VaultAuthConfig();
         c.auth.method = "kubernetes";
       },
       "vault kubernetes auth needs a role"},
      {"method", [](VaultConfig& c) { c.auth.method = "ldap"; },
       "vault auth method \"ldap\" is not one of kubernetes, approle, token"},
      {"auth mount", [](VaultConfig& c) { c.auth.mount = ".hidden"; },
       "vault auth mount \".hidden\" is not a valid path"},
      {"CA file without certificates",
       [this](VaultConfig& c) {
         WriteText(dir_ / "empty.pem", "nothing here\n");
         c.ca_cert_file = dir_ / "empty.pem";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // A valid base that each row changes in one respect. The host is not contacted, and /r and /s
    // need not exist: accepted rows show that building a signer doesn't read the credential files.
    VaultConfig cfg;
    cfg.address = "https://vault.corp";
    cfg.user_role = "member";
    cfg.host_role = "host";
    cfg.auth.method = "approle";
    cfg.auth.role_id_file = "/r";
    cfg.auth.secret_id_file = "/s";
    c.change(cfg);
    auto s = NewVaultSigner(cfg, *rt_);
    if (c.err == nullptr) {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().Message(),
                "vault CA certificate " + (dir_ / "empty.pem") + " has no PEM certificates");
    } else if (*c.err == '\0') {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().Message(), c.err) << c.what;
    }
  }
}

// The trailing slash of the address is dropped, and the mount is ssh when none is set. The list
// names the auth method but holds no credential.
TEST_F(VaultTest, DescribeAndDefaults) {
  VaultConfig c;
  c.address = "https://vault.corp:8200/";
  c.vault_namespace = "team";
  c.user_role = "u";
  c.host_role = "h";
  c.auth.method = "kubernetes";
  c.auth.role = "gw";
  auto s = NewVaultSigner(c, *rt_);
  ASSERT_TRUE(s.ok());
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT((*s)->Describe(),
              ::testing::ElementsAre(P("address", "https://vault.corp:8200"),
                                     P("namespace", "team"), P("mount", "ssh"), P("user_role", "u"),
                                     P("host_role", "h"), P("auth", "kubernetes")));
}

// Follows one signer through fetching the CA key, a user certificate, a host certificate and a
// refused principal, and compares what the double logged with the fields Vault's SSH engine takes.
TEST_F(VaultTest, SignsWithTheRequestVaultExpects) {
  VaultDouble v(dir_ / "ca");
  ASSERT_NE(v.Port(), 0);
  VaultConfig cfg = Config(v);
  cfg.vault_namespace = "team-a";
  auto s = Signer(cfg);
  auto pub = s->PublicKey(ctx_);
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_EQ(pub->Authorized(),
            ssh::PublicKey::ParseAuthorized(ssh::testing::ReadText(dir_ / "ca.pub"))->Authorized());

  const ssh::Certificate req = Request({"alice", "root"});
  auto cert = s->Sign(ctx_, req);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_EQ(cert->key, req.key);
  EXPECT_EQ(cert->key_id, req.key_id);
  EXPECT_EQ(cert->extensions, req.extensions);
  EXPECT_EQ(cert->signature_key.Authorized(), pub->Authorized());

  const auto logins = v.Requests("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].at("path").as_string(), "/v1/auth/approle/login");
  EXPECT_EQ(logins[0].at("body").at("role_id").as_string(), "role-id-1");
  // A login is what obtains the token, so the request has none to send.
  EXPECT_FALSE(logins[0].at("headers").as_object().contains("X-Vault-Token"));
  const auto signs = v.Requests("/sign/");
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].at("path").as_string(), "/v1/ssh/sign/member");
  const auto& h = signs[0].at("headers").as_object();
  EXPECT_EQ(h.at("X-Vault-Request").as_string(), "true");
  EXPECT_EQ(h.at("X-Vault-Namespace").as_string(), "team-a");
  // The double numbers its tokens by login, so the 1 shows that the token of the first login is in
  // use.
  EXPECT_EQ(h.at("X-Vault-Token").as_string(), "hvs.double1");
  EXPECT_EQ(h.at("Content-Type").as_string(), "application/json");
  const auto& b = signs[0].at("body").as_object();
  EXPECT_EQ(b.at("public_key").as_string(), req.key.Authorized() + "\n");
  EXPECT_EQ(b.at("cert_type").as_string(), "user");
  EXPECT_EQ(b.at("valid_principals").as_string(), "alice,root");
  // A user certificate is asked for 300 seconds, five minutes; the host certificate below gets
  // 86400, which is 24 hours.
  EXPECT_EQ(b.at("ttl").as_string(), "300s");
  EXPECT_EQ(b.at("key_id").as_string(), "corvane session=s1");
  EXPECT_EQ(b.at("extensions").at("permit-pty").as_string(), "");
  // The request leaves serial number and start time to Vault.
  EXPECT_FALSE(b.contains("serial") || b.contains("valid_after"));

  // A host certificate: the host role and a day.
  ssh::Certificate host = Request({"10.0.0.1"});
  host.cert_type = ssh::kHostCert;
  host.extensions.clear();
  ASSERT_TRUE(s->Sign(ctx_, host).ok());
  const auto hb = v.Requests("/sign/").back();
  EXPECT_EQ(hb.at("path").as_string(), "/v1/ssh/sign/gateway-host");
  EXPECT_EQ(hb.at("body").at("ttl").as_string(), "86400s");
  // An empty extension list is left out of the body, not sent as an empty object.
  EXPECT_FALSE(hb.at("body").as_object().contains("extensions"));
  EXPECT_EQ(v.Requests("/login").size(), 1u);  // the token was cached

  // A principal Vault would read as two is never sent.
  auto bad = s->Sign(ctx_, Request({"a,b"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "principal \"a,b\" can't be sent to vault");
  // Still the two earlier requests, so the name with the comma was refused before anything was
  // sent. Principals travel as one comma-separated string, in which a,b would become two names.
  EXPECT_EQ(v.Requests("/sign/").size(), 2u);
}

// A token that has already signed may have been revoked since, so a 403 is worth a new login. The
// first Sign takes one login and one request; the second is denied, logs in again and repeats the
// request, which makes two logins and three sign requests.
TEST_F(VaultTest, DenialOfAProvenTokenLogsInOnceAgain) {
  VaultDouble v(dir_ / "ca");
  auto s = Signer(Config(v));
  ASSERT_TRUE(s->Sign(ctx_, Request()).ok());
  v.Script(R"({"sign_status": [403]})");
  auto cert = s->Sign(ctx_, Request());
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_EQ(v.Requests("/login").size(), 2u);
  EXPECT_EQ(v.Requests("/sign/").size(), 3u);

  // Denied twice in a row: one retry only, and the error carries Vault's message.
  v.Script(R"({"sign_status": [403, 403], "errors": ["1 error occurred: permission denied"]})");
  // Denied, logged in for the third time, denied again: the second refusal is returned instead of
  // starting another round.
  auto err = s->Sign(ctx_, Request());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(),
            "vault sign with role member: vault returned 403: 1 error occurred: permission denied");
  EXPECT_EQ(v.Requests("/login").size(), 3u);
}

// A token straight from a login that is denied at its first use points to missing rights, which
// another login wouldn't change. So the error comes back after a single login and the token stays
// cached.
TEST_F(VaultTest, DenialOfAFreshUnprovenTokenIsReturnedAtOnce) {
  VaultDouble v(dir_ / "ca");
  auto s = Signer(Config(v, "kubernetes"));
  v.Script(R"({"sign_status": [403]})");
  auto err = s->Sign(ctx_, Request());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(),
            "vault sign with role member: vault returned 403: permission denied");
  EXPECT_EQ(v.Requests("/login").size(), 1u);
  EXPECT_EQ(v.Requests("/login")[0].at("body").at("jwt").as_string(), "jwt-1");
  EXPECT_EQ(v.Requests("/login")[0].at("path").as_string(), "/v1/auth/kubernetes/login");

  // The same token a minute later: now it is worth a new login.
  clock_.Advance(std::chrono::seconds(61));
  v.Script(R"({"sign_status": [403]})");
  // The 403 now leads to a second login although the token has not signed yet: at 61 seconds its
  // age is enough to suspect the token itself.
  EXPECT_TRUE(s->Sign(ctx_, Request()).ok());
  EXPECT_EQ(v.Requests("/login").size(), 2u);
}

// With a token file there is no login that could replace a denied token, so a 403 is returned
// after one request. The double accepts static-1 alone, which is why the edited token is refused
// too.
TEST_F(VaultTest, TokenFileIsReadEachTimeAndNeverRetried) {
  VaultDouble v(dir_ / "ca", {"--token", "static-1"});
  WriteText(dir_ / "token", "static-1\n");
  auto s = Signer(Config(v, "token"));
  ASSERT_TRUE(s->Sign(ctx_, Request()).ok());
  v.Script(R"({"sign_status": [403]})");
  EXPECT_FALSE(s->Sign(ctx_, Request()).ok());
  EXPECT_EQ(v.Requests("/sign/").size(), 2u);
  EXPECT_TRUE(v.Requests("/login").empty());
  WriteText(dir_ / "token", "edited\n");
  EXPECT_FALSE(s->Sign(ctx_, Request()).ok());
  // The header carries the edited text, so a token changed on disk is used without building a new
  // signer.
  EXPECT_EQ(v.Requests("/sign/").back().at("headers").at("X-Vault-Token").as_string(), "edited");
  ::chmod((dir_ / "token").c_str(), 0644);
  // Readable by others now, the file is refused by its mode and the error names the path, not the
  // content.
  auto err = s->Sign(ctx_, Request());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "vault token file: " + (dir_ / "token") +
                                       " must not be readable by group or others (chmod 600)");
}

// After a failed login, calls within three seconds get the stored error without a new request.
// This keeps a burst of sessions from sending one login each to a Vault that is already failing.
TEST_F(VaultTest, FailedLoginHoldsOffForThreeSeconds) {
  VaultDouble v(dir_ / "ca");
  auto s = Signer(Config(v));
  v.Script(R"({"login_status": [500], "errors": ["sealed"]})");
  auto first = s->Sign(ctx_, Request());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "vault approle login: vault returned 500: sealed");
  clock_.Advance(std::chrono::milliseconds(2900));
  auto second = s->Sign(ctx_, Request());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), first.error().Message());
  EXPECT_EQ(v.Requests("/login").size(), 1u);
  // 2900 + 100 = 3000 milliseconds: the hold-off ends exactly at three seconds, and the next call
  // logs in.
  clock_.Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(s->Sign(ctx_, Request()).ok());
  EXPECT_EQ(v.Requests("/login").size(), 2u);
}

// The four calls start together with no token cached. They must share one login: the callers that
// arrive while it runs use its result and don't start their own.
TEST_F(VaultTest, LeaseRenewalAtTwoThirdsAndOneLoginForConcurrentCallers) {
  VaultDouble v(dir_ / "ca");
  auto s = Signer(Config(v));
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return s->CurrentToken(ctx_).ok(); }));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(v.Requests("/login").size(), 1u);
  // The token is still reused at 2399 seconds and replaced at 2400, two thirds of a 3600 second
  // lease. Renewing ahead of the end keeps a token from expiring in the middle of a request.
  clock_.Advance(std::chrono::seconds(2399));
  ASSERT_TRUE(s->CurrentToken(ctx_).ok());
  EXPECT_EQ(v.Requests("/login").size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(*s->CurrentToken(ctx_), "hvs.double2");
  EXPECT_EQ(v.Requests("/login").size(), 2u);
}

// The double serves a certificate from its own CA. With that CA file the request succeeds; without
// it the same address is refused.
TEST_F(VaultTest, TLSTrustsTheCAFileAlone) {
  VaultDouble v(dir_ / "ca", {"--tls-dir", dir_ / "tls"});
  ASSERT_NE(v.Port(), 0);
  VaultConfig cfg = Config(v);
  cfg.address = v.Address("https");
  cfg.ca_cert_file = dir_ / "tls/ca.crt";
  auto s = Signer(cfg);
  auto pub = s->PublicKey(ctx_);
  EXPECT_TRUE(pub.ok()) << pub.error().Message();

  cfg.ca_cert_file.clear();  // the system's roots do not know the double's CA
  auto untrusted = Signer(cfg)->PublicKey(ctx_);
  ASSERT_FALSE(untrusted.ok());
  // Checks the start of the message alone, as the rest is the TLS layer's own text.
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("vault GET ssh/public_key: "));
}

// The redirect points back at the double, so a request that followed it would appear in its log.
// The 307 is reported as an error instead, and the token isn't carried to an address that a
// response chose.
TEST_F(VaultTest, RedirectsAreNotFollowed) {
  VaultDouble v(dir_ / "ca");
  auto s = Signer(Config(v));
  v.Script(R"({"redirect": ")" + v.Address() + R"(/elsewhere"})");
  auto pub = s->PublicKey(ctx_);
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error().Message(), "vault returned 307");
  EXPECT_TRUE(v.Requests("/elsewhere").empty());
}

// The double expects another secret ID, so the login with the one from the file fails. The error
// may carry Vault's status and message, but not the secret that was sent.
TEST_F(VaultTest, NoSecretInErrors) {
  VaultDouble v(dir_ / "ca", {"--secret-id", "other"});
  auto s = Signer(Config(v));
  auto err = s->Sign(ctx_, Request());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "vault approle login: vault returned 400: permission denied");
  EXPECT_THAT(err.error().Message(), Not(HasSubstr("secret-id-1")));
}

}  // namespace
}  // namespace corvane::pam
