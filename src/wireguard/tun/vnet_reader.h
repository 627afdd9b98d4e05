#pragma once
// Reading packets that come with virtio-net headers: from a TUN opened with IFF_VNET_HDR, or
// from a datagram socket whose peer sends what such a TUN gives (the tunnel host's packet
// channel, one header and packet per datagram). Each packet read may be a segmentation packet
// of up to 64 KiB, which is split into MTU-sized packets in the caller's buffers.
//
//   VnetReader reader({.datagram_socket = true}, counters);
//   IOResult r = reader.Read(fd, bufs, sizes, offset, [&] { return WaitReadable(fd); });
//
// One reader per descriptor, used by one thread at a time: it keeps what it learnt of the
// last packets and what it held back between reads.

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "wireguard/tun/offload.h"
#include "wireguard/tun/tun.h"

namespace corvane::wireguard::tun {

class VnetReader {
 public:
  struct Options {
    // The descriptor is a datagram socket: while small packets come, many are taken per
    // system call (recvmmsg); a TUN gives one packet per read.
    bool datagram_socket = false;
    // Datagrams may also be bare IP packets with no header in front. They are told apart by
    // their first byte: a header's flags are below 8, an IP packet starts with its version,
    // 4 or 6, in the high four bits.
    bool accept_bare = false;
    // Datagrams may be bundles of several small packets (see kBundleMarker).
    bool accept_bundles = false;
  };
  // A bundle: several whole packets in one datagram, so that small ones cost one datagram
  // together. The byte 0x80 (neither a header's flags, below 8, nor an IP packet's first
  // byte), then for each packet: the length of its header and packet (2 bytes, big-endian), its
  // virtio-net header (never a segmentation one) and the packet.
  static constexpr std::uint8_t kBundleMarker = 0x80;
  // Shared by the readers of one device.
  struct Counters {
    std::atomic<std::uint64_t> reads{0};    // system calls that returned packets
    std::atomic<std::uint64_t> dropped{0};  // packets that could not be handed on
    std::atomic<std::uint64_t> copied{0};   // segmentation packets split from a copy
  };
  // Called when nothing was read and nothing waits: returns once the descriptor may be
  // readable, or with the error that ends the read (ErrDeviceClosed after a close).
  using Wait = std::function<base::Error()>;

  VnetReader(Options opts, Counters& counters);

  // Waits for at least one packet, then places as many as the buffers take and the
  // descriptor has: packet i at bufs[i][offset], its length in sizes[i]. A packet needing
  // more buffers than are left waits for the next call (when others were placed) or is cut
  // (ErrSegmentOverflow, with the packets placed). `more` says packets may still wait.
  IOResult Read(int fd, Buffers bufs, std::span<int> sizes, std::size_t offset, const Wait& wait);

 private:
  enum class Step { kGoOn, kDrained, kStop };
  struct Held {
    offload::VirtioNetHdr hdr;
    std::vector<std::uint8_t> bytes;
  };

  // Splits one packet into bufs from used on; a result when the read must end with it.
  std::optional<IOResult> Place(const offload::VirtioNetHdr& hdr, offload::ReadPacket pkt,
                                Buffers bufs, std::span<int> sizes, std::size_t offset,
                                std::size_t& used);
  // Keeps a packet for the next call (its bytes copied).
  void Hold(const offload::VirtioNetHdr& hdr, offload::ReadPacket pkt);
  // Places the packets of a bundle from used on, holding those that do not fit (hold_later,
  // when given, runs after those are held: what came after the bundle). True when the read
  // must end here (done set, or packets held).
  bool PlaceBundle(std::span<std::uint8_t> bundle, Buffers bufs, std::span<int> sizes,
                   std::size_t offset, std::size_t cap, std::size_t& used,
                   const std::function<void()>& hold_later, std::optional<IOResult>& done);
  void HoldBare(std::span<const std::uint8_t> first, std::span<const std::uint8_t> rest);
  bool HasHeld() const { return held_begin_ < held_end_; }

  // One read of one packet, scattered over the free buffers once the layout of the stream's
  // segmentation packets is known.
  Step ReadOne(int fd, Buffers bufs, std::span<int> sizes, std::size_t offset, std::size_t cap,
               std::size_t& used, const Wait& wait, std::optional<IOResult>& done);
  // One recvmmsg of small datagrams into the free buffers (sockets only).
  Step ReadBatch(int fd, Buffers bufs, std::span<int> sizes, std::size_t offset, std::size_t cap,
                 std::size_t& used, const Wait& wait, std::optional<IOResult>& done);

  // Remembers the layout of a segmentation packet just split into two segments or more,
  // whose first segment (a full one) is first_size bytes long.
  void Learn(const offload::VirtioNetHdr& h, int first_size);
  // How many of bufs the next read scatters a packet over (0: it reads into the first): as
  // many as a packet of the learnt layout needs at most, while they hold their pieces.
  std::size_t ScatterBuffers(Buffers bufs, std::size_t offset);
  // The buffers the largest packet of the learnt layout fills; 0 before one was seen.
  std::size_t FullPacketBuffers() const;
  // Puts a packet of len bytes read scattered over bufs back together in out.
  void GatherScattered(Buffers bufs, std::size_t offset, std::size_t len,
                       std::vector<std::uint8_t>& out) const;

  const Options opts_;
  Counters& counters_;
  // Room for the part of a 64 KiB packet that does not fit the reader's first buffer.
  std::vector<std::uint8_t> read_spill_;
  // Packets read after others that would not have fitted the rest of that batch: they start
  // the next read, in order. Slots keep their capacity.
  std::vector<Held> held_;
  std::size_t held_begin_ = 0, held_end_ = 0;
  std::vector<std::uint8_t> gathered_;
  std::size_t scatter_lead_ = 0;
  std::size_t scatter_stride_ = 0;
  std::vector<iovec> scatter_iov_;

  // Sockets: whether segmentation packets are what comes (read one at a time, scattered), and
  // how many small packets came in a row since the last one.
  bool bulk_ = false;
  int small_run_ = 0;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> batch_iov_;
  std::vector<offload::VirtioNetHdr> batch_hdrs_;
  std::vector<std::uint8_t> batch_spill_;
};

}  // namespace corvane::wireguard::tun
