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

#include <cstdint>
#include <functional>
#include <memory>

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
