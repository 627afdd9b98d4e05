// A sock_diag dump's datagram: parsing never reads past it, and every socket it gives is an
// internet socket some descriptor holds.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sockowner/scan.h"

using namespace corvane;

namespace {

// Hands arbitrary bytes to the sock_diag parser as one TCP datagram and aborts if the sockets it
// reports break a bound. The fuzz entry point keeps no state between inputs. Its seeds come from
// Put, which appends framed netlink messages to one buffer, so a single datagram can carry several
// replies, an end marker or an error.
void Check(bool ok) {
  if (!ok) std::abort();
}

void Put(std::vector<std::uint8_t>& out, std::uint16_t type, const void* body, std::size_t len) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(len));
  h.nlmsg_type = type;
  const std::size_t at = out.size();
  // Growing zero-fills any padding, which nlmsg_len leaves out, so the next header starts aligned.
  // Keeping an offset rather than a pointer matters because the buffer may move here.
  out.resize(at + NLMSG_ALIGN(NLMSG_LENGTH(len)));
  std::memcpy(out.data() + at, &h, sizeof h);
  std::memcpy(out.data() + at + NLMSG_HDRLEN, body, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of its own: the parser must not need more than the datagram.
  std::vector<std::uint8_t> datagram(data, data + size);
  std::vector<sockowner::Socket> out;
  sockowner::ScanCounts counts;
  sockowner::ParseDiagDatagram(datagram, IPPROTO_TCP, out, counts);
  // Each socket costs a whole header and body, 16 + 72 = 88 bytes, so 176 bytes yield at most two
  // and 175 at most one.
  Check(out.size() <= size / NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (const auto& s : out) {
    Check(s.family == AF_INET || s.family == AF_INET6);
    Check(s.inode != 0 && s.protocol == IPPROTO_TCP);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.idiag_state = 1;
  m.id.idiag_sport = htons(50000);
  m.id.idiag_dport = htons(443);
  m.idiag_inode = 77;
  std::vector<std::uint8_t> two;
  Put(two, SOCK_DIAG_BY_FAMILY, &m, sizeof m);
  m.idiag_family = AF_INET6;
  Put(two, TCPDIAG_GETSOCK, &m, sizeof m);
  seeds.push_back(two);
  const int zero = 0;
  std::vector<std::uint8_t> done = two;
  Put(done, NLMSG_DONE, &zero, sizeof zero);
  seeds.push_back(done);
  nlmsgerr err{};
  err.error = -EINVAL;
  std::vector<std::uint8_t> refused;
  Put(refused, NLMSG_ERROR, &err, sizeof err);
  seeds.push_back(refused);
  return seeds;
}
