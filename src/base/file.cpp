/*
 * Replaces files in one step, reads them whole and creates folder chains. Both writers put a
 * temporary file in the folder that Dirname gives for the target, because rename works only within
 * one filesystem. They then write, sync, close and rename in that order, so that the target's name
 * does not lead to content still missing from the disk. A failure up to the rename unlinks the
 * temporary file and leaves the target alone.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/format.h"

namespace corvane::base {

namespace {

// Owns a descriptor and closes it on any return; Release hands the number over, so the destructor
// then does nothing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %w", op, path, Error::FromErrno(err));
}

}  // namespace

// Trailing slashes are dropped first, so "/a/b/" gives "/a" just as "/a/b" does, and "/" gives
// "/".
std::string Dirname(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

// At most one slash is added or removed at the seam: "a" and "b", or "a/" and "/b", both give
// "a/b". An empty dir or name adds none.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && !name.empty() && name.front() != '/') out.push_back('/');
  if (!out.empty() && out.back() == '/' && !name.empty() && name.front() == '/')
    name.remove_prefix(1);
  out.append(name);
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = Dirname(path);
  const auto slash = path.rfind('/');
  // For "/a/b" the template is "/a/.b.tmp-XXXXXX"; mkostemp fills in the last six characters in
  // place, so tmp then holds the real name for unlink and rename.
  std::string tmp =
      JoinPath(dir, "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-XXXXXX");
  Fd file{::mkostemp(tmp.data(), O_CLOEXEC)};  // mkstemp creates the file 0600
  if (file.fd < 0) return PathError("create temp file in", dir, errno);
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return PathError(op, tmp, err);
  };
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(file.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (mode != 0600 && ::fchmod(file.fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(file.fd) != 0) return fail("sync", errno);
  // Released first, because the destructor must not close the same number twice; the result
  // matters since close can report a late write error.
  if (::close(file.Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename is a change to the folder and reaches the disk with the folder's own sync. An error
  // here comes after path already has the new content.
  Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0 || ::fsync(folder.fd) != 0) return PathError("sync folder", dir, errno);
  return {};
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                  std::string_view temp_prefix) {
  const std::string dir = Dirname(path);
  std::string tmp;
  int fd = -1;
  // Only a name that is taken leads to another try with fresh random bytes; other errors end the
  // loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::uint8_t rnd[6];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      return Error::Wrap("random name", Error::FromErrno(errno));
    }
    tmp = JoinPath(dir, std::string(temp_prefix) + HexEncode(std::span<const std::uint8_t>(rnd)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      return Error::Wrap("create temporary file", Error::FromErrno(errno));
    }
  }
  if (fd < 0) return Error::New("create temporary file: no free name");
  auto fail = [&](std::string_view what, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Wrap(what, Error::FromErrno(e));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod " + tmp, errno);
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmp, errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync " + tmp, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return Error::Wrap("replace " + path, Error::FromErrno(e));
  }
  return {};
}

Result<std::optional<RegularFile>> ReadRegularFile(const std::string& path,
                                                   std::uint64_t max_size) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<RegularFile>();
    return Error::Wrap("open " + path, Error::FromErrno(errno));
  }
  struct stat st {};
  // The open descriptor is checked, not the path, so the file tested is the one that is read.
  if (::fstat(file.fd, &st) != 0) return Error::Wrap("stat " + path, Error::FromErrno(errno));
  if (!S_ISREG(st.st_mode)) return Error::New(path + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_size) return Error::New(path + " is too large");
  RegularFile out;
  out.mode = st.st_mode & 0777;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("read " + path, Error::FromErrno(errno));
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<std::size_t>(n));
    // Content of exactly max_size passes; a growing file is stopped at most one buffer past the
    // limit.
    if (out.content.size() > max_size) return Error::New(path + " is too large");
  }
  return std::optional<RegularFile>(std::move(out));
}

Result<std::string> ReadFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Parents come first: with only "/a" there, "/a/b/c" makes "/a/b" by recursion and then itself. A
// folder that exists returns early, before the chmod.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  const std::string parent = Dirname(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST is no error, as something else may have created the folder since the stat.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  // mkdir's mode is filtered by the umask; private folders must be exactly mode.
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return {};
}

}  // namespace corvane::base
