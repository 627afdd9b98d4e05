// The systemd-resolved path over a real D-Bus: a private dbus-daemon and a stand-in for
// resolved that records the calls it gets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/netip.h"
#include "dnsos/resolved_bus.h"
#include "dnsos/system_dns.h"
#include "doubles/dbus_daemon.h"

namespace corvane::dnsos {
namespace {

using namespace std::chrono_literals;

// resolved's Manager methods that the daemon calls, each recorded as one line.
class FakeResolved {
 public:
  // Joins the private bus, registers the methods, and only then claims the name, so a client that
  // sees the name finds the methods in place. A failed step returns early with ready() still false
  // and no thread started, which is why tests assert ready() first.
  explicit FakeResolved(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
      return;
    if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/resolve1",
                                 "org.freedesktop.resolve1.Manager", kVtable, this) < 0)
      return;
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return;
    ready_ = true;
    // From here until the join, this thread alone drives the connection. A positive result means
    // there may be more to process; at zero it waits up to 50 ms (the argument is in
    // microseconds), which also bounds how long a stop request goes unnoticed.
    thread_ = std::thread([this] {
      while (!stop_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) break;
        sd_bus_wait(bus_, 50 * 1000);
      }
    });
  }
  // The thread must be joined before the slot and the bus are released, because it uses the
  // connection until it ends. It is not joinable if the constructor gave up early.
  ~FakeResolved() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  // Returns a copy taken under the lock, since the bus thread may still be appending.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(line));
  }

  // Reads the arguments in the order of the signature "ia(iay)". As in the other handlers, the
  // call is recorded before the reply is sent, so a test whose call has returned finds its line in
  // Calls().
  static int SetLinkDNS(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string line = "SetLinkDNS " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    // Entering a struct returns 0 once the array is exhausted, which ends the loop.
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* data = nullptr;
      size_t size = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &data, &size);
      sd_bus_message_exit_container(m);
      line += " " + std::to_string(family) + ":" +
              base::Addr::FromSlice({static_cast<const std::uint8_t*>(data), size}).String();
    }
    sd_bus_message_exit_container(m);
    static_cast<FakeResolved*>(self)->Record(line);
    return sd_bus_reply_method_return(m, "");
  }
  // A domain flagged as routing-only is recorded with a leading "~", resolved's own notation, so
  // ("corp.example", false) and (".", true) give "corp.example ~.".
  static int SetLinkDomains(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string line = "SetLinkDomains " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* domain = nullptr;
    // sd-bus stores a D-Bus boolean through an int pointer, so a bool here would be overrun.
    int routing = 0;
    while (sd_bus_message_read(m, "(sb)", &domain, &routing) > 0)
      line += std::string(" ") + (routing ? "~" : "") + domain;
    sd_bus_message_exit_container(m);
    static_cast<FakeResolved*>(self)->Record(line);
    return sd_bus_reply_method_return(m, "");
  }
  static int SetLinkDefaultRoute(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0, on = 0;
    sd_bus_message_read(m, "ib", &ifindex, &on);
    static_cast<FakeResolved*>(self)->Record("SetLinkDefaultRoute " + std::to_string(ifindex) +
                                             " " + std::to_string(on));
    return sd_bus_reply_method_return(m, "");
  }
  static int RevertLink(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    static_cast<FakeResolved*>(self)->Record("RevertLink " + std::to_string(ifindex));
    return sd_bus_reply_method_return(m, "");
  }

  // sd-bus keeps a pointer to this table rather than a copy, so it has to outlive the slot. The
  // signatures must agree with what each handler reads.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", SetLinkDefaultRoute,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", RevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  bool ready_ = false;
  // Written by the destroying thread and read by the bus thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards calls_, which the handlers fill on the bus thread while tests read it.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::thread thread_;
};

// Gives each test a private bus, published through DBUS_SYSTEM_BUS_ADDRESS so that code opening
// the system bus lands there, and a resolv.conf naming only resolved's stub. Whether resolved
// appears to be running is then up to the test: it is, once a FakeResolved has been created.
class Resolved : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << "no dbus-daemon";
    dir_ = bus_.Dir();
    address_ = bus_.Address();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    path_ = dir_ + "/resolv.conf";
    std::ofstream(path_) << kStub;
  }
  // Later tests in the process must not be sent to this fixture's bus.
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  OwnedLinkDNS Link() const {
    // The loopback interface exists without any setup and has index 1 on Linux, which is the 1 in
    // the recorded calls.
    return {"lo", {base::MustParseAddr("100.127.53.53")}, dir_ + "/state.json", path_};
  }
  std::string Read() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr const char* kStub = "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
  corvane::testing::DBusDaemon bus_;
  std::string dir_, address_, path_;
};

TEST_F(Resolved, LinkSettingsWhereResolvedManagesResolvConf) {
  EXPECT_FALSE(ResolvedRunning());  // the bus answers, but nobody owns the name yet
  FakeResolved fake(address_);
  ASSERT_TRUE(fake.ready());
  EXPECT_TRUE(ResolvedRunning());

  SystemDNSConfigurator c(Link());
  // Apply returns an error object, so false means success. The name with a line break is left out
  // without failing the rest.
  ASSERT_FALSE(c.Apply({"corp.example", "bad\nname.example"}));
  EXPECT_EQ(c.Backend(), "resolved");
  EXPECT_EQ(Read(), kStub);  // the file is resolved's business
  ASSERT_FALSE(c.Reapply());
  ASSERT_FALSE(c.Revert());
  // Apply sends the first three calls, Reapply the same three again, and Revert the last. The
  // routing domain "~." is the root, so it matches every name.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                              "SetLinkDNS 1 2:100.127.53.53",
                              "SetLinkDomains 1 corp.example ~.",
                              "SetLinkDefaultRoute 1 1",
                              "SetLinkDNS 1 2:100.127.53.53",
                              "SetLinkDomains 1 corp.example ~.",
                              "SetLinkDefaultRoute 1 1",
                              "RevertLink 1",
                          }));
}

TEST_F(Resolved, RecoverRevertsTheLinkAfterACrash) {
  FakeResolved fake(address_);
  ASSERT_TRUE(fake.ready());
  {
    // Ends without a Revert, as a crash would. The next configurator shares only the paths in
    // Link(), among them the state file that tells it what was left behind.
    SystemDNSConfigurator crashed(Link());
    ASSERT_FALSE(crashed.Apply({}));
  }
  SystemDNSConfigurator next(Link());
  ASSERT_FALSE(next.Recover());
  const auto calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "RevertLink 1");
  // Recovery also removes the state file.
  EXPECT_NE(::access((dir_ + "/state.json").c_str(), F_OK), 0);
}

TEST_F(Resolved, WithoutResolvedTheFileIsRewritten) {
  // The bus runs but nobody owns resolved's name, so the file backend is chosen even though
  // resolv.conf names the stub.
  SystemDNSConfigurator c(Link());
  ASSERT_FALSE(c.Apply({}));
  EXPECT_EQ(c.Backend(), "file");
  EXPECT_NE(Read().find("nameserver 100.127.53.53"), std::string::npos);
  ASSERT_FALSE(c.Revert());
  // Revert brings back the original text exactly, options line included.
  EXPECT_EQ(Read(), kStub);
}

}  // namespace
}  // namespace corvane::dnsos

namespace corvane::dnsos {
namespace {

// The tunnel host's split DNS: only names under the search and match domains go to the link;
// no catch-all root domain, no default route.
TEST_F(Resolved, SplitLinkSettingsKeepMatchDomainsAsRoutingDomains) {
  FakeResolved fake(address_);
  ASSERT_TRUE(fake.ready());
  // The index is passed straight through as 7. Search domains are sent plain and match domains as
  // routing-only, and the absence of a third call shows that the default route is left alone.
  ASSERT_FALSE(ResolvedSetLinkSplit(7, {*base::Addr::Parse("100.100.100.100")}, {"corp.example"},
                                    {"x.example", "y.example"}));
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                              "SetLinkDNS 7 2:100.100.100.100",
                              "SetLinkDomains 7 corp.example ~x.example ~y.example",
                          }));
  // A name that is not a domain name never reaches resolved.
  EXPECT_TRUE(ResolvedSetLinkSplit(7, {}, {}, {"bad\nname.example"}));
  // Still the two calls from before: the bad name is rejected before anything is sent, even the
  // server list. Unlike Apply above, which skips such a name, this returns an error.
  EXPECT_EQ(fake.Calls().size(), 2u);
}

}  // namespace
}  // namespace corvane::dnsos
