#pragma once
// Unix-socket pieces of the data channel and the flow reporter: connecting to a path that
// must fit sun_path, the descriptor hand-over message, the peer's uid, and the connect retry
// schedule.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/format.h"

namespace corvane::extension {

// connect(2) to path; -1 with errno set on failure. A path that does not fit sun_path fails
// with ENAMETOOLONG instead of reaching a truncated path.
int ConnectToUnixPath(int sock, const std::string& path);

// One data byte (0x00 unless the channel offers another format) with the descriptor as
// SCM_RIGHTS; 0, or -1 with errno set. Never raises SIGPIPE.
int SendControlFD(int sock, int fd, std::uint8_t byte = 0);

struct UnixSocketPeer {
  // The uid of the process at the other end (SO_PEERCRED), or none.
  static std::optional<uid_t> Uid(int sock);
};

struct ControlSocketRetry {
  // 0 before the first attempt; then 0.25 s doubling up to 2 s.
  static base::Duration Delay(long attempts);
  static bool MayRetry(base::Duration elapsed, base::Duration next_delay, base::Duration budget);
};

// CLOCK_BOOTTIME: keeps counting while the machine sleeps.
base::Duration ContinuousNow();

}  // namespace corvane::extension
