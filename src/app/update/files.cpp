/*
 * Manages the folder that downloads go to, and the file descriptors used with it. A parent is
 * chosen from the environment, then the folder is created or reused inside it and handed out as an
 * open descriptor only after its type, owner and permissions pass. Further helpers map a path back
 * to a name directly inside the folder, and tell whether an open descriptor and a path still mean
 * the same file.
 */
#include "app/update/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"

namespace corvane::app::update {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, moving an object onto itself would close its own descriptor.
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Unset and relative values both come back empty, so callers need to handle just one case.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

}  // namespace

std::string DownloadFolder::DefaultParent() {
  if (std::string runtime = Env("XDG_RUNTIME_DIR"); !runtime.empty()) {
    struct stat st {};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  std::string cache = Env("XDG_CACHE_HOME");
  if (cache.empty()) {
    std::string home = Env("HOME");
    cache = (home.empty() ? std::string("/nonexistent") : home) + "/.cache";
  }
  return cache + "/corvane";
}

// path_ is built from the member parent_, as the parameter has been moved from; parent_ must
// therefore be declared before path_ in the class.
DownloadFolder::DownloadFolder(std::string parent)
    : parent_(std::move(parent)), path_(parent_ + "/" + std::string(kName)) {}

base::Result<Fd> DownloadFolder::Open() const {
  Fd parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno != ENOENT) return base::Error::Wrap("open " + parent_, base::Error::FromErrno(errno));
    if (auto err = base::MkdirAll(parent_, 0700)) return err;
    parent = Fd(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return base::Error::Wrap("open " + parent_, base::Error::FromErrno(errno));
  }
  const std::string name(kName);
  // An existing folder is the normal case on later runs; the checks below decide whether it can be
  // used. Working relative to the open parent keeps both steps in the same directory, even if its
  // path is renamed meanwhile.
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::Wrap("create " + path_, base::Error::FromErrno(errno));
  }
  // O_NOFOLLOW: a link in the folder's place fails here instead of being followed.
  Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // Saved first, because building the message strings may change errno.
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) return base::Error::New(path_ + " is not a folder");
    return base::Error::Wrap("open " + path_, base::Error::FromErrno(e));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks describe the very folder that is
  // returned.
  if (::fstat(dir.get(), &st) != 0) {
    return base::Error::Wrap("stat " + path_, base::Error::FromErrno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Error::New(path_ + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::Error::New(path_ + " belongs to another user");
  // Any group or other bit is refused: 0750 & 077 leaves 050. The mode is reported, not corrected.
  if ((st.st_mode & 077) != 0) return base::Error::New(path_ + " is open to other users");
  return dir;
}

base::Result<std::string> DownloadFolder::NameOf(std::string_view path) const {
  // With the folder "/r/d", "/r/d/a" passes, while "/r/d", "/r/d/" and "/r/d2/a" do not. The
  // length is tested before the separator is read.
  if (!path.starts_with(path_) || path.size() <= path_.size() + 1 || path[path_.size()] != '/') {
    return base::Error::New("not in " + path_);
  }
  std::string name(path.substr(path_.size() + 1));
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return base::Error::New("not in " + path_);
  }
  return name;
}

// The entry must be a regular file with a single name, so a second hard link makes the comparison
// fail.
bool SameFileStatus(const struct stat& handle, const struct stat& entry) {
  return handle.st_dev == entry.st_dev && handle.st_ino == entry.st_ino &&
         handle.st_size == entry.st_size && entry.st_nlink == 1 && S_ISREG(entry.st_mode);
}

bool SameFile(int fd, const std::string& path) {
  struct stat handle {};
  struct stat entry {};
  // lstat does not follow a link, so a link at the path fails the regular-file test even if it
  // leads to the same file.
  if (::fstat(fd, &handle) != 0 || ::lstat(path.c_str(), &entry) != 0) return false;
  return SameFileStatus(handle, entry);
}

}  // namespace corvane::app::update
