// The desktop portal's appearance settings over a real session bus: a private dbus-daemon and
// a stand-in portal that answers Settings reads and sends SettingChanged.

#include "app/appearance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/clock.h"
#include "doubles/dbus_daemon.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// Serves org.freedesktop.portal.Settings with unsigned and Boolean values; `old_api` offers
// only the older Read method, whose reply wraps the value in a second variant.
class FakePortal {
 public:
  // Each step that fails returns early, which leaves ready_ false and no thread running, so a test
  // has to assert ready() before it uses the portal. The object is registered before the name is
  // requested, so a client that finds the name owned also finds the Settings methods behind it.
  FakePortal(const std::string& address, bool old_api) : old_api_(old_api) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
      return;
    const sd_bus_vtable* table = old_api ? kOldVtable : kVtable;
    if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/portal/desktop",
                                 "org.freedesktop.portal.Settings", table, this) < 0)
      return;
    if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
    ready_ = true;
    // Method handlers run inside sd_bus_process, so they run on this thread with mu_ held. A
    // positive result means there may be more to process and loops at once, zero goes on to the
    // wait, and a negative one ends the thread.
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard lock(mu_);
          const int r = sd_bus_process(bus_, nullptr);
          if (r > 0) continue;
          if (r < 0) break;
        }
        // The timeout is in microseconds: 20 * 1000 is 20 ms, which bounds how long the destructor
        // waits for the loop to notice stop_. The lock is released by now, so the setters can get
        // in.
        sd_bus_wait(bus_, 20 * 1000);
      }
    });
  }
  ~FakePortal() {
    // The thread uses bus_, so it is joined before the slot and the bus are released. After a
    // failed constructor there is no thread to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  // Changes the stored value without a signal, for state that must be in place before a client
  // first reads it.
  void SetU(const std::string& ns, const std::string& key, std::uint32_t v) {
    std::lock_guard lock(mu_);
    u_[ns + "/" + key] = v;
  }
  void SetB(const std::string& ns, const std::string& key, bool v) {
    std::lock_guard lock(mu_);
    b_[ns + "/" + key] = v;
  }
  void SignalU(const std::string& ns, const std::string& key, std::uint32_t v) {
    std::lock_guard lock(mu_);
    // Stored before the signal goes out, so a client that answers the signal with a read gets the
    // new value.
    u_[ns + "/" + key] = v;
    sd_bus_emit_signal(bus_, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                       "SettingChanged", "ssv", ns.c_str(), key.c_str(), "u", v);
    sd_bus_flush(bus_);
  }

 private:
  // Looks the setting up under "namespace/key" and sends the answer itself. It reads the maps
  // without locking because the service thread already holds mu_; taking it again here would
  // deadlock.
  static int Reply(sd_bus_message* m, void* self_ptr, sd_bus_error* error, bool wrap) {
    auto* self = static_cast<FakePortal*>(self_ptr);
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return -EINVAL;
    const std::string k = std::string(ns) + "/" + key;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    // Unsigned values are searched first, so a key present in both maps is answered as unsigned.
    if (auto it = self->u_.find(k); it != self->u_.end()) {
      // With wrap, the value 1 goes out as a variant holding a variant holding the unsigned 1;
      // without it, as a single variant.
      if (wrap) sd_bus_message_open_container(reply, 'v', "v");
      sd_bus_message_append(reply, "v", "u", it->second);
      if (wrap) sd_bus_message_close_container(reply);
    } else if (auto jt = self->b_.find(k); jt != self->b_.end()) {
      if (wrap) sd_bus_message_open_container(reply, 'v', "v");
      sd_bus_message_append(reply, "v", "b", static_cast<int>(jt->second));
      if (wrap) sd_bus_message_close_container(reply);
    } else {
      // The unsent reply is dropped, and the negative result of sd_bus_error_set makes sd-bus
      // answer with this error instead.
      sd_bus_message_unref(reply);
      return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "no such setting");
    }
    int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int ReadOne(sd_bus_message* m, void* self, sd_bus_error* e) {
    return Reply(m, self, e, false);
  }
  static int Read(sd_bus_message* m, void* self, sd_bus_error* e) {
    return Reply(m, self, e, true);
  }

  // sd-bus keeps a pointer to the table instead of copying it, hence static storage.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ReadOne", "ss", "v", ReadOne, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Read", "ss", "v", Read, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("SettingChanged", "ssv", 0), SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kOldVtable[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Read", "ss", "v", Read, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("SettingChanged", "ssv", 0), SD_BUS_VTABLE_END};

  bool old_api_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  bool ready_ = false;
  // Atomic because the destructor sets it while the service thread reads it without the lock.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::uint32_t> u_;
  std::map<std::string, bool> b_;
};

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << "no dbus-daemon";
    // The sources under test are given no address, so the private bus reaches them through the
    // environment, which must be set before one is constructed.
    address_ = bus_.Address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  // Fixture members outlive the locals of a test body, so the daemon is still running when the
  // portal and the source disconnect.
  corvane::testing::DBusDaemon bus_;
  std::string address_;
  boost::asio::io_context io_;
  VirtualClock boot_{io_};
  LogStore store_{boot_};
  AppLog log_{store_, boot_, LogLevel::kDebug, [](std::string_view) {}};
};

TEST_F(Portal, ReadsTheDesktopAndFollowsItsChanges) {
  FakePortal portal(address_, /*old_api=*/false);
  ASSERT_TRUE(portal.ready());
  // Set before the source exists: Current() is checked below without running io_, so the first
  // read has to happen during construction.
  portal.SetU("org.freedesktop.appearance", "color-scheme", 1);
  portal.SetB("org.gnome.desktop.interface", "enable-animations", false);
  MemoryPreferences prefs;
  PortalAppearance source(io_.get_executor(), prefs, log_.For("Appearance"));
  EXPECT_TRUE(source.Current().dark);
  EXPECT_TRUE(source.Current().reduce_motion);
  // No contrast value was stored, so the portal answers NotFound and the setting stays off.
  EXPECT_FALSE(source.Current().high_contrast);

  std::vector<ui::Appearance> changes;
  source.SetOnChange([&](const ui::Appearance& a) { changes.push_back(a); });
  portal.SignalU("org.freedesktop.appearance", "contrast", 1);
  // Waits at most 300 * 10 ms, about 3 s, and stops at the first change. The callback runs on this
  // thread inside run_for, so changes needs no lock.
  for (int i = 0; i < 300 && changes.empty(); ++i) io_.run_for(10ms);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].dark);
  EXPECT_TRUE(changes[0].high_contrast);
  EXPECT_TRUE(changes[0].increased_contrast);

  portal.SignalU("org.freedesktop.appearance", "color-scheme", 2);
  for (int i = 0; i < 300 && changes.size() < 2; ++i) io_.run_for(10ms);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[1].dark);

  // The application's own setting wins over the desktop's.
  prefs.Set("appearance", std::string("dark"));
  prefs.Set("reduceMotion", false);
  // The two preference edits arrive as one change, delivered before Refresh returns, since io_
  // isn't run again before the check.
  source.Refresh();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_TRUE(changes[2].dark);
  EXPECT_FALSE(changes[2].reduce_motion);
}

TEST_F(Portal, OlderPortalWithOnlyRead) {
  FakePortal portal(address_, /*old_api=*/true);
  ASSERT_TRUE(portal.ready());
  portal.SetU("org.freedesktop.appearance", "color-scheme", 1);
  // High contrast comes from this Boolean alone here; the "contrast" setting is never stored.
  portal.SetB("org.gnome.desktop.a11y.interface", "high-contrast", true);
  MemoryPreferences prefs;
  PortalAppearance source(io_.get_executor(), prefs, log_.For("Appearance"));
  EXPECT_TRUE(source.Current().dark);
  EXPECT_TRUE(source.Current().high_contrast);
}

// The bus is up but nobody owns the portal's name, so every reading has to come from the
// preferences or the defaults.
TEST_F(Portal, NoPortalOnTheBusMeansPreferencesOverLight) {
  MemoryPreferences prefs;
  prefs.Set("highContrast", true);
  PortalAppearance source(io_.get_executor(), prefs, log_.For("Appearance"));
  EXPECT_FALSE(source.Current().dark);
  EXPECT_TRUE(source.Current().high_contrast);
}

TEST(Appearance, WithoutASessionBus) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  boost::asio::io_context io;
  VirtualClock boot(io);
  LogStore store(boot);
  AppLog log(store, boot, LogLevel::kDebug, [](std::string_view) {});
  MemoryPreferences prefs;
  prefs.Set("appearance", std::string("dark"));
  prefs.Set("highContrast", std::string("yes"));  // not a Boolean: ignored
  PortalAppearance source(io.get_executor(), prefs, log.For("Appearance"));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(source.Current().dark);
  EXPECT_FALSE(source.Current().high_contrast);
}

}  // namespace
}  // namespace corvane::app
