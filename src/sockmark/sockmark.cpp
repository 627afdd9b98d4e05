#include "sockmark/sockmark.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/format.h"

namespace corvane::sockmark {

base::Error Control(std::string_view /*network*/, std::string_view /*address*/, int fd) {
  const std::uint32_t mark = kMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) return {};
  const int e = errno;
  if (e == EPERM) return {};
  return base::Errorf("set socket mark: %w", base::Error::FromErrno(e));
}

base::Result<std::uint32_t> MarkOf(int fd) {
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) != 0)
    return base::Errorf("get socket mark: %w", base::Error::FromErrno(errno));
  return mark;
}

}  // namespace corvane::sockmark
