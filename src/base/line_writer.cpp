/*
 * Passes text to a file descriptor in whole lines. LineWriter::Write gathers bytes until a line
 * feed arrives, then gives the complete lines to its WriteFunc in one call under LineLock. The two
 * FdWriter functions supply such a WriteFunc, one that just writes and one that first waits under
 * a context.
 */
#include "base/line_writer.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fdwait.h"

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

WriteFunc FdWriter(int fd, Context give_up) {
  // Made before give_up is moved into the lambda, and shared because std::function needs a
  // copyable target.
  auto waker = std::make_shared<ContextWaker>(give_up);
  return [fd, give_up = std::move(give_up), waker](std::string_view data) -> Error {
    while (!data.empty()) {
      if (Error err = WaitFd(give_up, *waker, fd, POLLOUT)) return err;
      // Whole lines where they fit: giving up between two pieces leaves no torn line behind.
      std::size_t piece = std::min<std::size_t>(data.size(), PIPE_BUF);
      if (piece < data.size()) {
        const std::size_t last = data.substr(0, piece).rfind('\n');
        if (last != std::string_view::npos) piece = last + 1;
      }
      const ssize_t n = ::write(fd, data.data(), piece);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

Error LineWriter::Write(std::string_view bytes) {
  pending_.append(bytes);
  // With "a\nb\nc" pending, last is 3: "a\nb\n" goes out and "c" waits.
  const auto last = pending_.rfind('\n');
  if (last == std::string::npos) return {};
  Error err;
  {
    std::lock_guard lk(LineLock());
    err = out_(std::string_view(pending_).substr(0, last + 1));
  }
  // Runs after a failed write too, so no line is sent twice.
  pending_.erase(0, last + 1);
  return err;
}

}  // namespace corvane::base
