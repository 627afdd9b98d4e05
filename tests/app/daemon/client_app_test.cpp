// The daemon client writing the app's state: the snapshot, the refreshes and the dispatch of
// events, against a scripted daemon on a real Unix socket and a recording app state.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/daemon/daemon_client.h"
#include "fake_server.h"
#include "recording_app_state.h"

namespace corvane::app::daemon {
namespace {

namespace asio = boost::asio;
using fakes::FakeServer;
using fakes::RecordingAppState;
using namespace std::chrono_literals;

// Content-Length is taken from body.size(), so a test can script a body of any length and the
// header still matches. Connection: close goes with serving one request per connection.
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

constexpr const char* kSettings =
    R"({"vpnAddress":"100.64.0.2/32","routes":["100.64.0.0/10"],)"
    R"("dns":{"servers":["100.127.53.53"],"matchDomains":["corp.test"]}})";

// extra is pasted in after the networkSettings object and before the closing brace, so a non-empty
// extra has to begin with its own comma. connection must be a whole JSON object, since it goes in
// unquoted.
std::string StateJson(const std::string& extra = "",
                      const std::string& connection = R"({"status":"connected","mode":"p2p",)"
                                                      R"("since":"2026-12-17T04:05:06Z"})") {
  return R"({"daemon":"running","mode":"managed","uptime":3,"vpnAddress":"100.64.0.2/32",)"
         R"("connection":)" +
         connection + R"(,"networkSettings":)" + kSettings + extra + "}";
}

// One device named peer-1, so applying this list is recorded as "ApplyDeviceNodes 1 peer-1". Tests
// that need to tell another list from this one use a different count.
constexpr const char* kDevices =
    R"({"devices":[{"nodeID":"ab","hostname":"peer-1","ipAddress":"100.64.0.3",)"
    R"("isOnline":true,"isLocalDevice":false,"txBytes":1,"rxBytes":2,"txRate":0,"rxRate":0}]})";
// One resource with mfaEnrolled true is recorded as "ApplyResources 1 true"; a list without the
// mfaEnrolled key shows "-" in the second place.
constexpr const char* kResources =
    R"({"resources":[{"id":"r1","name":"Wiki","type":"host","address":"wiki.corp.test",)"
    R"("siteOnline":true,"access":{"state":"granted"}}],"mfaEnrolled":true})";

// The daemon's routes as scripted answers; every request path is recorded in arrival order.
// A path may be held: its answer waits until Release.
class ScriptedDaemon {
 public:
  // The handler uses the mutex, the maps and the path list. They are declared before server_ and
  // so already exist when the server can first call Serve.
  ScriptedDaemon() : server_([this](int fd, const std::string& request) { Serve(fd, request); }) {
    answers_["/v1/profiles"] = Answer(200, R"({"profiles":[]})");
    answers_["/v1/state"] = Answer(200, StateJson());
    answers_["/v1/devices"] = Answer(200, kDevices);
    answers_["/v1/resources"] = Answer(200, kResources);
    answers_["/v1/app-traffic"] = Answer(200, R"({"appTraffic":[]})");
    answers_["/v1/connections"] = Answer(200, R"({"connections":[]})");
  }
  // Ends the wait of a request that is still held, so that stopping the server's thread does not
  // have to sit out the 20 s limit in Serve.
  ~ScriptedDaemon() { ReleaseAll(); }

  const std::string& Path() const { return server_.Path(); }
  // Replaces the whole answer of a route. Serve looks the answer up after its wait, so a change
  // made while a request is held also reaches that request.
  void Set(const std::string& route, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[route] = Answer(status, body);
  }
  // Takes effect for requests that arrive afterwards. The match is on the exact path, and other
  // routes are not marked as held.
  void Hold(const std::string& route) {
    std::lock_guard lock(mu_);
    held_.insert(route);
  }
  // Clears the set before notifying and under the same lock, so a woken Serve finds its route
  // released when it checks its condition again.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  // Hands out a copy made under the lock, because the server's side may append to the list while
  // the test reads it.
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // Counts requests that have arrived, answered or not: Serve records the path before it waits. A
  // test can therefore watch this number to learn that a held request is in flight.
  std::size_t Count(const std::string& route) const {
    auto p = Paths();
    return static_cast<std::size_t>(std::count(p.begin(), p.end(), route));
  }

 private:
  void Serve(int fd, const std::string& request) {
    // Cuts the path out of the request line. For "GET /v1/state HTTP/1.1" start is 4 and the next
    // space is at 13, which leaves the 9 characters "/v1/state".
    const auto start = request.find(' ') + 1;
    const std::string route = request.substr(start, request.find(' ', start) - start);
    std::string answer;
    {
      std::unique_lock lock(mu_);
      paths_.push_back(route);
      // The wait gives up the mutex, so Set, Count and ReleaseAll still work while an answer is
      // held. After 20 s the answer goes out even if nobody released it, which keeps a failed test
      // from hanging.
      cv_.wait_for(lock, 20s, [&] { return !held_.contains(route); });
      // Looked up after the wait, so the answer is the one in force at release. A route without a
      // script gets a 404 with an error body, and its path has been recorded all the same.
      auto it = answers_.find(route);
      answer = it != answers_.end() ? it->second : Answer(404, R"({"ok":false,"code":"x"})");
    }
    // Written after the lock is dropped, so a slow socket write does not block a test that is
    // reading the paths.
    FakeServer::Write(fd, answer);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> answers_;
  std::set<std::string> held_;
  std::vector<std::string> paths_;
  FakeServer server_;  // last: its thread stops before the members it uses go
};

// Puts a client between the scripted daemon and the recorder. The client's coroutines run only
// while a test drives io_ through Run or RunUntil, and the daemon answers from its own thread. The
// fixture does not call Start, so no event stream is opened: events are handed to HandleSSEEvent
// directly and the recorded paths hold just the requests a test caused.
class ClientAppTest : public ::testing::Test {
 protected:
  ClientAppTest()
      : store_(MonotonicClock()),
        log_(store_, MonotonicClock(), LogLevel::kDebug, [this](std::string_view line) {
          // Logged reads the same lines under this lock. Both the mutex and the vector are
          // declared before log_, because this sink refers to them.
          std::lock_guard lock(log_mu_);
          lines_.emplace_back(line);
        }) {
    app_ = std::make_shared<RecordingAppState>();
    client_ = DaemonClient::Create(io_.get_executor(), app_, daemon_.Path(), log_.For("Daemon"));
  }

  // Runs op to its end, then the loop until until() holds (bounded; the bound only guards a
  // hang).
  template <class T>
  T Run(
      asio::awaitable<T> op, std::function<bool()> until = [] { return true; }) {
    // The completion handler gets a default-made value when the operation threw, so the value is
    // stored only without an error. An exception is kept and thrown again in the test's own frame.
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T v) {
      done = true;
      error = e;
      if (!e) out = std::move(v);
    });
    // until is asked only once done is set. It is meant for work the operation started but did not
    // wait for, such as the push that ends in ApplyTunnelSettings.
    RunUntil([&] { return done && until(); });
    EXPECT_TRUE(done);
    if (error) std::rethrow_exception(error);
    return *out;
  }
  void Run(
      asio::awaitable<void> op, std::function<bool()> until = [] { return true; }) {
    // The other overload needs a value to hand back, so Done turns the void operation into one
    // that yields true; exceptions pass through unchanged.
    Run(Done(std::move(op)), std::move(until));
  }
  // pred is checked before each round, so one that already holds returns without running the loop.
  // It is evaluated again for the final expectation and must therefore be free of side effects and
  // stay true once it is.
  void RunUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 20000 && !pred(); ++i) {
      // run_for leaves the context stopped when it runs out of work, and a stopped context runs
      // nothing more until restart. With work pending, 20000 rounds of 1 ms make about 20 s; with
      // none, a round returns at once.
      io_.restart();
      io_.run_for(1ms);
    }
    EXPECT_TRUE(pred());
  }
  static asio::awaitable<bool> Done(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
  }
  // Looks for text anywhere in a line, among the lines logged since the fixture was built. Nothing
  // clears them between the steps of a test, so a match may stem from an earlier step.
  bool Logged(const std::string& text) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The calls from the first one starting with first on.
  std::vector<std::string> CallsFrom(const std::string& first) {
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test. If no call matches, the result is empty, so callers check its size before indexing.
    auto it = std::find_if(app_->calls.begin(), app_->calls.end(),
                           [&](const std::string& c) { return c.rfind(first, 0) == 0; });
    return {it, app_->calls.end()};
  }

  ScriptedDaemon daemon_;
  asio::io_context io_;
  LogStore store_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
  AppLog log_;
  std::shared_ptr<RecordingAppState> app_;
  std::shared_ptr<DaemonClient> client_;
};

TEST_F(ClientAppTest, SnapshotAppliesEverythingInOrder) {
  // Starts from unreachable so that the change to running is due and shows up as "SetDaemon 2"; a
  // daemon state that already matches is not written again.
  app_->daemon = DaemonState::kUnreachable;
  Run(client_->FetchAndApplySnapshot(), [&] { return app_->Called("ApplyTunnelSettings"); });
  // Profiles come first, then the fields of the state record, then the two lists and the traffic.
  // The adoption comes last, after MaybeAutoConnect, because an automatic connection would replace
  // it.
  const std::vector<std::string> want = {
      "ApplyProfiles 0",
      "SetDaemon 2",
      "MarkDaemonReachable",
      "ApplyConnectionState 2 ",
      "ApplyConnectionSince set",
      "SetSignInPolicyReason ",
      "SetDaemonNeedsReauth false",
      "ApplyDaemonBlocked false -",
      "ApplySecureDNSHealth 0",
      "SetResourceAuthenticationChallenge -",
      "ApplyDevicePolicyDenied",
      "ApplyNetworkSettingsSnapshot dns=100.127.53.53",
      "BeginExitNetworkApplication dns=100.127.53.53",
      "ApplyDeviceNodes 1 peer-1",
      "ApplyResources 1 true",
      "SetResourcesEndpointAvailable true",
      "RefreshExitNetworks",
      "ApplyAppTraffic 0",
      "MaybeAutoConnect",
      "AdoptRunningSessionOrSyncAddress 100.64.0.2/32 dns=100.127.53.53",
  };
  std::vector<std::string> got = app_->calls;
  // The settings push is a task of its own; it lands anywhere after it was started.
  std::erase(got, "ApplyTunnelSettings dns=100.127.53.53");
  EXPECT_EQ(got, want);
  auto paths = daemon_.Paths();
  // Has to be an ASSERT: the lines below index up to paths[4].
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[0], "/v1/profiles");
  EXPECT_EQ(paths[1], "/v1/state");
  // The two list requests may arrive in either order, so entries 2 and 3 are compared as a set.
  // The other positions are fixed: profiles before state, and app traffic after both lists.
  EXPECT_EQ(std::set<std::string>(paths.begin() + 2, paths.begin() + 4),
            (std::set<std::string>{"/v1/devices", "/v1/resources"}));
  EXPECT_EQ(paths[4], "/v1/app-traffic");
  EXPECT_EQ(client_->CachedVpnAddress(), "100.64.0.2/32");
}

TEST_F(ClientAppTest, SnapshotStopsWhenTheStateCannotBeRead) {
  // Differs from a readable idle record by the missing uptime. The status is 200, so the failure
  // comes from decoding and not from HTTP.
  daemon_.Set("/v1/state", 200, R"({"daemon":"running","connection":{"status":"idle"}})");
  Run(client_->FetchAndApplySnapshot());
  // What was applied before the failure stays, and nothing after it runs: no field of the bad
  // record is written and neither list is requested.
  EXPECT_EQ(app_->calls, std::vector<std::string>{"ApplyProfiles 0"});
  EXPECT_EQ(daemon_.Paths(), (std::vector<std::string>{"/v1/profiles", "/v1/state"}));
  EXPECT_TRUE(Logged("msg=daemon_client.state.fetch_failed trigger=snapshot err="));
}

// Two separate reasons for not adopting a running tunnel: an automatic connection has taken over,
// or the daemon has reported no address to adopt.
TEST_F(ClientAppTest, AutoConnectEndsTheSnapshotAndNoAddressMeansNoAdoption) {
  app_->auto_connect = true;
  Run(client_->FetchAndApplySnapshot());
  // Either call may be last, because the settings push is a separate task that can land after
  // MaybeAutoConnect has ended the snapshot.
  EXPECT_EQ(app_->calls.back().rfind("MaybeAutoConnect", 0) == 0 ||
                app_->calls.back().rfind("ApplyTunnelSettings", 0) == 0,
            true);
  EXPECT_FALSE(app_->Called("AdoptRunningSessionOrSyncAddress"));

  // A state record without an address clears the cached one: no adoption either.
  app_->auto_connect = false;
  app_->calls.clear();
  // Carries neither vpnAddress nor networkSettings. A snapshot is a full record, so the missing
  // address empties the cache, whereas a daemon_state event without one leaves it alone.
  daemon_.Set("/v1/state", 200,
              R"({"daemon":"running","uptime":1,"connection":{"status":"idle"}})");
  Run(client_->FetchAndApplySnapshot());
  EXPECT_FALSE(client_->CachedVpnAddress());
  EXPECT_TRUE(app_->Called("MaybeAutoConnect"));
  EXPECT_FALSE(app_->Called("AdoptRunningSessionOrSyncAddress"));
  // Signed in without settings: no settings pushed.
  EXPECT_TRUE(app_->Called("ApplyNetworkSettingsSnapshot -"));
  EXPECT_FALSE(app_->Called("BeginExitNetworkApplication"));
}

TEST_F(ClientAppTest, ResourcesRouteMissingHidesThePageOnlyInTheSnapshot) {
  // A 404 means that this daemon does not have the route, which the snapshot treats differently
  // from a failed fetch: it hides the page and empties the list.
  daemon_.Set("/v1/resources", 404, R"({"ok":false,"code":"not_found","error":"x"})");
  Run(client_->FetchAndApplySnapshot());
  auto calls = CallsFrom("ApplyDeviceNodes");
  // calls[0] is ApplyDeviceNodes itself; the two entries after it are read by index below, so the
  // size is checked first.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], "SetResourcesEndpointAvailable false");
  EXPECT_EQ(calls[2], "ApplyResources 0 -");
  EXPECT_TRUE(Logged(
      "level=INFO category=Daemon msg=daemon_client.resources.unavailable reason=endpoint_missing "
      "action=hide_nav"));

  app_->calls.clear();
  // The same 404 during a plain refresh counts as an ordinary failure: it is logged with
  // trigger=refresh, and neither the page's visibility nor its list is touched.
  Run(client_->RefreshLists());
  EXPECT_FALSE(app_->Called("SetResourcesEndpointAvailable"));
  EXPECT_FALSE(app_->Called("ApplyResources"));
  EXPECT_TRUE(Logged("msg=daemon_client.resources.fetch_failed trigger=refresh"));

  // The next good snapshot shows the page again.
  daemon_.Set("/v1/resources", 200, kResources);
  Run(client_->FetchAndApplySnapshot());
  EXPECT_TRUE(app_->Called("SetResourcesEndpointAvailable true"));
}

// The flag expected is signed_in && !loaded. With a list already loaded the failure leaves the old
// contents in place, and signed out there is no list to miss.
TEST_F(ClientAppTest, LoadFailedFlagsRiseOnlyBeforeTheFirstLoadWhileSignedIn) {
  struct Case {
    bool signed_in;
    bool loaded;
    bool flag;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  // The two routes fail in different ways, devices by status 500 and resources by a 200 whose
  // element has just an id. Both have to end in the same flag.
  daemon_.Set("/v1/devices", 500, R"({"ok":false,"code":"boom","error":"x"})");
  daemon_.Set("/v1/resources", 200, R"({"resources":[{"id":"r"}]})");
  for (const auto& c : cases) {
    app_->calls.clear();
    app_->account = c.signed_in ? RecordingAppState::SignedIn() : models::AccountState::SignedOut();
    // Both lists share the loaded value, so one row of the table checks the device flag and the
    // resource flag together.
    app_->devices_loaded = app_->resources_loaded = c.loaded;
    Run(client_->RefreshLists());
    EXPECT_EQ(app_->Called("SetDevicesLoadFailed true"), c.flag) << c.signed_in << c.loaded;
    EXPECT_EQ(app_->Called("SetResourcesLoadFailed true"), c.flag) << c.signed_in << c.loaded;
    EXPECT_FALSE(app_->Called("ApplyDeviceNodes"));
  }
  EXPECT_TRUE(Logged("msg=daemon_client.devices.fetch_failed trigger=refresh err="));
}

// Signed out, the settings do not go to the normal tunnel path. Only an unenrolled daemon's
// settings are kept and passed to the reconcile step; a managed daemon's are dropped, so it gets
// "-" and the cache stays empty.
TEST_F(ClientAppTest, SignedOutSnapshotReconcilesTheDNSOnlyTunnel) {
  struct Case {
    std::string mode;
    std::string reconciled;
    bool settings_cached;
  } cases[] = {{"unenrolled", "ReconcileSignedOutDNSOnlyTunnel dns=100.127.53.53", true},
               {"managed", "ReconcileSignedOutDNSOnlyTunnel -", false}};
  app_->account = models::AccountState::SignedOut();
  for (const auto& c : cases) {
    app_->calls.clear();
    std::string state = StateJson();
    // The first "managed" in the record is the daemon's mode, and 7 is its length. The mode inside
    // the connection object is p2p and is not affected.
    state.replace(state.find("managed"), 7, c.mode);
    daemon_.Set("/v1/state", 200, state);
    // The reconcile step may still be running when the snapshot returns, hence the extra condition
    // before the expectations.
    Run(client_->FetchAndApplySnapshot(),
        [&] { return app_->Called("ReconcileSignedOutDNSOnlyTunnel"); });
    EXPECT_TRUE(app_->Called(c.reconciled)) << c.mode;
    EXPECT_TRUE(app_->Called("ApplyNetworkSettingsSnapshot -")) << c.mode;
    EXPECT_FALSE(app_->Called("BeginExitNetworkApplication"));
    EXPECT_FALSE(app_->Called("ApplyTunnelSettings"));
    EXPECT_EQ(client_->CachedTunnelSettings().has_value(), c.settings_cached) << c.mode;
  }
}

// The method returns true when the daemon's state was read, even if the connection in it was not
// applied, and false when a refresh is already running or the request failed.
TEST_F(ClientAppTest, ConnectionSnapshotKeepsALocalChangeAndRunsOnceAtATime) {
  // Steady: the daemon's connection is applied.
  app_->connection = models::ConnectionState::Idle();
  EXPECT_TRUE(Run(client_->RefreshConnectionSnapshot()));
  EXPECT_TRUE(app_->Called("ApplyConnectionState 2"));
  EXPECT_TRUE(app_->Called("ApplySecureDNSHealth 0"));

  // A connect under way is not overwritten; the daemon state still is.
  app_->calls.clear();
  // A local connect is ahead of what the daemon reports, so writing the daemon's older "connected"
  // or "idle" over it would undo the user's step on screen.
  app_->connection = models::ConnectionState::Connecting(models::ConnectMode::kP2p);
  EXPECT_TRUE(Run(client_->RefreshConnectionSnapshot()));
  EXPECT_FALSE(app_->Called("ApplyConnectionState"));
  EXPECT_TRUE(app_->Called("MarkDaemonReachable"));

  // A change during the request, and a second call while the first runs.
  app_->calls.clear();
  app_->connection = models::ConnectionState::Idle();
  daemon_.Hold("/v1/state");
  bool first_done = false;
  bool first_result = false;
  // Spawned by hand instead of through Run, because Run would wait for an answer that is held
  // back.
  asio::co_spawn(io_, client_->RefreshConnectionSnapshot(), [&](std::exception_ptr, bool r) {
    first_done = true;
    first_result = r;
  });
  // Two refreshes above have each sent one request, so the third is the one now held. Waiting for
  // it makes sure the next call really overlaps.
  RunUntil([&] { return daemon_.Count("/v1/state") == 3; });
  // The overlapping call returns false at once and sends nothing, so the count stays at 3.
  EXPECT_FALSE(Run(client_->RefreshConnectionSnapshot()));
  EXPECT_EQ(daemon_.Count("/v1/state"), 3u);
  // Stands for a local connection change made while the request is out. The refresh compares the
  // revision after its answer arrives and then leaves the connection alone.
  ++app_->connection_revision;
  daemon_.ReleaseAll();
  RunUntil([&] { return first_done; });
  EXPECT_TRUE(first_result);
  EXPECT_FALSE(app_->Called("ApplyConnectionState"));

  daemon_.Set("/v1/state", 503, R"({"ok":false,"code":"x","error":"y"})");
  // Asks again after the overlap, which also shows that the earlier run no longer blocks a new
  // one; this time the false comes from the 503.
  EXPECT_FALSE(Run(client_->RefreshConnectionSnapshot()));
  EXPECT_TRUE(
      Logged("level=DEBUG category=Daemon msg=daemon_client.state.fetch_failed "
             "trigger=reconcile"));
}

// The list is written only when it differs from the one already shown, at most one request runs at
// a time, and a failure raises the flag under the same conditions as for devices and resources.
TEST_F(ClientAppTest, FetchConnectionsGuardsEqualListsAndFailures) {
  daemon_.Set("/v1/connections", 200,
              R"({"connections":[{"proto":"tcp","localPort":1,"remoteAddr":"100.64.0.3",)"
              R"("remotePort":22,"direction":"outbound","txBytes":1,"rxBytes":1,)"
              R"("firstSeen":"2026-12-17T04:05:06Z","lastSeen":"2026-12-17T04:05:06Z"}]})");
  Run(client_->FetchConnections());
  EXPECT_EQ(app_->calls, std::vector<std::string>{"ApplyConnections 1"});
  // The daemon repeats the same body, so the list equals the applied one. The client then just
  // marks the connections as loaded and does not write the list again.
  Run(client_->FetchConnections());
  EXPECT_EQ(app_->calls.back(), "MarkConnectionsLoaded");

  // One at a time: a second call while the first waits sends nothing.
  daemon_.Hold("/v1/connections");
  bool first_done = false;
  asio::co_spawn(io_, client_->FetchConnections(), [&](std::exception_ptr) { first_done = true; });
  // Requests 1 and 2 came from the two fetches above; number 3 is the one that waits while the
  // second caller is turned away.
  RunUntil([&] { return daemon_.Count("/v1/connections") == 3; });
  Run(client_->FetchConnections());
  EXPECT_EQ(daemon_.Count("/v1/connections"), 3u);
  daemon_.ReleaseAll();
  RunUntil([&] { return first_done; });

  // Failures: flagged only while signed in and never loaded.
  daemon_.Set("/v1/connections", 200, R"({"connections":null})");
  struct Case {
    bool signed_in;
    bool loaded;
    bool flag;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    app_->calls.clear();
    app_->account = c.signed_in ? RecordingAppState::SignedIn() : models::AccountState::SignedOut();
    app_->connections_loaded = c.loaded;
    Run(client_->FetchConnections());
    EXPECT_EQ(app_->Called("SetConnectionsLoadFailed true"), c.flag);
  }
  EXPECT_TRUE(Logged("level=DEBUG category=Daemon msg=daemon_client.connections.fetch_failed"));
}

TEST_F(ClientAppTest, RefreshesWithoutAppStateTouchNothing) {
  // The test keeps its own pointer to the old state, so that any call still reaching it would show
  // up.
  client_->SetAppState({});
  Run(client_->RefreshProfiles());
  EXPECT_TRUE(daemon_.Paths().empty());  // nothing to apply the profiles to
  Run(client_->FetchAndApplySnapshot());
  EXPECT_TRUE(app_->calls.empty());
  client_->HandleSSEEvent({"ping", "{}"});
  // The address belongs to the client's cache and not to the app's state, so it is updated even
  // with no state to write to.
  client_->HandleSSEEvent({"daemon_state", R"({"state":"running","vpnAddress":"100.64.0.9/32"})"});
  RunUntil([] { return true; });
  EXPECT_TRUE(app_->calls.empty());
  EXPECT_EQ(client_->CachedVpnAddress(), "100.64.0.9/32");
}

// ---- Dispatch ----

TEST_F(ClientAppTest, DaemonStateEvents) {
  struct Case {
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"state":"needs-reauth","needsReauth":true,"signInPolicyReason":"mfa_required"})",
       {"SetDaemon 2", "MarkDaemonReachable", "SetSignInPolicyReason mfa_required",
        "SetDaemonNeedsReauth true", "SetResourceAuthenticationChallenge -", "MaybeAutoConnect"}},
      {R"({"state":"starting"})",
       {"SetDaemon 1", "MarkDaemonUnreachableNow", "ApplyDevicePolicyDenied",
        "SetResourceAuthenticationChallenge -", "MaybeAutoConnect"}},
      {R"({"state":"blocked","blocked":true,"blockedReason":"admin",)"
       R"("resourceAuthenticationChallenge":{"resourceId":"r1","resourceName":"W","reason":"x"}})",
       {"SetDaemon 2", "MarkDaemonReachable", "ApplyDaemonBlocked true admin",
        "SetResourceAuthenticationChallenge r1", "MaybeAutoConnect"}},
      {R"({"state":"running","blocked":false,"needsReauth":false})",
       {"SetDaemon 2", "MarkDaemonReachable", "SetDaemonNeedsReauth false",
        "ApplyDaemonBlocked false -", "ApplyDevicePolicyDenied",
        "SetResourceAuthenticationChallenge -", "MaybeAutoConnect"}},
      {R"({"state":"running","blocked":1})", {}},  // does not decode: nothing
  };
  for (const auto& c : cases) {
    app_->calls.clear();
    // Reset for each case, because SetDaemon is called only on a change and would be missing from
    // the expected list if the daemon already counted as running.
    app_->daemon = DaemonState::kUnreachable;
    client_->HandleSSEEvent({"daemon_state", c.data});
    // Checked without running the loop: these calls are made before HandleSSEEvent returns, and
    // their order is part of the expectation.
    EXPECT_EQ(app_->calls, c.want) << c.data;
  }
  // Already running: the state is not written again.
  app_->calls.clear();
  app_->daemon = DaemonState::kRunning;
  // policy-denied still counts as a running daemon, so with kRunning already in place there is no
  // SetDaemon call. No event of this test has named an address, hence the empty cache.
  client_->HandleSSEEvent({"daemon_state", R"({"state":"policy-denied"})"});
  EXPECT_FALSE(app_->Called("SetDaemon"));
  EXPECT_FALSE(client_->CachedVpnAddress());
}

TEST_F(ClientAppTest, DaemonStateEventAdoptsARunningTunnelUnlessAutoConnecting) {
  client_->HandleSSEEvent({"daemon_state", R"({"state":"running","vpnAddress":"100.64.0.2/32"})"});
  // Unlike the direct writes, the adoption is started as work on the loop, so it appears only
  // after the loop has run. The "-" shows that no tunnel settings were cached at this point.
  RunUntil([&] { return app_->Called("AdoptRunningSessionOrSyncAddress"); });
  EXPECT_TRUE(app_->Called("AdoptRunningSessionOrSyncAddress 100.64.0.2/32 -"));

  // An absent address keeps the cached one; an automatic connection skips the adoption.
  app_->calls.clear();
  app_->auto_connect = true;
  client_->HandleSSEEvent({"daemon_state", R"({"state":"running"})"});
  RunUntil([] { return true; });
  EXPECT_EQ(client_->CachedVpnAddress(), "100.64.0.2/32");
  EXPECT_FALSE(app_->Called("AdoptRunningSessionOrSyncAddress"));
}

TEST_F(ClientAppTest, ConnectionAndListEvents) {
  // The event carries no since, which is recorded as "ApplyConnectionSince -" so that an earlier
  // start time does not survive.
  client_->HandleSSEEvent({"connection_state", R"({"status":"connected","mode":"relay"})"});
  EXPECT_EQ(app_->calls,
            (std::vector<std::string>{"ApplyConnectionState 2 ", "ApplyConnectionSince -"}));
  EXPECT_EQ(app_->connection, models::ConnectionState::Connected(models::ConnectMode::kRelay));

  // Signed out: the connection is not applied, but the daemon's error is still logged.
  app_->account = models::AccountState::SignedOut();
  client_->HandleSSEEvent(
      {"connection_state", R"({"status":"error","error_code":"dns","error":"lookup x: boom"})"});
  EXPECT_EQ(app_->connection, models::ConnectionState::Connected(models::ConnectMode::kRelay));
  EXPECT_TRUE(Logged(R"(level=ERROR category=Daemon msg=daemon_client.connection.failed )"
                     R"(err="lookup x: boom")"));

  app_->calls.clear();
  client_->HandleSSEEvent({"devices_changed", kDevices});
  // A new device list also triggers a request for app traffic, and that answer needs the loop. The
  // account is still signed out from the step above; the list is applied regardless.
  RunUntil([&] { return app_->Called("ApplyAppTraffic"); });
  EXPECT_EQ(app_->calls,
            (std::vector<std::string>{"ApplyDeviceNodes 1 peer-1", "ApplyAppTraffic 0"}));

  app_->calls.clear();
  client_->HandleSSEEvent({"devices_changed", R"({"devices":[{"nodeID":"x"}]})"});
  client_->HandleSSEEvent({"secure_dns_health", R"({"state":"plaintext_fallback"})"});
  client_->HandleSSEEvent(
      {"profiles_changed", std::string(R"({"profiles":[{"id":"p","current":true,"account":"a",)") +
                               R"("email":"","tenantId":"","tenantSlug":"","tenantName":"",)" +
                               R"("deviceId":"d","overlayIPv4":""}]})"});
  client_->HandleSSEEvent({"resources_changed", R"({"resources":[]})"});
  client_->HandleSSEEvent({"resources_changed", R"({"resources":[{"id":"r"}]})"});
  RunUntil([] { return true; });
  // Five events leave three calls: the device with just a nodeID and the resource with just an id
  // do not decode. An empty resource list is valid and is applied as 0.
  EXPECT_EQ(app_->calls, (std::vector<std::string>{"ApplySecureDNSHealth 4", "ApplyProfiles 1",
                                                   "ApplyResources 0 -"}));
  EXPECT_EQ(daemon_.Count("/v1/app-traffic"), 1u);  // none for the list that did not decode
}

// An answer holds the list as it was when the daemon was asked, so an event handled during the
// wait is newer. The late answer must be dropped, in the refresh as well as in the snapshot.
TEST_F(ClientAppTest, AListAnsweredAfterANewerEventLeavesTheEventsList) {
  constexpr const char* kTwo =
      R"({"resources":[{"id":"a","name":"A","type":"host","address":"a.corp.test",)"
      R"("siteOnline":true,"access":{"state":"granted"}},{"id":"b","name":"B","type":"host",)"
      R"("address":"b.corp.test","siteOnline":true,"access":{"state":"granted"}}],)"
      R"("mfaEnrolled":false})";
  struct Case {
    const char* route;
    const char* event;
    const char* data;
    const char* applied;  // what the event applies
  };
  // The event lists differ in length from the scripted answers, which hold one entry: 0 devices
  // and 2 resources. The recorded count therefore tells whose list was written.
  const Case cases[] = {
      {"/v1/devices", "devices_changed", R"({"devices":[]})", "ApplyDeviceNodes 0"},
      {"/v1/resources", "resources_changed", kTwo, "ApplyResources 2 false"}};
  for (const auto& c : cases) {
    // Keeps the part before the first space, so "ApplyDeviceNodes 0" gives "ApplyDeviceNodes" and
    // calls with any count are collected.
    const std::string kind = std::string(c.applied).substr(0, std::string(c.applied).find(' '));
    auto applied = [&] {
      std::vector<std::string> out;
      for (const auto& call : app_->calls) {
        if (call.starts_with(kind)) out.push_back(call);
      }
      return out;
    };
    for (bool snapshot : {false, true}) {
      SCOPED_TRACE(std::string(c.route) + (snapshot ? " snapshot" : " refresh"));
      app_->calls.clear();
      daemon_.Hold(c.route);
      // Earlier rounds have already asked for the route, so progress is measured against this
      // count, taken before the new request starts.
      const auto asked = daemon_.Count(c.route);
      bool done = false;
      asio::co_spawn(io_, snapshot ? client_->FetchAndApplySnapshot() : client_->RefreshLists(),
                     [&](std::exception_ptr) { done = true; });
      RunUntil([&] { return daemon_.Count(c.route) == asked + 1; });
      // The list changes while its request waits: the event carries the new one, the answer
      // the old.
      client_->HandleSSEEvent({c.event, c.data});
      daemon_.ReleaseAll();
      RunUntil([&] { return done; });
      // Exactly one entry is expected. A second would be the held answer written over the event's
      // list.
      EXPECT_EQ(applied(), std::vector<std::string>{c.applied});
    }
  }
  // With no event in between, the answers are applied.
  app_->calls.clear();
  // Guards against a client that drops answers too eagerly: events of earlier rounds must not make
  // a later request's answer look old.
  Run(client_->RefreshLists());
  EXPECT_TRUE(app_->Called("ApplyDeviceNodes 1 peer-1"));
  EXPECT_TRUE(app_->Called("ApplyResources 1 true"));
}

TEST_F(ClientAppTest, NetworkSettingsEvents) {
  // Not settings: nothing at all, not even the refreshes.
  client_->HandleSSEEvent({"network_settings_changed", R"({"routes":[]})"});
  RunUntil([] { return true; });
  EXPECT_TRUE(app_->calls.empty());
  EXPECT_TRUE(daemon_.Paths().empty());

  client_->HandleSSEEvent({"network_settings_changed", kSettings});
  // The push, the exit network refresh and the connection refresh are started side by side and end
  // in no fixed order, so the test waits for all three.
  RunUntil([&] {
    return app_->Called("ApplyTunnelSettings") && app_->Called("RefreshExitNetworks") &&
           app_->Called("ApplyConnectionState");
  });
  // Only the first two calls have a fixed order: the settings are recorded in the app's state
  // before the exit network step starts from them.
  EXPECT_EQ(std::vector<std::string>(app_->calls.begin(), app_->calls.begin() + 2),
            (std::vector<std::string>{"ApplyNetworkSettingsSnapshot dns=100.127.53.53",
                                      "BeginExitNetworkApplication dns=100.127.53.53"}));
  EXPECT_TRUE(client_->CachedTunnelSettings());
  // The single request is the connection refresh. The settings come from the event and are not
  // fetched again.
  EXPECT_EQ(daemon_.Paths(), std::vector<std::string>{"/v1/state"});

  // Signed out: the settings are re-read through the signed-out path, the cache is the
  // daemon's answer (managed: none), not the event's.
  app_->calls.clear();
  app_->account = models::AccountState::SignedOut();
  client_->HandleSSEEvent({"network_settings_changed", kSettings});
  RunUntil([&] {
    return app_->Called("ReconcileSignedOutDNSOnlyTunnel") && app_->Called("RefreshExitNetworks");
  });
  EXPECT_FALSE(app_->Called("ApplyNetworkSettingsSnapshot"));
  EXPECT_TRUE(app_->Called("ReconcileSignedOutDNSOnlyTunnel -"));
  // One state request came from the signed-in event. The signed-out one adds two, for reading the
  // settings again and for the connection, which makes 3.
  RunUntil([&] { return daemon_.Count("/v1/state") == 3; });
  EXPECT_FALSE(client_->CachedTunnelSettings());
}

TEST_F(ClientAppTest, PingRefreshesTrafficDevicesExitNetworksAndConnection) {
  app_->auto_connect = true;
  // The payload of a ping is not parsed; its arrival alone starts the refreshes.
  client_->HandleSSEEvent({"ping", "not even JSON"});
  // The refreshes run side by side: wait for all of them before looking.
  RunUntil([&] {
    return app_->Called("MaybeAutoConnect") && app_->Called("ApplyDeviceNodes") &&
           app_->Called("ApplyAppTraffic") && app_->Called("RefreshExitNetworks");
  });
  EXPECT_TRUE(app_->Called("ApplyAppTraffic"));
  EXPECT_TRUE(app_->Called("RefreshExitNetworks"));
  auto paths = daemon_.Paths();
  // The three requests may arrive in any order, so they are compared as a set; the size check
  // below rules out one being sent twice.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"/v1/app-traffic", "/v1/devices", "/v1/state"}));
  EXPECT_EQ(paths.size(), 3u);

  // Unknown names, an unnamed event included, are skipped with a debug line.
  app_->calls.clear();
  // "message" is the type an event has when the stream gives it no name. Names are compared with
  // case, so "Ping" is as unknown as this one.
  client_->HandleSSEEvent({"message", "{}"});
  client_->HandleSSEEvent({"Ping", "{}"});
  RunUntil([] { return true; });
  EXPECT_TRUE(app_->calls.empty());
  EXPECT_TRUE(
      Logged("level=DEBUG category=Daemon msg=daemon_client.event.skipped reason=unknown_type "
             "type=message"));
  EXPECT_TRUE(Logged("msg=daemon_client.event.skipped reason=unknown_type type=Ping"));
  EXPECT_EQ(daemon_.Paths().size(), 3u);
}

TEST(DaemonClientLoop, StartsOnceAndOutlivesItsAppState) {
  asio::io_context io;
  VirtualClock clock(io);
  std::vector<std::string> calls;
  auto app = std::make_shared<RecordingAppState>();
  app->daemon = DaemonState::kRunning;
  // The calls are copied to a vector outside the state, because the state itself is destroyed
  // halfway through the test.
  app->on_call = [&](const std::string& line) { calls.push_back(line); };
  // The socket path does not exist, so connecting fails at once, and both clocks are virtual, so
  // the retry delays pass only when the test advances them.
  auto client = DaemonClient::Create(io.get_executor(), app, "/nonexistent-corvane/daemon.sock", {},
                                     Clocks{&clock, &clock});
  client->Start();
  const EventStreamLoop* loop = client->EventLoop();
  client->Start();
  // The same pointer shows that the second Start kept the running loop and did not put a new one
  // in its place.
  EXPECT_EQ(client->EventLoop(), loop);
  clock.Advance(0s);
  // With the daemon marked running beforehand, the first failed attempt is what takes it out of
  // that state.
  EXPECT_EQ(calls, (std::vector<std::string>{"SetDaemon 0", "MarkDaemonUnreachable 3"}));

  // The app's state goes: the loop goes on retrying and touches nothing.
  app->on_call = nullptr;
  app.reset();
  // Moves on in four steps of 10 s, so that a timer set by one retry can come due in a later step.
  for (int i = 0; i < 4; ++i) clock.Advance(10s);
  EXPECT_EQ(calls.size(), 2u);
  client->Stop();
  EXPECT_EQ(client->EventLoop(), nullptr);
  // After Stop no timer may be left: advancing a full minute must neither start another attempt
  // nor leave anything pending on the clock.
  clock.Advance(60s);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace corvane::app::daemon
