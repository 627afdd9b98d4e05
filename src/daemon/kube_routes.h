#pragma once
// The credential-sync routes. Kubeconfig: the offered clusters with the autosync status,
// autosync on and off, and a one-off write, each acting for the local user the socket's peer
// credentials name. SSH: the offered host certificate authorities with the known-hosts autosync
// status, and autosync on and off for the daemon's own user.

#include <string_view>

#include "base/error.h"
#include "daemon/api.h"

namespace corvane::daemon {

class KubeConfigController;
class SSHConfigController;

// GET /v1/kube/clusters; controller may be null.
Reply KubeClusters(const StateStore& store, KubeConfigController* controller);
// PUT /v1/config/kube and POST /v1/kube/sync, after their checks (controller present, peer
// credentials known).
Reply PutKubeConfig(KubeConfigController& controller, const Request& r);
Reply PostKubeSync(KubeConfigController& controller, const Request& r);

// GET /v1/ssh/known-hosts; controller may be null.
Reply SSHKnownHosts(const StateStore& store, SSHConfigController* controller);
// PUT /v1/config/ssh, after its checks (controller present, privileged peer).
Reply PutSSHConfig(SSHConfigController& controller, const Request& r);

// The API error reply for a kubeconfig controller error; 500 with default_code for errors
// of no known kind.
Reply WriteKubeError(const base::Error& err, std::string_view default_code);

}  // namespace corvane::daemon
