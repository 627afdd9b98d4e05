#pragma once
// The managed orchestrator and the running engine as the local API's account, ping and
// feedback controllers.

#include <memory>
#include <string_view>
#include <vector>

#include "daemon/controllers.h"

namespace corvane::managed {
class ManagedOrchestrator;
}

namespace corvane::runtime {

class AccountControllers final : public daemon::Enroller,
                                 public daemon::ManagedLogout,
                                 public daemon::ProfileSwitcher,
                                 public daemon::FeedbackSender,
                                 public daemon::PeerProber,
                                 public daemon::NetChecker,
                                 public daemon::NetworkNotifier {
 public:
  // orchestrator outlives every request the API serves.
  explicit AccountControllers(managed::ManagedOrchestrator& orchestrator) : o_(orchestrator) {}

  base::Error Enroll(const base::Context& ctx, std::string_view credential,
                     std::string_view controlplane_url, std::string_view hostname) override;
  base::Error Logout(const base::Context& ctx, bool all) override;
  base::Error SwitchProfile(const base::Context& ctx, std::string_view id) override;
  base::Result<daemon::FeedbackReceipt> SendFeedback(const base::Context& ctx,
                                                     std::string_view message,
                                                     std::string_view diagnostics_json) override;
  // The engine's own refusals become the API's: no engine, or no peer with that key.
  base::Result<std::vector<double>> ProbePeer(const base::Context& ctx, std::string_view node_id,
                                              int count) override;
  std::vector<daemon::NetCheckResult> NetCheck(const base::Context& ctx) override;
  void NotifyNetworkChanged(const base::Context& ctx) override;

 private:
  managed::ManagedOrchestrator& o_;
};

}  // namespace corvane::runtime
