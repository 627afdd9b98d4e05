// The freedesktop centre over a real session bus: a private dbus-daemon and a stand-in
// notification server that records what it is asked, can hold its answers back, and sends
// ActionInvoked as a click would.

#include "app/notify/freedesktop_centre.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "doubles/dbus_daemon.h"

namespace corvane::app::notify {
namespace {

using namespace std::chrono_literals;

// A FakeServer owns the notification name on the private bus and answers on its own thread, while
// the centre under test runs on the fixture's io_context, which turns inside Until on the test
// thread. A test adds notices through the centre, waits in Until for the answers collected in
// results_, and then compares them with what the server recorded. The bus has to be up and its
// address in the environment before a centre is made, and a server has to report ready before a
// test relies on it.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Returns a started connection that the caller must close and unref, or null. If sd_bus_new itself
// fails, bus is still null, which sd-bus accepts in the cleanup call.
sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// The server: Notify answers replaces_id when it is not 0, else the next id from 1.
class FakeServer {
 public:
  struct Notice {
    std::string app_name, icon, summary, body;
    std::uint32_t replaces = 0;
    std::vector<std::string> actions;
    std::vector<std::string> hints;
    int timeout = 0;
  };

  // Registers the object before asking for the name, so a client that sees the name appear can
  // already call Notify. If a step fails, ready_ stays false and no thread starts; the destructor
  // copes with that state.
  explicit FakeServer(const std::string& address) {
    bus_ = Connect(address);
    if (!bus_ || sd_bus_add_object_vtable(bus_, &slot_, kPath, kName, kVtable, this) < 0 ||
        sd_bus_request_name(bus_, kName, 0) < 0) {
      return;
    }
    ready_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          // The lock covers message handling but not the wait below, so the test thread can get in
          // between two rounds to read records, click or release.
          std::lock_guard lock(mu_);
          const int r = sd_bus_process(bus_, nullptr);
          // A positive result means something was processed and more may be queued, so it goes
          // round again without waiting.
          if (r > 0) continue;
          if (r < 0) break;
        }
        // The timeout is in microseconds: 20 * 1000 is 20 ms, which bounds how long the destructor
        // waits for stop_ to be noticed.
        sd_bus_wait(bus_, 20 * 1000);
      }
    });
  }
  // The thread is joined first, so nothing else uses the bus during the cleanup. Release then
  // answers the held calls and drops their references before the connection closes. Closing it
  // also gives up the name, which is how a test makes the server leave.
  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Release();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }

  // Returns a copy taken under the lock, because the server thread may append while the test looks
  // at it.
  std::vector<Notice> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<std::uint32_t> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Notify calls wait for Release from now on.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Answers the held calls in the order they came, each with the id chosen on arrival, and drops
  // the reference Notify took. The flush sends the replies now instead of at the server thread's
  // next round.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    for (auto& [call, id] : held_) {
      sd_bus_reply_method_return(call, "u", id);
      sd_bus_message_unref(call);
    }
    held_.clear();
    if (bus_) sd_bus_flush(bus_);
  }
  // The id is not checked against the notices received, so a test can also click on one that was
  // never sent.
  void Click(std::uint32_t id, const char* action = "default") {
    std::lock_guard lock(mu_);
    sd_bus_emit_signal(bus_, kPath, kName, "ActionInvoked", "us", id, action);
    sd_bus_flush(bus_);
  }

 private:
  // Runs inside sd_bus_process with mu_ already held, so it uses the shared fields without
  // locking; taking mu_ here again would deadlock. The reads must follow the order of the
  // signature in kVtable, and a negative return becomes an error reply.
  static int Notify(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<FakeServer*>(self_ptr);
    Notice n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    if (sd_bus_message_read(m, "susss", &app, &n.replaces, &icon, &summary, &body) < 0)
      return -EINVAL;
    n.app_name = app;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    char** actions = nullptr;
    if (sd_bus_message_read_strv(m, &actions) < 0) return -EINVAL;
    // sd-bus's strv: every string and the array are the caller's to free.
    for (char** a = actions; a && *a; ++a) {
      n.actions.push_back(*a);
      ::free(*a);
    }
    ::free(actions);
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return -EINVAL;
    // Entering an entry gives 0 at the end of the array, which ends the loop. The key is kept and
    // the value skipped, so tests see which hints came and in what order, not what they hold.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      n.hints.push_back(key);
      sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_read(m, "i", &n.timeout);
    // With replaces 0, 1, 0 the answers are 1, 1, 2: a replacement uses up no new id. This has to
    // be worked out before n is moved away.
    const std::uint32_t id = n.replaces ? n.replaces : self->next_id_++;
    // Recorded before the hold check, so a test can see that a call has arrived while its answer
    // is still kept back.
    self->notices_.push_back(std::move(n));
    if (self->hold_) {
      // The extra reference keeps the message alive after this handler returns; Release needs it
      // to reply. Returning 1 tells sd-bus that the call is handled, so it sends no answer of its
      // own.
      self->held_.emplace_back(sd_bus_message_ref(m), id);
      return 1;
    }
    return sd_bus_reply_method_return(m, "u", id);
  }
  static int Close(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    std::uint32_t id = 0;
    if (sd_bus_message_read(m, "u", &id) < 0) return -EINVAL;
    static_cast<FakeServer*>(self_ptr)->closed_.push_back(id);
    return sd_bus_reply_method_return(m, "");
  }
  static int Info(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "fake", "tests", "1", "1.2");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", Close, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", Info, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards the records, the held calls and the use of bus_ while the thread runs, except for the
  // wait. stop_ is atomic because it is read outside this lock.
  std::mutex mu_;
  std::vector<Notice> notices_;
  std::vector<std::uint32_t> closed_;
  std::uint32_t next_id_ = 1;
  bool hold_ = false;
  std::vector<std::pair<sd_bus_message*, std::uint32_t>> held_;
};

class Centre : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << "no dbus-daemon";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

  std::unique_ptr<FreedesktopCentre> Make() {
    return std::make_unique<FreedesktopCentre>(
        FreedesktopCentre::Options{.executor = io_.get_executor(), .log = {}});
  }
  // Runs the loop until pred holds (at most about 5 s).
  bool Until(const std::function<bool()>& pred) {
    // 500 turns of 10 ms make the 5 s. The condition is tested before each turn and once more at
    // the end, so a change made by the last turn still counts.
    for (int i = 0; i < 500 && !pred(); ++i) io_.run_for(10ms);
    return pred();
  }
  // The answer comes through the loop, so this turns it until the callback has run. Without an
  // answer the test fails and kNotDetermined is returned.
  AuthorizationStatus Status(FreedesktopCentre& c) {
    std::optional<AuthorizationStatus> got;
    c.GetAuthorizationStatus([&](AuthorizationStatus s) { got = s; });
    EXPECT_TRUE(Until([&] { return got.has_value(); }));
    return got.value_or(AuthorizationStatus::kNotDetermined);
  }
  // Adds a notice; the answer lands in results.
  void Add(FreedesktopCentre& c, const std::string& identifier, NotificationTarget target) {
    c.Add({identifier, "Title " + identifier, "Body", UserInfoFor(target)},
          [this](bool delivered) { results_.push_back(delivered); });
  }

  corvane::testing::DBusDaemon bus_;
  boost::asio::io_context io_;
  std::vector<bool> results_;
};

// The server hands out id 1 for the first login failure, 1 again for its replacement and 2 for the
// device notice.
TEST_F(Centre, NoticesReplaceTheirIdentifiersAndAreClosedByIt) {
  FakeServer server(bus_.Address());
  ASSERT_TRUE(server.ready());
  auto centre = Make();
  EXPECT_EQ(Status(*centre), AuthorizationStatus::kAuthorized);
  bool granted = false;
  centre->RequestAuthorization([&](bool g) { granted = g; });
  ASSERT_TRUE(Until([&] { return granted; }));

  Add(*centre, kLoginFailureID, NotificationTarget::kOverview);
  ASSERT_TRUE(Until([&] { return results_.size() == 1; }));
  Add(*centre, kLoginFailureID, NotificationTarget::kOverview);
  Add(*centre, "corvane.device.a", NotificationTarget::kDevices);
  ASSERT_TRUE(Until([&] { return results_.size() == 3; }));
  EXPECT_EQ(results_, (std::vector<bool>{true, true, true}));
  auto notices = server.Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].app_name, "Corvane");
  EXPECT_EQ(notices[0].icon, "net.corvane.Corvane");
  EXPECT_EQ(notices[0].summary, "Title corvane.login.failure");
  EXPECT_EQ(notices[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(notices[0].hints, (std::vector<std::string>{"desktop-entry", "sound-name"}));
  // -1 leaves the display time to the server.
  EXPECT_EQ(notices[0].timeout, -1);
  EXPECT_EQ(notices[0].replaces, 0u);
  EXPECT_EQ(notices[1].replaces, 1u);
  EXPECT_EQ(notices[2].replaces, 0u);

  // Removal closes by the server's id; an identifier never sent is nothing to close.
  centre->RemoveDelivered({kLoginFailureID, "corvane.device.unknown"});
  ASSERT_TRUE(Until([&] { return !server.Closed().empty(); }));
  EXPECT_EQ(server.Closed(), std::vector<std::uint32_t>{1});
  Add(*centre, kLoginFailureID, NotificationTarget::kOverview);
  ASSERT_TRUE(Until([&] { return results_.size() == 4; }));
  // Once removed, the identifier has no server id any more, so the next notice under it is a new
  // one.
  EXPECT_EQ(server.Notices().back().replaces, 0u);
}

TEST_F(Centre, ANoticeOnItsWayDecidesWhatTheNextReplaces) {
  FakeServer server(bus_.Address());
  ASSERT_TRUE(server.ready());
  auto centre = Make();
  server.Hold();
  Add(*centre, kConnectedID, NotificationTarget::kOverview);
  Add(*centre, kConnectedID, NotificationTarget::kOverview);
  // The second notice is held back by the centre until the first has its id. That shows below: it
  // carries replaces 1, which could not be known before the release.
  ASSERT_TRUE(Until([&] { return server.Notices().size() == 1; }));
  server.Release();
  ASSERT_TRUE(Until([&] { return results_.size() == 2; }));
  auto notices = server.Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].replaces, 1u);

  // Removed while on its way: closed once its id is known.
  server.Hold();
  Add(*centre, kDisconnectedID, NotificationTarget::kOverview);
  // Waiting for the third call puts the removal between the call and its answer, when the centre
  // has no id to close yet.
  ASSERT_TRUE(Until([&] { return server.Notices().size() == 3; }));
  centre->RemoveDelivered({kDisconnectedID});
  server.Release();
  ASSERT_TRUE(Until([&] { return !server.Closed().empty(); }));
  // The two connected notices share id 1, so this one got 2.
  EXPECT_EQ(server.Closed(), std::vector<std::uint32_t>{2});
}

TEST_F(Centre, ClicksComeOnlyFromTheServerAndForItsNotices) {
  FakeServer server(bus_.Address());
  ASSERT_TRUE(server.ready());
  auto centre = Make();
  std::vector<NotificationTarget> clicked;
  centre->SetClickHandler(
      [&](const UserInfo& info) { clicked.push_back(TargetFromUserInfo(info)); });
  ASSERT_EQ(Status(*centre), AuthorizationStatus::kAuthorized);
  // The owner must be known before the clicks, since the centre judges a signal by its sender.
  ASSERT_TRUE(Until([&] { return !centre->ServerOwner().empty(); }));
  Add(*centre, "corvane.device.a", NotificationTarget::kDevices);
  Add(*centre, "corvane.resource.expiring.r", NotificationTarget::kResources);
  ASSERT_TRUE(Until([&] { return results_.size() == 2; }));

  // Anyone else on the bus: ignored. The round trip after it makes sure the bus has passed it
  // on before the server's own click.
  sd_bus* impostor = Connect(bus_.Address());
  ASSERT_NE(impostor, nullptr);
  // Id 1 is the devices notice, so if this signal were accepted, kDevices would show up in
  // clicked.
  sd_bus_emit_signal(impostor, kPath, kName, "ActionInvoked", "us", 1u, "default");
  sd_bus_message* reply = nullptr;
  sd_bus_call_method(impostor, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus", "GetId", nullptr, &reply, "");
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(impostor);
  // Not ours, not the default action: ignored too.
  server.Click(77);
  server.Click(1, "snooze");
  // The one valid click goes last. Signals from one sender arrive in order, so when it shows up
  // the two before it have already been passed over.
  server.Click(2);
  ASSERT_TRUE(Until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<NotificationTarget>{NotificationTarget::kResources});
}

TEST_F(Centre, AServerThatLeavesAndOneThatComes) {
  auto server = std::make_unique<FakeServer>(bus_.Address());
  ASSERT_TRUE(server->ready());
  auto centre = Make();
  Add(*centre, kLoginFailureID, NotificationTarget::kOverview);
  ASSERT_TRUE(Until([&] { return results_.size() == 1; }));
  server.reset();
  ASSERT_TRUE(Until([&] { return centre->ServerOwner().empty(); }));
  EXPECT_EQ(Status(*centre), AuthorizationStatus::kDenied);
  Add(*centre, kLoginFailureID, NotificationTarget::kOverview);
  ASSERT_TRUE(Until([&] { return results_.size() == 2; }));
  EXPECT_FALSE(results_[1]);

  // Another server: the old ids were the old server's, nothing is replaced.
  server = std::make_unique<FakeServer>(bus_.Address());
  ASSERT_TRUE(server->ready());
  ASSERT_TRUE(Until([&] { return !centre->ServerOwner().empty(); }));
  EXPECT_EQ(Status(*centre), AuthorizationStatus::kAuthorized);
  Add(*centre, kLoginFailureID, NotificationTarget::kOverview);
  ASSERT_TRUE(Until([&] { return results_.size() == 3; }));
  EXPECT_TRUE(results_[2]);
  // The new server counts from 1 again, so an id kept from the old one could name an unrelated
  // notice here.
  EXPECT_EQ(server->Notices().back().replaces, 0u);
}

TEST(CentreWithoutABus, RefusesEverything) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  boost::asio::io_context io;
  // The address is needed just while the centre is built, so the variable is removed right after
  // and does not reach other tests.
  FreedesktopCentre centre({.executor = io.get_executor(), .log = {}});
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<AuthorizationStatus> status;
  std::optional<bool> delivered;
  centre.GetAuthorizationStatus([&](AuthorizationStatus s) { status = s; });
  centre.Add({kConnectedID, "t", "b", {}}, [&](bool d) { delivered = d; });
  centre.RemoveDelivered({kConnectedID});
  // Returns when no work is left, so this also shows that a centre without a bus still answers and
  // leaves nothing pending on the loop.
  io.run();
  EXPECT_EQ(status, AuthorizationStatus::kDenied);
  EXPECT_EQ(delivered, false);
}

}  // namespace
}  // namespace corvane::app::notify
