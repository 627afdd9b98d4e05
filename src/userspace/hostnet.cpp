// Host sockets behind the Conn interface: non-blocking descriptors and poll, with one eventfd
// per direction that wakes a waiting call when its deadline changes or the connection closes.
// The eventfds are made by the first call that waits: a connection driven by the event loop
// never needs them.

#include "userspace/hostnet.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/netip.h"

namespace corvane::userspace {

namespace {

// Wraps a host socket as a Conn and dials such sockets with a time limit. A read or write tries
// the system call first and waits only when the kernel says it would block; WaitFor then polls the
// socket together with that direction's eventfd, and the call is tried again once the socket is
// ready. Deadlines and the closed flag are atomics shared between threads: the new value is stored
// first and the eventfd written after. DialHost runs its own poll loop for the connect, then hands
// the descriptor to SocketConn.
std::int64_t ToNs(base::MonoTime t) {
  return t.time_since_epoch().count();
}

enum class Wait { kReady, kTimeout, kClosed };

class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {
    int type = 0;
    socklen_t len = sizeof type;
    // The type decides how zero-byte reads, partial sends and CloseWrite are handled; if the query
    // fails, the socket is treated as a datagram one.
    stream_ = getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
      local_ = base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
    }
    sl = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
      remote_ = base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
    }
  }
  ~SocketConn() override {
    ::close(fd_);
    if (const int e = rd_wake_.load(); e >= 0) ::close(e);
    if (const int e = wr_wake_.load(); e >= 0) ::close(e);
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed_.load()) return ErrClosed;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // An empty datagram is a valid message, so its zero length is returned as a result.
      if (n > 0 || (n == 0 && !stream_)) return static_cast<std::size_t>(n);
      // On a stream, recv into an empty buffer also gives 0, which must not be taken for the
      // peer's end of data.
      if (n == 0) return buf.empty() ? base::Result<std::size_t>(std::size_t{0}) : ErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(errno);
      switch (WaitFor(POLLIN, WakeFD(rd_wake_), rdl_)) {
        case Wait::kReady:
          break;
        case Wait::kTimeout:
          return ErrTimeout;
        case Wait::kClosed:
          return ErrClosed;
      }
    }
  }

  base::Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    std::size_t done = 0;
    for (;;) {
      if (closed_.load()) return ErrClosed;
      // MSG_NOSIGNAL makes a write to a broken stream fail with EPIPE; the default SIGPIPE would
      // end the process.
      const ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        // A stream may take part of the data: if 4000 of 10000 bytes are accepted, the next send
        // starts at offset 4000. A datagram goes out in one send.
        if (done == buf.size() || !stream_) return buf.size();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(errno);
      switch (WaitFor(POLLOUT, WakeFD(wr_wake_), wdl_)) {
        case Wait::kReady:
          break;
        case Wait::kTimeout:
          return ErrTimeout;
        case Wait::kClosed:
          return ErrClosed;
      }
    }
  }

  base::Error Close() override {
    // The exchange lets one caller do the shutdown; later calls return success at once.
    if (closed_.exchange(true)) return {};
    // The descriptor stays open until the last holder lets go, so a call on another thread
    // never sees it reused; shutdown and the wake-ups end such calls now.
    ::shutdown(fd_, SHUT_RDWR);
    Wake(rd_wake_);
    Wake(wr_wake_);
    return {};
  }

  // Ends the sending half only: closed_ stays false, so Read keeps working.
  base::Error CloseWrite() override {
    if (closed_.load()) return ErrClosed;
    if (!stream_) return base::Error::FromErrno(EOPNOTSUPP);
    if (::shutdown(fd_, SHUT_WR) != 0) return base::Error::FromErrno(errno);
    return {};
  }

  base::AddrPort LocalAddr() const override { return local_; }
  base::AddrPort RemoteAddr() const override { return remote_; }
  int NativeHandle() const override { return fd_; }
  void SetReadDeadline(base::MonoTime t) override {
    rdl_.store(ToNs(t));
    Wake(rd_wake_);
  }
  void SetWriteDeadline(base::MonoTime t) override {
    wdl_.store(ToNs(t));
    Wake(wr_wake_);
  }

 private:
  static void Wake(const std::atomic<int>& efd) {
    if (const int e = efd.load(); e >= 0) eventfd_write(e, 1);
  }

  // The direction's eventfd, made on first use. Made before the waiter looks at the state it
  // waits on, and looked up by a waker after changing that state, so no wake-up is missed.
  static int WakeFD(std::atomic<int>& efd) {
    int e = efd.load();
    if (e >= 0) return e;
    const int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) return -1;
    // Two threads may both make an eventfd. The loser's exchange fails and loads the winner's
    // descriptor into e, so it closes its own and uses that one.
    if (efd.compare_exchange_strong(e, made)) return made;
    ::close(made);
    return e;
  }

  // The shutdown in Close can make a call in progress fail with a socket error; checking the flag
  // first gives the caller ErrClosed instead.
  base::Error Failure(int err) const {
    if (closed_.load()) return ErrClosed;
    return base::Error::FromErrno(err);
  }

  // The deadline comes by reference and is reloaded each round, so one moved during the poll takes
  // effect. A poll that runs out loops too: the next round finds no time left and returns
  // kTimeout.
  Wait WaitFor(short events, int wake, const std::atomic<std::int64_t>& deadline) {
    for (;;) {
      if (closed_.load()) return Wait::kClosed;
      const std::int64_t dl = deadline.load();
      timespec ts{};
      timespec* tsp = nullptr;
      if (dl != 0) {
        const std::int64_t left = dl - ToNs(base::RealClock().Now());
        if (left <= 0) return Wait::kTimeout;
        // With 1500000000 ns left this gives 1 s and 500000000 ns.
        ts.tv_sec = left / 1000000000;
        ts.tv_nsec = left % 1000000000;
        tsp = &ts;
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
      // With no eventfd (wake is -1) only the socket is polled, and fds[1].revents keeps its
      // initial 0.
      const int r = ::ppoll(fds, wake >= 0 ? 2 : 1, tsp, nullptr);
      if (r < 0 && errno != EINTR) return Wait::kReady;  // let the call report it
      // Tested before the eventfd is drained, so here Close's wake-up stays readable for another
      // call waiting in the same direction.
      if (closed_.load()) return Wait::kClosed;
      if (r > 0 && (fds[1].revents & POLLIN) != 0) {
        eventfd_t v;
        eventfd_read(wake, &v);  // a new deadline: look again
        continue;
      }
      if (r > 0 && fds[0].revents != 0) return Wait::kReady;
    }
  }

  const int fd_;
  bool stream_ = true;
  // -1 until WakeFD makes the eventfd; Wake does nothing before that.
  std::atomic<int> rd_wake_{-1};
  std::atomic<int> wr_wake_{-1};
  std::atomic<bool> closed_{false};
  // Nanoseconds since the MonoTime epoch; 0 means no deadline.
  std::atomic<std::int64_t> rdl_{0};
  std::atomic<std::int64_t> wdl_{0};
  base::AddrPort local_, remote_;
};

}  // namespace

std::shared_ptr<Conn> NewSocketConn(int fd) {
  return std::make_shared<SocketConn>(fd);
}

base::Result<std::shared_ptr<Conn>> DialHost(const base::Context& ctx, std::string_view network,
                                             std::string_view address,
                                             base::Duration connect_timeout) {
  const std::string op = base::Sprintf("dial %s %s", network, address);
  std::string_view base_net = network;
  // "tcp4" becomes "tcp"; the socket's family comes from the parsed address.
  if (!base_net.empty() && (base_net.back() == '4' || base_net.back() == '6')) {
    base_net.remove_suffix(1);
  }
  int type;
  if (base_net == "tcp") {
    type = SOCK_STREAM;
  } else if (base_net == "udp") {
    type = SOCK_DGRAM;
  } else {
    return base::Errorf("%s: unknown network %q", op, network);
  }
  auto ap = base::ParseAddrPort(address);
  if (!ap) return base::Error::Wrap(op, ap.error());
  sockaddr_storage ss;
  socklen_t sl;
  base::ToSockaddr(*ap, &ss, &sl);
  if (ctx.Done()) return base::Error::Wrap(op, ctx.Err());

  const int fd = ::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Wrap(op, base::Error::FromErrno(errno));
  if (type == SOCK_STREAM) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    if (errno != EINPROGRESS) {
      // Saved because close may change errno.
      const int e = errno;
      ::close(fd);
      return base::Error::Wrap(op, base::Error::Wrap("connect", base::Error::FromErrno(e)));
    }
    // Waits for the connect, the time-out or ctx's end.
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    base::Registration reg = ctx.OnDone([wake] { eventfd_write(wake, 1); });
    base::MonoTime deadline = base::RealClock().Now() + connect_timeout;
    // The earlier limit wins: a 10 s time-out with 3 s left in ctx waits 3 s.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    base::Error failure;
    for (;;) {
      const std::int64_t left = ToNs(deadline) - ToNs(base::RealClock().Now());
      if (left <= 0) {
        failure = ErrTimeout;
        break;
      }
      timespec ts{left / 1000000000, left % 1000000000};
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      const int r = ::ppoll(fds, 2, &ts, nullptr);
      if (r < 0 && errno == EINTR) continue;
      // Tested before the socket, so an ended ctx fails the dial even if the connect has just
      // finished.
      if (ctx.Done()) {
        failure = ctx.Err();
        break;
      }
      if (r > 0 && fds[0].revents != 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Poll reports a refused connect as an event as well; SO_ERROR tells success (0) from
        // failure.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) failure = base::Error::Wrap("connect", base::Error::FromErrno(soerr));
        break;
      }
    }
    // The callback holds the descriptor's number, so it is removed before close frees that number
    // for reuse.
    reg.Unregister();
    ::close(wake);
    if (failure) {
      ::close(fd);
      return base::Error::Wrap(op, failure);
    }
  }
  return NewSocketConn(fd);
}

}  // namespace corvane::userspace
