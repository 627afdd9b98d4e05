#pragma once
// Daemon mode: builds every long-lived component in a fixed order, wires them with callbacks,
// serves the local API on its Unix socket until SIGINT or SIGTERM, then stops the components
// in a fixed order within fixed bounds.
//
//   DaemonInputs in{.socket_path = path, .version = version, ...};
//   return RunDaemon(in);   // 0 after an orderly shutdown, 1 when start-up fails

#include <map>
#include <string>

#include "runtime/network_config.h"

namespace corvane::runtime {

struct DaemonInputs {
  std::string socket_path;
  // Where state.json lives; empty: the folder "managed" beside the socket.
  std::string state_dir;
  std::string version;
  bool accept_dns = true;
  std::string metrics_addr;
  std::map<std::string, std::string> labels;
  bool connection_log = false;
  NetworkStartup networking;
};

// Runs daemon mode on the calling thread; returns the process's exit status.
int RunDaemon(DaemonInputs in);

}  // namespace corvane::runtime
