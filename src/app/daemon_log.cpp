/*
 * Turns the daemon's raw output into lines and writes them to the application's log and, when one
 * is given, to a size-limited file. DaemonLogForwarder gathers chunks until a newline arrives,
 * cleans and trims each line, picks its level from the text and passes the batch on through Emit.
 * RotatingLogFile opens its file on first use, keeps one older file beside it, and after a failure
 * drops lines until Reopen is called. Each class guards its state with its own mutex; the
 * functions that cut and decode lines work on their arguments alone.
 */
#include "app/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/utf8.h"
#include "logvalue/logvalue.h"

namespace corvane::app {

RotatingLogFile::RotatingLogFile(std::string path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

RotatingLogFile::~RotatingLogFile() {
  std::lock_guard lock(mu_);
  Close();
}

// Puts ".1" before the extension: "/a/daemon.log" gives "/a/daemon.1.log". Without a real
// extension it goes at the end: "/a.b/log" gives "/a.b/log.1", as the dot belongs to the folder,
// and "/a/.log" gives "/a/.log.1". For a bare name slash is npos, and slash + 1 wraps to 0, so
// ".log" is covered too.
std::string RotatingLogFile::RotatedPath() const {
  const std::size_t slash = path_.rfind('/');
  const std::size_t dot = path_.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) {
    return path_ + ".1";
  }
  return path_.substr(0, dot) + ".1" + path_.substr(dot);
}

base::Error RotatingLogFile::PrepareFile(const std::string& path) {
  const std::string folder = base::Dirname(path);
  if (auto err = base::MkdirAll(folder, 0700)) return err;
  // The mode given to MkdirAll does not tighten a folder that already exists, so it is set
  // explicitly; fchmod below does the same for the file.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return base::Error::Wrap("chmod " + folder, base::Error::FromErrno(errno));
  }
  // Never through a symlink someone left in the folder's place of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. One that does open is
  // turned away by the regular-file test below.
  if (fd < 0) return base::Error::Wrap("open " + path, base::Error::FromErrno(errno));
  struct stat st {};
  base::Error err;
  // These checks use the descriptor, not the path, so they apply to the very file that was opened.
  if (::fstat(fd, &st) != 0) {
    err = base::Error::Wrap("stat " + path, base::Error::FromErrno(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Error::New(path + " is not a regular file");
  } else if (::fchmod(fd, 0600) != 0) {
    err = base::Error::Wrap("chmod " + path, base::Error::FromErrno(errno));
  }
  ::close(fd);
  return err;
}

// Opens the file if needed and returns its descriptor, or -1. A failure sets unavailable_, so
// later lines do not each retry the open; only Reopen clears it. The caller must hold mu_.
int RotatingLogFile::OpenedFd() {
  if (fd_ >= 0) return fd_;
  if (unavailable_) return -1;
  if (PrepareFile(path_)) {
    unavailable_ = true;
    return -1;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    unavailable_ = true;
    return -1;
  }
  fd_ = fd;
  // Content from earlier runs counts toward the limit. The inode and device let AppendLocked
  // notice when the path no longer leads to this file.
  size_ = static_cast<std::uint64_t>(st.st_size);
  inode_ = st.st_ino;
  dev_ = st.st_dev;
  return fd_;
}

// Needs an open fd_. Short writes continue where they stopped and an interrupted one is retried;
// another failure closes the file and marks it unavailable, so callers that go on must look at fd_
// again.
void RotatingLogFile::Write(std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      unavailable_ = true;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
  size_ += data.size();
}

// Only one older file is kept: the previous one is replaced. The descriptor is closed first,
// because it would follow the renamed file; the next OpenedFd creates the new one.
void RotatingLogFile::Rotate() {
  Close();
  const std::string rotated = RotatedPath();
  ::unlink(rotated.c_str());
  ::rename(path_.c_str(), rotated.c_str());
}

void RotatingLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingLogFile::Append(std::string_view line) {
  std::lock_guard lock(mu_);
  AppendLocked(&line, 1);
}

void RotatingLogFile::AppendLines(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return;
  // One lock for the whole batch, so lines from another thread cannot land between these.
  std::lock_guard lock(mu_);
  AppendLocked(lines.data(), lines.size());
}

// Gathers lines into one write and rotates where the next line would pass the limit. With a limit
// of 100 and 90 bytes in the file, two lines of 4 characters take 5 bytes each and reach exactly
// 100; a third rotates first. The caller must hold mu_.
void RotatingLogFile::AppendLocked(const std::string_view* lines, std::size_t count) {
  if (fd_ >= 0) {
    // Deleted or moved away by the user: the next line starts a new file.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_ino != inode_ || st.st_dev != dev_) Close();
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += lines[i].size() + 1;
  // A member rather than a local, so its capacity is reused from call to call.
  std::string& batch = batch_;
  batch.clear();
  batch.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    // Must come before size_ is read, since opening the file is what loads it.
    if (OpenedFd() < 0) return;
    const std::uint64_t len = lines[i].size() + 1;
    const std::uint64_t size = size_ + batch.size();
    // The size > 0 test lets a line longer than the limit go whole into an empty file; rotating
    // would gain it no room.
    if (size > 0 && size + len > max_bytes_) {
      // Lines gathered so far belong to the old file and must be written before it is renamed.
      if (!batch.empty()) {
        Write(batch);
        batch.clear();
        if (fd_ < 0) return;
      }
      Rotate();
      if (OpenedFd() < 0) return;
    }
    batch.append(lines[i]);
    batch.push_back('\n');
  }
  if (!batch.empty() && fd_ >= 0) Write(batch);
}

void RotatingLogFile::Reopen() {
  std::lock_guard lock(mu_);
  Close();
  // Only clears the mark; the file is opened by the next append.
  unavailable_ = false;
}

bool RotatingLogFile::Unavailable() const {
  std::lock_guard lock(mu_);
  return unavailable_;
}

// The file is borrowed, may be null, and must outlive the forwarder.
DaemonLogForwarder::DaemonLogForwarder(Logger logger, RotatingLogFile* file)
    : logger_(std::move(logger)), file_(file) {}

namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Eight bytes at a time: most of a daemon's output is ASCII.
bool IsAscii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes at any alignment. The mask picks the top bit of each, which is
    // set only in bytes outside ASCII.
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

namespace {

// Valid UTF-8 without white space (Unicode's too) at either end.
std::string_view Trimmed(std::string_view view) {
  while (!view.empty()) {
    auto c = static_cast<unsigned char>(view.front());
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      view.remove_prefix(1);
      continue;
    }
    auto r = base::DecodeRune(view);
    if (!base::IsSpace(r.rune)) break;
    view.remove_prefix(r.size);
  }
  while (!view.empty()) {
    auto c = static_cast<unsigned char>(view.back());
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      view.remove_suffix(1);
      continue;
    }
    // The start of the last character.
    std::size_t start = view.size() - 1;
    // Steps back over continuation bytes, to four bytes at most: for a tail of E3 80 80, start
    // moves back two places to E3.
    while (start > 0 && (static_cast<unsigned char>(view[start]) & 0xC0) == 0x80 &&
           view.size() - start < 4) {
      --start;
    }
    auto r = base::DecodeRune(view.substr(start));
    // The decoded character must reach exactly to the end; otherwise the tail is not one whole
    // character and stays.
    if (start + r.size != view.size() || !base::IsSpace(r.rune)) break;
    view.remove_suffix(r.size);
  }
  return view;
}

// The bytes with U+FFFD for each invalid byte.
std::string Replaced(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    auto r = base::DecodeRune(bytes);
    // The size tells an invalid byte from a genuine U+FFFD in the input, which is three bytes long
    // and is copied as it stands.
    if (r.rune == base::kRuneError && r.size == 1) {
      base::AppendRune(text, base::kRuneError);
    } else {
      text.append(bytes.substr(0, r.size));
    }
    bytes.remove_prefix(r.size);
  }
  return text;
}

}  // namespace

// The stored view points into bytes or into lines.owned, so both must outlive its use, and owned
// must not move its strings as it grows. Lines that are blank after trimming are dropped.
void DaemonLogForwarder::AddLine(std::string_view bytes, Lines& lines) {
  std::string_view line;
  if (IsAscii(bytes) || base::ValidUTF8(bytes)) {
    line = Trimmed(bytes);
  } else {
    line = Trimmed(lines.owned.emplace_back(Replaced(bytes)));
  }
  if (!line.empty()) lines.views.push_back(line);
}

// Text after the last newline is ignored, so the caller must keep it: "a\n\nb" adds only "a".
void DaemonLogForwarder::CutComplete(std::string_view text, Lines& lines) {
  for (;;) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    if (nl == nullptr) return;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    AddLine(text.substr(0, end), lines);
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string> DaemonLogForwarder::Decode(std::string_view bytes) {
  Lines lines;
  AddLine(bytes, lines);
  if (lines.views.empty()) return std::nullopt;
  return std::string(lines.views.front());
}

// Removes whole lines from buffer and returns them, keeping an unfinished rest unless it exceeds
// max_pending. For "one\ntwo", a limit of 3 returns "one" and leaves "two"; a limit of 2 returns
// both and empties the buffer.
std::vector<std::string> DaemonLogForwarder::TakeLines(std::string& buffer,
                                                       std::size_t max_pending) {
  Lines lines;
  const std::size_t last = buffer.rfind('\n');
  const std::size_t taken = last == std::string::npos ? 0 : last + 1;
  CutComplete(std::string_view(buffer).substr(0, taken), lines);
  const bool rest_too = buffer.size() - taken > max_pending;
  if (rest_too) AddLine(std::string_view(buffer).substr(taken), lines);
  // Copied out before the buffer changes under the views.
  std::vector<std::string> out(lines.views.begin(), lines.views.end());
  if (rest_too) {
    buffer.clear();
  } else {
    buffer.erase(0, taken);
  }
  return out;
}

// Looks at each " level=" in the line. ERROR or WARN decides at once and both give kError; DEBUG
// is only remembered, since a later marker may outrank it. The leading space is part of the
// marker, so a line that begins with "level=ERROR" counts as kInfo.
LogLevel DaemonLogForwarder::LogType(std::string_view line) {
  constexpr std::string_view kMarker = " level=";
  bool debug = false;
  for (std::size_t at = line.find(kMarker); at != std::string_view::npos;
       at = line.find(kMarker, at + 1)) {
    std::string_view rest = line.substr(at + kMarker.size());
    if (rest.starts_with("ERROR") || rest.starts_with("WARN")) return LogLevel::kError;
    if (rest.starts_with("DEBUG")) debug = true;
  }
  return debug ? LogLevel::kDebug : LogLevel::kInfo;
}

void DaemonLogForwarder::Consume(std::string_view chunk) {
  // The whole lines leave the pending buffer as one block under the lock and are cut into
  // views of it after: no copy and no allocation per line.
  std::string complete;
  std::string rest;  // a rest over the limit, as one line
  {
    std::lock_guard lock(mu_);
    pending_.append(chunk);
    const std::size_t last = pending_.rfind('\n');
    if (last != std::string::npos) {
      // With "ab\ncd" pending, complete takes the whole string, "cd" is copied back and complete
      // is cut to "ab\n": only the short rest is copied.
      complete.swap(pending_);
      pending_.assign(complete, last + 1);
      complete.resize(last + 1);
    }
    // The limit applies to the unfinished rest alone. What follows of an over-long line later
    // comes out as a line of its own.
    if (pending_.size() > kMaxPending) rest.swap(pending_);
  }
  Lines lines;
  CutComplete(complete, lines);
  // Added after the whole lines, which came before it. The views point into complete and rest, so
  // both must live until Emit returns.
  if (!rest.empty()) AddLine(rest, lines);
  Emit(lines.views);
}

// Emits a last line that had no newline. The pending buffer is left empty, so a second call emits
// nothing.
void DaemonLogForwarder::Flush() {
  std::string rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(pending_);
  }
  Lines lines;
  AddLine(rest, lines);
  Emit(lines.views);
}

void DaemonLogForwarder::Emit(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return;
  std::vector<LogLevel> levels;
  levels.reserve(lines.size());
  // levels runs parallel to lines: the index the logger passes back picks the line that goes with
  // each level.
  for (const auto& line : lines) levels.push_back(LogType(line));
  // One write to the application's log for the lot, each line formatted straight into it as
  // FormatEvent would: a busy daemon costs no call and no allocation per line. The store
  // keeps the application's own lines of the day for the export, which leaves the daemon's
  // out (they are in its log file): a chatty daemon must not push them out of it. Its
  // warnings and errors are kept.
  logger_.WriteEach(
      levels,
      [&lines](std::size_t i, std::string& out) {
        out += "daemon.output line=";
        logvalue::AppendLogValue(out, lines[i]);
      },
      LogLevel::kError);
  // The file gets the trimmed lines themselves, without the "daemon.output" prefix or quoting.
  if (file_ != nullptr) file_->AppendLines(lines);
}

}  // namespace corvane::app
