#include "tunnel/forwarding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

namespace corvane::tunnel {

namespace {

// A sysctl file is written in place: it cannot be replaced.
base::Error WriteSysctl(const std::string& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %w", path, base::Error::FromErrno(errno));
  ssize_t n;
  do {
    n = ::write(fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) return base::Errorf("write %s: %w", path, base::Error::FromErrno(write_errno));
  return {};
}

}  // namespace

base::Error KernelForwarding::Enable() {
  auto found = base::ReadFile(path_);
  if (!found) return base::Errorf("read %s: %w", path_, found.error());
  std::string value(base::TrimSpace(*found));
  // Written only when off: by the first call, or again when someone switched it off since.
  if (value != "1") {
    if (base::Error err = WriteSysctl(path_, "1")) return err;
  }
  if (!previous_) previous_ = std::move(value);
  return {};
}

base::Error KernelForwarding::Restore() {
  if (!previous_) return {};
  const std::string value = std::move(*previous_);
  previous_.reset();
  if (value == "1") return {};
  return WriteSysctl(path_, value);
}

}  // namespace corvane::tunnel
