#pragma once
// The daemon's SSH-trust controller: while autosync is on, the network map's SSH host
// certificate authorities are kept as a managed block in the daemon user's known_hosts, rewritten
// on a background task that the store wakes when the list changes. The choice survives restarts
// in "ssh-config.json" beside the API socket.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "daemon/controllers.h"
#include "sshtrust/sshtrust.h"

namespace corvane::base {
class TaskGroup;
}
namespace corvane::daemon {
class StateStore;
}

namespace corvane::runtime {

// The home folder of the daemon's user (HOME) joined with ".ssh/known_hosts"; empty when HOME
// is unset or empty.
std::string DaemonKnownHostsPath();

class SSHTrustRuntime final : public daemon::SSHConfigController {
 public:
  // euid: the daemon's effective uid. As root, the known-hosts path must pass the root-only
  // check before anything is written.
  SSHTrustRuntime(std::shared_ptr<daemon::StateStore> store, std::string settings_path,
                  std::string known_hosts_path, std::uint32_t euid);

  daemon::SSHConfig SSHConfig() override;
  std::pair<daemon::SSHConfig, base::Error> SetSSHAutosync(const base::Context& ctx,
                                                           bool on) override;

  // The store's authority observer: queues one background pass, never blocks.
  void Notify() { wake_.Signal(); }
  // Background passes until ctx ends.
  void Run(const base::Context& ctx);

 private:
  std::vector<sshtrust::Authority> Authorities() const;
  base::Error WriteLocked(const std::vector<sshtrust::Authority>& authorities);

  std::shared_ptr<daemon::StateStore> store_;
  const std::string settings_path_;
  const std::string known_hosts_path_;
  const std::uint32_t euid_;
  base::Notify wake_;

  std::mutex mu_;  // guards autosync_ and serialises every write
  bool autosync_ = false;
};

// Loads the settings, registers with the store, queues the first pass and starts the
// background task in tasks.
base::Result<std::shared_ptr<SSHTrustRuntime>> NewSSHTrustRuntime(
    base::TaskGroup& tasks, std::shared_ptr<daemon::StateStore> store, std::string settings_path,
    std::string known_hosts_path, std::uint32_t euid);

}  // namespace corvane::runtime
