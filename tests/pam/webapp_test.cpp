#include "pam/webapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pam/pam_testing.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::TempDir;
using namespace std::chrono_literals;

base::AddrPort AP(const char* s) {
  return *base::AddrPort::Parse(s);
}
base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

class FakeConn : public userspace::Conn {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override { return userspace::ErrEOF; }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> b) override { return b.size(); }
  base::Error Close() override {
    closed = true;
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::AddrPort LocalAddr() const override { return {}; }
  base::AddrPort RemoteAddr() const override { return {}; }
  void SetReadDeadline(base::MonoTime) override {}
  void SetWriteDeadline(base::MonoTime) override {}
  std::atomic<bool> closed{false};
};

Resource App(std::string id, const char* target, std::vector<std::string> names,
             std::vector<base::Addr> allowed = {A("100.64.0.7")},
             std::vector<WebAppRule> rules = {}) {
  Resource r;
  r.ID = std::move(id);
  r.Name = "App " + r.ID;
  r.Protocol = "web_app";
  r.Target = AP(target);
  r.HostNames = names;
  r.Allowed = std::move(allowed);
  r.ServingCA = std::make_shared<ServingCA>();
  r.WebApp = *NewWebApp("http://10.9.9.9:80", false, "iss", names, rules);
  return r;
}

Identity Member(const char* source, std::string user, std::vector<std::string> ids) {
  Identity m;
  m.Source = A(source);
  m.User = std::move(user);
  m.Groups = {"dev"};
  m.GroupIDs = std::move(ids);
  return m;
}

class WebAppProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.StateDir = dir / "state";
    o.Timers = &queue;
    o.Now = [this] { return wall.Now(); };
    o.Report = [this](const SessionEvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    auto p = Proxy::New(o);
    ASSERT_TRUE(p.ok());
    proxy = *p;
  }
  std::vector<std::string> Outcomes() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Outcome + "/" + e.Reason);
    return out;
  }
  std::optional<std::string> Lookup(const char* target, std::string_view name) {
    auto r = proxy->WebAppForServerName(AP(target), name);
    if (!r) return std::nullopt;
    return r->ID;
  }

  TempDir dir;
  testing::ScopedLog log;
  base::ManualClock clock;
  base::TimerQueue queue{clock};
  testing::TestClock wall;
  std::mutex mu;
  std::vector<SessionEvent> events;
  std::shared_ptr<Proxy> proxy;
};

TEST_F(WebAppProxy, ServerNamesPickTheAppOnTheTarget) {
  proxy->Update(
      {App("w-b", "100.80.0.5:443", {"b.corp"}), App("w-a", "100.80.0.5:443", {"A.Corp"}),
       App("w-c", "100.80.0.6:443", {"c.corp", "100.80.0.6"}),
       App("w-d", "100.80.0.5:443", {"ÄPP.corp"}), App("w-e", "100.80.0.5:443", {"äpp.CORP."})},
      {});
  const auto skipped = log->Lines("pam.resource.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("reason=duplicate_alias"), std::string::npos);
  EXPECT_NE(skipped[0].find("kept=w-d"), std::string::npos);
  EXPECT_TRUE(proxy->HasWebApps());

  EXPECT_EQ(Lookup("100.80.0.5:443", "a.corp"), "w-a");
  EXPECT_EQ(Lookup("100.80.0.5:443", "B.CORP."), "w-b");
  EXPECT_EQ(Lookup("100.80.0.5:443", "äpp.corp"), "w-d");
  EXPECT_EQ(Lookup("100.80.0.5:443", ""), std::nullopt);  // three apps: no guess
  EXPECT_EQ(Lookup("100.80.0.5:443", "100.80.0.5"), std::nullopt);
  EXPECT_EQ(Lookup("100.80.0.5:443", "c.corp"), std::nullopt);
  EXPECT_EQ(Lookup("100.80.0.6:443", ""), "w-c");
  EXPECT_EQ(Lookup("100.80.0.6:443", "100.80.0.6"), "w-c");
  EXPECT_EQ(Lookup("100.80.0.6:443", "other.corp"), std::nullopt);  // a name must match
  EXPECT_EQ(Lookup("100.80.0.7:443", ""), std::nullopt);

  proxy->Update({}, {});
  EXPECT_FALSE(proxy->HasWebApps());
}

TEST_F(WebAppProxy, AuthorizationAndRevocationFollowTheMap) {
  const Resource app = App("w-a", "100.80.0.5:443", {"a.corp"});
  proxy->Update({app}, {Member("100.64.0.7", "alice", {"g1"}), Member("100.64.0.8", " bad", {})});
  auto conn_of = [&](const char* source) {
    return std::make_shared<WebConn>(*proxy, std::make_shared<FakeConn>(),
                                     base::AddrPort(A(source), 40000), app.Target);
  };
  auto alice = conn_of("100.64.0.7");
  // Before the handshake resolved a resource the connection is left alone.
  std::map<std::string, Resource> none;
  EXPECT_TRUE(alice->StillAllowed(none, {}));

  auto ok = proxy->AuthorizeWebApp(*alice, app);
  EXPECT_EQ(ok.reason, "");
  EXPECT_EQ(ok.identity.user, "alice");
  EXPECT_EQ(ok.resource.WebApp->key, app.WebApp->key);

  auto stranger = conn_of("100.64.0.9");
  EXPECT_EQ(proxy->AuthorizeWebApp(*stranger, app).reason, "not_authorized");
  Resource allowed_bad = app;
  allowed_bad.Allowed.push_back(A("100.64.0.8"));
  allowed_bad.Allowed.push_back(A("100.64.0.9"));
  proxy->Update({allowed_bad},
                {Member("100.64.0.7", "alice", {"g1"}), Member("100.64.0.8", " bad", {})});
  auto bad = conn_of("100.64.0.8");
  auto unknown = conn_of("100.64.0.9");
  const auto refused = proxy->AuthorizeWebApp(*bad, app);
  EXPECT_EQ(refused.reason, "identity_not_allowed");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.message,
            "Corvane can't pass this device's identity to App w-a. Ask your Corvane admin.");
  EXPECT_EQ(proxy->AuthorizeWebApp(*unknown, app).reason, "identity_not_allowed");

  Resource unusable = allowed_bad;
  unusable.WebApp = nullptr;
  proxy->Update({unusable}, {Member("100.64.0.7", "alice", {"g1"})});
  const auto failed = proxy->AuthorizeWebApp(*alice, app);
  EXPECT_EQ(failed.reason, "ca_key_unavailable");
  EXPECT_EQ(failed.status, 503);

  // Another group id for the member: the connection that authorized with the old one is
  // refused and revoked; a new connection works.
  proxy->Update({app}, {Member("100.64.0.7", "alice", {"g2"})});
  const auto changed = proxy->AuthorizeWebApp(*alice, app);
  EXPECT_EQ(changed.reason, "access_revoked");
  EXPECT_EQ(changed.message, "Your access to App w-a changed. Reload the page.");
  EXPECT_EQ(proxy->AuthorizeWebApp(*conn_of("100.64.0.7"), app).reason, "");
}

TEST_F(WebAppProxy, UpdateEndsWindowsThatLostAccessAndCloseEndsTheRest) {
  proxy->Update({App("w-a", "100.80.0.5:443", {"a.corp"}, {A("100.64.0.7"), A("100.64.0.8")})}, {});
  WebAppSessions& s = proxy->Web().sessions;
  auto alice = s.Begin("w-a", A("100.64.0.7"));
  s.Finish(alice, WebAppOutcome::kProxied, "", 1, 1);
  auto bob = s.Begin("w-a", A("100.64.0.8"));
  s.Finish(bob, WebAppOutcome::kProxied, "", 1, 1);
  // The same map again revokes nothing.
  proxy->Update({App("w-a", "100.80.0.5:443", {"a.corp"}, {A("100.64.0.7"), A("100.64.0.8")})}, {});
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"active/", "active/"}));
  proxy->Update({App("w-a", "100.80.0.5:443", {"a.corp"}, {A("100.64.0.7")})}, {});
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"active/", "active/", "revoked/access_revoked"}));
  proxy->Close(1s);
  EXPECT_EQ(Outcomes(),
            (std::vector<std::string>{"active/", "active/", "revoked/access_revoked", "closed/"}));
}

TEST_F(WebAppProxy, SigningKeysArePublishedFromTheStateDirectory) {
  auto keys = proxy->WebAppSigningKeys();
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state" + "/web-app-jwt-keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*proxy->WebAppSigningKeys(), *keys);
}

TEST(WebAppPage, ExactBytes) {
  EXPECT_EQ(
      WebAppPage(403, "The access rules for <Payroll & \"Co\"> don't allow this request."),
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>403 Forbidden</title>"
      "</head><body><h1>Forbidden</h1><p>The access rules for &lt;Payroll &amp; &#34;Co&#34;&gt; "
      "don&#39;t allow this request.</p><p>Corvane</p></body></html>\n");
}

TEST(WebAppAudit, PathParametersAreDroppedAndLongPathsCut) {
  EXPECT_EQ(AuditWebAppPath("/a;token=x/b"), "/a;/b");
  EXPECT_EQ(AuditWebAppPath("/a;x;y/b;z"), "/a;/b;");
  EXPECT_EQ(AuditWebAppPath("/plain/path"), "/plain/path");
  const std::string longer = "/" + std::string(2046, 'x') + "é";  // é straddles byte 2048
  EXPECT_EQ(AuditWebAppPath(longer), "/" + std::string(2046, 'x') + "…");
}

}  // namespace
}  // namespace corvane::pam
