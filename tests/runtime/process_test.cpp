/*
 * Checks the helpers a process uses around its start and its watches. Version, log level, mode and
 * path rules are compared with fixed values, while the folder and socket modes are read back from
 * a real temporary tree. The parent watch runs on the test's own thread with a fake parent id, so
 * its return is part of what is tested. The network watch gets real link changes inside a private
 * namespace and needs root.
 */
#include "runtime/process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/parent_watch.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Entry, NormalizeVersion) {
  EXPECT_EQ(NormalizeVersion("0.3.6"), "0.3.6");
  EXPECT_EQ(NormalizeVersion("  v1.2.0\n"), "1.2.0");
  EXPECT_EQ(NormalizeVersion("Vv1"), "v1");  // only one "v" goes
  EXPECT_EQ(NormalizeVersion(" \t"), "0.0.0-dev");
  EXPECT_EQ(NormalizeVersion(BuildVersion()), "0.3.6");
}

TEST(Entry, ParseLogLevel) {
  struct Case {
    std::string_view in;
    int want;  // 99: error
  } cases[] = {{"debug", -4}, {"info", 0}, {" WARN ", 4},  {"Error", 8},
               {"trace", 99}, {"", 99},    {"warning", 99}};
  for (const auto& c : cases) {
    auto got = ParseLogLevel(c.in);
    // 99 lies outside the level values in the table, so it can mark the inputs that must be
    // refused.
    if (c.want == 99) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(static_cast<int>(*got), c.want);
    }
  }
  EXPECT_EQ(ParseLogLevel("trace").error().Message(),
            "invalid -log-level \"trace\": use debug, info, warn or error");
}

TEST(Entry, ValidateModeIsExactAndCaseSensitive) {
  for (std::string_view ok : {"daemon", "direct", "keygen", "deregister", "kubeconfig-write"})
    EXPECT_FALSE(ValidateMode(ok)) << ok;
  for (std::string_view bad : {"Daemon", " daemon", "", "kubeconfig"})
    EXPECT_TRUE(ValidateMode(bad)) << bad;
  EXPECT_EQ(ValidateMode("Daemon").Message(),
            "unknown -mode \"Daemon\": use daemon, direct, keygen or deregister");
}

TEST(Entry, SharedPathsAndDefaults) {
  EXPECT_EQ(
      DaemonSharedPath("/home/u/.local/share/net.corvane.Corvane/daemon.sock", "ext_ctrl.sock"),
      "/home/u/.local/share/net.corvane.Corvane/ext_ctrl.sock");
  if (::geteuid() == 0) {
    EXPECT_EQ(DefaultSocketPath(true), "/run/corvane/daemon.sock");
    EXPECT_EQ(DefaultNetworkConfigPath(), "/etc/corvane/network-config.json");
  }
}

TEST(DaemonDirs, SocketFolderPrivateAndSocketSecured) {
  char tmpl[] = "/tmp/corvane-dirs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string sock = root + "/a/b/daemon.sock";
  ASSERT_FALSE(PrepareDaemonDirs(sock, root + "/a/b/managed"));
  struct stat st {};
  ASSERT_EQ(::stat((root + "/a/b").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(::stat((root + "/a/b/managed").c_str(), &st), 0);  // made when first written

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_FALSE(SecureDaemonSocket(sock));
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
  base::Error err = SecureDaemonSocket(root + "/missing.sock");
  // With start 0, rfind can match at the front alone, which makes this a prefix test; the system's
  // error text after it is left open.
  EXPECT_EQ(err.Message().rfind("chmod 0600: ", 0), 0u);
  EXPECT_TRUE(err.IsErrno(ENOENT));
  std::system(("rm -rf " + root).c_str());
}

TEST(ParentWatch, FiresOnceOnChangeAndReturns) {
  std::atomic<long> parent{100};
  int fired = 0;
  std::thread changer([&] {
    std::this_thread::sleep_for(50ms);
    parent = 1;
  });
  // The call blocks while the parent id stays 100. The other thread sets it to 1 after 50 ms, some
  // five polls of 10 ms later, and the count is read once the call has returned.
  WatchParent(
      base::Context::Background(), 10ms, [&] { return parent.load(); }, [&] { ++fired; });
  changer.join();
  EXPECT_EQ(fired, 1);  // returned after the one call
}

// Also when a tick is already waiting as the watch starts (which a loaded machine brings about).
TEST(ParentWatch, CancelledFirstNeverFires) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int fired = 0;
  // Each read gives a new number, so a watch that looked at the parent before its cancelled
  // context would see a change and fire. Fifty rounds at a 1 ns interval give that order many
  // chances to show.
  long value = 5;
  for (int i = 0; i < 50; ++i)
    WatchParent(
        ctx, std::chrono::nanoseconds(1), [&] { return value++; }, [&] { ++fired; });
  EXPECT_EQ(fired, 0);
}

// Runs in a thread of its own network namespace, so changing links there leaves the host alone.
TEST(NetworkWatch, ReportsLinkChangesOncePerBurst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::atomic<int> calls{0};
  bool ok = true;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ok = false;
      return;
    }
    // Started after unshare so that the watch belongs to the new namespace, where the links are
    // made.
    auto stop = StartNetworkWatch([&] { ++calls; }, 200ms);
    // Children of this thread inherit its namespace. One process makes the burst, so that a
    // loaded machine does not spread it over more than the settle time.
    ok = std::system(
             "printf 'link add cvwatch0 type veth peer name cvwatch1\\nlink set cvwatch0 up\\n"
             "addr add 10.9.9.1/24 dev cvwatch0\\n' | ip -batch -") == 0;
    // Waits up to 10 s for the first report, then 400 ms more, twice the settle time, so that a
    // second report for the same burst would still be counted.
    for (int i = 0; i < 1000 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);
    stop();
    stop();  // idempotent
  });
  t.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace corvane::runtime
