#include "base/line_writer.h"

#include <unistd.h>

#include <cerrno>

namespace corvane::base {

WriteFunc FdWriter(int fd) {
  return [fd](std::string_view data) -> Error {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

std::mutex& LineLock() {
  static std::mutex mu;
  return mu;
}

Error lineWriter::Write(std::string_view bytes) {
  pending_.append(bytes);
  const auto last = pending_.rfind('\n');
  if (last == std::string::npos) return {};
  Error err;
  {
    std::lock_guard lk(LineLock());
    err = out_(std::string_view(pending_).substr(0, last + 1));
  }
  pending_.erase(0, last + 1);
  return err;
}

}  // namespace corvane::base
