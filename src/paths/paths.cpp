#include "paths/paths.h"

#include "base/file.h"

namespace corvane::paths {

std::string SharedFolderFor(std::string_view home) {
  // An unknown home still gives an absolute path, never one under the working folder.
  if (home.empty()) home = "/";
  return base::JoinPath(base::JoinPath(home, ".local/share"), kAppIdentifier);
}

std::string SocketPathFor(std::string_view home, bool root, bool userspace) {
  if (root || !userspace) return std::string(kSystemSocketPath);
  if (home.empty()) return std::string(kNoHomeSocketPath);
  return base::JoinPath(SharedFolderFor(home), "daemon.sock");
}

std::string StateDirFor(std::string_view socket_path) {
  return base::JoinPath(base::Dirname(socket_path), "managed");
}

}  // namespace corvane::paths
