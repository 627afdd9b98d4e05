/*
 * Stores private files, reads key files under strict checks and decides when a directory's file
 * system is short of space. The reader opens the file first and then checks the descriptor, so the
 * file that passed the checks is the one whose bytes it returns. The space rule is plain
 * arithmetic, apart from the statvfs call that supplies its figures.
 */
#include "pam/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "pam/private_file_internal.h"

namespace corvane::pam {

base::Error WritePrivateFile(const std::string& dir, std::string_view name, std::string_view data) {
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  return base::WriteFileAtomic(base::JoinPath(dir, name), data, 0600);
}

base::Result<std::string> ReadPrivateKeyFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in the file's place is refused below instead of blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Errorf("open %s: %w", path, base::Error::FromErrno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::Errorf("stat %s: %w", path, base::Error::FromErrno(errno));
  if (!S_ISREG(st.st_mode)) return base::Error::New("must be a regular file");
  if ((st.st_mode & 077) != 0)
    return base::Error::New("must not be readable by group or others (chmod 600)");
  std::string out;
  char buf[16384];
  // A file of exactly 65536 bytes stays in the loop for one more read that finds its end, while
  // one byte more leaves the loop and is refused below. A file that keeps growing therefore cannot
  // make it read without bound.
  while (out.size() <= kMaxPrivateKeyFileSize) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read %s: %w", path, base::Error::FromErrno(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > kMaxPrivateKeyFileSize) return base::Error::New("file too large");
  return out;
}

bool LowOnSpaceBytes(std::uint64_t block_size, std::uint64_t total_blocks,
                     std::uint64_t available_blocks) {
  const std::uint64_t available = block_size * available_blocks;
  // The larger bound wins: a 10 GiB file system must keep 512 MiB available, and below 1280 MiB in
  // size the 64 MiB floor applies.
  const std::uint64_t threshold =
      std::max<std::uint64_t>(block_size * total_blocks / 20, std::uint64_t{64} << 20);
  return available < threshold;
}

bool LowOnSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  // statvfs counts f_blocks and f_bavail in units of f_frsize, not of f_bsize.
  return LowOnSpaceBytes(st.f_frsize, st.f_blocks, st.f_bavail);
}

}  // namespace corvane::pam
