#pragma once
// The sheet that pings one peer through the daemon (four probes) and shows what came back:
// sent, received, min / avg / max and the link kind. It starts probing when it is made, probes
// again on "Ping Again", and stops its probe when it goes away. Home and Devices present it for
// the device they hold; "Done", Return and Escape call the dismiss action they give.
//
//   sheet_ = std::make_unique<PingResultSheet>(env, state, node, [this] { target.Set({}); });
//   tree: ui::Sheet(...) made by sheet_->Render()

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/env.h"
#include "app/models/network.h"
#include "app/observe.h"
#include "app/task.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::dashboard {

class PingResultSheet {
 public:
  enum class Phase { kRunning, kFinished, kPeerGone, kFailed };
  static constexpr int kProbes = 4;

  PingResultSheet(const Env& env, std::shared_ptr<state::AppState> state, models::DeviceNode node,
                  std::function<void()> dismiss);
  ~PingResultSheet();
  PingResultSheet(const PingResultSheet&) = delete;
  PingResultSheet& operator=(const PingResultSheet&) = delete;

  // The sheet node (id "ping") to put into the page's tree.
  ui::Node Render();

  // "Ping Again": a new probe replaces the running one.
  void PingAgain();
  // Tracked.
  Phase CurrentPhase() const { return phase_.Get(); }
  // Stops the probe and shows this outcome instead (pictures of the sheet).
  void ShowForPreview(Phase phase, std::int64_t sent, std::vector<double> rtts_ms);

  // "%.1f / %.1f / %.1f ms" of the minimum, mean and maximum, written in the C locale.
  static std::string MinAvgMaxText(const std::vector<double>& rtts_ms);

 private:
  void StartProbe();

  const Env& env_;
  std::shared_ptr<state::AppState> state_;
  models::DeviceNode node_;  // as it was when the sheet opened
  std::function<void()> dismiss_;
  Logger log_;
  Tracked<Phase> phase_{Phase::kRunning};
  Tracked<int> attempt_{0};
  // The last report (valid in kFinished).
  std::int64_t sent_ = 0;
  std::vector<double> rtts_ms_;
  MainTask probe_;
  // Of the probe whose outcome counts; a cancelled one's never shows.
  std::uint64_t generation_ = 0;
  std::shared_ptr<PingResultSheet*> alive_;
};

}  // namespace corvane::app::dashboard
