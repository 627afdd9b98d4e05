#pragma once
// The folder the tunnel host shares with the console user's daemon (ext_ctrl.sock and
// flow_id.sock live there), found from the console user alone: the active user of seat0
// through sd-login, or the user named for a headless machine.
//
//   auto dir = DaemonSharedDirectory::ForConsoleUser();   // nullopt: nobody at the console
//   if (dir) Connect(dir->path + "/ext_ctrl.sock");

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::extension {

struct SharedDirectory {
  std::string path;
  uid_t uid = 0;
};

class DaemonSharedDirectory {
 public:
  // Headless use: the console user by name, and optionally the folder itself (a daemon whose
  // sockets live elsewhere). Set once at start-up, before any lookup.
  struct Override {
    std::string user;
    std::string path;  // empty: the user's usual folder
  };
  static void SetOverride(std::optional<Override> override);

  // Looked up afresh on every call. None when nobody is logged in at seat0, the seat shows a
  // greeter, or the user has no passwd entry.
  static std::optional<SharedDirectory> ForConsoleUser();
  // <home>/.local/share/net.corvane.Corvane
  static std::string Directory(std::string_view home);
};

}  // namespace corvane::extension
