/*
 * Runs a connectivity check through the daemon client, shows its outcome in a sheet, and keeps the
 * holder that presents that sheet. The constructor and CheckAgain both go through Run, whose
 * coroutine fills results_ and then sets phase_; Render picks progress, failure, an empty note or
 * rows from that phase. A generation number and the weak handle alive_ stop an answer from
 * reaching a newer attempt or a destroyed sheet. ConnectivityCheckHost makes a sheet on Open,
 * draws it through Over and destroys it on Close, which the sheet reaches through the dismiss
 * action it was given.
 */
#include "app/dashboard/connectivity_check_sheet.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>

#include "app/daemon/daemon_client.h"
#include "app/daemon/http_reply.h"
#include "app/models/platform_words.h"
#include "app/state/app_state.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

namespace asio = boost::asio;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

constexpr double kWidth = 380;
// The width left inside the sheet's padding: 380 less 20 on each side is 340. It has to follow the
// Padding(Edges::All(20)) in Render.
constexpr double kInner = kWidth - 2 * 20;

// The ids build on the index, so the first row's texts are "netcheck.row.0.region" and
// "netcheck.row.0.latency"; they name a position in the answer, not a region.
ui::Node ResultRow(std::size_t i, const daemon::NetCheckResult& r) {
  const std::string id = "netcheck.row." + std::to_string(i);
  std::vector<ui::Node> items;
  items.push_back(ui::Text(r.region).Id(id + ".region").Font(DashboardType::kBody).LineLimit(1));
  if (r.home) {
    items.push_back(ui::Text("Home")
                        .Id(id + ".home")
                        .Font(DashboardType::kMicroStrong)
                        .Foreground(DashboardPalette::kMuted));
  }
  items.push_back(ui::Spacer());
  const std::string latency = ConnectivityCheckSheet::LatencyText(r);
  // Judged by the text, so a region that answered with an unusable round trip is muted like one
  // that did not answer. The literal must stay equal to the one LatencyText returns.
  const bool reachable = latency != "Unreachable";
  items.push_back(ui::Text(latency)
                      .Id(id + ".latency")
                      .Font(DashboardType::kMonoBody)
                      .Foreground(reachable ? DashboardPalette::kText : DashboardPalette::kMuted));
  return views::SettingsRow(ui::HStack(std::move(items)).Id(id).Spacing(8));
}

ui::Node Centred(ui::Node n) {
  return ui::HStack({ui::Spacer(), std::move(n), ui::Spacer()}).MaxWidth(ui::kInfinity);
}

}  // namespace

ConnectivityCheckSheet::ConnectivityCheckSheet(const Env& env,
                                               std::shared_ptr<state::AppState> state,
                                               std::function<void()> dismiss)
    : env_(env),
      state_(std::move(state)),
      dismiss_(std::move(dismiss)),
      log_(env.Log("NetCheck")),
      alive_(std::make_shared<ConnectivityCheckSheet*>(this)) {
  // Started in the body because Run needs alive_, the last member, to be set already.
  Run();
}

// Cancelling stops the wait. A coroutine that resumes anyway finds its weak handle expired, since
// alive_ held the one lasting strong reference.
ConnectivityCheckSheet::~ConnectivityCheckSheet() {
  if (check_) check_.Cancel();
}

std::optional<std::int64_t> ConnectivityCheckSheet::RoundedMilliseconds(double rtt_ms) {
  // std::round rounds halves away from zero; 2^63 is exact as a double, and anything at or
  // beyond it (or NaN, or an infinity) would make the conversion undefined.
  const double r = std::round(rtt_ms);
  // The two bounds differ on purpose: -2^63 is itself a valid 64-bit value and passes, while 2^63
  // is one past the largest and must not. So 12.5 gives 13, and 1e19 gives none.
  if (!std::isfinite(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(r);
}

std::string ConnectivityCheckSheet::LatencyText(const daemon::NetCheckResult& result) {
  // rtt_ms counts only when ok is set; a failed region's number is never looked at.
  if (!result.ok) return "Unreachable";
  const auto ms = RoundedMilliseconds(result.rtt_ms);
  if (!ms) return "Unreachable";
  return std::to_string(*ms) + " ms";
}

void ConnectivityCheckSheet::ShowForPreview(Phase phase,
                                            std::vector<daemon::NetCheckResult> results) {
  if (check_) check_.Cancel();
  // Raised as well as cancelling: a check whose answer has already arrived would still match the
  // old number and replace the outcome set here.
  ++generation_;
  // results_ is a plain field, so it is filled before phase_, whose change is what readers are
  // told of.
  results_ = std::move(results);
  phase_.Set(phase);
}

void ConnectivityCheckSheet::CheckAgain() {
  if (phase_.Peek() == Phase::kRunning) return;
  // Counts repeats only: the check started by the constructor is attempt 0, and the first press
  // makes it 1.
  attempt_.Set(attempt_.Peek() + 1);
  Run();
}

// One check per attempt; closing the sheet cancels it, and a late answer of an older one never
// shows.
void ConnectivityCheckSheet::Run() {
  if (check_) check_.Cancel();
  // The coroutine keeps its own copy and compares it with the field when it resumes. If the first
  // run holds 1 and a second run has raised the field to 2, the first one's answer is dropped.
  const std::uint64_t generation = ++generation_;
  // Set before the task starts, so it cannot overwrite a phase the coroutine has set.
  phase_.Set(Phase::kRunning);
  std::weak_ptr<ConnectivityCheckSheet*> weak = alive_;
  // The client and the logger are captured by the coroutine, so it needs nothing of the sheet
  // while it waits.
  auto client = state_->SharedDaemonClient();
  check_ = MainTask::Start(env_.executor,
                           [weak, client, log = log_, generation]() -> asio::awaitable<void> {
                             // Filled by whichever handler catches, so the code after the handlers
                             // can report all failures in one place.
                             std::string reason;
                             try {
                               // Thrown so that having no client takes the same path as a failed
                               // request: the last handler catches it and the sheet shows the
                               // failure.
                               if (!client) throw std::runtime_error("no daemon client");
                               auto results = co_await client->Netcheck();
                               // Locked only after the wait. The handle owns the cell holding the
                               // pointer, not the sheet, so one held across the wait would still
                               // lock after the sheet's end and lead to a dangling pointer.
                               auto self = weak.lock();
                               if (!self || (*self)->generation_ != generation) co_return;
                               (*self)->results_ = std::move(results);
                               (*self)->phase_.Set(Phase::kFinished);
                               co_return;
                             } catch (const daemon::TransportError& e) {
                               // A cancelled check is no failure: it is passed on, so it is not
                               // logged and leaves the phase to whoever cancelled it.
                               if (e.kind() == daemon::TransportErrorKind::kCancelled) throw;
                               reason = e.what();
                             } catch (const boost::system::system_error& e) {
                               // The same cancellation as Asio itself reports it. This handler
                               // must stand before the one for std::exception, which would also
                               // match and turn it into a failure.
                               if (e.code() == asio::error::operation_aborted) throw;
                               reason = e.what();
                             } catch (const std::exception& e) {
                               reason = e.what();
                             }
                             auto self = weak.lock();
                             // The same test as after a good answer: an outdated failure is
                             // neither logged nor shown.
                             if (!self || (*self)->generation_ != generation) co_return;
                             log.Error("connectivity_check.failed", {{"err", reason}});
                             (*self)->phase_.Set(Phase::kFailed);
                           });
}

ui::Node ConnectivityCheckSheet::Render() {
  const Phase phase = phase_.Get();
  // The value is not used; reading it makes the render depend on the attempt number as well as on
  // the phase.
  attempt_.Get();
  ui::Node result = ui::Empty();
  switch (phase) {
    case Phase::kRunning:
      result = Centred(
          ui::HStack(
              {ui::Progress().SmallControl(),
               ui::Text("Checking…").Id("netcheck.running").Foreground(DashboardPalette::kMuted)})
              .Spacing(10));
      break;
    case Phase::kFailed:
      result = Centred(
          ui::HStack({ui::Symbol("exclamationmark.triangle")
                          .Font(DashboardType::kSecondary)
                          .Foreground(DashboardPalette::kRed)
                          .AccessibilityHidden(),
                      ui::Balanced(kInner - 40, ui::Text("Couldn't reach the Corvane service. "
                                                         "Try again in a moment.")
                                                    .Id("netcheck.failed")
                                                    .Font(DashboardType::kSecondary)
                                                    .Foreground(DashboardPalette::kRed)
                                                    .TextAlignment(Align::kCenter))})
              .Alignment(Align::kTop)
              .Spacing(6));
      break;
    case Phase::kFinished:
      // A finished check with no regions is an answer, not a failure, and gets its own muted note.
      if (results_.empty()) {
        result = Centred(ui::Balanced(kInner, ui::Text("No relay regions to check right now. "
                                                       "Connect first, then check again.")
                                                  .Id("netcheck.empty")
                                                  .Font(DashboardType::kSecondary)
                                                  .Foreground(DashboardPalette::kMuted)
                                                  .TextAlignment(Align::kCenter)));
      } else {
        std::vector<ui::Node> rows;
        for (std::size_t i = 0; i < results_.size(); ++i) {
          // A rule goes before each row but the first, so three results make five nodes.
          if (i > 0) rows.push_back(ui::Rule().Foreground(DashboardPalette::kLine));
          rows.push_back(ResultRow(i, results_[i]));
        }
        result = views::ContentGroup(ui::VStack(std::move(rows)).Spacing(0).MaxWidth(ui::kInfinity))
                     .Id("netcheck.results");
      }
      break;
  }
  // The handlers below are kept by the nodes, which may outlast the sheet, so they hold the weak
  // handle and do nothing once it has expired.
  std::weak_ptr<ConnectivityCheckSheet*> weak = alive_;
  auto again = [weak] {
    if (auto self = weak.lock()) (*self)->CheckAgain();
  };
  auto done = [weak] {
    if (auto self = weak.lock()) {
      // The action may end this sheet: it is the last thing done here.
      auto dismiss = (*self)->dismiss_;
      // Called through the local copy: closing destroys the sheet and dismiss_ with it, which
      // would otherwise end the function while it is still running.
      if (dismiss) dismiss();
    }
  };
  // Check Again is disabled under the same condition that CheckAgain tests, so the button shows
  // what the method would do.
  ui::Node buttons = ui::HStack({ui::Spacer(),
                                 views::PillButton("netcheck.again", "Check Again", again,
                                                   views::PillButtonStyle::LargeGhost())
                                     .Disabled(phase == Phase::kRunning),
                                 views::PillButton("netcheck.done", "Done", done,
                                                   views::PillButtonStyle::Large())})
                         .Spacing(8)
                         .MaxWidth(ui::kInfinity);
  ui::Node content =
      ui::VStack(
          {ui::VStack(
               {ui::Text("Connectivity Check").Id("netcheck.title").Font(DashboardType::kSheet),
                ui::Text("Which relay regions " + std::string(models::words::kThisComputer) +
                         " can reach, and how far away they are")
                    .Id("netcheck.subtitle")
                    .Font(DashboardType::kSecondary)
                    .Foreground(DashboardPalette::kMuted)
                    // (two lines at this width; the sheet's layout does not ask a wrapped text
                    // for its height, so the text says it)
                    .Frame(kInner, std::nullopt)
                    .MinHeight(32)
                    .FrameAlignment(Align::kLeading)})
               .Alignment(Align::kLeading)
               .Spacing(2),
           ui::VStack({std::move(result)})
               .MaxWidth(ui::kInfinity)
               .MinHeight(88)
               .FrameAlignment(Align::kCenter),
           std::move(buttons)})
          .Alignment(Align::kLeading)
          .Spacing(16)
          .Padding(Edges::All(20))
          .Frame(kWidth, std::nullopt)
          .Background(DashboardPalette::kPage, ui::Shape::kRounded, 12)
          // Return is the sheet's default action, Done; Escape closes it as well.
          .OnKey([done](ui::Key k) {
            if (k == ui::Key::kReturn || k == ui::Key::kEscape) {
              done();
              return true;
            }
            return false;
          });
  return ui::Sheet("netcheck", {std::move(content)});
}

ConnectivityCheckHost::ConnectivityCheckHost(const Env& env, std::shared_ptr<state::AppState> state)
    : env_(env), state_(std::move(state)), alive_(std::make_shared<ConnectivityCheckHost*>(this)) {}

// Members are destroyed in reverse order, so alive_, declared last, goes before sheet_; a dismiss
// call arriving during the teardown finds no host.
ConnectivityCheckHost::~ConnectivityCheckHost() = default;

void ConnectivityCheckHost::Open() {
  if (shown_.Peek()) return;
  std::weak_ptr<ConnectivityCheckHost*> weak = alive_;
  // Making the sheet already starts its check. It is made before shown_ is set, so that a render
  // prompted by the flag finds it.
  sheet_ = std::make_unique<ConnectivityCheckSheet>(env_, state_, [weak] {
    if (auto self = weak.lock()) (*self)->Close();
  });
  shown_.Set(true);
}

void ConnectivityCheckHost::Close() {
  // Its check ends with it. (This may run inside one of the sheet's own actions, which touch
  // nothing of it after calling here.)
  shown_.Set(false);
  sheet_.reset();
}

ui::Node ConnectivityCheckHost::Over(ui::Node content) {
  // shown_ is tested first so that it is read on each call. With sheet_ first, a render without a
  // sheet would skip the tracked read and would not learn of the next Open.
  if (!shown_.Get() || !sheet_) return content;
  // A sheet node is drawn over the window's content wherever it sits in the tree.
  return ui::VStack({std::move(content), sheet_->Render()})
      .Spacing(0)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::dashboard
