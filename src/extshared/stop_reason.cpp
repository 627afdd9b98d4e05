#include "extshared/stop_reason.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

namespace corvane::extshared {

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

namespace {

// An optional sign, then one or more digits, nothing else.
std::optional<std::int64_t> DecimalInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point number and nothing else (no white space around it).
std::optional<double> DecimalNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> TunnelStopReasonStore::Consume(base::SystemTime now) const {
  // The reason needs a few bytes; more than this is no record of ours.
  constexpr std::size_t kMaxRead = 4096;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[kMaxRead + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRead) break;
  }
  ::close(fd);
  // From here on the file goes, whatever it held.
  ::unlink(file_.c_str());
  if (text.size() > kMaxRead) return std::nullopt;

  std::vector<std::string_view> pieces;
  const std::string_view all(text);
  const std::size_t colon = all.find(':');
  for (std::string_view piece :
       {all.substr(0, colon),
        colon == std::string_view::npos ? std::string_view() : all.substr(colon + 1)}) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (pieces.empty()) return std::nullopt;
  const auto reason = DecimalInteger(pieces[0]);
  if (!reason) return std::nullopt;
  // A bare code (also one with a colon on one side only) counts whatever its age.
  if (pieces.size() == 1) return reason;
  const auto at = DecimalNumber(pieces[1]);
  if (!at || !std::isfinite(*at)) return std::nullopt;
  const double age = std::chrono::duration<double>(now.time_since_epoch()).count() - *at;
  if (age < 0 || age > std::chrono::duration<double>(kFreshFor).count()) return std::nullopt;
  return reason;
}

void TunnelStopReasonStore::Clear() const {
  ::unlink(file_.c_str());
}

}  // namespace corvane::extshared
