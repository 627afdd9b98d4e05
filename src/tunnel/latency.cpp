// The latency prober and the ICMP pinger behind it.

#include "tunnel/latency.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/checksum.h"
#include "tunnel/flowkey.h"

namespace corvane::tunnel {

namespace {

// Closes the socket on every return path of Ping. Copying is deleted because two copies would
// close the same descriptor twice.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::array<std::uint8_t, 16> LatencyProbePayload(base::SystemTime now) {
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), kLatencyProbeMagic, sizeof kLatencyProbeMagic);
  const auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  // The highest byte goes first: i = 0 shifts by 56 into out[8], i = 7 shifts by 0 into out[15].
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(ns >> (56 - 8 * i));
  return out;
}

// The cast to microseconds truncates: 1,234,567 ns becomes 1234 µs and gives 1.234.
double RoundTripMillis(base::Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

// Sends a single request, then reads until a packet matches both sequence number and payload;
// anything else is skipped without extending the deadline.
base::Result<base::Duration> IcmpPinger::Ping(const base::Context& ctx, base::Addr addr,
                                              std::span<const std::uint8_t> payload,
                                              base::Duration timeout) {
  if (!addr.Is4()) return base::Error::New("latency probe supports only IPv4 addresses");

  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  // Only a permission error leads to the raw socket; other errors are reported below.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    // Outside the ping group range: a raw socket serves a privileged daemon as well.
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return base::Errorf("latency probe socket: %w", base::Error::FromErrno(errno));
  SocketCloser closer(fd);

  base::MonoTime deadline = std::chrono::steady_clock::now() + timeout;
  // The earlier limit wins: with a timeout of 2 s and a context ending in 1 s, waiting stops after
  // 1 s.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The low 16 bits of the clock, so 0x12345 gives 0x2345, sent as 0x23 and 0x45. Values can
  // repeat, which is why the payload is compared too.
  const auto seq = static_cast<std::uint16_t>(now_ns & 0xffff);
  std::vector<std::uint8_t> msg(8 + payload.size());
  msg[0] = 8;  // echo request
  msg[4] = static_cast<std::uint8_t>(kIdentifier >> 8);
  msg[5] = static_cast<std::uint8_t>(kIdentifier);
  msg[6] = static_cast<std::uint8_t>(seq >> 8);
  msg[7] = static_cast<std::uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), msg.begin() + 8);
  // Computed last, over the complete message with its checksum bytes still zero, as ICMP requires.
  const std::uint16_t sum = base::checksum::Finish(base::checksum::Sum(msg));
  msg[2] = static_cast<std::uint8_t>(sum >> 8);
  msg[3] = static_cast<std::uint8_t>(sum);

  sockaddr_storage to{};
  socklen_t to_len = 0;
  base::ToSockaddr(base::AddrPort(addr, 0), &to, &to_len);
  // Taken right before sending, so opening the socket does not count towards the round trip.
  const auto start = std::chrono::steady_clock::now();
  if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len) < 0)
    return base::Errorf("latency probe send: %w", base::Error::FromErrno(errno));

  std::uint8_t buf[1500];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (ctx.Done()) return ctx.Err();
    if (now >= deadline) return base::Error::New("latency probe read: i/o timeout");
    // Short waits, so that an ended context is noticed soon.
    const auto left = std::min<base::Duration>(deadline - now, std::chrono::milliseconds(100));
    // The wait is rounded up and at least 1 ms: with 0.3 ms left, a poll of 0 ms would return at
    // once and the loop would spin.
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1,
                         static_cast<int>(std::max<std::int64_t>(
                             1, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
    if (r < 0 && errno != EINTR)
      return base::Errorf("latency probe read: %w", base::Error::FromErrno(errno));
    // A timeout or a signal goes back to the top, where the context and the deadline are checked.
    if (r <= 0) continue;
    // A socket reported as readable may still have nothing to deliver; without MSG_DONTWAIT the
    // call could then block past the deadline.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Errorf("latency probe read: %w", base::Error::FromErrno(errno));
    }
    std::span<const std::uint8_t> icmp(buf, static_cast<std::size_t>(n));
    // A raw IPv4 socket delivers the IP header as well. Its length is in the low four bits of the
    // first byte, in 32-bit words: 0x45 gives 5 * 4 = 20 bytes to skip.
    if (raw) {
      if (icmp.size() < 20 || (icmp[0] >> 4) != 4) continue;
      const std::size_t ihl = static_cast<std::size_t>(icmp[0] & 0x0f) * 4;
      if (ihl < 20 || icmp.size() < ihl) continue;
      icmp = icmp.subspan(ihl);
    }
    if (icmp.size() < 8) continue;
    if (icmp[0] != 0 && icmp[0] != 8) continue;  // echo reply or request
    // It carries the same sequence number and payload, so it would pass the checks below and end
    // the measurement too early.
    if (icmp[0] == 8 && raw) continue;           // our own request, seen on the raw socket
    const auto got_seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
    // The identifier is not compared, since Linux replaces it with its own on an unprivileged ICMP
    // socket.
    if (got_seq != seq) continue;
    std::span<const std::uint8_t> data = icmp.subspan(8);
    // Lengths must agree too. The prober's payloads contain their sending time, so a late reply to
    // an earlier ping does not match.
    if (!std::equal(data.begin(), data.end(), payload.begin(), payload.end())) continue;
    return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  }
}

// Hands out a shared reference so that pings run without mu_: Get does not wait for them, and
// SetPinger can swap the pinger while the old one is still in use.
std::shared_ptr<Pinger> LatencyProber::Current() const {
  std::lock_guard lock(mu_);
  return p_;
}

void LatencyProber::SetPinger(std::shared_ptr<Pinger> p) {
  std::lock_guard lock(mu_);
  p_ = std::move(p);
}

std::optional<double> LatencyProber::Get(const std::string& key_hex) const {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key_hex);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

void LatencyProber::Set(const std::string& key_hex, double ms) {
  std::lock_guard lock(mu_);
  by_key_[key_hex] = ms;
}

void LatencyProber::clear(const std::string& key_hex) {
  std::lock_guard lock(mu_);
  by_key_.erase(key_hex);
}

// Uses one pinger for the whole pass; a replacement set meanwhile serves from the next pass on.
// Entries of peers not in targets are left as they are.
void LatencyProber::RunOnce(const base::Context& ctx, const std::vector<ProbeTarget>& targets) {
  auto p = Current();
  if (!p) return;
  for (const ProbeTarget& t : targets) {
    if (ctx.Done()) return;
    const auto payload = LatencyProbePayload(std::chrono::system_clock::now());
    auto rtt = p->Ping(ctx, t.addr, payload, kTimeout);
    if (!rtt) {
      // A ping cut short by the context also counts as failed and drops the entry.
      clear(t.pub_key_hex);
    } else {
      Set(t.pub_key_hex, RoundTripMillis(*rtt));
    }
  }
}

void LatencyProber::Run(const base::Context& ctx,
                        const std::function<std::vector<ProbeTarget>()>& targets) {
  // Passes never overlap; ticks missed during a long pass are not made up.
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!ctx.WaitUntil(next)) {
    // Asked again at each tick, so a pass works on the current peers.
    const auto list = targets();
    if (!list.empty()) RunOnce(ctx, list);
    // Stays on the original grid: with 15 s, a pass that starts at 15 and ends at 35 skips 30 and
    // the next starts at 45. An interval of zero would never get past now.
    next += interval_;
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval_;
  }
}

// The result may be shorter than count, and is empty without a pinger or when count is zero or
// negative.
std::vector<double> LatencyProber::ProbeOnce(const base::Context& ctx, base::Addr addr, int count) {
  std::vector<double> out;
  auto p = Current();
  if (!p) return out;
  for (int i = 0; i < count && !ctx.Done(); ++i) {
    const auto payload = LatencyProbePayload(std::chrono::system_clock::now());
    if (auto rtt = p->Ping(ctx, addr, payload, kTimeout)) out.push_back(RoundTripMillis(*rtt));
  }
  return out;
}

}  // namespace corvane::tunnel
