#include "base/credential_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace corvane::base {

Result<std::string> ReadCredentialFile(const std::string& path, bool private_file) {
  // O_NONBLOCK: a FIFO in the file's place must be refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Errorf("open %s: %w", path, Error::FromErrno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("stat %s: %w", path, Error::FromErrno(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("%s must be a regular file", path);
  if (private_file && (st.st_mode & 077) != 0)
    return Errorf("%s must not be readable by group or others (chmod 600)", path);

  // One byte more than allowed tells "too large" apart from "exactly at the limit".
  std::string content;
  content.resize(kMaxCredentialFileSize + 1);
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %w", path, Error::FromErrno(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxCredentialFileSize) return Errorf("%s is too large", path);
  content.resize(got);
  std::string trimmed(TrimSpace(content));
  ::explicit_bzero(content.data(), content.size());  // the untrimmed copy holds the secret too
  if (trimmed.empty()) return Errorf("%s is empty", path);
  return trimmed;
}

}  // namespace corvane::base
