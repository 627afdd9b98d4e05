/*
 * Maintains a marked block of @cert-authority lines inside a known_hosts file and keeps the text
 * around it. Write resolves the path, reads the present content, has Block build the new lines and
 * Merge splice them in, and replaces the file only if the result differs. RequireRootOnlyPath is a
 * separate check that Write does not call, so a caller that needs it must run it first. Nothing is
 * remembered between calls: the markers in the file are how a later run finds its own lines.
 */
#include "sshtrust/sshtrust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

namespace corvane::sshtrust {

namespace {

constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool IsIPLiteral(std::string_view host) {
  // inet_pton reads a C string: an embedded NUL would hide whatever follows it.
  if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
  // inet_pton takes no zone suffix, which is what the rule wants.
  const std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The defaults describe a file that is not there yet: no content, and mode 0644 for the one to be
// created.
struct Existing {
  std::string content;
  mode_t mode = 0644;
};

base::Result<Existing> ReadExisting(const std::string& path) {
  auto read = base::ReadRegularFile(path, kMaxFileSize);
  if (!read.ok()) return read.error();
  Existing ex;
  if (!*read) return ex;
  ex.content = std::move((*read)->content);
  ex.mode = (*read)->mode;
  return ex;
}

base::Error Replace(const std::string& path, std::string_view data, mode_t mode) {
  return base::ReplaceFile(path, data, mode, ".known_hosts.corvane-");
}

// An absolute path with repeated separators, "." and ".." resolved lexically.
std::string CleanAbsolute(std::string_view path) {
  // The parts are views into the argument and are joined only at the end. "/a/./b//../c" becomes
  // "/a/c", and a ".." with nothing left to pop is dropped, so the result can't climb above the
  // root.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// The lexical parent of a clean absolute path.
std::string Parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// A host name or an IP address literal.
bool ValidHostName(std::string_view host) {
  if (IsIPLiteral(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  for (std::string_view rest = host;;) {
    const std::size_t dot = rest.find('.');
    // An empty label fails, which rules out "a..b" and a trailing dot as in "host.".
    if (!ValidLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

// A name, an address, or "[host]:port".
bool ValidHostPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '[') return ValidHostName(pattern);
  const std::size_t close = pattern.find("]:");
  if (close == std::string_view::npos) return false;
  // For "[::1]:22", close is 4, so the host is the 3 characters "::1" and the port starts at index
  // 6.
  const std::string_view host = pattern.substr(1, close - 1);
  const std::string_view port = pattern.substr(close + 2);
  // Five digits keep value at 99999 or less, so it can't overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535 && ValidHostName(host);
}

}  // namespace

std::string Block(const std::vector<Authority>& authorities) {
  std::vector<std::string> lines;
  for (const Authority& a : authorities) {
    const std::string_view key = TrimSpace(a.public_key);
    // A line break inside the key would let one authority add further lines to the file.
    if (key.empty() || key.find_first_of("\r\n") != std::string_view::npos) continue;
    // A marker inside a line would make a later merge end the block early and leave the rest
    // of it behind as the user's own lines.
    if (key.find(kBeginLine) != std::string_view::npos ||
        key.find(kEndLine) != std::string_view::npos) {
      continue;
    }
    std::string hosts;
    for (const std::string& h : a.hosts) {
      const std::string_view host = TrimSpace(h);
      // A valid pattern holds no comma, space or wildcard, so one entry can't widen the match or
      // add a field to the line.
      if (!ValidHostPattern(host)) continue;
      if (!hosts.empty()) hosts += ',';
      hosts += host;
    }
    if (hosts.empty()) continue;
    lines.push_back("@cert-authority " + hosts + " " + std::string(key));
  }
  // No usable authority gives an empty string rather than bare markers, which makes Merge remove
  // an old block.
  if (lines.empty()) return {};
  std::string out(kBeginLine);
  out += '\n';
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  out += kEndLine;
  out += '\n';
  return out;
}

std::string Merge(std::string_view content, std::string_view block) {
  const std::size_t begin = content.find(kBeginLine);
  if (begin != std::string_view::npos) {
    const std::size_t end = content.find(kEndLine, begin);
    if (end != std::string_view::npos) {
      std::size_t stop = end + kEndLine.size();
      // The newline after the end marker belongs to the old block, as the new one brings its own;
      // left in, it would add a blank line on each changed merge.
      if (stop < content.size() && content[stop] == '\n') ++stop;
      std::string out(content.substr(0, begin));
      out += block;
      out += content.substr(stop);
      return out;
    }
  }
  std::string out(content);
  if (block.empty()) return out;
  // Without this the begin marker would be glued to an unterminated last line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += block;
  return out;
}

// Yields true when the file was replaced and false when it already had the right content.
base::Result<bool> Write(const std::string& p, const std::vector<Authority>& authorities) {
  std::string path = p;
  // Following links first makes the replacement land on the real file instead of on the link. A
  // path that does not exist yet is used as given.
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    path = real;
    std::free(real);
  } else if (errno != ENOENT) {
    return base::Error::Wrap("resolve " + p, base::Error::FromErrno(errno));
  }
  auto existing = ReadExisting(path);
  if (!existing.ok()) return existing.error();
  const std::string next = Merge(existing->content, Block(authorities));
  if (next == existing->content) return false;
  if (base::Error err = Replace(path, next, existing->mode)) return err;
  return true;
}

base::Error RequireRootOnlyPath(const std::string& raw, std::uint32_t uid) {
  const std::string path = raw.empty() || raw.front() != '/' ? raw : CleanAbsolute(raw);
  auto refuse = [&path](const std::string& reason) {
    return base::Error::New(base::Sprintf(
        "%s: %s; Corvane updates root's known_hosts only where only root can change the path", path,
        reason));
  };
  if (path.empty() || path.front() != '/') return refuse("not an absolute path");
  // Group or other write permission is enough to refuse: 0664 & 0022 leaves 0020, while 0644
  // leaves 0.
  auto foreign = [uid](const struct stat& st) {
    return (st.st_uid != 0 && st.st_uid != uid) || (st.st_mode & 0022) != 0;
  };
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and hide it from the next test.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Error::Wrap("lstat " + path, base::Error::FromErrno(errno));
  } else if (S_ISLNK(st.st_mode)) {
    return refuse("it's a symbolic link");
  } else if (foreign(st)) {
    return refuse("it can be changed by another user");
  }
  // Each directory up to the root counts, since whoever can write to one can rename what lies
  // beneath it. Missing ones are passed over, and the walk goes on to their parents.
  for (std::string dir = Parent(path);; dir = Parent(dir)) {
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Error::Wrap("lstat " + dir, base::Error::FromErrno(errno));
    } else if (S_ISLNK(st.st_mode)) {
      return refuse(dir + " is a symbolic link");
    } else if (foreign(st)) {
      return refuse(dir + " can be changed by another user");
    }
    // Parent("/") is "/" again, so the loop has to stop here, after the root itself was checked.
    if (dir == "/") break;
  }
  return {};
}

}  // namespace corvane::sshtrust
