/*
 * Keeps one running copy of the application per user by means of a lock file and a Unix socket in
 * the same private folder. Claim either takes the lock or reports that another process has it. The
 * holder passes its lock to Listen, which puts it in a shared State next to the acceptor; a later
 * start calls AskToReopen on the same socket path. A request then goes through Accept and Serve to
 * the reopen callback, and only afterwards is the answer written.
 */
#include "app/shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "paths/paths.h"

namespace corvane::app::shell {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// Requests read at the same time; more are closed unread.
constexpr int kMaxPending = 4;

// HOME wins over the password database; the result is empty when neither gives a folder.
std::string Home() {
  if (const char* h = ::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Strictly less, so that a terminating zero byte still fits: with Linux's 108-byte sun_path, the
// longest accepted path has 107 bytes.
bool FitsSocketAddress(const std::string& path) {
  return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// Connected to path, or -1.
int ConnectTo(const std::string& path) {
  if (!FitsSocketAddress(path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string InstanceLock::DefaultFolder() {
  // A relative value is ignored as well as an empty one, because the folder must not depend on the
  // working directory.
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return std::string(runtime) + "/" + std::string(paths::kAppIdentifier);
  }
  return paths::SharedFolderFor(Home());
}

// Being second is a success here, not an error: the caller must look at Secondary() before passing
// the lock to Listen.
base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Claim(const std::string& folder) {
  if (auto err = base::MkdirAll(folder, 0700)) return err;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return base::Error::FromErrno(errno);
  // lstat does not follow a link, so a symbolic link in the folder's place fails the directory
  // test. Any group or other permission bit is refused: 0700 & 077 is 0, while 0750 & 077 leaves
  // 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Errorf("%q is not a private folder of this user", folder);
  }
  const std::string socket_path = folder + "/instance.sock";
  if (!FitsSocketAddress(socket_path)) return base::Errorf("%q is too long", socket_path);
  const std::string lock_path = folder + "/instance.lock";
  const int fd =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return base::Errorf("open %q: %w", lock_path, base::Error::FromErrno(errno));
  // Does not wait: a lock held elsewhere comes back at once as EWOULDBLOCK. The kernel drops the
  // lock when its holder ends, even by a crash, so a leftover lock file blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK) return base::Errorf("lock %q: %w", lock_path, base::Error::FromErrno(e));
    // The descriptor -1 is what makes Secondary() true.
    return std::unique_ptr<InstanceLock>(new InstanceLock(-1, socket_path));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, socket_path));
}

// Closing the descriptor gives up the lock. The file stays, because unlinking it could let two
// processes each lock a different file under the same name.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::AskToReopen(const std::string& socket_path, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both connecting and waiting for the answer.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The first start may hold the lock a moment before it listens.
  int fd = -1;
  while ((fd = ConnectTo(socket_path)) < 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The request is the whole of what this end sends.
  bool ok = ::send(fd, kReopenRequest.data(), kReopenRequest.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kReopenRequest.size()) &&
            ::shutdown(fd, SHUT_WR) == 0;
  std::array<char, 8> answer{};
  std::size_t got = 0;
  while (ok && got < kReopenAnswer.size()) {
    // Worked out again on each pass, so an answer arriving in pieces cannot extend the total wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, answer.data() + got, kReopenAnswer.size() - got, 0);
    // Zero means the other side closed without a full answer, as it does when it drops a request.
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && std::string_view(answer.data(), got) == kReopenAnswer;
}

// Shared because the pending accept holds a reference to it, and so can outlive the InstanceServer
// for a moment.
struct InstanceServer::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, std::unique_ptr<InstanceLock> l, Logger lg,
        std::function<void()> r)
      : acceptor(ex), lock(std::move(l)), log(std::move(lg)), reopen(std::move(r)) {}

  void Accept() {
    acceptor.async_accept(
        [self = shared_from_this()](const boost::system::error_code& ec, Local::socket socket) {
          // An accept may already have completed when the acceptor is closed; its handler then
          // sees no error, so is_open() is tested too.
          if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
          if (!ec) self->Serve(std::move(socket));
          self->Accept();
        });
  }

  void Serve(Local::socket socket) {
    // Only this user's own processes may ask (the folder is private too).
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so the client cannot simply state one. The same
    // branch drops a fifth request while four are still being read.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid() || pending >= kMaxPending) {
      log.Warn("instance.request.dropped", {{"reason", "peer"}});
      return;
    }
    ++pending;
    struct Request {
      explicit Request(Local::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
      Local::socket socket;
      asio::steady_timer timer;
      // Room for a little more than the request: anything longer is not it.
      std::array<char, 16> bytes{};
    };
    auto request = std::make_shared<Request>(std::move(socket));
    request->timer.expires_after(std::chrono::seconds(1));
    // Closing the socket makes the unfinished read complete with an error, and its handler then
    // gives the pending slot back. A cancelled timer arrives with an error and leaves the socket
    // open.
    request->timer.async_wait([request](const boost::system::error_code& ec) {
      if (!ec) request->socket.close();
    });
    // A weak reference, so that a slow client does not keep the State, and with it the lock,
    // alive.
    std::weak_ptr<State> weak = weak_from_this();
    // Finishes when 16 bytes have come or the peer stops sending. The 7-byte request followed by a
    // shutdown gives eof with n = 7; a full buffer gives no error and is therefore refused.
    asio::async_read(request->socket, asio::buffer(request->bytes),
                     [weak, request](const boost::system::error_code& ec, std::size_t n) {
                       request->timer.cancel();
                       auto self = weak.lock();
                       if (!self) return;
                       --self->pending;
                       // The request and then the end of what the other side sends.
                       if (ec != asio::error::eof ||
                           std::string_view(request->bytes.data(), n) != kReopenRequest) {
                         self->log.Warn("instance.request.dropped", {{"reason", "request"}});
                         return;
                       }
                       self->log.Info("instance.reopen");
                       if (self->reopen) self->reopen();
                       // The handler's copy of request keeps the socket open until the answer has
                       // been written.
                       asio::async_write(
                           request->socket, asio::buffer(kReopenAnswer),
                           [request](const boost::system::error_code&, std::size_t) {});
                     });
  }

  Local::acceptor acceptor;
  // Held as long as the State lives, which keeps other starts secondary.
  std::unique_ptr<InstanceLock> lock;
  Logger log;
  std::function<void()> reopen;
  // Requests still being read; one whose answer is being written no longer counts.
  int pending = 0;
};

base::Result<std::unique_ptr<InstanceServer>> InstanceServer::Listen(
    asio::any_io_executor ex, std::unique_ptr<InstanceLock> lock, Logger log,
    std::function<void()> reopen) {
  if (!lock || lock->Secondary()) return base::Errorf("the instance lock is not held");
  // Holding the lock, whatever is at the path was left by an earlier run.
  ::unlink(lock->SocketPath().c_str());
  auto state = std::make_shared<State>(ex, std::move(lock), std::move(log), std::move(reopen));
  boost::system::error_code ec;
  state->acceptor.open(Local(), ec);
  if (!ec) state->acceptor.bind(Local::endpoint(state->lock->SocketPath()), ec);
  // Set before listen, since no client can connect until then.
  if (!ec) ::chmod(state->lock->SocketPath().c_str(), S_IRUSR | S_IWUSR);
  if (!ec) state->acceptor.listen(kMaxPending, ec);
  if (ec) {
    return base::Errorf("listen on %q: %s", state->lock->SocketPath(), ec.message());
  }
  state->Accept();
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(state)));
}

InstanceServer::~InstanceServer() {
  boost::system::error_code ec;
  // Ends the pending accept, whose handler then lets go of the State. The lock is still held while
  // the socket path is removed below, so that path cannot belong to a newer first start.
  state_->acceptor.close(ec);
  ::unlink(state_->lock->SocketPath().c_str());
}

}  // namespace corvane::app::shell
