#pragma once
// Where the daemon's socket, the folder app, daemon and tunnel host share, and the managed
// state live.

#include <string>
#include <string_view>

namespace corvane::paths {

inline constexpr std::string_view kAppIdentifier = "net.corvane.Corvane";
inline constexpr std::string_view kSystemSocketPath = "/run/corvane/daemon.sock";
inline constexpr std::string_view kNoHomeSocketPath = "/tmp/corvane-sdwan.sock";

// The folder the app, daemon and extension share: <home>/.local/share/net.corvane.Corvane.
std::string SharedFolderFor(std::string_view home);

// The default socket: /run/corvane/daemon.sock for root or a daemon with a TUN; the shared
// folder's daemon.sock for a non-root daemon in user-space mode (-tun off), or
// /tmp/corvane-sdwan.sock when that user's home is unknown.
std::string SocketPathFor(std::string_view home, bool root, bool userspace);

// The managed state directory: the folder "managed" beside the socket.
std::string StateDirFor(std::string_view socket_path);

}  // namespace corvane::paths
