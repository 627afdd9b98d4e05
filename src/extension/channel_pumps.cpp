#include "extension/channel_pumps.h"

#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/context.h"
#include "base/fdwait.h"
#include "base/log.h"
#include "extension/provider.h"

namespace corvane::extension {
namespace {

// The virtio-net header in front of each packet of the TUN: flags, then the segmentation
// type; the rest (sizes and checksum offsets) is the daemon's to read.
constexpr std::size_t kHdr = 10;
constexpr std::uint8_t kNeedsCsum = 1;
// UDP segmentation; newer than the system's headers. The kernel takes both or neither.
constexpr unsigned kTunFUso4 = 0x20;
constexpr unsigned kTunFUso6 = 0x40;

constexpr int kBatch = 64;
// A packet of the TUN with its header: up to 64 KiB of IPv6 payload behind 40 bytes of
// header, and the header in front of it.
constexpr std::size_t kSlot = 65536 + 128;
// A batch of large packets goes out before it grows past this, so the first of them does
// not wait for the TUN reads of all the others.
constexpr std::size_t kBatchBytes = 1 << 20;
constexpr std::int64_t kLoggedWriteErrors = 8;

bool IsBare(const std::uint8_t* first) {
  const int version = first[0] >> 4;
  return version == 4 || version == 6;
}

unsigned TunFlags(std::uint8_t format) {
  unsigned f = 0;
  if ((format & kChannelVnet) == 0) return 0;
  f |= TUN_F_CSUM;
  if (format & kChannelTso4) f |= TUN_F_TSO4;
  if (format & kChannelTso6) f |= TUN_F_TSO6;
  if (format & (kChannelTso4 | kChannelTso6)) f |= TUN_F_TSO_ECN;
  if (format & kChannelUso) f |= kTunFUso4 | kTunFUso6;
  return f;
}

// Bundled packets are small ones; a bundle stays well inside a datagram.
constexpr std::size_t kBundleSmall = 2048;
constexpr std::size_t kBundleMax = 32 << 10;
constexpr std::size_t kBundleEntries = 64;

// The read pump's pause after a batch of at least kHoldAfter small packets: at a few hundred
// thousand small packets a second, enough for a batch of several. Large packets cost a wake-up
// per tens of kilobytes and go on as they come.
constexpr std::chrono::microseconds kHold{20};
constexpr int kHoldAfter = 2;
constexpr unsigned long kHoldSlackNs = 1'000;

}  // namespace

void PlanDatagrams(std::span<const std::span<std::uint8_t>> packets, bool bundles,
                   DatagramPlan& plan) {
  // Room for every packet with its length and one marker each: pointers into iov stay.
  plan.iov.resize(3 * packets.size());
  plan.lens.resize(packets.size());
  plan.msgs.clear();
  plan.counts.clear();
  static const std::uint8_t kMarker = kBundleMarker;
  std::size_t iv = 0;
  int open = -1;  // the bundle being filled
  std::size_t open_bytes = 0;
  auto close = [&] {
    if (open < 0) return;
    msghdr& h = plan.msgs[static_cast<std::size_t>(open)].msg_hdr;
    // A bundle of one goes as the packet alone.
    if (plan.counts[static_cast<std::size_t>(open)] == 1) {
      h.msg_iov += 2;
      h.msg_iovlen = 1;
    }
    open = -1;
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::span<std::uint8_t> p = packets[i];
    const bool small = bundles && p.size() > kHdr && p.size() <= kBundleSmall && p[1] == 0;
    if (small && open >= 0 &&
        (open_bytes + 2 + p.size() > kBundleMax ||
         plan.counts[static_cast<std::size_t>(open)] == static_cast<int>(kBundleEntries)))
      close();
    if (small) {
      if (open < 0) {
        plan.iov[iv] = {const_cast<std::uint8_t*>(&kMarker), 1};
        plan.msgs.push_back({});
        plan.msgs.back().msg_hdr.msg_iov = &plan.iov[iv++];
        plan.msgs.back().msg_hdr.msg_iovlen = 1;
        plan.counts.push_back(0);
        open = static_cast<int>(plan.msgs.size()) - 1;
        open_bytes = 1;
      }
      plan.lens[i] = htons(static_cast<std::uint16_t>(p.size()));
      plan.iov[iv++] = {&plan.lens[i], 2};
      plan.iov[iv++] = {p.data(), p.size()};
      plan.msgs[static_cast<std::size_t>(open)].msg_hdr.msg_iovlen += 2;
      ++plan.counts[static_cast<std::size_t>(open)];
      open_bytes += 2 + p.size();
      continue;
    }
    close();
    plan.iov[iv] = {p.data(), p.size()};
    plan.msgs.push_back({});
    plan.msgs.back().msg_hdr.msg_iov = &plan.iov[iv++];
    plan.msgs.back().msg_hdr.msg_iovlen = 1;
    plan.counts.push_back(1);
  }
  close();
}

bool ForEachBundled(std::span<const std::uint8_t> bundle,
                    const std::function<void(std::span<const std::uint8_t>)>& fn) {
  std::size_t i = 1;
  while (i < bundle.size()) {
    if (bundle.size() - i < 2) return false;
    const std::size_t len = static_cast<std::size_t>(bundle[i] << 8 | bundle[i + 1]);
    i += 2;
    if (len <= kHdr || len > bundle.size() - i) return false;
    fn(bundle.subspan(i, len));
    i += len;
  }
  return true;
}

ChannelTun::ChannelTun(int fd) : fd_(fd) {
  ifreq ifr{};
  if (::ioctl(fd_, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_VNET_HDR) == 0) return;
  int size = static_cast<int>(kHdr);
  if (::ioctl(fd_, TUNSETVNETHDRSZ, &size) != 0) {
    int current = 0;
    if (::ioctl(fd_, TUNGETVNETHDRSZ, &current) != 0 || current != size) return;
  }
  vnet_ = true;
  // What the kernel grants, best first: it refuses a whole request that holds a flag it does
  // not know.
  const std::uint8_t tries[] = {kChannelTso4 | kChannelTso6 | kChannelUso,
                                kChannelTso4 | kChannelTso6, 0};
  offered_ = kChannelVnet | kChannelBundles;
  for (std::uint8_t t : tries) {
    const std::uint8_t format = kChannelVnet | kChannelBundles | t;
    if (::ioctl(fd_, TUNSETOFFLOAD, static_cast<unsigned long>(TunFlags(format))) == 0) {
      offered_ = format;
      break;
    }
  }
  UseOffloads(0);
}

ChannelTun::~ChannelTun() {
  if (fd_ >= 0) ::close(fd_);
}

void ChannelTun::UseOffloads(std::uint8_t taken) const {
  if (!vnet_) return;
  const std::uint8_t both = (offered_ & taken & kChannelVnet) ? (offered_ & taken) : 0;
  if (::ioctl(fd_, TUNSETOFFLOAD, static_cast<unsigned long>(TunFlags(both))) != 0) {
    base::log::Warn("tunnel_provider.tun.offload_failed", {{"errno", errno}});
  }
}

void RunReadPump(const base::Context& ctx, ProviderState& state, std::int64_t g,
                 const ChannelTun& tun, const std::function<void(const OutboundSyn&)>& on_syn) {
  base::ContextWaker waker(ctx);
  const std::size_t lead = tun.Vnet() ? kHdr : 0;
  std::vector<std::uint8_t> storage(kBatch * kSlot);
  std::vector<std::size_t> lens(kBatch);
  std::vector<std::span<std::uint8_t>> packets;
  DatagramPlan plan;
  // Waits only once a read found nothing: under load the next packet is already there.
  bool drained = true;
  // A pump that waits on the TUN is woken by the sending program, which pays for the wake-up;
  // one that catches up after every few packets costs the sender a wake-up each time. After a
  // batch of several small packets, a stream, the pump pauses instead and lets the next ones
  // queue up. A lone packet (a ping, a lone ACK) is waited for as before, so it waits no longer.
  ::prctl(PR_SET_TIMERSLACK, kHoldSlackNs, 0, 0, 0);  // this thread only: a pause, not 50 µs
  bool hold = false;
  for (;;) {
    if (drained && hold) {
      if (!base::SleepFor(ctx, kHold)) return;
    } else if (drained && base::WaitFd(ctx, waker, tun.fd(), POLLIN)) {
      return;
    }
    if (ctx.Done()) return;
    int count = 0;
    std::size_t bytes = 0;
    drained = false;
    while (count < kBatch && bytes < kBatchBytes) {
      const ssize_t n = ::read(tun.fd(), storage.data() + count * kSlot, kSlot);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          drained = true;
          break;
        }
        base::log::Error("tunnel_provider.outbound.read_failed", {{"errno", errno}});
        return;
      }
      lens[count++] = static_cast<std::size_t>(n);
      bytes += static_cast<std::size_t>(n);
    }
    hold = count >= kHoldAfter && bytes <= static_cast<std::size_t>(count) * kBundleSmall;
    if (count == 0) continue;
    auto channel = state.SessionFD(g);
    if (!channel) {
      if (state.IsCurrentStart(g)) continue;  // being rebuilt: this batch is dropped
      return;
    }
    // Whether this channel's daemon takes the packets as the TUN gave them.
    const std::uint8_t format = channel->PeerFormat();
    const bool whole = lead > 0 && (format & kChannelVnet) != 0;
    const ReadStats after = state.AddBatch(count);
    packets.clear();
    for (int i = 0; i < count; ++i) {
      std::uint8_t* slot = storage.data() + i * kSlot;
      if (lens[i] <= lead) continue;
      std::uint8_t* pkt = slot + lead;
      const std::size_t len = lens[i] - lead;
      // A segmentation packet, or one whose checksum is left to the reader, can only have
      // been queued while an earlier channel took them: a daemon of bare packets cannot
      // use it (the sender sends it again).
      if (lead > 0 && !whole && (slot[1] != 0 || (slot[0] & kNeedsCsum) != 0)) continue;
      if (on_syn) {
        OutboundSyn syn;
        if (ParseOverlaySyn(pkt, len, syn)) on_syn(syn);
      }
      packets.emplace_back(whole ? slot : pkt, whole ? lens[i] : len);
    }
    PlanDatagrams(packets, whole && (format & kChannelBundles) != 0, plan);
    std::vector<mmsghdr>& msgs = plan.msgs;
    const int m = static_cast<int>(msgs.size());
    for (int sent = 0; sent < m;) {
      const int r = ::sendmmsg(channel->fd(), msgs.data() + sent, m - sent, MSG_NOSIGNAL);
      if (r > 0) {
        sent += r;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      const int e = r < 0 ? errno : EIO;
      const std::int64_t errs = state.AddWriteError();
      if (errs <= kLoggedWriteErrors) {
        base::log::Error(
            "tunnel_provider.outbound.write_failed",
            {{"errno", e}, {"len", msgs[sent].msg_hdr.msg_iov[0].iov_len}, {"fd", channel->fd()}});
      }
      ++sent;  // that packet is lost; the next goes as usual
    }
    if (after.batches < 6 || after.batches % 16384 == 0) {
      const ReadStats now = state.Stats();
      base::log::Info("tunnel_provider.outbound_stats.changed", {{"batches", now.batches},
                                                                 {"packets", now.packets},
                                                                 {"write_errs", now.write_errs},
                                                                 {"fd", channel->fd()}});
    }
  }
}

namespace {

void WriteToTun(int fd, const std::uint8_t* data, std::size_t len) {
  for (;;) {
    const ssize_t w = ::write(fd, data, len);
    if (w >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 100) > 0) continue;
    }
    return;  // the system refused this packet; the next goes as usual
  }
}

}  // namespace

void RunWritePump(ProviderState& state, std::int64_t g, std::int64_t e, const ChannelTun& tun) {
  // Held for the pump's life: its number stays this channel's until the pump lets go.
  auto channel = state.ChannelFD(g, e);
  if (!channel) return;
  // Each datagram lands behind room for a header, so that a bare packet goes into a TUN of
  // virtio-net headers with a zero one put in front, and one with its header goes as it came.
  std::vector<std::uint8_t> storage(kBatch * kSlot);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {storage.data() + i * kSlot + kHdr, kSlot - kHdr};
  }
  for (;;) {
    if (state.ChannelFD(g, e) != channel) return;
    for (int i = 0; i < kBatch; ++i) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(channel->fd(), msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      // An interrupted or spurious wake-up is no reason to leave inbound traffic unread.
      if (errno == EINTR || errno == EAGAIN) continue;
      base::log::Error("tunnel_provider.inbound.read_failed", {{"errno", errno}});
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::size_t len = msgs[i].msg_len;
      if (len == 0) continue;
      std::uint8_t* data = static_cast<std::uint8_t*>(iov[i].iov_base);
      if (data[0] == kBundleMarker) {
        // Each packet with its header, as the TUN takes it (a TUN without headers takes
        // none: only a daemon this tunnel host offered bundles to sends them).
        if (!tun.Vnet()) continue;
        ForEachBundled({data, len}, [&](std::span<const std::uint8_t> entry) {
          WriteToTun(tun.fd(), entry.data(), entry.size());
        });
        continue;
      }
      const bool bare = IsBare(data);
      const std::uint8_t* out = data;
      std::size_t out_len = len;
      if (tun.Vnet() && bare) {
        std::memset(data - kHdr, 0, kHdr);
        out -= kHdr;
        out_len += kHdr;
      } else if (!tun.Vnet() && !bare) {
        continue;  // a header this TUN would take for a packet
      }
      WriteToTun(tun.fd(), out, out_len);
    }
  }
}

}  // namespace corvane::extension
