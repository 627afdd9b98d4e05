/*
 * Hands the local API's account, feedback and network-check calls to the managed orchestrator with
 * their arguments and results unchanged. Probing a peer is the exception: it takes the current
 * engine from the orchestrator and calls that directly, so it can fail here before any engine is
 * reached.
 */
#include "runtime/account_controllers.h"

#include <string>

#include "daemon/errors.h"
#include "managed/orchestrator.h"
#include "tunnel/engine.h"

namespace corvane::runtime {

base::Error AccountControllers::Enroll(const base::Context& ctx, std::string_view credential,
                                       std::string_view controlplane_url,
                                       std::string_view hostname) {
  return o_.Enroll(ctx, credential, controlplane_url, hostname);
}

base::Error AccountControllers::Logout(const base::Context& ctx, bool all) {
  return o_.Logout(ctx, all);
}

base::Error AccountControllers::SwitchProfile(const base::Context& ctx, std::string_view id) {
  return o_.SwitchProfile(ctx, id);
}

base::Result<daemon::FeedbackReceipt> AccountControllers::SendFeedback(
    const base::Context& ctx, std::string_view message, std::string_view diagnostics_json) {
  return o_.SendFeedback(ctx, message, diagnostics_json);
}

base::Result<std::vector<double>> AccountControllers::ProbePeer(const base::Context& ctx,
                                                                std::string_view node_id,
                                                                int count) {
  // The local shared pointer keeps this engine alive until the probe returns, even if the
  // orchestrator moves to another one meanwhile.
  std::shared_ptr<tunnel::Engine> engine = o_.Engine();
  if (!engine) return daemon::ErrEngineNotRunning;
  auto rtts = engine->ProbePeer(ctx, std::string(node_id), count);
  // Just this one tunnel error is exchanged for the daemon's own, as message and cause; other
  // errors and successful results pass through as they came.
  if (!rtts.ok() && rtts.error().Is(tunnel::ErrPeerNotFound)) {
    return base::Error::WithCause(daemon::ErrPeerNotFound.Message(), daemon::ErrPeerNotFound);
  }
  return rtts;
}

std::vector<daemon::NetCheckResult> AccountControllers::NetCheck(const base::Context& ctx) {
  return o_.NetCheck(ctx);
}

void AccountControllers::NotifyNetworkChanged(const base::Context&) {
  o_.NotifyNetworkChanged();
}

}  // namespace corvane::runtime
