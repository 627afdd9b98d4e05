#pragma once
// Segmentation offload for UDP senders: one message whose iovecs hold datagrams of one size,
// cut into them by the kernel (UDP_SEGMENT).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace corvane::base {

// Whether the kernel offers segmentation on the UDP socket fd.
bool CanSegment(int fd);

// Room for the control message of SetUDPSegment.
inline constexpr std::size_t kUDPSegmentSpace = CMSG_SPACE(sizeof(std::uint16_t));

// Makes h, whose iovecs hold datagrams of segment bytes (the last may be shorter), one
// message the kernel cuts into them. control: kUDPSegmentSpace bytes aligned for a cmsghdr,
// alive until h is sent.
void SetUDPSegment(msghdr& h, void* control, std::uint16_t segment);

// Whether a segmented message that failed with err may go through as plain datagrams. EIO:
// the route's device cannot checksum for us; EINVAL: the socket or kernel cannot segment
// (checksums off, too many segments); EMSGSIZE: a segment is larger than the route's MTU,
// which the kernel fragments for a plain datagram but refuses to segment.
bool UDPSegmentRefused(int err);

// Whether such a refusal says the socket cannot segment at all: EIO, or EINVAL before it ever
// sent a segmented message. EINVAL after one, and EMSGSIZE, concern that message only.
bool SegmentingRefusedForGood(int err, bool segmented_before);

}  // namespace corvane::base
