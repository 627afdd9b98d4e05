/*
 * Runs a Proxy against made-up web app resources and members, with no sockets involved. Update
 * hands over the whole map at once, and server name lookup, AuthorizeWebApp and the session
 * windows are then checked against the map in force. The fixture gives the proxy a state
 * directory, a manual timer clock and a report callback that gathers session events for
 * comparison. The last tests call the error page and the audit form of a path as plain functions.
 */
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
base::Addr Ip(const char* s) {
  return *base::Addr::Parse(s);
}

// Reading reports the end at once and writing claims to have taken the full length, so nothing
// waits on a peer.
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

// names is used twice, for the host names and for the app's audience, so it's copied rather than
// moved. It must hold at least one name that isn't an address, or NewWebApp fails and there is no
// value to dereference. The display name, such as "App w-a", shows up in the refusal texts.
Resource App(std::string id, const char* target, std::vector<std::string> names,
             std::vector<base::Addr> allowed = {Ip("100.64.0.7")},
             std::vector<WebAppRule> rules = {}) {
  Resource r;
  r.id = std::move(id);
  r.name = "App " + r.id;
  r.protocol = "web_app";
  r.target = AP(target);
  r.host_names = names;
  r.allowed = std::move(allowed);
  r.serving_ca = std::make_shared<ServingCA>();
  r.web_app = *NewWebApp("http://10.9.9.9:80", false, "iss", names, rules);
  return r;
}

Identity Member(const char* source, std::string user, std::vector<std::string> ids) {
  Identity m;
  m.source = Ip(source);
  m.user = std::move(user);
  m.groups = {"dev"};
  m.group_ids = std::move(ids);
  return m;
}

class WebAppProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.state_dir = dir_ / "state";
    o.timers = &queue_;
    o.now = [this] { return wall_.Now(); };
    o.report = [this](const SessionEvent& e) {
      // Outcomes takes the same lock, so events may be reported from another thread while a test
      // reads them.
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
    auto p = Proxy::New(o);
    ASSERT_TRUE(p.ok());
    proxy_ = *p;
  }
  std::vector<std::string> Outcomes() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.outcome + "/" + e.reason);
    return out;
  }
  std::optional<std::string> Lookup(const char* target, std::string_view name) {
    auto r = proxy_->WebAppForServerName(AP(target), name);
    if (!r) return std::nullopt;
    return r->id;
  }

  // Members are destroyed from the bottom up: proxy_ is released first, while the clocks, queue,
  // mutex and event list its options refer to still exist, and dir_ goes last. queue_ needs clock_
  // declared before it.
  TempDir dir_;
  testing::ScopedLog log_;
  base::ManualClock clock_;
  base::TimerQueue queue_{clock_};
  testing::TestClock wall_;
  std::mutex mu_;
  std::vector<SessionEvent> events_;
  std::shared_ptr<Proxy> proxy_;
};

TEST_F(WebAppProxy, ServerNamesPickTheAppOnTheTarget) {
  // w-d and w-e have the same name on the same target once case and the final dot are gone, so the
  // first in the list is kept and the other skipped.
  proxy_->Update(
      {App("w-b", "100.80.0.5:443", {"b.corp"}), App("w-a", "100.80.0.5:443", {"A.Corp"}),
       App("w-c", "100.80.0.6:443", {"c.corp", "100.80.0.6"}),
       App("w-d", "100.80.0.5:443", {"ÄPP.corp"}), App("w-e", "100.80.0.5:443", {"äpp.CORP."})},
      {});
  const auto skipped = log_->Lines("pam.resource.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("reason=duplicate_alias"), std::string::npos);
  EXPECT_NE(skipped[0].find("kept=w-d"), std::string::npos);
  EXPECT_TRUE(proxy_->HasWebApps());

  EXPECT_EQ(Lookup("100.80.0.5:443", "a.corp"), "w-a");
  EXPECT_EQ(Lookup("100.80.0.5:443", "B.CORP."), "w-b");
  EXPECT_EQ(Lookup("100.80.0.5:443", "äpp.corp"), "w-d");
  EXPECT_EQ(Lookup("100.80.0.5:443", ""), std::nullopt);  // three apps: no guess
  EXPECT_EQ(Lookup("100.80.0.5:443", "100.80.0.5"), std::nullopt);
  EXPECT_EQ(Lookup("100.80.0.5:443", "c.corp"), std::nullopt);
  // w-c is alone on this target, so an empty name is enough to find it.
  EXPECT_EQ(Lookup("100.80.0.6:443", ""), "w-c");
  EXPECT_EQ(Lookup("100.80.0.6:443", "100.80.0.6"), "w-c");
  EXPECT_EQ(Lookup("100.80.0.6:443", "other.corp"), std::nullopt);  // a name must match
  EXPECT_EQ(Lookup("100.80.0.7:443", ""), std::nullopt);

  proxy_->Update({}, {});
  EXPECT_FALSE(proxy_->HasWebApps());
}

TEST_F(WebAppProxy, AuthorizationAndRevocationFollowTheMap) {
  const Resource app = App("w-a", "100.80.0.5:443", {"a.corp"});
  proxy_->Update({app}, {Member("100.64.0.7", "alice", {"g1"}), Member("100.64.0.8", " bad", {})});
  auto conn_of = [&](const char* source) {
    return std::make_shared<WebConn>(*proxy_, std::make_shared<FakeConn>(),
                                     base::AddrPort(Ip(source), 40000), app.target);
  };
  auto alice = conn_of("100.64.0.7");
  // Before the handshake resolved a resource the connection is left alone.
  std::map<std::string, Resource> none;
  EXPECT_TRUE(alice->StillAllowed(none, {}));

  // This success ties the member's identity to alice's connection; the access_revoked check
  // further down depends on it.
  auto ok = proxy_->AuthorizeWebApp(*alice, app);
  EXPECT_EQ(ok.reason, "");
  EXPECT_EQ(ok.identity.user, "alice");
  EXPECT_EQ(ok.resource.web_app->key, app.web_app->key);

  auto stranger = conn_of("100.64.0.9");
  EXPECT_EQ(proxy_->AuthorizeWebApp(*stranger, app).reason, "not_authorized");
  Resource allowed_bad = app;
  allowed_bad.allowed.push_back(Ip("100.64.0.8"));
  allowed_bad.allowed.push_back(Ip("100.64.0.9"));
  proxy_->Update({allowed_bad},
                 {Member("100.64.0.7", "alice", {"g1"}), Member("100.64.0.8", " bad", {})});
  auto bad = conn_of("100.64.0.8");
  auto unknown = conn_of("100.64.0.9");
  const auto refused = proxy_->AuthorizeWebApp(*bad, app);
  EXPECT_EQ(refused.reason, "identity_not_allowed");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.message,
            "Corvane can't pass this device's identity to App w-a. Ask your Corvane admin.");
  EXPECT_EQ(proxy_->AuthorizeWebApp(*unknown, app).reason, "identity_not_allowed");

  Resource unusable = allowed_bad;
  // The app passed in still has its web_app, so the failure comes from the copy in the map.
  unusable.web_app = nullptr;
  proxy_->Update({unusable}, {Member("100.64.0.7", "alice", {"g1"})});
  const auto failed = proxy_->AuthorizeWebApp(*alice, app);
  EXPECT_EQ(failed.reason, "ca_key_unavailable");
  EXPECT_EQ(failed.status, 503);

  // Another group id for the member: the connection that authorized with the old one is
  // refused and revoked; a new connection works.
  proxy_->Update({app}, {Member("100.64.0.7", "alice", {"g2"})});
  const auto changed = proxy_->AuthorizeWebApp(*alice, app);
  EXPECT_EQ(changed.reason, "access_revoked");
  EXPECT_EQ(changed.message, "Your access to App w-a changed. Reload the page.");
  EXPECT_EQ(proxy_->AuthorizeWebApp(*conn_of("100.64.0.7"), app).reason, "");
}

TEST_F(WebAppProxy, UpdateEndsWindowsThatLostAccessAndCloseEndsTheRest) {
  proxy_->Update({App("w-a", "100.80.0.5:443", {"a.corp"}, {Ip("100.64.0.7"), Ip("100.64.0.8")})},
                 {});
  // Windows are opened directly through Begin and Finish, without requests, and each address gets
  // its own.
  WebAppSessions& s = proxy_->Web().sessions;
  auto alice = s.Begin("w-a", Ip("100.64.0.7"));
  s.Finish(alice, WebAppOutcome::kProxied, "", 1, 1);
  auto bob = s.Begin("w-a", Ip("100.64.0.8"));
  s.Finish(bob, WebAppOutcome::kProxied, "", 1, 1);
  // The same map again revokes nothing.
  proxy_->Update({App("w-a", "100.80.0.5:443", {"a.corp"}, {Ip("100.64.0.7"), Ip("100.64.0.8")})},
                 {});
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"active/", "active/"}));
  proxy_->Update({App("w-a", "100.80.0.5:443", {"a.corp"}, {Ip("100.64.0.7")})}, {});
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"active/", "active/", "revoked/access_revoked"}));
  proxy_->Close(1s);
  EXPECT_EQ(Outcomes(),
            (std::vector<std::string>{"active/", "active/", "revoked/access_revoked", "closed/"}));
}

TEST_F(WebAppProxy, SigningKeysArePublishedFromTheStateDirectory) {
  auto keys = proxy_->WebAppSigningKeys();
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  struct stat st {};
  // The / binds tighter than +, so the file name is appended to the finished directory path. The
  // mask 0777 below drops the file type bits and leaves the permissions, which are owner only for
  // both file and directory.
  ASSERT_EQ(::stat((dir_ / "state" + "/web-app-jwt-keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call returns the same key set rather than a new one.
  EXPECT_EQ(*proxy_->WebAppSigningKeys(), *keys);
}

TEST(WebAppPage, ExactBytes) {
  // The message is escaped on its way into the page, both kinds of quote included, so a resource
  // name can't bring in markup of its own.
  EXPECT_EQ(
      WebAppPage(403, "The access rules for <Payroll & \"Co\"> don't allow this request."),
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>403 Forbidden</title>"
      "</head><body><h1>Forbidden</h1><p>The access rules for &lt;Payroll &amp; &#34;Co&#34;&gt; "
      "don&#39;t allow this request.</p><p>Corvane</p></body></html>\n");
  // Every status the proxy writes has its reason phrase.
  for (const auto& [status, phrase] :
       std::vector<std::pair<int, std::string>>{{400, "Bad Request"},
                                                {403, "Forbidden"},
                                                {405, "Method Not Allowed"},
                                                {408, "Request Timeout"},
                                                {421, "Misdirected Request"},
                                                {502, "Bad Gateway"},
                                                {503, "Service Unavailable"}}) {
    const std::string page = WebAppPage(status, "x");
    EXPECT_NE(page.find("<title>" + std::to_string(status) + " " + phrase + "</title>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<h1>" + phrase + "</h1>"), std::string::npos) << page;
  }
}

TEST(WebAppAudit, PathParametersAreDroppedAndLongPathsCut) {
  // A parameter runs from ";" to the next "/" and leaves just the ";" behind. Several in one
  // segment shrink to one, so "/a;x;y/b;z" gives "/a;/b;".
  EXPECT_EQ(AuditWebAppPath("/a;token=x/b"), "/a;/b");
  EXPECT_EQ(AuditWebAppPath("/a;x;y/b;z"), "/a;/b;");
  EXPECT_EQ(AuditWebAppPath("/plain/path"), "/plain/path");
  // The slash and 2046 letters fill 2047 bytes and é takes two more, so a cut at 2048 would split
  // it. The cut moves back to 2047 and the ellipsis adds three bytes, giving 2050.
  const std::string longer = "/" + std::string(2046, 'x') + "é";  // é straddles byte 2048
  EXPECT_EQ(AuditWebAppPath(longer), "/" + std::string(2046, 'x') + "…");
}

}  // namespace
}  // namespace corvane::pam
