#pragma once
// Kubeconfig writes for another local user. A root daemon never touches another user's files
// with root's rights: it starts its own executable in "-mode kubeconfig-write" as that user
// (uid, primary group and supplementary groups, empty environment, working folder "/"),
// hands it one request as JSON on standard input and reads one response line back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "kubeconfig/kubeconfig.h"

namespace corvane::runtime {

struct KubeOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// One write job; also the writer process's request.
struct KubeconfigWriteRequest {
  std::string path;                           // "path"
  std::vector<kubeconfig::Cluster> clusters;  // "clusters"
  std::string resource_id;                    // "resource_id", left out when empty

  // SyncOne with a resource id, Sync without.
  base::Result<kubeconfig::Result> Apply() const;
};

std::string KubeconfigWriteRequestJson(const KubeconfigWriteRequest& request);

using KubeconfigUserWriter = std::function<base::Result<kubeconfig::Result>(
    const base::Context&, KubeOwner, const KubeconfigWriteRequest&)>;

// The parent side: runs the writer process as the owner.
struct KubeconfigWriterCommand {
  std::function<base::Result<std::string>()> executable;
  std::vector<std::string> args;

  base::Result<kubeconfig::Result> Write(const base::Context& ctx, KubeOwner owner,
                                         const KubeconfigWriteRequest& request) const;
};

// The writer process: one request from in, one response line to out, messages to err.
// Returns the exit status: 0 (also when the write failed: the failure is in the response),
// 2 for a bad request, 1 when the response cannot be written.
int RunKubeconfigWrite(int in, int out, int err);

// gid first, then the user's other groups in the user database's order; gid alone when the
// user or its groups cannot be read.
std::vector<std::uint32_t> SupplementaryGroups(std::uint32_t uid, std::uint32_t gid);

// Records the running executable's path; call once at start, before the working folder can
// change.
void RecordSelfExecutable();
base::Result<std::string> SelfExecutable();

// The cap of the writer's output streams.
using base::LimitedBuffer;

}  // namespace corvane::runtime
