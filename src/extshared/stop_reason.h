#pragma once
// Why the tunnel stopped, written by the tunnel host and read by the application:
// "tunnel_stop_reason" in the shared folder holds "<code>:<seconds since 1970>"
// (1:1700000000.25), mode 0600, owned by the console user, replaced on every stop. A folder
// that is a symbolic link, not a directory or owned by someone else gets nothing.
//
//   TunnelStopReasonStore(dir->path).Record(kStopUserInitiated, dir->uid, now);   // the host
//   auto reason = TunnelStopReasonStore(shared).Consume(now);   // the app: fresh ones only
//
// The reader trusts a reason for 30 s; a file that is stale, dated in the future or
// malformed counts as none, and whatever it held is deleted once read.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/format.h"

namespace corvane::extshared {

// The stop codes, numbered as the platform's provider stop reasons are: the one table both
// sides use.
inline constexpr int kStopUserInitiated = 1;
inline constexpr int kStopProviderFailed = 2;
inline constexpr int kStopConfigurationDisabled = 9;
inline constexpr int kStopConfigurationRemoved = 10;

class TunnelStopReasonStore {
 public:
  static constexpr base::Duration kFreshFor = std::chrono::seconds(30);

  explicit TunnelStopReasonStore(std::string directory);

  const std::string& Directory() const { return directory_; }
  const std::string& FileURL() const { return file_; }

  // Never reports: every failure ends it silently. Without an owner the folder must belong
  // to this process's effective uid and the file keeps it as owner.
  void Record(int reason, std::optional<uid_t> owner, base::SystemTime now) const;

  // "<reason>:<seconds>", the seconds in their shortest round-trip form with at least one
  // digit after the point.
  static std::string Text(int reason, base::SystemTime now);

  // The recorded reason when it is fresh (0 to 30 s old), or a bare code without a time
  // whatever its age; none otherwise. A file that could be read is deleted, reason or not;
  // one that cannot be read (none there, not a regular file) is left alone.
  std::optional<std::int64_t> Consume(base::SystemTime now) const;
  // Deletes the file; reports nothing, a missing file included.
  void Clear() const;

 private:
  std::string directory_, file_;
};

}  // namespace corvane::extshared
