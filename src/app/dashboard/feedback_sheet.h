#pragma once
// The sheet in which the signed-in member sends a short report (at most 4000 Unicode scalars,
// with a counter from 3200 on), optionally with the daemon's diagnostic summary, which the
// member can preview. The daemon forwards the report; a failure stays in the sheet as one line
// so the member can send again. The dashboard presents it while AppState::shows_feedback is
// set; every presentation starts afresh.
//
//   sheet_ = std::make_unique<FeedbackSheet>(env, state, [s] { s->shows_feedback.Set(false); });
//   tree: ui::Sheet(...) made by sheet_->Render()

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/env.h"
#include "app/observe.h"
#include "app/task.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::dashboard {

class FeedbackSheet {
 public:
  static constexpr std::size_t kMessageLimit = 4000;
  static constexpr std::size_t kCounterFrom = 3200;
  // The preview shows at most this many bytes of the summary (cut at a line's end).
  static constexpr std::size_t kPreviewLimit = 32 * 1024;

  enum class Preview { kLoading, kLoaded, kFailed };

  FeedbackSheet(const Env& env, std::shared_ptr<state::AppState> state,
                std::function<void()> dismiss);
  ~FeedbackSheet();
  FeedbackSheet(const FeedbackSheet&) = delete;
  FeedbackSheet& operator=(const FeedbackSheet&) = delete;

  // The sheet node (id "feedback") to put into the window's tree.
  ui::Node Render();

  void SetMessage(std::string_view text);
  void SetShowsDiagnostics(bool shows);
  void Send();

  // Tracked.
  bool Sending() const { return sending_.Get(); }
  Preview DiagnosticsPreview() const { return preview_.Get(); }
  const std::optional<std::string>& Failure() const { return failure_.Get(); }
  // Shows this summary as loaded, fetching nothing (pictures of the sheet).
  void ShowDiagnosticsForPreview(std::string text);

  static bool CanSend(std::string_view message, bool signed_in, bool sending);
  // The text shown for a failed send.
  static std::string FailureMessage(std::exception_ptr error);
  // The text cut to its first kMessageLimit Unicode scalars.
  static std::string Clamped(std::string_view text);
  static std::size_t ScalarCount(std::string_view text);
  // What the preview shows of a summary: all of it up to kPreviewLimit bytes, else the lines
  // that fit and a last line saying the rest is left out.
  static std::string PreviewText(std::string_view text);

 private:
  void LoadDiagnostics();
  void Dismiss();
  bool SignedIn() const;

  const Env& env_;
  std::shared_ptr<state::AppState> state_;
  std::function<void()> dismiss_;
  Logger log_;
  Tracked<std::string> message_;
  Tracked<bool> includes_diagnostics_{true};
  Tracked<bool> shows_diagnostics_{false};
  Tracked<Preview> preview_{Preview::kLoading};
  std::string diagnostics_;  // the summary once kLoaded
  Tracked<bool> sending_{false};
  Tracked<std::optional<std::string>> failure_;
  MainTask load_, send_;
  std::shared_ptr<FeedbackSheet*> alive_;
};

}  // namespace corvane::app::dashboard
