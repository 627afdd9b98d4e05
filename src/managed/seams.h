#pragma once
// What the managed runtime reaches outside itself and does not own: the privileged-access
// gateway. Absent (null) where the daemon runs no gateway, which every caller accepts.

#include <memory>
#include <vector>

#include "filter/filter.h"

namespace corvane::netmap {
struct NetMapFrame;
}
namespace corvane::agent {
class Client;
using netmap::NetMapFrame;
}  // namespace corvane::agent

namespace corvane::managed {

// The privileged-access runtime as a generation sees it.
class PamRuntime {
 public:
  virtual ~PamRuntime() = default;
  // The generation's client, for session reports and key publishing.
  virtual void SetClient(std::shared_ptr<agent::Client> client) = 0;
  // Installs the frame's privileged resources; called before the orchestrator sees the frame.
  virtual void ApplyFrame(const agent::NetMapFrame& frame) = 0;
  // Re-reads address translations; true when the blocked targets changed.
  virtual bool RefreshTranslations() = 0;
  // The targets the packet filter must refuse.
  virtual std::vector<filter::Blocked> BlockedTargets() = 0;
};

}  // namespace corvane::managed
