// Supervision of corvane-sdwan: the launch contract, restarts with their back-off, reuse of a
// daemon already listening, the stale socket, a socket path too long for an address, and the
// real spawner's pipe, pidfd and reaping.

#include "app/daemon_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "app/clock.h"
#include "app/log.h"
#include "app/main_loop.h"
#include "doubles/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test's folder under /tmp.
class TempDir : public corvane::testing::TempDir {
 public:
  TempDir() : corvane::testing::TempDir("cvp") {}
};

// A Unix socket bound at path, listening until closed (its file stays behind).
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class FakeChild final : public ChildProcess {
 public:
  explicit FakeChild(pid_t pid) : pid_(pid) {}
  pid_t Pid() const override { return pid_; }
  void Terminate() override { ++terminated; }
  int terminated = 0;

 private:
  pid_t pid_;
};

class FakeSpawner final : public ProcessSpawner {
 public:
  struct Launch {
    std::string executable;
    std::vector<std::string> args;
    Callbacks callbacks;
    std::shared_ptr<FakeChild> child;
  };
  base::Result<std::shared_ptr<ChildProcess>> Spawn(const std::string& executable,
                                                    const std::vector<std::string>& args,
                                                    Callbacks callbacks) override {
    if (fail > 0) {
      --fail;
      return base::Error::New("exec format error");
    }
    auto child = std::make_shared<FakeChild>(1000 + static_cast<pid_t>(launches.size()));
    launches.push_back({executable, args, std::move(callbacks), child});
    return std::shared_ptr<ChildProcess>(child);
  }
  // The last child ends with status.
  void Exit(int status) {
    auto on_exit = launches.back().callbacks.on_exit;
    on_exit(status);
  }
  std::vector<Launch> launches;
  int fail = 0;
};

struct Fixture {
  explicit Fixture(std::string socket, std::string binary = "/opt/corvane/corvane-sdwan")
      : socket_path(std::move(socket)) {
    DaemonProcessManager::Options options;
    options.executor = io.get_executor();
    options.boot = &boot;
    options.logger = log.For("DaemonProcess");
    options.daemon_logger = log.For("Daemon");
    options.socket_path = [this] { return socket_path; };
    options.binary_path = std::move(binary);
    options.spawner = &spawner;
    options.daemon_log = nullptr;
    manager = DaemonProcessManager::Create(std::move(options));
  }
  // The events of the manager's log, "event k=v ...".
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& e : store.Entries()) {
      if (e.category == "DaemonProcess") out.push_back(e.text);
    }
    return out;
  }
  bool Logged(const std::string& text) const {
    for (const auto& e : Events()) {
      if (e == text) return true;
    }
    return false;
  }

  boost::asio::io_context io;
  VirtualClock boot{io};
  LogStore store{boot};
  AppLog log{store, boot, LogLevel::kDebug, [](std::string_view) {}};
  FakeSpawner spawner;
  std::string socket_path;
  std::shared_ptr<DaemonProcessManager> manager;
};

TEST(DaemonProcessManager, RestartsEveryEndAfterADoublingDelayThatOnlyStartResets) {
  TempDir dir;
  Fixture f(dir / "daemon.sock");
  f.manager->Start();
  ASSERT_EQ(f.spawner.launches.size(), 1u);
  EXPECT_EQ(f.spawner.launches[0].executable, "/opt/corvane/corvane-sdwan");
  EXPECT_EQ(f.spawner.launches[0].args,
            (std::vector<std::string>{"-socket", dir / "daemon.sock", "-exit-with-parent"}));
  EXPECT_TRUE(f.Logged("daemon_process.started pid=1000"));

  // Seven ends in a row, a clean exit among them: 1, 2, 4, 8, 16, 30, 30 s.
  const int delays[] = {1, 2, 4, 8, 16, 30, 30};
  const int statuses[] = {0, 1, 9, 0, 15, 2, 0};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    f.spawner.Exit(statuses[i]);
    EXPECT_TRUE(f.Logged("daemon_process.stopped reason=unexpected_exit exit_status=" +
                         std::to_string(statuses[i]) + " action=restart"));
    EXPECT_TRUE(f.Logged("daemon_process.launch.retrying delay_s=" + std::to_string(delays[i]) +
                         ".000000"));
    f.boot.Advance(std::chrono::seconds(delays[i]) - 1ms);
    EXPECT_EQ(f.spawner.launches.size(), static_cast<std::size_t>(i + 1));
    f.boot.Advance(1ms);
    EXPECT_EQ(f.spawner.launches.size(), static_cast<std::size_t>(i + 2));
  }
  // A long healthy run changes nothing: the next end still waits 30 s.
  f.boot.Advance(10h);
  f.spawner.Exit(0);
  EXPECT_EQ(f.manager->CurrentDelay(), 30.0);
  f.boot.Advance(30s);
  EXPECT_EQ(f.spawner.launches.size(), 9u);

  // Stop terminates the child, and a pending restart never comes.
  auto child = f.spawner.launches.back().child;
  f.manager->Stop();
  EXPECT_EQ(child->terminated, 1);
  f.spawner.Exit(77);  // its end after the requested stop is no crash
  f.boot.Advance(1h);
  EXPECT_EQ(f.spawner.launches.size(), 9u);
  EXPECT_TRUE(f.Logged("daemon_process.stopped reason=requested"));
  EXPECT_FALSE(
      f.Logged("daemon_process.stopped reason=unexpected_exit exit_status=77 "
               "action=restart"));

  // Start again: back to 1 s. A launch that fails is retried with the same back-off.
  f.manager->Start();
  f.spawner.Exit(1);
  f.spawner.fail = 1;
  f.boot.Advance(1s);
  EXPECT_EQ(f.spawner.launches.size(), 10u);
  EXPECT_TRUE(f.Logged("daemon_process.launch_failed err=\"exec format error\""));
  f.boot.Advance(2s);
  EXPECT_EQ(f.spawner.launches.size(), 11u);

  // Stop while a restart is pending.
  f.spawner.Exit(1);
  f.manager->Stop();
  f.boot.Advance(1h);
  EXPECT_EQ(f.spawner.launches.size(), 11u);
  EXPECT_EQ(f.boot.Pending(), 0u);
}

TEST(DaemonProcessManager, ReusesAListeningDaemonAndTakesOverWhenItIsGone) {
  TempDir dir;
  const std::string sock = dir / "daemon.sock";
  Fixture f(sock);
  Listener daemon(sock);
  f.manager->Start();
  EXPECT_TRUE(f.spawner.launches.empty());
  EXPECT_TRUE(
      f.Logged("daemon_process.launch.skipped reason=existing_daemon action=reuse_and_monitor"));
  f.boot.Advance(5s * 3);
  EXPECT_TRUE(f.spawner.launches.empty());
  EXPECT_TRUE(fs::exists(sock));

  // Gone, its socket file left behind: the next check removes it and launches.
  daemon.Close();
  f.boot.Advance(5s);
  ASSERT_EQ(f.spawner.launches.size(), 1u);
  EXPECT_FALSE(fs::exists(sock));
  const auto events = f.Events();
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e); };
  EXPECT_LT(at("daemon_process.stopped reason=reused_socket_gone action=launch"),
            at("daemon_process.stale_socket.dropped"));
  EXPECT_LT(at("daemon_process.stale_socket.dropped"), at("daemon_process.started pid=1000"));
  EXPECT_NE(at("daemon_process.started pid=1000"), events.end());
  f.manager->Stop();

  // Stop while monitoring: the monitor ends and the reused daemon is left alone.
  Fixture g(sock);
  Listener again(sock);
  g.manager->Start();
  g.manager->Stop();
  again.Close();
  g.boot.Advance(1h);
  EXPECT_TRUE(g.spawner.launches.empty());
  EXPECT_TRUE(fs::exists(sock));
}

TEST(DaemonProcessManager, StartRemovesAStaleSocketOrRefusesWhatItCannotLaunch) {
  TempDir dir;
  {
    // A socket file with nothing listening.
    const std::string sock = dir / "daemon.sock";
    { Listener gone(sock); }
    Fixture f(sock);
    f.manager->Start();
    EXPECT_EQ(f.spawner.launches.size(), 1u);
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_TRUE(f.Logged("daemon_process.stale_socket.dropped"));
  }
  {
    // Something that cannot be removed where the socket goes: said, and launched regardless.
    const std::string sock = dir / "busy.sock";
    fs::create_directories(sock + "/inside");
    Fixture f(sock);
    f.manager->Start();
    EXPECT_EQ(f.spawner.launches.size(), 1u);
    const auto events = f.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("daemon_process.stale_socket.remove_failed err="))
        << events[0];
    EXPECT_EQ(events[1], "daemon_process.started pid=1000");
  }
  {
    // No executable: said once, never retried.
    Fixture f(dir / "daemon.sock", "");
    f.manager->Start();
    f.boot.Advance(1h);
    EXPECT_TRUE(f.spawner.launches.empty());
    EXPECT_EQ(f.Events(),
              std::vector<std::string>{"daemon_process.launch.skipped reason=binary_not_found"});
  }
  {
    // A path longer than a socket address holds (108 bytes with its zero): nothing is probed,
    // removed or launched, whatever its first 108 bytes name.
    std::string sock = dir.Path() + "/";
    sock += std::string(120 - sock.size(), 'p');
    ASSERT_EQ(sock.size(), 120u);
    { std::ofstream(sock) << "placed by the test"; }
    Listener prefix(sock.substr(0, 107));
    Fixture f(sock);
    f.manager->Start();
    f.boot.Advance(1h);
    EXPECT_TRUE(f.spawner.launches.empty());
    EXPECT_TRUE(fs::exists(sock));
    EXPECT_TRUE(fs::exists(sock.substr(0, 107)));
    const auto events = f.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(
        events[0].starts_with("daemon_process.launch.skipped reason=socket_path_too_long err="))
        << events[0];
    // 107 bytes fit.
    EXPECT_TRUE(DaemonProcessManager::IsSocketListening(sock.substr(0, 107)).value());
  }
}

TEST(DaemonProcessManager, FindsTheDaemonBesideThisProgramElseInLibexec) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "libexec");
  auto make = [](const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  EXPECT_EQ(DaemonProcessManager::FindDaemonBinary(dir / "bin/corvane", dir / "libexec"), "");
  make(dir / "libexec/corvane-sdwan");
  EXPECT_EQ(DaemonProcessManager::FindDaemonBinary(dir / "bin/corvane", dir / "libexec"),
            dir / "libexec/corvane-sdwan");
  make(dir / "bin/corvane-sdwan");
  EXPECT_EQ(DaemonProcessManager::FindDaemonBinary(dir / "bin/corvane", dir / "libexec"),
            dir / "bin/corvane-sdwan");
}

// The real spawner runs a shell: its output through the pipe, its status through the pidfd.
struct Ran {
  std::string output;
  int status = -100;
  pid_t pid = -1;
};

Ran RunChild(const std::string& script, bool terminate = false, bool kill9 = false) {
  MainLoop loop;
  PosixProcessSpawner spawner(loop.executor());
  Ran ran;
  ProcessSpawner::Callbacks callbacks;
  callbacks.on_output = [&](std::string_view chunk) { ran.output.append(chunk); };
  callbacks.on_exit = [&](int status) {
    ran.status = status;
    loop.Stop();
  };
  auto child = spawner.Spawn("/bin/sh", {"-c", script}, std::move(callbacks));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return ran;
  ran.pid = (*child)->Pid();
  if (terminate) (*child)->Terminate();
  if (kill9) ::kill(ran.pid, SIGKILL);
  loop.Run();
  return ran;
}

TEST(PosixProcessSpawner, PipesOutputReportsTheEndAndLeavesNoZombie) {
  // Only standard input, output and error reach the child; both outputs share the pipe; the
  // last partial line and output written just before the end both arrive.
  int leak = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  const std::string fd = "/proc/$$/fd/";
  Ran ran = RunChild("test -e " + fd + std::to_string(leak) + " && echo leaked; " +
                     "test \"$(readlink " + fd + "1)\" = \"$(readlink " + fd +
                     "2)\" && echo shared; " + "echo err >&2; printf tail; exit 3");
  ::close(leak);
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.output, "shared\nerr\ntail");
  // Reaped: no such process any more, zombie or not.
  EXPECT_EQ(::kill(ran.pid, 0), -1);
  EXPECT_EQ(::waitpid(ran.pid, nullptr, WNOHANG), -1);

  // Ended by a signal: its number. A child that closes its output and runs on is still
  // watched until its end.
  Ran killed = RunChild("exec >&- 2>&-; sleep 30", false, true);
  EXPECT_EQ(killed.status, SIGKILL);
  EXPECT_EQ(::kill(killed.pid, 0), -1);
  Ran terminated = RunChild("exec sleep 30", true);
  EXPECT_EQ(terminated.status, SIGTERM);
}

}  // namespace
}  // namespace corvane::app
