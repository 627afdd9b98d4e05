// A blocking UDP socket with Go-style deadlines and a Close that wakes a blocked read: the
// reader polls the socket and an eventfd that Close and new deadlines signal.

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/format.h"
#include "nat/stun_internal.h"
#include "sockmark/sockmark.h"

namespace corvane::nat {

const base::Error ErrReadTimeout = base::Error::New("i/o timeout");
const base::Error ErrConnClosed = base::Error::New("use of closed network connection");

base::Result<std::unique_ptr<UdpConn>> UdpConn::Listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error::FromErrno(errno);
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
  base::ToSockaddr(base::AddrPort(base::Addr::IPv4Unspecified(), port), &sa, &sa_len);
  const std::string where = base::Sprintf("0.0.0.0:%d", port);
  // The descriptor has no owner until the UdpConn exists, so each failing step from here on closes
  // it by hand.
  if (base::Error err = sockmark::Control("udp4", where, fd)) {
    ::close(fd);
    return err;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) {
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e);
  }
  return std::unique_ptr<UdpConn>(new UdpConn(fd, wake));
}

// Only here are the descriptors closed, and without a lock: no other call may still be running on
// the object.
UdpConn::~UdpConn() {
  ::close(fd_);
  ::close(wake_);
}

// The eventfd stays readable until drained, so a wake sent before the reader reaches poll is not
// lost. A write that fails because the counter is full can be ignored: the eventfd is readable
// then anyway.
void UdpConn::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

// Sets the flag and wakes the reader but leaves fd_ open, so a read in progress cannot hit a
// number the system has since given to another file. A second call does nothing.
void UdpConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  Wake();
}

void UdpConn::SetReadDeadline(std::optional<base::MonoTime> t) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
  }
  Wake();
}

void UdpConn::SetDeadline(std::optional<base::MonoTime> t) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
    write_deadline_ = t;
  }
  Wake();
}

// With Listen(0) the kernel picks the port at bind, and this is how to learn it; 0 means the query
// failed.
std::uint16_t UdpConn::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// Copies the state, tries to receive, then polls. As the receive comes before the deadline check,
// a datagram already queued is returned even after the deadline. A wake or a timeout starts the
// round again with a fresh look at the closed flag and the deadline.
base::Result<ClassifyConn::Datagram> UdpConn::ReadFromUDPAddrPort(std::span<std::uint8_t> buf) {
  for (;;) {
    std::optional<base::MonoTime> deadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrConnClosed;
      deadline = read_deadline_;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Zero is a valid empty datagram, not an end of stream.
    if (n >= 0) {
      return Datagram{static_cast<std::size_t>(n),
                      base::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), len)};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // ICMP errors of earlier sends surface here (ECONNREFUSED); they say nothing about
      // the answers still to come.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return base::Error::FromErrno(errno);
    }
    int timeout = -1;
    if (deadline) {
      const auto left = *deadline - base::RealClock().Now();
      if (left <= base::Duration::zero()) return ErrReadTimeout;
      // Rounded up: 0.4 ms left would otherwise become a timeout of 0, and the loop would spin
      // until the deadline. The INT_MAX cap is about 24 days, after which the loop computes anew.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return base::Error::FromErrno(errno);
    // One read resets the counter however many wakes came; left undrained, it would make later
    // polls return at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained;
      (void)!::read(wake_, &drained, sizeof drained);
    }
  }
}

base::Result<std::size_t> UdpConn::WriteToUDPAddrPort(std::span<const std::uint8_t> b,
                                                      base::AddrPort to) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrConnClosed;
    if (write_deadline_ && base::RealClock().Now() >= *write_deadline_) return ErrReadTimeout;
  }
  sockaddr_storage sa{};
  socklen_t len = 0;
  const base::AddrPort dst(to.Addr().Unmap(), to.Port());
  if (!dst.Addr().Is4() || !base::ToSockaddr(dst, &sa, &len))
    return base::Error::New(base::Sprintf("address %s: not an ipv4 address", to.String()));
  for (;;) {
    const ssize_t n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The send buffer is full: wait up to 100 ms for room. The result of poll is not needed, as
    // the next sendto decides.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    return base::Error::FromErrno(errno);
  }
}

base::Result<std::unique_ptr<ClassifyConn>> ListenClassifyConn(const base::Context&,
                                                               std::uint16_t port) {
  auto conn = UdpConn::Listen(port);
  if (!conn) return conn.error();
  return std::unique_ptr<ClassifyConn>(std::move(*conn));
}

}  // namespace corvane::nat
