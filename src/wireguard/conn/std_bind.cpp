#include "wireguard/conn/std_bind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/udp_segment.h"

namespace corvane::wireguard::conn {

namespace {

constexpr std::uint32_t kClosedBit = 1u << 31;
// Control-message room per received message: receive coalescing delivers its segment size
// there.
constexpr std::size_t kControlSpace = 64;
// Datagrams per sendmmsg call; Send keeps its arrays on the stack.
constexpr int kSendChunk = 128;
constexpr int kPortRetries = 100;
// Room for one received message: more than any UDP payload, and as much as the kernel
// coalesces (it stops before the IP length field would overflow). Anything longer would be
// cut short by the kernel, never overflow our arrays.
constexpr std::size_t kMaxMessage = 65535;
// The most datagrams the kernel coalesces into one message (UDP_GRO_CNT_MAX).
constexpr int kMaxCoalesced = 64;
// Runs at least this long on average make reading each message straight into the entries
// (one message per call) cheaper than reading several and copying their datagrams apart.
constexpr std::size_t kScatterMinRun = 8;
// Calls in a row with shorter runs that end reading straight into the entries. One is not
// enough: a bulk flow's call now and then finds only the short tail of a burst queued, and
// the call after it would read and copy apart everything (about 6 % of a stream's calls).
constexpr int kShortCallsToStop = 4;
// Payload limits of one message sent with UDP_SEGMENT: the IP total length (IPv4) or payload
// length (IPv6) field must hold it with the UDP header.
constexpr std::size_t kMaxGSOPayload4 = 65535 - 20 - 8;
constexpr std::size_t kMaxGSOPayload6 = 65535 - 8;

const char* NetName(int family) {
  return family == AF_INET ? "udp4" : "udp6";
}

bool OffloadDisabledByEnvironment() {
  const char* v = std::getenv("CORVANE_UDP_OFFLOAD");
  return v && std::string_view(v) == "0";
}

}  // namespace

// Shared by the bind and its receive functions; survives reopening.
struct OffloadCounters {
  std::atomic<std::uint64_t> gso_messages{0};
  std::atomic<std::uint64_t> gso_datagrams{0};
  std::atomic<std::uint64_t> gso_fallbacks{0};
  std::atomic<std::uint64_t> gro_messages{0};
  std::atomic<std::uint64_t> gro_datagrams{0};
  std::atomic<std::uint64_t> gro_scattered{0};
};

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
  std::uint16_t Port() const { return port_; }
  void SetPort(std::uint16_t p) { port_ = p; }

  // Segmentation offload: on from Open when the kernel knows UDP_SEGMENT, off for good once
  // it refuses. "Confirmed" after the first message it took, so that a later EINVAL is
  // blamed on that batch rather than on the socket.
  bool Gso() const { return gso_.load(std::memory_order_relaxed); }
  void SetGso(bool on) { gso_.store(on, std::memory_order_relaxed); }
  bool GsoConfirmed() const { return gso_confirmed_.load(std::memory_order_relaxed); }
  void ConfirmGso() {
    if (!GsoConfirmed()) gso_confirmed_.store(true, std::memory_order_relaxed);
  }
  std::size_t MaxGsoPayload() const {
    return family_ == AF_INET ? kMaxGSOPayload4 : kMaxGSOPayload6;
  }
  // Receive coalescing, set once at Open.
  bool Gro() const { return gro_; }
  void SetGro(bool on) { gro_ = on; }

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
  bool Closed() const { return state_.load(std::memory_order_acquire) & kClosedBit; }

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
  std::atomic<bool> gso_{false};
  std::atomic<bool> gso_confirmed_{false};
  bool gro_ = false;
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

struct ListenOptions {
  std::uint32_t mark = 0;
  bool gso = false;
  bool gro = false;
  const std::function<base::Error(int fd, int family)>* control = nullptr;
};

base::Result<std::shared_ptr<UdpSocket>> Listen(int family, std::uint16_t port,
                                                const ListenOptions& opts) {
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
  if (opts.mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &opts.mark, sizeof opts.mark) != 0)
    return fail("setsockopt SO_MARK");
  if (opts.control && *opts.control) {
    if (base::Error err = (*opts.control)(fd, family))
      return base::Error::Wrap(base::Sprintf("listen %s :%d: control", NetName(family), port),
                               std::move(err));
  }
  // A kernel without either offload refuses the option; the socket then works without it.
  if (opts.gso) sock->SetGso(base::CanSegment(fd));
  if (opts.gro) {
    const int one = 1;
    sock->SetGro(::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0);
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  base::ToSockaddr(
      base::AddrPort(
          family == AF_INET ? base::Addr::IPv4Unspecified() : base::Addr::IPv6Unspecified(), port),
      &ss, &len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname");
  sock->SetPort(base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port());
  return sock;
}

// Anonymous memory mapped once; the kernel backs a page only when it is first written, so
// room reserved for the worst case costs nothing until traffic needs it.
class LazyArena {
 public:
  explicit LazyArena(std::size_t size) : size_(size) {
    if (size == 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
  }
  ~LazyArena() {
    if (data_) ::munmap(data_, size_);
  }
  LazyArena(const LazyArena&) = delete;
  LazyArena& operator=(const LazyArena&) = delete;
  std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The segment size of a coalesced message, 0 for a plain datagram.
std::size_t CoalescedSegment(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

// What one receive function reuses on every call.
//
// With coalescing the kernel may put a run of datagrams into one message, while the caller
// wants one datagram per entry. The messages are read straight into the caller's buffers
// (those of at least kMaxMessage bytes; smaller ones get a private region, so that no run
// is cut short), then spread out in place: working from the last message back, each run's
// datagrams move to the entries after it, which by then hold nothing still needed. A plain
// datagram that has not moved is never copied, so uncoalesced traffic costs what it did
// without the offload.
//
// Datagrams beyond the caller's entries go to a stash and are handed out by the next calls
// before anything new is read; the stash can take everything one call reads, so nothing is
// ever dropped whatever the kernel's limit on segments per run. To keep the stash for rare
// bursts, each call reads only about as many messages as the caller's entries hold
// datagrams at the run lengths last seen: all of them while traffic does not coalesce.
//
// While runs are long and the caller offers a full run's worth of entries, messages are read
// one at a time instead, scattered by the kernel over the entries at the segment size last
// seen (see ReceiveScattered): one system call per run, and no copy at all.
struct RecvState {
  RecvState(std::shared_ptr<UdpSocket> s, int batch, std::shared_ptr<OffloadCounters> c)
      : sock(std::move(s)),
        counters(std::move(c)),
        gro(sock->Gro()),
        msgs(batch),
        iovs(batch),
        names(batch),
        control(static_cast<std::size_t>(batch) * kControlSpace),
        reads(batch),
        regions(gro ? static_cast<std::size_t>(batch) * kMaxMessage : 0),
        stash(gro ? static_cast<std::size_t>(batch) * kMaxMessage : 0) {
    for (int i = 0; i < batch; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      h.msg_name = &names[i];
      h.msg_control = control.data() + static_cast<std::size_t>(i) * kControlSpace;
    }
    if (gro) {
      runs.resize(static_cast<std::size_t>(batch));
      split.resize(static_cast<std::size_t>(batch));
    }
    closed_context = base::Sprintf("read %s %s:%d", NetName(sock->family()),
                                   sock->family() == AF_INET ? "0.0.0.0" : "[::]", sock->Port());
  }

  RecvResult Receive(Buffers packets, std::span<int> sizes, std::span<Endpoint> eps) {
    const int n =
        static_cast<int>(std::min({packets.size(), sizes.size(), eps.size(), msgs.size()}));
    if (n == 0) return {};
    if (next_run < run_count) {
      if (sock->Closed()) {
        next_run = run_count = 0;
        return {0, base::Error::Wrap(closed_context, ErrClosed)};
      }
      return {TakeStashed(packets, sizes, eps, n), {}, true};
    }
    if (pending_err) {
      base::Error err = std::move(pending_err);
      pending_err = {};
      return {0, std::move(err)};
    }
    if (gro && scatter_segment > 0 && n >= kMaxCoalesced && Scatterable(packets, n))
      return ReceiveScattered(packets, sizes, eps, n);
    if (!sock->Acquire()) return {0, base::Error::Wrap(closed_context, ErrClosed)};
    const int m = gro ? std::min(n, reads) : n;
    for (int i = 0; i < m; ++i) {
      if (!gro) {
        iovs[i] = {packets[i].data(), packets[i].size()};
      } else if (packets[i].size() < kMaxMessage) {
        iovs[i] = {regions.data() + static_cast<std::size_t>(i) * kMaxMessage, kMaxMessage};
      } else {
        // No more: the stash is sized for kMaxMessage per message.
        iovs[i] = {packets[i].data(), kMaxMessage};
      }
      msghdr& h = msgs[i].msg_hdr;
      h.msg_namelen = sizeof names[i];
      h.msg_controllen = kControlSpace;
      h.msg_flags = 0;
    }
    int got;
    do {
      if (m == 1) {
        const ssize_t r = ::recvmsg(sock->fd(), &msgs[0].msg_hdr, 0);
        got = r < 0 ? -1 : 1;
        if (r >= 0) msgs[0].msg_len = static_cast<unsigned>(r);
      } else {
        // MSG_WAITFORONE: block for the first datagram only, then take what is queued.
        got =
            ::recvmmsg(sock->fd(), msgs.data(), static_cast<unsigned>(m), MSG_WAITFORONE, nullptr);
      }
    } while (got < 0 && errno == EINTR && !sock->Closed());
    const int err = errno;
    // After shutdown() the kernel reports an empty datagram rather than an error.
    const bool closed = sock->Closed();
    sock->Release();
    if (closed) return {0, base::Error::Wrap(closed_context, ErrClosed)};
    if (got < 0) return {0, base::Error::Wrap(closed_context, base::Error::FromErrno(err))};
    // As many messages as asked for: more are probably queued.
    if (gro) return {Split(got, packets, sizes, eps, n), {}, got == m};
    for (int i = 0; i < got; ++i) {
      sizes[i] = static_cast<int>(msgs[i].msg_len);
      eps[i] = SenderOf(i);
    }
    return {got, {}, got == m};
  }

  Endpoint SenderOf(int i) const {
    const msghdr& h = msgs[i].msg_hdr;
    return msgs[i].msg_len == 0 ? Endpoint()
                                : Endpoint(base::FromSockaddr(
                                      static_cast<const sockaddr*>(h.msg_name), h.msg_namelen));
  }

  // Hands out the got messages just read as datagrams in entries 0..n-1 and stashes the
  // rest; returns the number of entries filled.
  int Split(int got, Buffers packets, std::span<int> sizes, std::span<Endpoint> eps, int n) {
    std::size_t total = 0;
    std::uint64_t coalesced = 0, coalesced_datagrams = 0;
    for (int j = 0; j < got; ++j) {
      Message& msg = split[j];
      msg.data = static_cast<const std::uint8_t*>(iovs[j].iov_base);
      msg.len = msgs[j].msg_len;
      const std::size_t segment = CoalescedSegment(msgs[j].msg_hdr);
      msg.count = segment > 0 && msg.len > segment ? (msg.len + segment - 1) / segment : 1;
      msg.segment = msg.count > 1 ? segment : msg.len;
      msg.first = total;
      msg.ep = SenderOf(j);
      total += msg.count;
      if (msg.count > 1) {
        ++coalesced;
        coalesced_datagrams += msg.count;
      }
    }
    if (coalesced) {
      counters->gro_messages.fetch_add(coalesced, std::memory_order_relaxed);
      counters->gro_datagrams.fetch_add(coalesced_datagrams, std::memory_order_relaxed);
    }
    std::size_t seen = 0;
    for (int j = 0; j < got; ++j)
      if (split[j].count > 1) seen = split[j].segment;
    Learn(seen, got, total);
    const auto slots = static_cast<std::size_t>(n);
    // Read about as many messages next time as fill the caller's entries at this run length.
    reads = total > static_cast<std::size_t>(got)
                ? std::max<int>(1, static_cast<int>(slots * static_cast<std::size_t>(got) / total))
                : static_cast<int>(msgs.size());

    // The overflow first, while every message is still where the kernel put it.
    if (total > slots) {
      std::size_t used = 0;
      run_count = next_run = 0;
      for (int j = 0; j < got; ++j) {
        const Message& msg = split[j];
        if (msg.first + msg.count <= slots) continue;
        const std::size_t skip = slots > msg.first ? slots - msg.first : 0;
        const std::size_t offset = skip * msg.segment;
        const std::size_t bytes = msg.len - offset;
        std::memcpy(stash.data() + used, msg.data + offset, bytes);
        runs[run_count++] = {used, bytes, msg.segment, msg.count - skip, msg.ep};
        used += bytes;
      }
    }
    // Then spread the rest out from the back: message j only ever moves forward, into entries
    // whose own message has been handled already.
    for (int j = got - 1; j >= 0; --j) {
      const Message& msg = split[j];
      if (msg.first >= slots) continue;
      const std::size_t count = std::min(msg.count, slots - msg.first);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t to = msg.first + k;
        const std::size_t offset = k * msg.segment;
        const std::size_t size = std::min(msg.segment, msg.len - offset);
        std::span<std::uint8_t> dst = packets[to];
        const std::size_t copy = std::min(size, dst.size());
        if (dst.data() != msg.data + offset) std::memcpy(dst.data(), msg.data + offset, copy);
        sizes[to] = static_cast<int>(copy);
        eps[to] = size == 0 ? Endpoint() : msg.ep;
      }
    }
    return static_cast<int>(std::min(total, slots));
  }

  // Remembers the segment size of the runs arriving and whether they are long enough to read
  // scattered.
  void Learn(std::size_t segment, int messages, std::size_t datagrams) {
    if (segment > 0) last_segment = segment;
    const bool long_runs = datagrams >= kScatterMinRun * static_cast<std::size_t>(messages);
    short_calls = long_runs ? 0 : short_calls + 1;
    const bool keep = scatter_segment > 0 && short_calls < kShortCallsToStop;
    scatter_segment = long_runs || keep ? last_segment : 0;
  }

  bool Scatterable(Buffers packets, int n) const {
    for (int i = 0; i < n; ++i)
      if (packets[i].size() < scatter_segment) return false;
    return true;
  }

  // Reads messages one at a time, each spread by the kernel over the next kMaxCoalesced
  // entries at the segment size last seen, so a run's datagrams land where they belong
  // without a copy. A message cut at another size (the flow changed) is gathered and split
  // by copying, and its size is used from then on. Stops when fewer entries are left than a
  // message may hold, or when nothing more is queued.
  RecvResult ReceiveScattered(Buffers packets, std::span<int> sizes, std::span<Endpoint> eps,
                              int n) {
    int used = 0;
    int messages = 0;
    bool drained = false;  // the last read found nothing queued
    std::size_t seg_seen = 0;
    std::uint64_t coalesced = 0, coalesced_datagrams = 0;
    while (n - used >= kMaxCoalesced) {
      const std::size_t s = scatter_segment;
      for (int k = 0; k < kMaxCoalesced; ++k) scatter_iov[k] = {packets[used + k].data(), s};
      // Whatever a larger segment size carries past the entries.
      scatter_iov[kMaxCoalesced] = {regions.data(), kMaxMessage};
      msghdr& h = msgs[0].msg_hdr;
      h.msg_iov = scatter_iov.data();
      h.msg_iovlen = scatter_iov.size();
      h.msg_namelen = sizeof names[0];
      h.msg_controllen = kControlSpace;
      h.msg_flags = 0;
      if (!sock->Acquire()) {
        h.msg_iov = &iovs[0];
        h.msg_iovlen = 1;
        if (used > 0) break;
        return {0, base::Error::Wrap(closed_context, ErrClosed)};
      }
      ssize_t r;
      do {
        r = ::recvmsg(sock->fd(), &h, used == 0 ? 0 : MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR && used == 0 && !sock->Closed());
      const int err = errno;
      const bool closed = sock->Closed();
      sock->Release();
      h.msg_iov = &iovs[0];
      h.msg_iovlen = 1;
      if (closed) {
        if (used > 0) break;
        return {0, base::Error::Wrap(closed_context, ErrClosed)};
      }
      if (r < 0) {
        if (used == 0) return {0, base::Error::Wrap(closed_context, base::Error::FromErrno(err))};
        // What was read goes out now; a real error waits for the next call.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
          pending_err = base::Error::Wrap(closed_context, base::Error::FromErrno(err));
        drained = true;
        break;
      }
      msgs[0].msg_len = static_cast<unsigned>(r);
      const auto len = static_cast<std::size_t>(r);
      const Endpoint ep = SenderOf(0);
      const std::size_t g = CoalescedSegment(h);
      const std::size_t segment = g > 0 && len > g ? g : len;
      // The kernel coalesces at most kMaxCoalesced; should one ever do more, what does not
      // fit the entries left is dropped rather than read past them.
      const std::size_t count = std::min<std::size_t>(len == 0 ? 1 : (len + segment - 1) / segment,
                                                      static_cast<std::size_t>(n - used));
      if (count > 1) {
        ++coalesced;
        coalesced_datagrams += count;
        seg_seen = segment;
      }
      ++messages;
      // Datagram k lies at the start of entry used + k when the run was cut at size s, or
      // when a single datagram fit the first entry; anything else is laid out again.
      const bool in_place =
          count == 1 ? len <= s : segment == s && count <= static_cast<std::size_t>(kMaxCoalesced);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t off = k * segment;
        std::size_t size = std::min(segment, len - off);
        if (!in_place) size = std::min(size, packets[used + static_cast<int>(k)].size());
        sizes[used + static_cast<int>(k)] = static_cast<int>(size);
        eps[used + static_cast<int>(k)] = len == 0 ? Endpoint() : ep;
      }
      if (!in_place) GatherAndSplit(packets, used, len, segment, count, s);
      used += static_cast<int>(count);
    }
    if (coalesced) {
      counters->gro_messages.fetch_add(coalesced, std::memory_order_relaxed);
      counters->gro_datagrams.fetch_add(coalesced_datagrams, std::memory_order_relaxed);
    }
    counters->gro_scattered.fetch_add(static_cast<std::uint64_t>(messages),
                                      std::memory_order_relaxed);
    Learn(seg_seen, messages, static_cast<std::size_t>(used));
    return {used, {}, !drained};
  }

  // Byte i of a message read scattered at stride s.
  const std::uint8_t* ScatteredAt(Buffers packets, int first, std::size_t i, std::size_t s) const {
    const std::size_t k = i / s;
    if (k < static_cast<std::size_t>(kMaxCoalesced))
      return packets[first + static_cast<int>(k)].data() + i % s;
    return regions.data() + (i - static_cast<std::size_t>(kMaxCoalesced) * s);
  }

  // A message read at stride s whose datagrams are not of size s: gather it in the stash,
  // then put datagram k (of count) at the start of entry first + k.
  void GatherAndSplit(Buffers packets, int first, std::size_t len, std::size_t segment,
                      std::size_t count, std::size_t s) {
    std::uint8_t* flat = stash.data();
    for (std::size_t i = 0; i < len;) {
      const std::size_t k = i / s;
      const std::size_t chunk =
          k < static_cast<std::size_t>(kMaxCoalesced) ? std::min(s - i % s, len - i) : len - i;
      std::memcpy(flat + i, ScatteredAt(packets, first, i, s), chunk);
      i += chunk;
    }
    for (std::size_t off = 0, k = 0; off < len && k < count; off += segment, ++k) {
      std::span<std::uint8_t> dst = packets[first + static_cast<int>(k)];
      std::memcpy(dst.data(), flat + off, std::min({segment, len - off, dst.size()}));
    }
  }

  int TakeStashed(Buffers packets, std::span<int> sizes, std::span<Endpoint> eps, int n) {
    int i = 0;
    while (i < n && next_run < run_count) {
      Run& run = runs[next_run];
      const std::size_t size = std::min(run.segment, run.len);
      const std::size_t copy = std::min(size, packets[i].size());
      std::memcpy(packets[i].data(), stash.data() + run.offset, copy);
      sizes[i] = static_cast<int>(copy);
      eps[i] = size == 0 ? Endpoint() : run.ep;
      ++i;
      run.offset += size;
      run.len -= size;
      if (--run.count == 0) ++next_run;
    }
    if (next_run == run_count) next_run = run_count = 0;
    return i;
  }

  // One message as read: count datagrams of segment bytes (the last may be shorter), the
  // first of which goes to entry first.
  struct Message {
    const std::uint8_t* data;
    std::size_t len;
    std::size_t segment;
    std::size_t count;
    std::size_t first;
    Endpoint ep;
  };
  // Stashed datagrams of one message, not yet handed out.
  struct Run {
    std::size_t offset;  // in stash
    std::size_t len;
    std::size_t segment;
    std::size_t count;
    Endpoint ep;
  };

  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<OffloadCounters> counters;
  const bool gro;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_in6> names;  // large enough for either family
  std::vector<unsigned char> control;
  std::string closed_context;
  // Coalescing only.
  int reads;          // messages to ask for next
  LazyArena regions;  // kMaxMessage per message, for callers' smaller buffers
  LazyArena stash;    // kMaxMessage per message
  std::vector<Message> split;
  std::vector<Run> runs;
  std::size_t next_run = 0;
  std::size_t run_count = 0;
  // Reading scattered: the segment size to cut at (0: read messages whole), the last size
  // seen, the vector, and an error met after datagrams were already read.
  std::size_t scatter_segment = 0;
  std::size_t last_segment = 0;
  int short_calls = 0;  // calls in a row whose runs were shorter than kScatterMinRun
  std::vector<iovec> scatter_iov = std::vector<iovec>(kMaxCoalesced + 1);
  base::Error pending_err;
};

ReceiveFunc MakeReceiveFunc(std::shared_ptr<UdpSocket> sock, int batch,
                            std::shared_ptr<OffloadCounters> counters) {
  const char* name = sock->family() == AF_INET ? "v4" : "v6";
  auto state = std::make_shared<RecvState>(std::move(sock), batch, std::move(counters));
  return ReceiveFunc{[state](Buffers packets, std::span<int> sizes, std::span<Endpoint> eps) {
                       return state->Receive(packets, sizes, eps);
                     },
                     name};
}

base::Error SendErrno(const UdpSocket& sock, const char* op, int err) {
  // A Send racing Close sees EPIPE from the shut socket; report it as the close it is.
  if (sock.Closed()) return base::Error::Wrap(op, ErrClosed);
  return base::Error::Wrap(op, base::Error::FromErrno(err));
}

// Sends bufs with sendmmsg, chunk datagrams per call. With segmentation offload, a run of
// datagrams of one size (the last may be shorter) becomes one message whose iovecs point at
// the caller's buffers, so nothing is copied; the kernel cuts it at the segment size.
base::Error SendBatched(UdpSocket& sock, Buffers bufs, sockaddr_storage& dst, socklen_t dst_len,
                        std::size_t chunk, OffloadCounters& counters) {
  // Per call, on the stack: about 14 KiB.
  mmsghdr msgs[kSendChunk];
  iovec iovs[kSendChunk];
  struct alignas(cmsghdr) Control {
    unsigned char bytes[base::kUDPSegmentSpace];
  } controls[kSendChunk];
  std::uint8_t firsts[kSendChunk];  // each message's first datagram in the chunk
  static_assert(kSendChunk <= 256);

  bool gso = sock.Gso();
  const std::size_t max_payload = sock.MaxGsoPayload();
  std::uint64_t gso_messages = 0, gso_datagrams = 0;
  bool suspect = false;  // the offload is refused and to be turned off if plain sends work
  base::Error err;
  for (std::size_t start = 0; start < bufs.size() && !err;) {
    const std::size_t count = std::min(chunk, bufs.size() - start);
    std::size_t nmsgs = 0;
    for (std::size_t i = 0; i < count;) {
      const std::size_t segment = bufs[start + i].size();
      iovs[i] = {bufs[start + i].data(), segment};
      std::size_t end = i + 1;
      // A zero-length datagram cannot be a segment; a run of one needs no segmenting.
      if (gso && segment > 0 && segment <= max_payload) {
        std::size_t total = segment;
        while (end < count && end - i < static_cast<std::size_t>(StdNetBind::kMaxSegments)) {
          const std::size_t size = bufs[start + end].size();
          if (size == 0 || size > segment || total + size > max_payload) break;
          iovs[end] = {bufs[start + end].data(), size};
          total += size;
          ++end;
          if (size < segment) break;  // only the last may be shorter
        }
      }
      msghdr& h = msgs[nmsgs].msg_hdr;
      h = msghdr{};
      h.msg_name = &dst;
      h.msg_namelen = dst_len;
      h.msg_iov = &iovs[i];
      h.msg_iovlen = end - i;
      if (end - i > 1)
        base::SetUDPSegment(h, controls[nmsgs].bytes, static_cast<std::uint16_t>(segment));
      firsts[nmsgs++] = static_cast<std::uint8_t>(i);
      i = end;
    }

    // sendmmsg stops at a failing message and reports only the ones before it; the failure
    // itself comes back when the rest is sent again.
    std::size_t resume = count;  // where to go on without segmenting, if refused
    for (std::size_t done = 0; done < nmsgs;) {
      const int r =
          ::sendmmsg(sock.fd(), msgs + done, static_cast<unsigned>(nmsgs - done), MSG_NOSIGNAL);
      if (r < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (msgs[done].msg_hdr.msg_iovlen > 1 && base::UDPSegmentRefused(e) && !sock.Closed()) {
          // Off for good only if the first datagram then goes plain (not an EINVAL for
          // port 0, say).
          suspect = base::SegmentingRefusedForGood(e, sock.GsoConfirmed());
          counters.gso_fallbacks.fetch_add(1, std::memory_order_relaxed);
          gso = false;
          resume = firsts[done];
          break;
        }
        suspect = false;
        err = SendErrno(sock, "sendmmsg", e);
        break;
      }
      if (suspect) {
        sock.SetGso(false);
        suspect = false;
      }
      const std::uint64_t before = gso_messages;
      for (std::size_t k = done; k < done + static_cast<std::size_t>(r); ++k) {
        if (msgs[k].msg_hdr.msg_iovlen > 1) {
          ++gso_messages;
          gso_datagrams += msgs[k].msg_hdr.msg_iovlen;
        }
      }
      if (gso_messages != before) sock.ConfirmGso();
      done += static_cast<std::size_t>(r);
    }
    start += resume;
  }
  if (gso_messages) {
    counters.gso_messages.fetch_add(gso_messages, std::memory_order_relaxed);
    counters.gso_datagrams.fetch_add(gso_datagrams, std::memory_order_relaxed);
  }
  return err;
}

}  // namespace

StdNetBind::StdNetBind(Options options)
    : batch_size_(std::clamp(options.batch_size, 1, kMaxBatchSize)),
      gso_(options.gso && batch_size_ > 1 && !OffloadDisabledByEnvironment()),
      gro_(options.gro && batch_size_ > 1 && !OffloadDisabledByEnvironment()),
      counters_(std::make_shared<OffloadCounters>()),
      control_(std::move(options.control)) {}

StdNetBind::~StdNetBind() {
  (void)Close();  // closing on the way out: its error changes nothing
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

  const ListenOptions opts{.mark = mark_, .gso = gso_, .gro = gro_, .control = &control_};
  std::shared_ptr<UdpSocket> v4, v6;
  for (int retries = 0;; ++retries) {
    auto r4 = Listen(AF_INET, port, opts);
    if (!r4.ok() && !r4.error().IsErrno(EAFNOSUPPORT)) return r4.error();
    v4 = r4.ok() ? std::move(*r4) : nullptr;

    // The same number for IPv6, so that peers can reach us on either family.
    auto r6 = Listen(AF_INET6, v4 ? v4->Port() : port, opts);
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
  opened.port = v4 ? v4->Port() : v6->Port();
  if (v4) opened.fns.push_back(MakeReceiveFunc(v4, batch_size_, counters_));
  if (v6) opened.fns.push_back(MakeReceiveFunc(v6, batch_size_, counters_));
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
    err = SendBatched(*sock, bufs, dst, dst_len, std::min(kSendChunk, batch_size_), *counters_);
  }
  sock->Release();
  return err;
}

StdNetBind::OffloadStats StdNetBind::Offload() const {
  OffloadStats st;
  {
    std::lock_guard lock(mu_);
    st.gso_v4 = v4_ && v4_->Gso();
    st.gso_v6 = v6_ && v6_->Gso();
    st.gro_v4 = v4_ && v4_->Gro();
    st.gro_v6 = v6_ && v6_->Gro();
  }
  st.gso_messages = counters_->gso_messages.load(std::memory_order_relaxed);
  st.gso_datagrams = counters_->gso_datagrams.load(std::memory_order_relaxed);
  st.gso_fallbacks = counters_->gso_fallbacks.load(std::memory_order_relaxed);
  st.gro_messages = counters_->gro_messages.load(std::memory_order_relaxed);
  st.gro_datagrams = counters_->gro_datagrams.load(std::memory_order_relaxed);
  st.gro_scattered = counters_->gro_scattered.load(std::memory_order_relaxed);
  return st;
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
