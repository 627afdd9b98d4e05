/*
 * Asks the kernel whether a socket can segment, attaches the segment size to a message, and sorts
 * send errors into refusals of one message and of the socket.
 */
#include "base/udp_segment.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace corvane::base {

bool CanSegment(int fd) {
  int segment = 0;
  socklen_t len = sizeof segment;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
}

void SetUDPSegment(msghdr& h, void* control, std::uint16_t segment) {
  h.msg_control = control;
  h.msg_controllen = kUDPSegmentSpace;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  // Unlike msg_controllen, this length leaves out the padding after the value.
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

bool UDPSegmentRefused(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE;
}

bool SegmentingRefusedForGood(int err, bool segmented_before) {
  return err == EIO || (err == EINVAL && !segmented_before);
}

}  // namespace corvane::base
