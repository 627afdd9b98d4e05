/*
 * Draws the feedback sheet and runs its two background jobs, fetching the diagnostic summary and
 * sending the report. Render builds the tree from tracked fields; its handlers change those fields
 * or start a job, and a finished job writes its result back into them. Handlers and jobs reach the
 * sheet through a weak pointer to alive_, because the sheet can be gone by the time they run. A
 * job that fails keeps its exception until after the catch, then logs it and turns it into the
 * failed preview or a line of text.
 */
#include "app/dashboard/feedback_sheet.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/daemon/daemon_client.h"
#include "app/daemon/http_reply.h"
#include "app/models/platform_words.h"
#include "app/state/app_state.h"
#include "app/views/kit.h"
#include "base/strings.h"

namespace corvane::app::dashboard {

namespace {

namespace asio = boost::asio;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// The inner width below is 440 - 2 * 20 = 400. The 20 has to match the padding Render puts around
// the content, or wrapped lines are balanced for the wrong width.
constexpr double kSheetWidth = 440;
// The column inside the sheet's padding.
constexpr double kSheetInner = kSheetWidth - 2 * 20;

// Shared by the signed-out line in Render and the "not_managed" reply in FailureMessage, so both
// cases read the same.
const std::string kSignInText =
    "Sign in to Corvane to send feedback from " + std::string(models::words::kThisComputer) + ".";

// In UTF-8 the bytes after a character's first one have the top bits 10. "é" is C3 A9: C3 & C0
// gives C0, a first byte, while A9 & C0 gives 80, a continuation.
bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A request that ended because its task was cancelled (the preview collapsed, the sheet gone).
bool IsCancellation(std::exception_ptr e) {
  // Rethrowing is how the type inside an exception_ptr is examined. The pointer must not be null;
  // LoadDiagnostics gets here only after its catch has filled it.
  try {
    std::rethrow_exception(e);
  } catch (const daemon::TransportError& t) {
    // Cancellation arrives in two forms: the client's own transport error, or the aborted code of
    // Asio when the wait itself was cut short.
    return t.kind() == daemon::TransportErrorKind::kCancelled;
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Text for the log only. The member sees FailureMessage or the fixed line of the failed preview
// instead.
std::string Description(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown error";
}

// A 16-wide symbol, a gap of 6 and the text, which is balanced over the remaining 400 - 16 - 6 =
// 378. The id goes on the text, not on the row, and the symbol is hidden from accessibility
// because the text says it all.
ui::Node StatusLine(std::string id, std::string symbol, std::string text, DashboardPalette color) {
  return ui::HStack({ui::Symbol(std::move(symbol))
                         .Font(DashboardType::kSecondary)
                         .Foreground(color)
                         .Frame(16, std::nullopt)
                         .AccessibilityHidden(),
                     ui::Balanced(kSheetInner - 16 - 6, ui::Text(std::move(text))
                                                            .Id(std::move(id))
                                                            .Font(DashboardType::kSecondary)
                                                            .Foreground(color))
                         .FrameAlignment(Align::kLeading)})
      .Alignment(Align::kTop)
      .Spacing(6)
      .MaxWidth(ui::kInfinity);
}

}  // namespace

// env is kept by reference and so must outlive the sheet. alive_ owns a cell holding this pointer;
// others take weak references to the cell, which expire when the sheet's members are destroyed.
FeedbackSheet::FeedbackSheet(const Env& env, std::shared_ptr<state::AppState> state,
                             std::function<void()> dismiss)
    : env_(env),
      state_(std::move(state)),
      dismiss_(std::move(dismiss)),
      log_(env.Log("Feedback")),
      alive_(std::make_shared<FeedbackSheet*>(this)) {}

// Both jobs are cancelled before the members go. alive_ is still valid inside this body and
// expires right after it.
FeedbackSheet::~FeedbackSheet() {
  if (load_) load_.Cancel();
  if (send_) send_.Cancel();
}

// Counts the bytes that start a character, so it relies on UTF-8 input: "né" has three bytes and
// counts as 2.
std::size_t FeedbackSheet::ScalarCount(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += IsContinuation(c) ? 0 : 1;
  return n;
}

// Stops at the first byte of scalar number 4001, so the last scalar kept still has all its bytes.
// With 4001 two-byte letters the cut falls at byte 8000, not in the middle of a letter.
std::string FeedbackSheet::Clamped(std::string_view text) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsContinuation(text[i])) continue;
    if (scalars == kMessageLimit) return std::string(text.substr(0, i));
    ++scalars;
  }
  return std::string(text);
}

// Used twice: Render disables the button with it, and Send checks it again because the Return key
// gets there without the button. A message of white space alone does not count.
bool FeedbackSheet::CanSend(std::string_view message, bool signed_in, bool sending) {
  return signed_in && !sending && !base::TrimSpace(message).empty();
}

// Known codes are matched first and get their own wording, whatever the status number. The error
// must not be null.
std::string FeedbackSheet::FailureMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const daemon::HTTPStatusError& e) {
    const std::string code = e.code.value_or("");
    if (code == "not_managed") return kSignInText;
    if (code == "needs_reauth") {
      return "Sign in again to send feedback from " + std::string(models::words::kThisComputer) +
             ".";
    }
    if (code == "device_blocked") {
      return std::string(models::words::kThisComputerTitle) +
             " is blocked by an admin, so it can't send feedback.";
    }
    if (code == "tenant_suspended") {
      return "This network is suspended by Corvane, so feedback can't be sent right now.";
    }
    // The reply's own text is shown just for 4xx statuses: a 422 with a message shows that
    // message, while a 503 with one falls through to the general line below.
    if (e.status_code >= 400 && e.status_code <= 499 && e.message && !e.message->empty()) {
      return *e.message;
    }
    return "Couldn't send your feedback. Try again later.";
  } catch (...) {
  }
  // Reached by errors that are not an HTTP status, such as a failed transport or the "no daemon
  // client" error thrown in Send.
  return "Couldn't reach the Corvane service. Try again in a moment.";
}

// The limit is in bytes, not scalars. For 40000 bytes whose last line break within the first 32768
// is at 32700, the head is 32700 bytes and the last line reports 7300 more.
std::string FeedbackSheet::PreviewText(std::string_view text) {
  if (text.size() <= kPreviewLimit) return std::string(text);
  std::string_view head = text.substr(0, kPreviewLimit);
  // Cutting at a line break cannot split a character. Without one, the loop shortens the head
  // until the byte after it starts a character; that index is in range because text is longer than
  // the head.
  if (auto nl = head.rfind('\n'); nl != std::string_view::npos) {
    head = head.substr(0, nl);
  } else {
    while (!head.empty() && IsContinuation(text[head.size()])) head.remove_suffix(1);
  }
  // The count is taken from the shortened head, so it includes the bytes given up to reach the cut
  // and the line break itself.
  return std::string(head) + "\n… (" + std::to_string(text.size() - head.size()) +
         " more bytes not shown)";
}

bool FeedbackSheet::SignedIn() const {
  return state_->account.Get().IsAuthenticated();
}

void FeedbackSheet::Dismiss() {
  // The action may destroy this sheet: it is the last thing done here.
  auto dismiss = dismiss_;
  // The local copy keeps the callable alive while it runs, even if dismiss_ is destroyed along
  // with the sheet.
  if (dismiss) dismiss();
}

// Enforces the limit on each edit, so a long paste is cut and message_ never holds more than 4000
// scalars. Exactly 4000 passes unchanged.
void FeedbackSheet::SetMessage(std::string_view text) {
  message_.Set(ScalarCount(text) > kMessageLimit ? Clamped(text) : std::string(text));
}

// Marking the preview kLoaded also makes later expansions skip the fetch. The text is stored
// before preview_ is set, as diagnostics_ is not tracked and Render reads it once the state says
// loaded.
void FeedbackSheet::ShowDiagnosticsForPreview(std::string text) {
  if (load_) load_.Cancel();
  diagnostics_ = std::move(text);
  preview_.Set(Preview::kLoaded);
  shows_diagnostics_.Set(true);
}

// Each expansion loads, unless a summary is already here; collapsing stops a load under way,
// which the next expansion starts again.
void FeedbackSheet::SetShowsDiagnostics(bool shows) {
  // A repeated call with the same value must not cancel and restart a load under way.
  if (shows == shows_diagnostics_.Peek()) return;
  shows_diagnostics_.Set(shows);
  if (load_) load_.Cancel();
  load_ = {};
  if (shows) LoadDiagnostics();
}

// Starts from kLoading or kFailed alike, which is what lets hiding and viewing again retry. Once
// loaded, the summary is kept for the life of the sheet.
void FeedbackSheet::LoadDiagnostics() {
  if (preview_.Peek() == Preview::kLoaded) return;
  preview_.Set(Preview::kLoading);
  auto client = state_->SharedDaemonClient();
  std::weak_ptr<FeedbackSheet*> weak = alive_;
  load_ = MainTask::Start(env_.executor, [weak, client, log = log_]() -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      // Thrown so that a missing client takes the same path as a failed request: logged, then
      // shown as kFailed.
      if (!client) throw std::runtime_error("no daemon client");
      std::string text = co_await client->FeedbackDiagnostics();
      // The sheet may have gone during the await, so the pointer is locked only now. The text goes
      // in before the state that makes Render read it.
      if (auto self = weak.lock()) {
        (*self)->diagnostics_ = std::move(text);
        (*self)->preview_.Set(Preview::kLoaded);
      }
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancelled load leaves the state alone. Collapsing and expanding quickly may already have
    // started a new load, and writing kFailed here would cover its kLoading.
    if (IsCancellation(failure)) co_return;
    auto self = weak.lock();
    // ShowDiagnosticsForPreview can have supplied a summary meanwhile; a late failure must not
    // replace it.
    if (!self || (*self)->preview_.Peek() == Preview::kLoaded) co_return;
    log.Error("feedback.diagnostics.fetch_failed", {{"err", Description(failure)}});
    (*self)->preview_.Set(Preview::kFailed);
  });
}

// Does nothing when CanSend refuses. Otherwise it sends once, and either dismisses the sheet or
// leaves the message in place with a failure line, ready for another try.
void FeedbackSheet::Send() {
  if (!CanSend(message_.Peek(), state_->account.Peek().IsAuthenticated(), sending_.Peek())) {
    return;
  }
  // Set before the task starts, so a second press or Return is turned away by CanSend. The line
  // from an earlier failure is cleared at the same time.
  sending_.Set(true);
  failure_.Set(std::nullopt);
  // The trimmed message and the checkbox are read now and moved into the task, so the report is
  // what stood there at the moment of sending.
  std::string message(base::TrimSpace(message_.Peek()));
  const bool include = includes_diagnostics_.Peek();
  auto client = state_->SharedDaemonClient();
  std::weak_ptr<FeedbackSheet*> weak = alive_;
  send_ = MainTask::Start(
      env_.executor,
      [weak, client, message = std::move(message), include, log = log_]() -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          if (!client) throw std::runtime_error("no daemon client");
          co_await client->SendFeedback(message, include);
        } catch (...) {
          failure = std::current_exception();
        }
        // With the sheet gone nothing is logged or written, whatever the outcome. Locking keeps
        // the pointer cell alive, not the sheet itself.
        auto self = weak.lock();
        if (!self) co_return;
        FeedbackSheet& sheet = **self;
        if (!failure) {
          // The flag is cleared first because Dismiss may destroy the sheet; the reference must
          // not be used after that call, hence the immediate return.
          sheet.sending_.Set(false);
          sheet.Dismiss();
          co_return;
        }
        log.Error("feedback.send_failed", {{"err", Description(failure)}});
        // The reason is in place before sending_ enables the controls again.
        sheet.failure_.Set(FailureMessage(failure));
        sheet.sending_.Set(false);
      });
}

ui::Node FeedbackSheet::Render() {
  std::weak_ptr<FeedbackSheet*> weak = alive_;
  // Turns a function on the sheet into a handler without arguments that does nothing once the
  // sheet is destroyed. The tree may outlive the sheet, so handlers do not capture this.
  auto guard = [weak](std::function<void(FeedbackSheet&)> f) {
    return [weak, f = std::move(f)] {
      if (auto self = weak.lock()) f(**self);
    };
  };
  const bool signed_in = SignedIn();
  const bool sending = sending_.Get();
  const std::string message = message_.Get();
  std::vector<ui::Node> parts;
  parts.push_back(ui::Text("Send feedback").Id("feedback.title").Font(DashboardType::kSheet));

  // The editor, with the counter near the limit.
  std::vector<ui::Node> editor;
  editor.push_back(ui::TextArea("feedback.message", message,
                                [guard](const std::string& text) {
                                  // The editor's handler has an argument, so the text is captured,
                                  // then wrapped and called on the spot.
                                  guard([text](FeedbackSheet& s) { s.SetMessage(text); })();
                                })
                       .Font(DashboardType::kBody)
                       .Placeholder(message.empty() ? "Describe the issue or idea" : "")
                       .Disabled(sending)
                       .Padding(Edges::All(6))
                       .Frame(std::nullopt, 84)
                       .MaxWidth(ui::kInfinity)
                       .Background(DashboardPalette::kSurface, ui::Shape::kRounded, 6)
                       .Border(DashboardPalette::kLine, 1, ui::Shape::kRounded, 6)
                       .AccessibilityLabel("Description")
                       .AccessibilityHint("Describe the issue or idea"));
  // Counted in scalars like the limit. The counter appears at 3200 and turns amber at 4000, the
  // highest value SetMessage lets through.
  const std::size_t n = ScalarCount(message);
  if (n >= kCounterFrom) {
    editor.push_back(ui::HStack({ui::Spacer(),
                                 ui::Text(std::to_string(n) + " / " + std::to_string(kMessageLimit))
                                     .Id("feedback.counter")
                                     .Font(DashboardType::kMonoCaption)
                                     .Foreground(n >= kMessageLimit ? DashboardPalette::kAmber
                                                                    : DashboardPalette::kMuted)})
                         .MaxWidth(ui::kInfinity));
  }
  parts.push_back(
      ui::VStack(std::move(editor)).Alignment(Align::kLeading).Spacing(6).MaxWidth(ui::kInfinity));

  if (signed_in) {
    // The View button asks for the opposite of the state drawn here, so two presses on the same
    // drawing request the same value and the second is ignored by SetShowsDiagnostics.
    const bool shows = shows_diagnostics_.Get();
    std::vector<ui::Node> block;
    block.push_back(
        ui::HStack(
            {ui::Toggle("feedback.includeDiagnostics", includes_diagnostics_.Get(),
                        [guard](bool on) {
                          // Independent of the preview: hiding the summary does not exclude it,
                          // and unchecking it does not hide it.
                          guard([on](FeedbackSheet& s) { s.includes_diagnostics_.Set(on); })();
                        })
                 .Disabled(sending),
             ui::Text("Include diagnostic summary").Id("feedback.includeDiagnostics.title"),
             ui::Spacer(),
             views::PillButton("feedback.viewDiagnostics", shows ? "Hide" : "View",
                               guard([shows](FeedbackSheet& s) { s.SetShowsDiagnostics(!shows); }),
                               views::PillButtonStyle::Ghost())
                 .AccessibilityLabel(shows ? "Hide diagnostic summary"
                                           : "View diagnostic summary")})
            .Spacing(8)
            .MaxWidth(ui::kInfinity));
    // A collapsed preview adds no nodes, whatever state the last load left.
    if (shows) {
      switch (preview_.Get()) {
        case Preview::kLoading:
          block.push_back(
              ui::HStack({ui::Progress().SmallControl(), ui::Text("Collecting…")
                                                             .Id("feedback.diagnostics.loading")
                                                             .Font(DashboardType::kSecondary)
                                                             .Foreground(DashboardPalette::kMuted)})
                  .Spacing(8)
                  .MaxWidth(ui::kInfinity)
                  .MinHeight(60));
          break;
        case Preview::kFailed:
          block.push_back(StatusLine("feedback.diagnostics.failed", "exclamationmark.triangle",
                                     "Couldn't read the diagnostic summary. Hide it and view it "
                                     "again to retry.",
                                     DashboardPalette::kMuted));
          break;
        // Only the drawn text is shortened; diagnostics_ keeps the whole summary. The box has a
        // fixed height of 140 and scrolls.
        case Preview::kLoaded:
          block.push_back(
              ui::Scroll("feedback.diagnostics.scroll", ui::Text(PreviewText(diagnostics_))
                                                            .Id("feedback.diagnostics")
                                                            .Font(DashboardType::kMonoCaption)
                                                            .Padding(Edges::All(8))
                                                            .MaxWidth(ui::kInfinity)
                                                            .FrameAlignment(Align::kLeading))
                  .Frame(std::nullopt, 140)
                  .MaxWidth(ui::kInfinity)
                  .Background(DashboardPalette::kSurface, ui::Shape::kRounded, 6)
                  .Border(DashboardPalette::kLine, 1, ui::Shape::kRounded, 6)
                  .AccessibilityLabel("Diagnostic summary"));
          break;
      }
    }
    parts.push_back(
        ui::VStack(std::move(block)).Alignment(Align::kLeading).Spacing(8).MaxWidth(ui::kInfinity));
  }

  // Being signed out takes precedence over an earlier failure, since nothing can be sent until
  // that changes.
  if (!signed_in) {
    parts.push_back(StatusLine("feedback.signIn", "person.crop.circle.badge.exclamationmark",
                               kSignInText, DashboardPalette::kMuted));
  } else if (const auto& failure = failure_.Get()) {
    parts.push_back(StatusLine("feedback.failure", "exclamationmark.triangle", *failure,
                               DashboardPalette::kRed));
  }
  if (signed_in) {
    parts.push_back(
        ui::Text("This report includes your description and, if checked, a diagnostic summary "
                 "of this device. It never includes traffic, addresses, names or logs. We may use "
                 "it to troubleshoot and improve Corvane.")
            .Id("feedback.note")
            .Font(DashboardType::kCaption)
            .Foreground(DashboardPalette::kMuted)
            // (three lines at this width; the sheet's layout does not ask a wrapped text for
            // its height, so the text says it)
            .Frame(kSheetInner, std::nullopt)
            .MinHeight(42)
            .FrameAlignment(Align::kLeading));
  }

  // Also bound to Escape, which a disabled button does not stop, so the sending check is made
  // here. The sheet stays open until the send ends.
  auto cancel = guard([](FeedbackSheet& s) {
    if (!s.sending_.Peek()) s.Dismiss();
  });
  auto send = guard([](FeedbackSheet& s) { s.Send(); });
  parts.push_back(ui::HStack({ui::Spacer(),
                              views::PillButton("feedback.cancel", "Cancel", cancel,
                                                views::PillButtonStyle::LargeGhost())
                                  .Disabled(sending),
                              views::PillButton("feedback.send", sending ? "Sending…" : "Send",
                                                send, views::PillButtonStyle::Large())
                                  .Disabled(!CanSend(message, signed_in, sending))})
                      .Spacing(8)
                      .MaxWidth(ui::kInfinity));

  ui::Node content =
      ui::VStack(std::move(parts))
          .Alignment(Align::kLeading)
          .Spacing(14)
          .Padding(Edges::All(20))
          .Frame(kSheetWidth, std::nullopt)
          .Background(DashboardPalette::kPage, ui::Shape::kRounded, 12)
          // Escape cancels and Return sends (the editor keeps Return for its line breaks).
          .OnKey([cancel, send](ui::Key k) {
            // Both keys are reported as handled even when the action declines, for example Escape
            // during a send, so they go no further.
            if (k == ui::Key::kEscape) {
              cancel();
              return true;
            }
            if (k == ui::Key::kReturn) {
              send();
              return true;
            }
            return false;
          });
  return ui::Sheet("feedback", {std::move(content)});
}

}  // namespace corvane::app::dashboard
