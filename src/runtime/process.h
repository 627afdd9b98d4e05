#pragma once
// Process-level services of the daemon's entry: version, log level and mode checks,
// secrets taken from the environment, device labels, socket folder and default paths.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace corvane::runtime {

// The version the build carries, before normalisation.
std::string_view BuildVersion();
// Surrounding white space removed, empty -> "0.0.0-dev", one leading "v" or "V" removed.
std::string NormalizeVersion(std::string_view raw);

// Trimmed, case-insensitive debug|info|warn|error.
base::Result<base::LogLevel> ParseLogLevel(std::string_view text);
// Exactly one of daemon, direct, keygen, deregister, kubeconfig-write.
base::Error ValidateMode(std::string_view mode);

// The variable's value (empty when unset). The variable is removed from the environment in
// every case and its bytes are wiped, so neither children nor /proc/<pid>/environ show it.
std::string TakeEnv(const char* name);

// Device labels from CORVANE_LABEL_* variables; rejections and accepted keys are logged.
std::map<std::string, std::string> ProcessLabels();

// Creates the socket's folder (and parents) 0700; an existing folder is left as it is.
base::Error PrepareDaemonDirs(const std::string& socket_path, const std::string& state_dir);
// chmod 0600 on the socket file.
base::Error SecureDaemonSocket(const std::string& socket_path);

// The current user's home, empty when unknown ($HOME, then the password database).
std::string CurrentHome();
std::string DefaultSocketPath(bool userspace);
// The socket's folder joined with name ("ext_ctrl.sock", "flow_id.sock").
std::string DaemonSharedPath(const std::string& socket_path, std::string_view name);
// /etc/corvane/network-config.json for root, ~/.config/corvane/network-config.json otherwise.
std::string DefaultNetworkConfigPath();

// Watches rtnetlink for link, address and route changes and calls on_change once per burst
// (after settle passes without further changes). The returned operation stops the watch and
// joins its thread; it is safe to call more than once.
std::function<void()> StartNetworkWatch(std::function<void()> on_change,
                                        base::Duration settle = std::chrono::milliseconds(500));

}  // namespace corvane::runtime
