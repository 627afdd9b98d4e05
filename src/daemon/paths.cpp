/*
 * Derives the shared folder, the socket path and the state folder, the last as a sibling of
 * whatever socket path is given.
 */
#include "daemon/paths.h"

#include "base/file.h"

namespace corvane::daemon {

std::string SharedFolderFor(std::string_view home) {
  return base::JoinPath(base::JoinPath(home, ".local/share"), kAppIdentifier);
}

std::string SocketPathFor(std::string_view home, bool root, bool userspace) {
  // Root wins over userspace, so home matters only to a non-root userspace daemon.
  if (root || !userspace) return std::string(kSystemSocketPath);
  if (home.empty()) return std::string(kNoHomeSocketPath);
  return base::JoinPath(SharedFolderFor(home), "daemon.sock");
}

std::string StateDirFor(std::string_view socketPath) {
  return base::JoinPath(base::Dirname(socketPath), "managed");
}

}  // namespace corvane::daemon
