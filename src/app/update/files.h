#pragma once
// The files of an update: the private folder packages are stored in, and the tests that the
// file handed over is the file that was checked.
//
// The folder is "corvane-update" in $XDG_RUNTIME_DIR, else in $XDG_CACHE_HOME/corvane/
// (~/.cache/corvane/): never the shared /tmp, where another user could make it first or plant
// links in it. It is made 0700 and checked at every use; files in it are opened relative to
// it without following links.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::app::update {

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

class DownloadFolder {
 public:
  static constexpr std::string_view kName = "corvane-update";
  // $XDG_RUNTIME_DIR when it names an absolute folder, else $XDG_CACHE_HOME/corvane (or
  // ~/.cache/corvane).
  static std::string DefaultParent();

  explicit DownloadFolder(std::string parent = DefaultParent());
  // <parent>/corvane-update
  const std::string& Path() const { return path_; }

  // The folder, made (0700) when missing, and checked: a folder and not a link, owned by this
  // user, no access for group or others. A folder that fails is an error and is left as it is.
  base::Result<Fd> Open() const;
  // The name of a path directly inside the folder, or an error.
  base::Result<std::string> NameOf(std::string_view path) const;

 private:
  std::string parent_;
  std::string path_;
};

// Whether an open file and the entry at a path (examined without following a link) are the same
// one regular file: same device and inode, same size, exactly one link.
bool SameFile(int fd, const std::string& path);
bool SameFileStatus(const struct stat& handle, const struct stat& entry);

}  // namespace corvane::app::update
