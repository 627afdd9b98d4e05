#include "extension/stop_reason.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

namespace corvane::extension {

TunnelStopReasonStore::TunnelStopReasonStore(std::string directory)
    : directory_(std::move(directory)), file_(directory_ + "/tunnel_stop_reason") {}

std::string TunnelStopReasonStore::Text(int reason, base::SystemTime now) {
  // Whole seconds and the fraction apart: a double of the nanosecond count loses the digits.
  const auto since = now.time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  const double seconds =
      static_cast<double>(whole.count()) + std::chrono::duration<double>(since - whole).count();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find('.') == std::string::npos) s += ".0";
  return std::to_string(reason) + ":" + s;
}

void TunnelStopReasonStore::Record(int reason, std::optional<uid_t> owner,
                                   base::SystemTime now) const {
  const std::string text = Text(reason, now);
  const uid_t want_owner = owner ? *owner : ::geteuid();
  const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != want_owner) {
    ::close(dir);
    return;
  }
  ::unlinkat(dir, "tunnel_stop_reason", 0);
  const int fd = ::openat(dir, "tunnel_stop_reason",
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ::close(dir);
    return;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    ::close(dir);
    return;
  }
  if (owner) {
    if (::fchown(fd, *owner, static_cast<gid_t>(-1)) != 0) {
      // The record still serves when the owner cannot be changed; the mode below stays.
    }
  }
  // The console user's alone, like the other files of the shared folder: the application
  // reads it as its owner.
  ::fchmod(fd, 0600);
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
  ::close(dir);
}

}  // namespace corvane::extension
