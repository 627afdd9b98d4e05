#include "app/models/socket_owners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/clock.h"
#include "app/main_loop.h"

extern char** environ;

namespace corvane::app::models {
namespace {

using namespace std::chrono_literals;
using AppMap = SocketOwners::AppMap;

ConnectionEntry Conn(std::uint16_t local_port) {
  ConnectionEntry c;
  c.proto = "tcp";
  c.local_addr = "100.64.0.1";
  c.local_port = local_port;
  c.remote_addr = "100.64.0.7";
  c.remote_port = 443;
  return c;
}

// Stands in for the scan: records what it was asked for and names what the test lets it find.
// A held lookup waits until the test releases it.
class FakeLookup {
 public:
  AppMap operator()(const std::vector<ConnectionEntry>& list) {
    std::unique_lock lock(mu_);
    std::vector<std::uint16_t> ports;
    for (const auto& c : list) ports.push_back(c.local_port);
    calls_.push_back(ports);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    AppMap out;
    for (const auto& c : list) {
      auto it = owners_.find(c.local_port);
      if (it != owners_.end()) out[c.Id()] = it->second;
    }
    return out;
  }
  void Own(std::uint16_t port, std::string app) {
    std::lock_guard lock(mu_);
    owners_[port] = std::move(app);
  }
  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }
  // Until the scan has been asked n times (it runs on the worker).
  void WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }
  // The ports of each scan so far.
  std::vector<std::vector<std::uint16_t>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::map<std::uint16_t, std::string> owners_;
  std::vector<std::vector<std::uint16_t>> calls_;
};

class SocketOwnersTest : public ::testing::Test {
 protected:
  // Runs one refresh to its end: its scan comes back from the worker through the main loop.
  void Refresh(std::vector<ConnectionEntry> list) {
    bool done = false;
    Start(std::move(list), &done);
    while (!done) loop_.Io().run_one();
  }
  void Start(std::vector<ConnectionEntry> list, bool* done) {
    boost::asio::co_spawn(
        loop_.Io(),
        [this, list = std::move(list), done]() mutable -> boost::asio::awaitable<void> {
          co_await owners_->Refresh(std::move(list));
          *done = true;
        },
        boost::asio::detached);
  }
  // Counts the announcements of apps from now on, re-watching after each.
  void Watch() {
    Track([this] { (void)owners_->Apps().Get(); },
          [this] {
            ++notices_;
            loop_.Io().post([this] { Watch(); });
          });
  }
  std::optional<std::string> App(const ConnectionEntry& c) { return owners_->App(c); }
  using Calls = std::vector<std::vector<std::uint16_t>>;

  MainLoop loop_;
  VirtualClock clock_{loop_.Io()};
  FakeLookup fake_;
  std::unique_ptr<SocketOwners> owners_ = std::make_unique<SocketOwners>(
      loop_, Clocks{&clock_, &clock_},
      [this](const std::vector<ConnectionEntry>& list) { return fake_(list); });
  int notices_ = 0;
};

// Two new connections within 3 s: one scan; the second is looked for at the first refresh 3 s
// after the scan. A connection that only missed is not looked for again on its own, and a
// found one never again.
TEST_F(SocketOwnersTest, ScansForNewConnectionsAtMostEveryThreeSeconds) {
  fake_.Own(1, "/usr/bin/curl");
  fake_.Own(2, "/usr/bin/ssh");
  Refresh({Conn(1)});
  EXPECT_EQ(App(Conn(1)), "/usr/bin/curl");
  clock_.Advance(2s);
  Refresh({Conn(1), Conn(2)});
  EXPECT_EQ(fake_.Calls(), (Calls{{1}}));
  EXPECT_FALSE(App(Conn(2)));
  clock_.Advance(999ms);
  Refresh({Conn(1), Conn(2)});
  EXPECT_EQ(fake_.Calls().size(), 1u);
  clock_.Advance(1ms);
  Refresh({Conn(1), Conn(2)});  // the same list, now due
  EXPECT_EQ(fake_.Calls(), (Calls{{1}, {2}}));
  EXPECT_EQ(App(Conn(2)), "/usr/bin/ssh");
  clock_.Advance(3s);
  Refresh({Conn(1), Conn(2), Conn(3)});
  EXPECT_FALSE(App(Conn(3)));

  // 3 missed once: alone it starts no scan, however long it waits.
  clock_.Advance(1h);
  Refresh({Conn(1), Conn(2), Conn(3)});
  EXPECT_EQ(fake_.Calls().size(), 3u);
  // A new one does, and 3 goes along; 1 and 2 are never looked for again.
  fake_.Own(3, "/usr/bin/dig");
  Refresh({Conn(1), Conn(2), Conn(3), Conn(4)});
  EXPECT_EQ(fake_.Calls().back(), (std::vector<std::uint16_t>{3, 4}));
  EXPECT_EQ(App(Conn(3)), "/usr/bin/dig");
}

TEST_F(SocketOwnersTest, GivesUpOnAConnectionAfterThreeLooks) {
  std::vector<ConnectionEntry> list;
  for (std::uint16_t port = 1; port <= 4; ++port) {
    list.push_back(Conn(port));
    Refresh(list);
    clock_.Advance(3s);
  }
  EXPECT_EQ(fake_.Calls(), (Calls{{1}, {1, 2}, {1, 2, 3}, {2, 3, 4}}));
  fake_.Own(1, "/usr/bin/curl");
  list.push_back(Conn(5));
  Refresh(list);
  EXPECT_EQ(fake_.Calls().back(), (std::vector<std::uint16_t>{3, 4, 5}));
  EXPECT_FALSE(App(Conn(1)));
  // A connection that goes and comes back is new again.
  list.erase(list.begin());
  Refresh(list);
  list.push_back(Conn(1));
  clock_.Advance(3s);
  Refresh(list);
  EXPECT_EQ(App(Conn(1)), "/usr/bin/curl");
}

// Observers hear of each real change once: an owner found, a connection gone (at the same
// refresh); not of a refresh that changes nothing.
TEST_F(SocketOwnersTest, VanishedConnectionsLeaveAtOnceAndOnlyChangesAreAnnounced) {
  fake_.Own(1, "/usr/bin/curl");
  fake_.Own(2, "/usr/bin/ssh");
  Watch();
  Refresh({Conn(1), Conn(2), Conn(3)});
  loop_.Poll();
  EXPECT_EQ(notices_, 1);
  Refresh({Conn(1), Conn(2), Conn(3)});  // nothing due, nothing gone
  clock_.Advance(10s);
  Refresh({Conn(2), Conn(1), Conn(3)});  // 3 missed already: still nothing due
  loop_.Poll();
  EXPECT_EQ(notices_, 1);
  Refresh({Conn(2), Conn(3)});
  loop_.Poll();
  EXPECT_EQ(notices_, 2);
  EXPECT_FALSE(App(Conn(1)));
  EXPECT_EQ(owners_->Apps().Peek(), (AppMap{{Conn(2).Id(), "/usr/bin/ssh"}}));
  Refresh({Conn(2)});  // 3, which had no owner, going changes nothing published
  loop_.Poll();
  EXPECT_EQ(notices_, 2);
  Refresh({});
  loop_.Poll();
  EXPECT_EQ(notices_, 3);
  EXPECT_TRUE(owners_->Apps().Peek().empty());
}

// A refresh that comes while a scan is out starts no second scan, and what it forgot stays
// forgotten when the scan's result arrives.
TEST_F(SocketOwnersTest, ARefreshDuringAScanStartsNoOtherAndKeepsItsList) {
  fake_.Own(1, "/usr/bin/curl");
  fake_.Own(2, "/usr/bin/ssh");
  fake_.Hold(true);
  bool first = false;
  Start({Conn(1), Conn(2)}, &first);
  loop_.Poll();
  fake_.WaitForCalls(1);
  clock_.Advance(1s);
  Refresh({Conn(2), Conn(3)});  // 1 gone, 3 new: no scan within 3 s of the last
  EXPECT_FALSE(first);
  fake_.Hold(false);
  while (!first) loop_.Io().run_one();
  EXPECT_EQ(fake_.Calls(), (Calls{{1, 2}}));
  EXPECT_EQ(owners_->Apps().Peek(), (AppMap{{Conn(2).Id(), "/usr/bin/ssh"}}));
  // 3 was never looked for: the next refresh due scans for it.
  clock_.Advance(2s);
  Refresh({Conn(2), Conn(3)});
  EXPECT_EQ(fake_.Calls().back(), (std::vector<std::uint16_t>{3}));
}

// Going away with a scan out: the scan ends, the waiting refresh returns without its owner.
TEST_F(SocketOwnersTest, DestroyedDuringAScan) {
  fake_.Hold(true);
  bool done = false;
  Start({Conn(1)}, &done);
  loop_.Poll();
  fake_.WaitForCalls(1);
  std::thread release([this] { fake_.Hold(false); });
  owners_.reset();
  release.join();
  while (!done) loop_.Io().run_one();
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// The real scan behind the default lookup, through the worker: a curl holding a connection to
// a server of the test is named by its executable.
TEST(SocketOwnersLive, NamesARealClientByItsExecutable) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/held";
  const char* argv[] = {"curl", "-s", "--max-time", "120", url.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t curl = -1;
  ASSERT_EQ(::posix_spawnp(&curl, "curl", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_TRUE(Readable(server, 30000)) << "curl never connected";
  sockaddr_in peer{};
  len = sizeof peer;
  const int conn = ::accept4(server, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);

  ConnectionEntry c;
  c.proto = "tcp";
  c.local_addr = "100.64.0.1";  // the daemon's view of the local end plays no part
  c.local_port = ntohs(peer.sin_port);
  c.remote_addr = "::ffff:127.0.0.1";
  c.remote_port = ntohs(addr.sin_port);
  ConnectionEntry nobody = c;
  nobody.local_port = static_cast<std::uint16_t>(c.local_port + 1);
  {
    MainLoop loop;
    VirtualClock clock(loop.Io());
    SocketOwners owners(loop, Clocks{&clock, &clock});
    bool done = false;
    std::vector<ConnectionEntry> list{c, nobody};
    boost::asio::co_spawn(
        loop.Io(),
        [&owners, &list, &done]() -> boost::asio::awaitable<void> {
          co_await owners.Refresh(std::move(list));
          done = true;
        },
        boost::asio::detached);
    while (!done) loop.Io().run_one();
    EXPECT_EQ(owners.App(c), std::filesystem::canonical("/usr/bin/curl").string());
    EXPECT_FALSE(owners.App(nobody));
  }
  ::kill(curl, SIGKILL);
  ::waitpid(curl, nullptr, 0);
  ::close(conn);
  ::close(server);
}

}  // namespace
}  // namespace corvane::app::models
