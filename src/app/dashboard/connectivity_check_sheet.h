#pragma once
// The sheet that asks the daemon to probe the relay regions of the current network map and
// lists its answer as it comes: one row per region in the daemon's order, the home region
// marked, the round trip in whole milliseconds or "Unreachable". It checks when it is made and
// again on "Check Again"; "Done", Return and Escape call the dismiss action it is given.
//
//   host.Open();                      // Settings' "Run Check"
//   window content: host.Over(settings.Render())

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/daemon/records.h"
#include "app/env.h"
#include "app/observe.h"
#include "app/task.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::dashboard {

class ConnectivityCheckSheet {
 public:
  enum class Phase { kRunning, kFinished, kFailed };

  ConnectivityCheckSheet(const Env& env, std::shared_ptr<state::AppState> state,
                         std::function<void()> dismiss);
  ~ConnectivityCheckSheet();
  ConnectivityCheckSheet(const ConnectivityCheckSheet&) = delete;
  ConnectivityCheckSheet& operator=(const ConnectivityCheckSheet&) = delete;

  // The sheet node (id "netcheck").
  ui::Node Render();

  // "Check Again": does nothing while a check runs.
  void CheckAgain();
  // Tracked.
  Phase CurrentPhase() const { return phase_.Get(); }
  int Attempt() const { return attempt_.Get(); }
  // Stops the check and shows this outcome instead (pictures of the sheet).
  void ShowForPreview(Phase phase, std::vector<daemon::NetCheckResult> results);

  // The round trip rounded half away from zero; none when it is not finite or the rounded
  // value does not fit 64 bits.
  static std::optional<std::int64_t> RoundedMilliseconds(double rtt_ms);
  // "13 ms" for a region that answered with a usable round trip, else "Unreachable".
  static std::string LatencyText(const daemon::NetCheckResult& result);

 private:
  void Run();

  const Env& env_;
  std::shared_ptr<state::AppState> state_;
  std::function<void()> dismiss_;
  Logger log_;
  Tracked<Phase> phase_{Phase::kRunning};
  Tracked<int> attempt_{0};
  std::vector<daemon::NetCheckResult> results_;  // valid in kFinished
  MainTask check_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<ConnectivityCheckSheet*> alive_;
};

// Where the settings window keeps the sheet: at most one presentation at a time, each one
// starting afresh.
class ConnectivityCheckHost {
 public:
  ConnectivityCheckHost(const Env& env, std::shared_ptr<state::AppState> state);
  ~ConnectivityCheckHost();

  // Presents a new sheet unless one is shown.
  void Open();
  void Close();
  // Tracked.
  bool Shown() const { return shown_.Get(); }
  // The window's content with the sheet over it while it is shown.
  ui::Node Over(ui::Node content);
  ConnectivityCheckSheet* Sheet() { return sheet_.get(); }

 private:
  const Env& env_;
  std::shared_ptr<state::AppState> state_;
  Tracked<bool> shown_{false};
  std::unique_ptr<ConnectivityCheckSheet> sheet_;
  std::shared_ptr<ConnectivityCheckHost*> alive_;
};

}  // namespace corvane::app::dashboard
