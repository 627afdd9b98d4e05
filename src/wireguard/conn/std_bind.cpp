#include "wireguard/conn/std_bind.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace corvane::wireguard::conn {

namespace {

constexpr std::uint32_t kClosedBit = 1u << 31;
// Control-message room per received datagram; nothing asks for control messages yet, but
// receive offload will deliver its segment size there.
constexpr std::size_t kControlSpace = 64;
// Messages per sendmmsg call; Send keeps its arrays on the stack.
constexpr int kSendChunk = 128;
constexpr int kPortRetries = 100;

const char* NetName(int family) {
  return family == AF_INET ? "udp4" : "udp6";
}

}  // namespace

// A bound UDP descriptor. System calls on it are bracketed by Acquire/Release so that Close
// can wake them with shutdown() and close the descriptor only once none is inside: a blocked
// recvmmsg is not woken by close() on Linux, and a closed number may be reused at once.
class UdpSocket {
 public:
  UdpSocket(int fd, int family) : fd_(fd), family_(family) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  int family() const { return family_; }
  std::uint16_t port() const { return port_; }
  void set_port(std::uint16_t p) { port_ = p; }

  // False once closed; on true, fd() stays open until Release.
  bool Acquire() {
    if (state_.fetch_add(1, std::memory_order_acquire) & kClosedBit) {
      Release();
      return false;
    }
    return true;
  }
  void Release() {
    if (state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosedBit) state_.notify_all();
  }
  bool closed() const { return state_.load(std::memory_order_acquire) & kClosedBit; }

  // Returns the errno of close(), 0 on success or when already closed.
  int Close() {
    std::uint32_t s = state_.fetch_or(kClosedBit, std::memory_order_acq_rel);
    if (s & kClosedBit) return 0;
    // On an unconnected UDP socket this reports ENOTCONN but still marks both directions
    // shut and wakes every waiter; later calls return at once.
    ::shutdown(fd_, SHUT_RDWR);
    while ((s = state_.load(std::memory_order_acquire)) != kClosedBit) state_.wait(s);
    const int rc = ::close(fd_);
    const int err = rc == 0 ? 0 : errno;
    fd_ = -1;
    return err;
  }

 private:
  std::atomic<std::uint32_t> state_{0};  // closed bit | calls in progress
  int fd_;
  const int family_;
  std::uint16_t port_ = 0;
};

namespace {

void SetBuffers(int fd) {
  // The FORCE variants pass the kernel's rmem_max/wmem_max limits but need CAP_NET_ADMIN;
  // without it the plain options give what the limits allow. Failures only cost bursts.
  const int size = StdNetBind::kSocketBufferSize;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

base::Result<std::shared_ptr<UdpSocket>> Listen(int family, std::uint16_t port,
                                                std::uint32_t mark) {
  auto fail = [&](const char* op) {
    base::Error cause = base::Error::FromErrno(errno);
    return base::Error::Wrap(base::Sprintf("listen %s :%d: %s", NetName(family), port, op),
                             std::move(cause));
  };
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail("socket");
  auto sock = std::make_shared<UdpSocket>(fd, family);

  SetBuffers(fd);
  if (family == AF_INET6) {
    // The IPv4 socket owns IPv4 traffic on this port; without this the bind would collide.
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      return fail("setsockopt IPV6_V6ONLY");
  }
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return fail("setsockopt SO_MARK");

  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname");
  sock->set_port(base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port());
  return sock;
}

// What one receive function reuses on every call.
struct RecvState {
  RecvState(std::shared_ptr<UdpSocket> s, int batch)
      : sock(std::move(s)),
        msgs(batch),
        iovs(batch),
        names(batch),
        control(static_cast<std::size_t>(batch) * kControlSpace) {
    for (int i = 0; i < batch; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      h.msg_name = &names[i];
      h.msg_control = control.data() + static_cast<std::size_t>(i) * kControlSpace;
    }
    closed_context = base::Sprintf("read %s %s:%d", NetName(sock->family()),
                                   sock->family() == AF_INET ? "0.0.0.0" : "[::]", sock->port());
  }

  RecvResult Receive(Buffers packets, std::span<int> sizes, std::span<Endpoint> eps) {
    const int n =
        static_cast<int>(std::min({packets.size(), sizes.size(), eps.size(), msgs.size()}));
    if (n == 0) return {};
    if (!sock->Acquire()) return {0, base::Error::Wrap(closed_context, ErrClosed)};
    for (int i = 0; i < n; ++i) {
      iovs[i] = {packets[i].data(), packets[i].size()};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_namelen = sizeof names[i];
      h.msg_controllen = kControlSpace;
      h.msg_flags = 0;
    }
    int got;
    do {
      if (n == 1) {
        const ssize_t r = ::recvmsg(sock->fd(), &msgs[0].msg_hdr, 0);
        got = r < 0 ? -1 : 1;
        if (r >= 0) msgs[0].msg_len = static_cast<unsigned>(r);
      } else {
        // MSG_WAITFORONE: block for the first datagram only, then take what is queued.
        got =
            ::recvmmsg(sock->fd(), msgs.data(), static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
      }
    } while (got < 0 && errno == EINTR && !sock->closed());
    const int err = errno;
    // After shutdown() the kernel reports an empty datagram rather than an error.
    const bool closed = sock->closed();
    sock->Release();
    if (closed) return {0, base::Error::Wrap(closed_context, ErrClosed)};
    if (got < 0) return {0, base::Error::Wrap(closed_context, base::Error::FromErrno(err))};
    for (int i = 0; i < got; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      sizes[i] = static_cast<int>(msgs[i].msg_len);
      eps[i] = msgs[i].msg_len == 0 ? Endpoint()
                                    : Endpoint(base::FromSockaddr(
                                          static_cast<const sockaddr*>(h.msg_name), h.msg_namelen));
    }
    return {got, {}};
  }

  std::shared_ptr<UdpSocket> sock;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_in6> names;  // large enough for either family
  std::vector<unsigned char> control;
  std::string closed_context;
};

ReceiveFunc MakeReceiveFunc(std::shared_ptr<UdpSocket> sock, int batch) {
  const char* name = sock->family() == AF_INET ? "v4" : "v6";
  auto state = std::make_shared<RecvState>(std::move(sock), batch);
  return ReceiveFunc{[state](Buffers packets, std::span<int> sizes, std::span<Endpoint> eps) {
                       return state->Receive(packets, sizes, eps);
                     },
                     name};
}

base::Error SendErrno(const UdpSocket& sock, const char* op, int err) {
  // A Send racing Close sees EPIPE from the shut socket; report it as the close it is.
  if (sock.closed()) return base::Error::Wrap(op, ErrClosed);
  return base::Error::Wrap(op, base::Error::FromErrno(err));
}

}  // namespace

StdNetBind::StdNetBind(Options options)
    : batch_size_(std::clamp(options.batch_size, 1, kMaxBatchSize)) {}

StdNetBind::~StdNetBind() {
  Close();
}

base::Error StdNetBind::Close() {
  std::lock_guard lock(mu_);
  base::Error first;
  for (auto* sock : {&v4_, &v6_}) {
    if (!*sock) continue;
    if (const int err = (*sock)->Close(); err != 0 && !first)
      first = base::Error::Wrap("close", base::Error::FromErrno(err));
    sock->reset();
  }
  return first;
}

base::Result<Opened> StdNetBind::Open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (v4_ || v6_) return ErrBindAlreadyOpen;

  std::shared_ptr<UdpSocket> v4, v6;
  for (int retries = 0;; ++retries) {
    auto r4 = Listen(AF_INET, port, mark_);
    if (!r4.ok() && !r4.error().IsErrno(EAFNOSUPPORT)) return r4.error();
    v4 = r4.ok() ? std::move(*r4) : nullptr;

    // The same number for IPv6, so that peers can reach us on either family.
    auto r6 = Listen(AF_INET6, v4 ? v4->port() : port, mark_);
    if (r6.ok()) {
      v6 = std::move(*r6);
      break;
    }
    // The kernel's free IPv4 port may be taken for IPv6: pick another pair.
    if (port == 0 && retries < kPortRetries && r6.error().IsErrno(EADDRINUSE)) continue;
    if (!r6.error().IsErrno(EAFNOSUPPORT)) return r6.error();  // v4 closes with its last owner
    break;
  }
  if (!v4 && !v6) return base::Error::FromErrno(EAFNOSUPPORT);

  Opened opened;
  opened.port = v4 ? v4->port() : v6->port();
  if (v4) opened.fns.push_back(MakeReceiveFunc(v4, batch_size_));
  if (v6) opened.fns.push_back(MakeReceiveFunc(v6, batch_size_));
  v4_ = std::move(v4);
  v6_ = std::move(v6);
  return opened;
}

base::Result<Endpoint> StdNetBind::ParseEndpoint(std::string_view text) {
  // Zones ("[fe80::1%eth0]:51820") are rejected: our addresses have no zone to keep.
  auto ap = base::AddrPort::Parse(text);
  if (!ap.ok()) return ap.error();
  return Endpoint(*ap);
}

base::Error StdNetBind::Send(Buffers bufs, const Endpoint& ep) {
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lock(mu_);
    sock = ep.DstIP().Is4() ? v4_ : v6_;
  }
  if (!sock) return base::Error::Wrap("send", base::Error::FromErrno(EAFNOSUPPORT));
  sockaddr_storage dst;
  socklen_t dst_len;
  if (!base::ToSockaddr(ep.Dst(), &dst, &dst_len))
    return base::Error::Wrap("send", base::Error::FromErrno(EDESTADDRREQ));
  if (bufs.empty()) return {};
  if (!sock->Acquire()) return base::Error::Wrap("send", ErrClosed);

  base::Error err;
  if (batch_size_ == 1) {
    msghdr h{};
    iovec iov;
    h.msg_name = &dst;
    h.msg_namelen = dst_len;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    for (const auto& b : bufs) {
      iov = {b.data(), b.size()};
      ssize_t r;
      do r = ::sendmsg(sock->fd(), &h, MSG_NOSIGNAL);
      while (r < 0 && errno == EINTR);
      if (r < 0) {
        err = SendErrno(*sock, "sendmsg", errno);
        break;
      }
    }
  } else {
    mmsghdr msgs[kSendChunk];
    iovec iovs[kSendChunk];
    const std::size_t chunk = std::min(kSendChunk, batch_size_);
    for (std::size_t start = 0; start < bufs.size() && !err;) {
      const std::size_t count = std::min(chunk, bufs.size() - start);
      for (std::size_t i = 0; i < count; ++i) {
        iovs[i] = {bufs[start + i].data(), bufs[start + i].size()};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &dst;
        msgs[i].msg_hdr.msg_namelen = dst_len;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // sendmmsg stops at a failing datagram and reports only the ones before it; the
      // failure itself comes back when the rest is sent again.
      for (std::size_t done = 0; done < count;) {
        const int r =
            ::sendmmsg(sock->fd(), msgs + done, static_cast<unsigned>(count - done), MSG_NOSIGNAL);
        if (r < 0) {
          if (errno == EINTR) continue;
          err = SendErrno(*sock, "sendmmsg", errno);
          break;
        }
        done += static_cast<std::size_t>(r);
      }
      start += count;
    }
  }
  sock->Release();
  return err;
}

base::Error StdNetBind::SetMark(std::uint32_t mark) {
  std::lock_guard lock(mu_);
  // Zero is the default; only a mark set before needs clearing.
  const bool apply = mark != 0 || mark_ != 0;
  mark_ = mark;
  if (!apply) return {};
  for (const auto& sock : {v4_, v6_}) {
    if (!sock || !sock->Acquire()) continue;
    const int rc = ::setsockopt(sock->fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    const int err = errno;
    sock->Release();
    if (rc != 0) return base::Error::Wrap("setsockopt SO_MARK", base::Error::FromErrno(err));
  }
  return {};
}

}  // namespace corvane::wireguard::conn
