#pragma once
// The two packet pumps between the TUN and the data channel, and the TUN as they use it.
//
// A TUN opened with IFF_VNET_HDR gives every packet with a virtio-net header and, with the
// segmentation offloads on, whole TCP and UDP segmentation packets of up to 64 KiB. The
// hand-over offers that format (its data byte, see below); once the daemon answers with the
// formats it takes, the offloads go on and each packet crosses the channel as the TUN gave
// it, header included, one datagram each, and the daemon's merged packets go into the TUN as
// they come. Before the answer, or with a daemon that gives none, the offloads stay off and
// bare IP packets cross, one per datagram, as the channel always carried them.
//
// The read pump takes many TUN reads per channel write (sendmmsg), the write pump many
// datagrams per channel read (recvmmsg); both block when the other side is full, which holds
// back the sender behind it instead of dropping.
// After a batch of several small packets the read pump pauses a moment rather than wait on the
// TUN, so a stream of them comes in batches without a wake-up of the pump for each few.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "extension/channel_state.h"

namespace corvane::extension {

struct OutboundSyn;

// The hand-over's data byte: 0 for bare packets; otherwise kChannelVnet with the offloads the
// TUN grants. The daemon's answer is a byte of the same kind: the formats it takes.
inline constexpr std::uint8_t kChannelVnet = 0x01;
inline constexpr std::uint8_t kChannelTso4 = 0x02;
inline constexpr std::uint8_t kChannelTso6 = 0x04;
inline constexpr std::uint8_t kChannelUso = 0x08;
// Bundles: several small packets in one datagram (the daemon's tun::VnetReader reads them).
inline constexpr std::uint8_t kChannelBundles = 0x10;
// A bundle's first byte, then for each packet: the length of its header and packet (2 bytes,
// big-endian), its virtio-net header (never a segmentation one) and the packet.
inline constexpr std::uint8_t kBundleMarker = 0x80;

// The datagrams for one batch of packets, each with its virtio-net header: one per packet, or,
// with bundles, runs of small packets that are not segmentation packets together (a run of
// one goes alone, as it came). plan's storage grows to fit; the datagrams point into packets.
struct DatagramPlan {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<std::uint16_t> lens;  // big-endian entry lengths
  std::vector<int> counts;          // packets per datagram
};
void PlanDatagrams(std::span<const std::span<std::uint8_t>> packets, bool bundles,
                   DatagramPlan& plan);
// Calls fn for each packet of a bundle (marker first) with its header and packet together; false
// when the bundle is malformed from some entry on (those are not given).
bool ForEachBundled(std::span<const std::uint8_t> bundle,
                    const std::function<void(std::span<const std::uint8_t>)>& fn);

class ChannelTun {
 public:
  // Takes fd over (closed with the object). A TUN with virtio-net headers gets its header
  // size set and its offloads probed, then turned off until a daemon takes them; anything
  // else runs with bare packets.
  explicit ChannelTun(int fd);
  ~ChannelTun();
  ChannelTun(const ChannelTun&) = delete;
  ChannelTun& operator=(const ChannelTun&) = delete;

  int fd() const { return fd_; }
  bool Vnet() const { return vnet_; }
  // The hand-over's data byte.
  std::uint8_t Offered() const { return offered_; }
  // Turns on the offloads that both the TUN grants and taken holds (none for 0).
  void UseOffloads(std::uint8_t taken) const;

 private:
  const int fd_;
  bool vnet_ = false;
  std::uint8_t offered_ = 0;
};

// Reads the TUN and sends to the current channel of generation g until ctx ends or the
// generation is stale; on_syn (may be empty) hears of each outbound overlay SYN.
void RunReadPump(const base::Context& ctx, ProviderState& state, std::int64_t g,
                 const ChannelTun& tun, const std::function<void(const OutboundSyn&)>& on_syn);
// Reads the channel of generation g and epoch e and writes to the TUN until the channel is no
// longer current or fails.
void RunWritePump(ProviderState& state, std::int64_t g, std::int64_t e, const ChannelTun& tun);

}  // namespace corvane::extension
