/*
 * Dials DNS servers, moves bytes to and from them, and keeps the process-wide list of physical
 * targets. DialPhysicalResolver takes a snapshot of that list and hands it to DialTargets, which
 * walks it from the rotation's preferred position and calls DialAddress for one server at a time.
 * The resulting ResolverConn remembers its position, list length and rotation, so a failed Read or
 * an explicit Skip can move later dials past that server. Sockets are non-blocking; connects and
 * reads wait in WaitFd, which watches the socket, the deadline and the context together.
 */
#include "dnsos/physical.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/netip.h"
#include "base/sync.h"
#include "dnsos/target.h"

namespace corvane::dnsos {

namespace {

// Null stands for "no physical resolvers known"; SetPhysicalResolvers stores null instead of an
// empty list. A stored vector is not changed afterwards, so a reader's snapshot stays valid while
// a new list is published.
base::AtomicSharedPtr<const std::vector<std::string>> g_targets;
ResolverRotation g_rotation;

std::mutex g_control_mu;
std::shared_ptr<const DialControl> g_control;

// Hands out a shared reference, so the callback runs without the mutex held and stays alive if
// SetDialControl replaces it meanwhile.
std::shared_ptr<const DialControl> CurrentControl() {
  std::lock_guard<std::mutex> lock(g_control_mu);
  return g_control;
}

// Wakes a poll when a context ends.
class CancelFd {
 public:
  explicit CancelFd(const base::Context& ctx) {
    // A context that cannot end needs no descriptor; fd() then stays -1 and WaitFd polls the
    // socket alone.
    if (!ctx.CanEnd()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    const int fd = fd_;
    // The callback captures the descriptor by value and does a single eventfd write. That makes
    // the descriptor readable, which ends a poll in progress.
    reg_ = ctx.OnDone([fd] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~CancelFd() {
    // Unregister comes before close: a callback running after the close could write to a
    // descriptor number already reused for something else.
    reg_.Unregister();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  base::Registration reg_;
};

// Turns a deadline into a poll timeout. With 1500.7 ms left the cast gives 1500 and the result is
// 1501; a passed deadline gives 0, so poll only checks and returns. The cap of 1 << 30 keeps far
// deadlines within int, and WaitFd must not get a negative value, which poll takes as "wait
// forever".
int RemainingMillis(base::MonoTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends a little before its deadline.
  return static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
}

// Waits for events on fd until deadline or ctx's end. 1 ready, 0 timed out, -1 cancelled,
// -2 poll failed (errno set).
int WaitFd(int fd, short events, base::MonoTime deadline, const base::Context& ctx,
           const CancelFd& cancel) {
  for (;;) {
    if (ctx.Done()) return -1;
    pollfd p[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    const int n = ::poll(p, cancel.fd() >= 0 ? 2 : 1, RemainingMillis(deadline));
    // A signal restarts the wait with a timeout computed afresh from the deadline, so
    // interruptions do not lengthen it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    // Checked before the timeout and readiness results, so a context that ended during the poll is
    // reported as cancelled even if the socket became ready too. Read relies on this to avoid
    // blaming the server.
    if (ctx.Done()) return -1;
    if (n == 0) return 0;
    // Errors and hang-ups count as ready as well; the caller's recv or SO_ERROR query then finds
    // out what happened.
    if (p[0].revents != 0) return 1;
  }
}

bool IsStream(std::string_view network) {
  return network.substr(0, 3) == "tcp";
}

}  // namespace

void SetDialControl(DialControl control) {
  // An empty function is stored as null, so DialAddress needs only one test before calling it.
  auto next = control ? std::make_shared<const DialControl>(std::move(control)) : nullptr;
  std::lock_guard<std::mutex> lock(g_control_mu);
  g_control = std::move(next);
}

std::vector<std::string> ResolverTargets(const std::vector<std::string>& resolvers) {
  std::vector<std::string> out;
  out.reserve(resolvers.size());
  for (const std::string& r : resolvers) {
    if (SplitTarget(r)) {
      out.push_back(r);
      continue;
    }
    auto ip = ParseZonedAddr(r);
    if (!ip) continue;
    const std::string text = ip->String();
    out.push_back(text.find(':') != std::string::npos ? "[" + text + "]:53" : text + ":53");
  }
  return out;
}

void SetPhysicalResolvers(const std::vector<std::string>& resolvers) {
  auto targets = ResolverTargets(resolvers);
  g_rotation.SetPreferred(0);
  g_targets.store(targets.empty()
                      ? nullptr
                      : std::make_shared<const std::vector<std::string>>(std::move(targets)));
}

std::vector<std::string> PhysicalResolverTargets() {
  auto targets = g_targets.load();
  return targets ? *targets : std::vector<std::string>();
}

void ResolverRotation::Skip(std::uint32_t index, std::uint32_t n) {
  if (n == 0) return;
  std::uint32_t expected = index;
  // The exchange succeeds only while the preferred position still equals index. With n = 3, two
  // connections failing on position 2 move it to 0 once: the second finds 0 instead of 2 and
  // changes nothing.
  preferred_.compare_exchange_strong(expected, (index + 1) % n, std::memory_order_relaxed);
}

ResolverConn::~ResolverConn() {
  Close();
}

// The member initialisers have already set fd_ to -1, so the Close inside the assignment has
// nothing to close.
ResolverConn::ResolverConn(ResolverConn&& other) noexcept {
  *this = std::move(other);
}

ResolverConn& ResolverConn::operator=(ResolverConn&& other) noexcept {
  if (this != &other) {
    Close();
    // Taking the descriptor out of the source leaves one owner, so the socket is closed once. The
    // source also loses its rotation, which turns a later Skip on it into a no-op.
    fd_ = std::exchange(other.fd_, -1);
    stream_ = other.stream_;
    index_ = other.index_;
    n_ = other.n_;
    target_ = std::move(other.target_);
    rotation_ = std::exchange(other.rotation_, nullptr);
  }
  return *this;
}

void ResolverConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ResolverConn::Skip() {
  if (rotation_) rotation_->Skip(index_, n_);
}

base::Error ResolverConn::Write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return ErrClosedConnection;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a stream the peer has closed into an EPIPE error instead of a
    // SIGPIPE that could end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full TCP send buffer: wait briefly rather than spin.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
      continue;
    }
    if (n < 0) return base::Errorf("write %s: %w", target_, base::Error::FromErrno(errno));
    // A stream may accept only part of the data; the loop goes on with the rest.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::size_t> ResolverConn::Read(std::span<std::uint8_t> buf, base::MonoTime deadline,
                                             const base::Context& ctx) {
  if (fd_ < 0) return ErrClosedConnection;
  CancelFd cancel(ctx);
  base::Error failure;
  for (;;) {
    const int w = WaitFd(fd_, POLLIN, deadline, ctx, cancel);
    if (w == -1) return ctx.Err();  // the caller gave up: no verdict on the server
    if (w == 0) {
      failure = base::Errorf("read %s: %w", target_, ErrReadTimeout);
      break;
    }
    if (w == -2) {
      failure = base::Errorf("read %s: %w", target_, base::Error::FromErrno(errno));
      break;
    }
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    // Zero bytes on UDP is an empty datagram and a valid result; on a stream it means the peer
    // closed, which is handled as a failure below.
    if (n > 0 || (n == 0 && !stream_)) return static_cast<std::size_t>(n);
    // Readiness can prove false, for instance when the kernel drops a datagram with a bad
    // checksum, so the wait resumes under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    failure = n == 0 ? base::Errorf("read %s: connection closed by the server", target_)
                     : base::Errorf("read %s: %w", target_, base::Error::FromErrno(errno));
    break;
  }
  // Reached only by the breaks above, each a failure of the server or its socket; cancellation has
  // already returned.
  Skip();
  return failure;
}

base::Result<ResolverConn> DialAddress(const base::Context& ctx, std::string_view network,
                                       std::string_view address, base::MonoTime deadline) {
  auto sa = TargetSockaddr(address);
  if (!sa) return base::Errorf("dial %s %s: %w", network, address, sa.error());
  const bool stream = IsStream(network);
  const int family = sa->storage.ss_family;
  if ((network == "udp4" || network == "tcp4") && family != AF_INET)
    return base::Errorf("dial %s %s: address family mismatch", network, address);
  if ((network == "udp6" || network == "tcp6") && family != AF_INET6)
    return base::Errorf("dial %s %s: address family mismatch", network, address);
  ResolverConn conn;
  conn.fd_ =
      ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (conn.fd_ < 0)
    return base::Errorf("dial %s %s: %w", network, address, base::Error::FromErrno(errno));
  conn.stream_ = stream;
  conn.target_ = std::string(address);
  // Must run before connect, because connect picks the route and source address from the socket's
  // marks. On an error the local conn closes the socket as it goes out of scope.
  if (auto control = CurrentControl()) {
    if (base::Error err = (*control)(conn.fd_, network, address))
      return base::Errorf("dial %s %s: %w", network, address, err);
  }
  if (::connect(conn.fd_, reinterpret_cast<const sockaddr*>(&sa->storage), sa->len) == 0)
    return conn;
  if (errno != EINPROGRESS)
    return base::Errorf("dial %s %s: %w", network, address, base::Error::FromErrno(errno));
  CancelFd cancel(ctx);
  const int w = WaitFd(conn.fd_, POLLOUT, deadline, ctx, cancel);
  if (w == -1) return base::Errorf("dial %s %s: %w", network, address, ctx.Err());
  if (w == 0) return base::Errorf("dial %s %s: %w", network, address, ErrReadTimeout);
  // Writability only says that the connect has finished; SO_ERROR holds its outcome, with 0 for
  // success.
  int err = 0;
  socklen_t len = sizeof err;
  if (w == -2)
    err = errno;
  else if (::getsockopt(conn.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    err = errno;
  if (err != 0)
    return base::Errorf("dial %s %s: %w", network, address, base::Error::FromErrno(err));
  return conn;
}

base::Result<ResolverConn> DialTargets(const base::Context& ctx, std::string_view network,
                                       const std::vector<std::string>& targets,
                                       ResolverRotation* rotation, base::MonoTime deadline) {
  const auto n = static_cast<std::uint32_t>(targets.size());
  if (n == 0) return base::Errorf("dial %s: no resolver", network);
  // The modulo keeps a position left over from a longer list in range. With three targets and a
  // preferred position of 1 the order is 1, 2, 0.
  const std::uint32_t start = rotation ? rotation->Preferred() % n : 0;
  std::vector<base::Error> failures;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t pos = (start + i) % n;
    auto conn = DialAddress(ctx, network, targets[pos], deadline);
    if (conn) {
      conn->index_ = pos;
      conn->n_ = n;
      conn->rotation_ = rotation;
      return conn;
    }
    failures.push_back(conn.error());
    if (ctx.Done()) break;
  }
  return base::Error::Join(std::move(failures));
}

base::Result<ResolverConn> DialPhysicalResolver(const base::Context& ctx, std::string_view network,
                                                std::string_view address, base::MonoTime deadline) {
  auto targets = g_targets.load();
  if (!targets || targets->empty()) return DialAddress(ctx, network, address, deadline);
  return DialTargets(ctx, network, *targets, &g_rotation, deadline);
}

}  // namespace corvane::dnsos
