/*
 * Small wrappers over Unix-socket calls, plus the timing arithmetic for connect retries. They keep
 * no state: the caller owns the sockets and descriptors, counts the attempts and measures the
 * elapsed time.
 */
#include "extension/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvane::extension {

int ConnectToUnixPath(int sock, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero: with a 108-byte sun_path the longest path is 107
  // bytes. An embedded zero byte would make the kernel see a different path, so it is refused with
  // the same errno.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// The receiver gets its own duplicate, so the caller still has to close fd. The data byte is
// needed because a stream socket does not carry SCM_RIGHTS on an empty message.
int SendControlFD(int sock, int fd, std::uint8_t byte) {
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_LEN(sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? 0 : -1;
}

std::optional<uid_t> UnixSocketPeer::Uid(int sock) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return cred.uid;
}

base::Duration ControlSocketRetry::Delay(long attempts) {
  using std::chrono::milliseconds;
  if (attempts < 1) return base::Duration(0);
  // The shift is capped at 7 so that a large attempt count cannot overflow it. Attempts 1 to 4
  // give 250, 500, 1000 and 2000 ms; from 5 on the min below holds the delay at 2000 ms.
  const long shift = std::min(attempts, 8L) - 1;
  return std::min<base::Duration>(milliseconds(250) * (1L << shift), milliseconds(2000));
}

bool ControlSocketRetry::MayRetry(base::Duration elapsed, base::Duration next_delay,
                                  base::Duration budget) {
  // Strictly less: 8 s elapsed plus a 2 s delay does not fit a 10 s budget.
  return elapsed + next_delay < budget;
}

base::Duration ContinuousNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace corvane::extension
