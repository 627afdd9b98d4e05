#include "base/udp_segment.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace corvane::base {

void SetUDPSegment(msghdr& h, void* control, std::uint16_t segment) {
  h.msg_control = control;
  h.msg_controllen = kUDPSegmentSpace;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

bool UDPSegmentRefused(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE;
}

}  // namespace corvane::base
