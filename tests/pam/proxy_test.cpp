/*
 * Tests the proxy's resource tables, its live sessions and its shutdown without a network. Update
 * installs resources and members, Handle runs a connection through the SSH handler, and a later
 * Update or Close ends the session. Served stands in for the real handler: it counts running
 * sessions and keeps the reason each one ended. Handle blocks while a session lives, so tests call
 * it on a thread of its own, wait for the running count, act, and join before reading the results.
 */
#include "pam/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pam/pam_testing.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
base::AddrPort AP(const char* s) {
  return *base::AddrPort::Parse(s);
}
base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

// A connection that only remembers being closed.
class FakeConn : public userspace::Conn {
 public:
  // Reading gives end of file at once and writing accepts all bytes, so nothing ever blocks on
  // this connection. How long a session lasts is up to the handler alone.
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
  // Atomic because the connection may be closed on the thread running Handle while the test's own
  // thread reads the flag.
  std::atomic<bool> closed{false};
};

// The only login is root, the same name the Served handler sets on its session. A test can
// therefore revoke a session by changing this list.
Resource Res(std::string id, std::string protocol, const char* target,
             std::vector<std::string> names = {}, std::vector<base::Addr> allowed = {}) {
  Resource r;
  r.id = std::move(id);
  r.protocol = std::move(protocol);
  r.target = AP(target);
  r.host_names = std::move(names);
  r.allowed = std::move(allowed);
  r.usernames = {"root"};
  return r;
}

// Each test gets a fresh proxy with its own state directory. The directory is declared first, so
// it is destroyed after the fixture's reference to the proxy.
class ProxyTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<Proxy> proxy_;
  void SetUp() override {
    Options o;
    o.state_dir = dir_ / "state";
    auto p = Proxy::New(o);
    ASSERT_TRUE(p.ok());
    proxy_ = *p;
  }
};

// Resources on the same address and port conflict unless they are all web apps with no host name
// in common. The smallest id wins whatever the input order, which is why the cases list the larger
// id first. Host names match regardless of case and a trailing dot: App.Example. collides with
// app.example.
TEST_F(ProxyTest, ConflictsKeepTheSmallestID) {
  struct Case {
    const char* name;
    std::vector<Resource> in;
    std::vector<std::string> skipped;  // the warnings, as "reason kept ignored"
    std::vector<std::string> web_ids;  // web apps served at 10.0.0.1:443
  } cases[] = {
      {"two ssh",
       {Res("b", "ssh", "10.0.0.1:22"), Res("a", "ssh", "10.0.0.1:22")},
       {"duplicate_target a b"}},
      {"web apps without a common alias",
       {Res("w2", "web_app", "10.0.0.1:443", {"two.example"}),
        Res("w1", "web_app", "10.0.0.1:443", {"one.example", "10.0.0.1"})},
       {},
       {"w1", "w2"}},
      {"web apps with a common alias",
       {Res("w2", "web_app", "10.0.0.1:443", {"App.Example."}),
        Res("w1", "web_app", "10.0.0.1:443", {"app.example"})},
       {"duplicate_alias w1 w2"},
       {"w1"}},
      {"web app before ssh",
       {Res("b", "ssh", "10.0.0.1:443"), Res("a", "web_app", "10.0.0.1:443")},
       {"duplicate_target a b"},
       {"a"}},
      {"ssh before web app",
       {Res("b", "web_app", "10.0.0.1:443"), Res("a", "ssh", "10.0.0.1:443")},
       {"duplicate_target a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedLog log;
    // One proxy serves all cases, so each Update must replace the tables of the case before. The
    // check for exactly one target below would catch a leftover.
    proxy_->Update(c.in, {});
    std::vector<std::string> skipped;
    for (const auto& l : log->Lines("pam.resource.skipped")) {
      const auto field = [&](const std::string& k) {
        // Skips the space, the key and the equals sign: for reason that is 6 + 2 characters. The
        // value ends at the next space or newline, or at the end of the line if neither follows.
        const auto p = l.find(" " + k + "=") + k.size() + 2;
        return l.substr(p, l.find_first_of(" \n", p) - p);
      };
      skipped.push_back(field("reason") + " " + field("kept") + " " + field("ignored"));
      EXPECT_THAT(l, HasSubstr("level=WARN"));
      EXPECT_THAT(l, HasSubstr("target=10.0.0.1:"));
    }
    EXPECT_EQ(skipped, c.skipped);
    const auto targets = proxy_->Targets();
    EXPECT_EQ(targets.size(), 1u);
    EXPECT_TRUE(proxy_->Intercepts(targets.at(0)));
    // A web app target has no single current resource, even when just one app is left on it,
    // because several may share the address. For the other protocols the winner's id is a in all
    // cases.
    if (c.web_ids.empty()) {
      EXPECT_EQ(proxy_->CurrentResource(targets[0])->id, "a");
    } else {
      EXPECT_FALSE(proxy_->CurrentResource(targets[0]).has_value());
    }
  }
}

// Five resources give three targets: the web apps have different names and share one, while ssh
// and kubernetes on the same address stay apart by port.
TEST_F(ProxyTest, TargetsAreSortedAndListedOnce) {
  proxy_->Update({Res("w1", "web_app", "10.0.0.9:443", {"a.example"}),
                  Res("w2", "web_app", "10.0.0.9:443", {"b.example"}),
                  Res("w3", "web_app", "10.0.0.9:443", {"c.example"}),
                  Res("k", "kubernetes", "10.0.0.2:6443"), Res("s", "ssh", "10.0.0.2:22")},
                 {});
  EXPECT_THAT(proxy_->Targets(),
              ElementsAre(AP("10.0.0.2:22"), AP("10.0.0.2:6443"), AP("10.0.0.9:443")));
  EXPECT_FALSE(proxy_->Intercepts(AP("10.0.0.2:23")));
}

TEST(Resource, AllowsExactAddressesOnly) {
  Resource r;
  r.allowed = {A("fd00::1"), A("100.64.0.9"), A("100.64.0.2")};
  // IPv4 addresses sort before IPv6 ones. The list is put in order before Allows is asked; keep
  // that order when building such a list by hand.
  std::sort(r.allowed.begin(), r.allowed.end());
  EXPECT_EQ(r.allowed.front(), A("100.64.0.2"));
  EXPECT_EQ(r.allowed.back(), A("fd00::1"));
  EXPECT_TRUE(r.Allows(A("100.64.0.9")));
  EXPECT_TRUE(r.Allows(A("fd00::1")));
  // The IPv4-mapped IPv6 form counts as a different address, so a caller has to unmap it before
  // asking.
  EXPECT_FALSE(r.Allows(A("::ffff:100.64.0.9")));
  EXPECT_FALSE(r.Allows(A("100.64.0.3")));
}

TEST(SessionID, IsAVersionFourUUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewSessionID();
    ASSERT_EQ(id.size(), 36u);
    for (int p : {8, 13, 18, 23}) EXPECT_EQ(id[p], '-');
    // Character 14 is the version digit. Character 19 holds the variant, whose two top bits are
    // 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, id[19])));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// An SSH handler that serves until its session is shut down, and tells what ended it.
struct Served {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::pair<std::string, std::string>> ends;
  std::function<void()> after_shutdown;  // delays the return (a slow session)
  Proxy::Handlers Handlers() {
    Proxy::Handlers h;
    h.ssh = [this](const base::Context& ctx, SshSession& s) {
      s.SetUsername("root");
      // Logged before the running count goes up, so a test that has waited for the count can read
      // this line without a race.
      s.proxy.LogSession(s, base::LogLevel::kInfo, "pam.test.session", {{"extra", "1"}});
      {
        std::lock_guard lk(mu);
        ++running;
      }
      cv.notify_all();
      // Blocks until the session is shut down. The hook after it runs without the mutex, so a
      // session held up there does not stop the test from taking the lock.
      s.WaitDone(ctx);
      if (after_shutdown) after_shutdown();
      std::lock_guard lk(mu);
      --running;
      ends.push_back(s.EndState());
      cv.notify_all();
    };
    return h;
  }
  // Waits for the exact count, and gives up after 30 seconds so that a session that never starts
  // fails the test instead of hanging it.
  bool WaitRunning(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return running == n; });
  }
};

TEST_F(ProxyTest, UpdateRevokesOnlyWhatIsNoLongerAllowed) {
  Served served;
  proxy_->SetHandlers(served.Handlers());
  const std::vector<Resource> config = {Res("r1", "ssh", "10.0.0.1:22", {}, {A("100.64.0.5")})};
  const std::vector<Identity> members = {{A("100.64.0.5"), "alice", {}, {}}};
  proxy_->Update(config, members);
  testing::ScopedLog log;
  auto conn = std::make_shared<FakeConn>();
  std::thread t([&] { proxy_->Handle({}, conn, AP("100.64.0.5:40000"), AP("10.0.0.1:22")); });
  ASSERT_TRUE(served.WaitRunning(1));
  const auto logged = log->Lines("pam.test.session");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr(" resource_id=r1 source=100.64.0.5 extra=1"));
  EXPECT_THAT(logged[0], HasSubstr("msg=pam.test.session session_id="));

  proxy_->Update(config, members);  // the same again: nothing ends
  auto changed = config;
  changed[0].usernames = {"admin"};  // root is no longer a listed login
  proxy_->Update(changed, members);
  t.join();
  // Read without the mutex, which is fine only because the join above guarantees that the handler
  // has returned.
  ASSERT_EQ(served.ends.size(), 1u);
  EXPECT_EQ(served.ends[0], std::make_pair(std::string("revoked"), std::string("access_revoked")));
  EXPECT_TRUE(conn->closed);

  // A source dropped from the allowed list, and a removed resource, end their sessions too.
  for (int variant = 0; variant < 2; ++variant) {
    // Puts the original access back, since the step before removed it and the source would not be
    // let in.
    proxy_->Update(config, members);
    auto c2 = std::make_shared<FakeConn>();
    std::thread t2([&] { proxy_->Handle({}, c2, AP("100.64.0.5:40001"), AP("10.0.0.1:22")); });
    ASSERT_TRUE(served.WaitRunning(1));
    auto next = config;
    // The first round keeps the resource but allows only another address; the second removes the
    // resource itself.
    if (variant == 0)
      next[0].allowed = {A("100.64.0.6")};
    else
      next.clear();
    proxy_->Update(next, members);
    t2.join();
    EXPECT_EQ(served.ends.back().first, "revoked");
  }
}

TEST_F(ProxyTest, UnknownDestinationsAndClosedGatewayCloseAtOnce) {
  Served served;
  proxy_->SetHandlers(served.Handlers());
  proxy_->Update({Res("r1", "ssh", "10.0.0.1:22", {}, {A("100.64.0.5")})}, {});
  auto stray = std::make_shared<FakeConn>();
  // Nothing is configured on port 2222, so this returns without reaching the handler and can run
  // on the test's own thread.
  proxy_->Handle({}, stray, AP("100.64.0.5:1"), AP("10.0.0.1:2222"));
  EXPECT_TRUE(stray->closed);

  auto conn = std::make_shared<FakeConn>();
  std::thread t([&] { proxy_->Handle({}, conn, AP("100.64.0.5:40000"), AP("10.0.0.1:22")); });
  ASSERT_TRUE(served.WaitRunning(1));
  // The 30 seconds are an upper limit: the handler returns as soon as it is shut down. A closed
  // gateway gives the reason closed with an empty second part, unlike a revocation.
  proxy_->Close(std::chrono::seconds(30));
  t.join();
  EXPECT_EQ(served.ends.at(0), std::make_pair(std::string("closed"), std::string()));

  auto late = std::make_shared<FakeConn>();
  proxy_->Handle({}, late, AP("100.64.0.5:40002"), AP("10.0.0.1:22"));
  EXPECT_TRUE(late->closed);
  EXPECT_EQ(served.ends.size(), 1u);                   // no session started
  EXPECT_TRUE(proxy_->Intercepts(AP("10.0.0.1:22")));  // the tables stay
  FakeConn dummy;
  // Claims to be allowed in all cases, so the refusal to register it can only come from the
  // gateway being closed.
  struct Nop : LiveSession {
    void Shutdown(std::string_view, std::string_view) override {}
    bool StillAllowed(const std::map<std::string, Resource>&,
                      const std::unordered_map<base::Addr, SourceIdentity>&) const override {
      return true;
    }
  } nop;
  EXPECT_FALSE(proxy_->RegisterSession(&nop));
}

TEST_F(ProxyTest, SlowDrainIsLoggedAndShutdownGoesOn) {
  Served served;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the handler after its session was shut down, so Close runs out of its 50 ms while the
  // session still counts as running.
  served.after_shutdown = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  proxy_->SetHandlers(served.Handlers());
  proxy_->Update({Res("r1", "ssh", "10.0.0.1:22", {}, {A("100.64.0.5")})}, {});
  auto conn = std::make_shared<FakeConn>();
  std::thread t([&] { proxy_->Handle({}, conn, AP("100.64.0.5:40000"), AP("10.0.0.1:22")); });
  ASSERT_TRUE(served.WaitRunning(1));
  testing::ScopedLog log;
  proxy_->Close(std::chrono::milliseconds(50));
  const auto lines = log->Lines("pam.shutdown.drain_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=pam.shutdown.drain_failed timeout=50ms"));
  {
    // Changed under the mutex so that the handler can't miss the wake-up between testing the flag
    // and going to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
}

TEST_F(ProxyTest, CloseWithoutSessionsReturnsAtOnce) {
  testing::ScopedLog log;
  proxy_->Close(std::chrono::seconds(30));
  EXPECT_TRUE(log->Lines("pam.shutdown.drain_failed").empty());
}

TEST(ProxyNew, UnreadablePinsStopTheGateway) {
  TempDir dir;
  // A directory in place of the file makes reading fail with something other than a missing file.
  // A file that is simply absent is no error, as the fixture starts with a fresh state directory.
  ASSERT_EQ(::mkdir((dir / "pam_known_targets").c_str(), 0700), 0);
  Options o;
  o.state_dir = dir.Path();
  auto p = Proxy::New(o);
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().Message(), ::testing::StartsWith("pam: load known targets: "));
}

}  // namespace
}  // namespace corvane::pam
