#pragma once
// The daemon's kubeconfig controller: autosync of one user's kubeconfig with the store's
// cluster list (on a background task that the store wakes), one-off writes on request, and
// every write made as the user who owns the file. The choice survives restarts in
// "kube-config.json" beside the API socket.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "daemon/controllers.h"
#include "runtime/kube_writer.h"

namespace corvane::base {
class TaskGroup;
}
namespace corvane::daemon {
class StateStore;
}

namespace corvane::runtime {

// The settings file's record.
struct KubeSettings {
  bool autosync = false;  // "autosync"
  std::uint32_t uid = 0;  // "uid", left out when 0
  std::uint32_t gid = 0;  // "gid", left out when 0
  std::string path;       // "path", left out when empty
};

// The settings at path; a missing, unreadable or invalid file means off (the last two logged).
KubeSettings LoadKubeSettings(const std::string& path);

class KubeConfigRuntime final : public daemon::KubeConfigController,
                                public std::enable_shared_from_this<KubeConfigRuntime> {
 public:
  // home_dir: the home folder of a uid (empty when unknown); the system's user database when
  // not given.
  KubeConfigRuntime(std::shared_ptr<daemon::StateStore> store, std::string settings_path,
                    std::uint32_t euid, KubeconfigUserWriter write_as_user,
                    std::function<std::string(std::uint32_t)> home_dir = {});

  daemon::KubeConfig KubeConfig() override;
  std::pair<daemon::KubeConfig, base::Error> SetKubeAutosync(
      const base::Context& ctx, const daemon::KubeAutosyncRequest& request) override;
  base::Result<daemon::KubeSyncResult> SyncKubeconfig(
      const base::Context& ctx, const daemon::KubeSyncRequest& request) override;

  // The store's cluster observer: queues one background pass, never blocks.
  void Notify() { wake_.Signal(); }
  // Background passes until ctx ends.
  void Run(const base::Context& ctx);

 private:
  base::Result<kubeconfig::Result> Write(const base::Context& ctx, std::uint32_t uid,
                                         std::uint32_t gid, const std::string& path,
                                         std::vector<kubeconfig::Cluster> clusters,
                                         const std::string& resource_id);
  std::vector<kubeconfig::Cluster> Clusters() const;
  daemon::KubeConfig StatusLocked() const;
  void RecordLocked(const base::Result<kubeconfig::Result>& outcome);
  base::Error SaveLocked(const KubeSettings& settings);

  std::shared_ptr<daemon::StateStore> store_;
  const std::string settings_path_;
  const std::uint32_t euid_;
  KubeconfigUserWriter write_as_user_;
  std::function<std::string(std::uint32_t)> home_dir_;
  base::Notify wake_;

  std::mutex mu_;  // guards the three below and serialises every write
  KubeSettings settings_;
  std::vector<std::string> skipped_;
  std::optional<daemon::KubeSyncError> sync_err_;
};

// Loads the settings, registers with the store and starts the background task in tasks.
base::Result<std::shared_ptr<KubeConfigRuntime>> NewKubeConfigRuntime(
    base::TaskGroup& tasks, std::shared_ptr<daemon::StateStore> store, std::string settings_path,
    std::uint32_t euid, KubeconfigUserWriter writer);

// The error code of a failed sync.
std::string KubeSyncErrorCode(const base::Error& err);

}  // namespace corvane::runtime
