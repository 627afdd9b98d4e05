#pragma once
// Why the tunnel stopped, for the application to read afterwards: "tunnel_stop_reason" in the
// shared folder holds "<code>:<seconds since 1970>" (1:1700000000.25), mode 0644, owned by
// the console user, replaced on every stop. A folder that is a symbolic link, not a directory
// or owned by someone else gets nothing.
//
//   TunnelStopReasonStore(dir->path).Record(reason, dir->uid, base::SystemTime::clock::now());

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/format.h"

namespace corvane::extension {

class TunnelStopReasonStore {
 public:
  explicit TunnelStopReasonStore(std::string directory);

  const std::string& Directory() const { return directory_; }
  const std::string& FileURL() const { return file_; }

  // Never reports: every failure ends it silently. Without an owner the folder must belong
  // to this process's effective uid and the file keeps it as owner.
  void Record(int reason, std::optional<uid_t> owner, base::SystemTime now) const;

  // "<reason>:<seconds>", the seconds in their shortest round-trip form with at least one
  // digit after the point.
  static std::string Text(int reason, base::SystemTime now);

 private:
  std::string directory_, file_;
};

}  // namespace corvane::extension
