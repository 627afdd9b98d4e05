/*
 * Launches the real corvane-sdwan as a child process and drives it through DaemonClient over its
 * Unix socket. RealDaemon owns the process and its folder, and its constructor returns once the
 * socket accepts a connection or the wait runs out. RunOp then turns each client coroutine into a
 * blocking call on the test's io_context, handing back a value or an exception. The single test
 * runs its requests one after another against the same daemon.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/daemon/daemon_client.h"
#include "app/daemon/json_fields.h"
#include "doubles/spawn.h"

namespace corvane::app::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Connects rather than looking for the socket file, since connect succeeds only while a process is
// listening there.
bool Connectable(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The build's corvane-sdwan (bin/ of the first parent of this test that has one), found at run
// time so that no build path is compiled in.
std::string DaemonPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Starts at the test's own folder and climbs: for /b/tests/app/t it tries /b/tests/app,
  // /b/tests, then /b. The root itself is not tried, and a filesystem error ends the search in the
  // throw below.
  for (p = p.parent_path(); !ec && !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (std::filesystem::exists(p / "bin" / "corvane-sdwan", ec))
      return (p / "bin" / "corvane-sdwan").string();
  }
  throw std::runtime_error("corvane-sdwan not found beside the test");
}

// corvane-sdwan unenrolled in user-space mode, its socket and home in a folder of its own.
class RealDaemon {
 public:
  RealDaemon() {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("corvane-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "s");
    socket_ = (dir_ / "s" / "d.sock").string();
    const std::string config = (dir_ / "network-config.json").string();
    const std::string home = "HOME=" + dir_.string();
    std::vector<std::string> args = {DaemonPath(), "-socket", socket_, "-network-config",
                                     config,       "-tun",    "off"};
    const std::string log = (dir_ / "d.log").string();
    daemon_ = corvane::testing::Process::Spawn(
        std::move(args),
        {.stdout_file = "/dev/null",
         .stderr_file = log,
         .env = {home, "CORVANE_STUN_SERVERS=", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
    EXPECT_GT(daemon_.Pid(), 0);
    // Polls for about 30 s at most (3000 sleeps of 10 ms) and gives up without a failure, so the
    // test has to check the socket itself.
    for (int i = 0; i < 3000 && !Connectable(socket_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~RealDaemon() {
    daemon_.Signal(SIGTERM);
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  corvane::testing::Process daemon_;
};

// Runs op to its end on the calling thread. An empty result means that it threw, with the
// exception in *error, or that it did not finish in time; T must be default-constructible, as
// co_spawn passes an empty T beside an exception.
template <class T>
std::optional<T> RunOp(asio::io_context& io, asio::awaitable<T> op, std::exception_ptr* error) {
  std::optional<T> out;
  bool done = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    done = true;
    *error = e;
    if (!e) out = std::move(v);
  });
  // An io_context that ran out of work in an earlier call stays stopped, and run_for would return
  // at once without this.
  io.restart();
  // Short slices let the loop notice done soon after completion; an operation that stays pending
  // gets about 20 s.
  for (int i = 0; i < 20000 && !done; ++i) io.run_for(1ms);
  EXPECT_TRUE(done);
  return out;
}

// The stream lives in this coroutine's frame, so it is closed once the first event is copied out.
// The transport must outlive the operation.
asio::awaitable<SSEEvent> FirstEvent(const UnixSocketClient* transport) {
  EventStreamConnection stream = co_await transport->EventStream("/v1/events");
  auto event = co_await stream.Next();
  if (!event) throw std::runtime_error("stream ended");
  co_return *event;
}

TEST(DaemonClientLive, RoutesAndEventStreamOfTheRealDaemon) {
  RealDaemon daemon;
  // Ends the test here if the constructor's wait ran out, before any request is made.
  ASSERT_TRUE(Connectable(daemon.socket()));
  asio::io_context io;
  DaemonClient client(daemon.socket());
  std::exception_ptr error;

  auto state = RunOp(io, client.FetchState(), &error);
  ASSERT_TRUE(state) << "state";
  EXPECT_FALSE(state->daemon.empty());
  EXPECT_NE(state->ToDaemonState(), DaemonState::kUnreachable) << state->daemon;

  // Unenrolled, the exit-network route may refuse; its answer must still be a status error
  // with the daemon's code, never a transport or decode failure.
  auto exits = RunOp(io, client.FetchExitNetworks(), &error);
  if (!exits) {
    try {
      // Only HTTPStatusError is caught; another exception type leaves the test body and fails it.
      std::rethrow_exception(error);
    } catch (const HTTPStatusError& e) {
      EXPECT_GE(e.status_code, 400);
    }
  }

  auto first = RunOp(io, FirstEvent(&client.transport()), &error);
  ASSERT_TRUE(first) << "event";
  EXPECT_EQ(first->type, "connection_state");
  // The payload must decode as well as carry the right type, which ties the daemon's JSON to the
  // client's record.
  EXPECT_NO_THROW(DecodeRecord<DaemonConnectionDTO>(first->data)) << first->data;
}

}  // namespace
}  // namespace corvane::app::daemon
