#pragma once
// Segmentation offloads of the Linux TUN in IFF_VNET_HDR mode, apart from the descriptor:
// splitting what the kernel hands us into MTU-sized packets, and merging consecutive packets
// of a TCP or UDP flow into one large packet that the kernel takes whole. Used by NativeTun;
// kept here so the packet rules can be tested without an interface.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wireguard/tun/tun.h"

namespace corvane::wireguard::tun::offload {

// The header in front of every packet on an IFF_VNET_HDR descriptor (struct virtio_net_hdr),
// fields in host order: the kernel uses native byte order unless told otherwise.
struct VirtioNetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
static_assert(sizeof(VirtioNetHdr) == 10);
inline constexpr std::size_t kVirtioNetHdrLen = sizeof(VirtioNetHdr);

inline constexpr std::uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTCPv4 = 1;
inline constexpr std::uint8_t kGsoTCPv6 = 4;
inline constexpr std::uint8_t kGsoUDPL4 = 5;
inline constexpr std::uint8_t kGsoECN = 0x80;

// The most packets one Split yields from a 64 KiB packet cut at a small segment size, and
// so the TUN's batch size in offload mode.
inline constexpr int kMaxSegments = 128;
// The most packets merged into one write: the kernel refuses UDP packets of more segments.
inline constexpr int kMaxMerge = 64;

// A packet as read: its first bytes where they belong, in the first buffer, and whatever did
// not fit there in a second.
struct ReadPacket {
  std::span<std::uint8_t> head;
  std::span<const std::uint8_t> tail;
  std::size_t size() const { return head.size() + tail.size(); }
};

enum class SplitStatus {
  kOk,
  kOverflow,     // more segments than buffers: the rest were dropped
  kShortBuffer,  // a buffer too small for its segment: it and the rest were dropped
  kMalformed,    // not a packet that can be split; nothing was placed
  kLayout,       // SplitScattered only: not laid out as the read assumed; nothing was changed
};

struct SplitResult {
  int n = 0;
  SplitStatus status = SplitStatus::kOk;
};

// Completes the checksum that the kernel left to us (kNeedsCsum): the field at csum_start +
// csum_offset holds the pseudo-header sum, and the data from csum_start on is summed into it.
// False when those offsets do not lie within the packet.
bool CompleteChecksum(std::span<std::uint8_t> pkt, const VirtioNetHdr& h);

// Turns one packet read behind header h into complete IP packets, packet i at out[i][offset]
// with its length in sizes[i]. A TCP or UDP segmentation packet is cut into segments of
// gso_size payload bytes, each with its own headers: IPv4 total length, id (one more per
// segment) and header checksum; IPv6 payload length; TCP sequence number, FIN and PSH only on
// the last segment, CWR only on the first; UDP length; full transport checksums. Any other
// packet is placed whole, with its checksum completed when the kernel asked for that.
//
// pkt.head may be out[0] at offset (the packet was read into place): the first segment is
// then built where it lies, and only the others are copied. Otherwise the packet must not
// overlap any buffer of out.
SplitResult Split(const VirtioNetHdr& h, ReadPacket pkt, Buffers out, std::span<int> sizes,
                  std::size_t offset);

// Split for a packet of len bytes that was read scattered over the buffers, so that its
// segments' payloads need no copy: its first lead + stride bytes at out[0] + offset, then
// stride bytes at out[i] + offset + lead for each following buffer i. That is where each
// segment's payload belongs when the packet's headers are lead bytes long and its segment
// size is stride, and then only headers and checksums are written. Otherwise (another layout,
// not a segmentation packet, more segments than buffers) it returns kLayout and leaves every
// byte as read, for the caller to gather the packet and use Split.
SplitResult SplitScattered(const VirtioNetHdr& h, std::size_t len, std::size_t lead,
                           std::size_t stride, Buffers out, std::span<int> sizes,
                           std::size_t offset);

// Which flows may be merged: the offloads the kernel accepted.
struct MergeKinds {
  bool tcp4 = false;
  bool tcp6 = false;
  bool udp4 = false;
  bool udp6 = false;
  // Check every member's checksums before it joins. Off when the packets' bytes are already
  // vouched for (decrypted tunnel traffic, whose AEAD tag covered them): the kernel takes a
  // merged packet's checksum as valid, so checking is what keeps a damaged packet from being
  // passed on, and on cold data it costs a pass over every byte.
  bool verify_checksums = true;
};

// What Coalescer::Plan reads from one packet.
struct FlowPacket {
  std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  std::uint8_t kind = 0;    // 0 when the packet has no TCP/UDP ports to tell its flow by
  bool mergeable = false;   // may join or start a merged group at all
  std::uint16_t l4off = 0;  // where the transport header starts
  std::uint16_t hlen = 0;   // where the payload starts
  std::uint32_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t tcp_flags = 0;
};

// Plans the writes of one batch: consecutive packets of one flow merge into a group written
// as one packet, every other packet is a group of its own. Within a flow, packets keep their
// order; groups are ordered by their first packet.
//
// TCP packets merge when they carry data, follow each other in sequence, and agree in
// addresses, ports, IP header fields (other than length, id and checksum), acknowledgement,
// window, flags and options; SYN, FIN, RST, URG and CWR segments and IPv4 packets with options
// or fragments do not merge. PSH may only close a group. UDP datagrams of one flow merge too.
// Every packet but a group's last carries exactly the first's payload size. A merged packet
// stays within 64 KiB of IP payload and kMaxMerge packets. With kinds.verify_checksums, every
// member's checksums are checked before it joins, so a damaged packet is never vouched for by
// the merged one.
//
// Planning rewrites the headers of each merged group's first packet into those of the merged
// packet: IP length and header checksum, UDP length, and the transport checksum field to the
// pseudo-header sum that the kernel completes.
class Coalescer {
 public:
  struct Group {
    int first = 0;
    int count = 1;
    std::uint16_t hdr_len =
        0;             // bytes of headers in the first packet: the others send what follows
    VirtioNetHdr hdr;  // all zero for a packet written alone
  };

  void Plan(Buffers bufs, std::size_t offset, MergeKinds kinds);
  std::span<const Group> Groups() const { return groups_; }
  // The packet after i in its group, or -1 after the last.
  int Next(int i) const { return next_[static_cast<std::size_t>(i)]; }

 private:
  // A group while it is planned.
  struct State {
    FlowPacket first;
    int last = 0;
    std::uint32_t next_seq = 0;
    std::uint32_t ip_len = 0;  // the merged packet's IP length so far
    std::uint8_t last_flags = 0;
    bool verified = false;  // the first packet's checksums were checked
  };
  enum class Append { kDone, kNo, kBadPacket };

  Append TryAppend(std::size_t g, const FlowPacket& pk, int index);
  void Close(std::size_t g);
  void Finish(std::size_t g);

  std::vector<Group> groups_;
  std::vector<State> states_;  // parallel to groups_
  std::vector<int> next_;
  std::vector<std::size_t> open_;  // groups still taking packets, at most one per flow
  bool verify_ = true;
};

}  // namespace corvane::wireguard::tun::offload
