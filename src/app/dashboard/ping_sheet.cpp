/*
 * Pings one device in a coroutine and draws the outcome as a sheet. StartProbe begins an attempt,
 * awaits the daemon client and hands the outcome to a finish step, which writes sent_ and rtts_ms_
 * and then phase_; Render picks its middle part by that phase. Two guards tie the coroutine to the
 * sheet: alive_, a shared cell with the sheet's address that is reached weakly, and generation_,
 * raised for each attempt so that an older one changes nothing. New code that writes an outcome
 * has to pass both and set the phase last.
 */
#include "app/dashboard/ping_sheet.h"

#include <algorithm>
#include <numeric>

#include "app/daemon/http_reply.h"
#include "app/state/app_state.h"
#include "app/text/text.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

namespace asio = boost::asio;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

using text::OneDecimal;

ui::Node StatRow(std::string id, std::string label, std::string value) {
  return views::SettingsRow(ui::HStack({ui::Text(std::move(label)), ui::Spacer(),
                                        ui::Text(std::move(value))
                                            .Id(std::move(id))
                                            .Font(DashboardType::kMonoBody)
                                            .Foreground(DashboardPalette::kMuted)})
                                .Spacing(8));
}

// The sheet's inner width (340 less its padding) less the symbol and the gap.
constexpr double kWarningTextWidth = 300 - 16 - 6;

// The text gets a fixed width to balance its lines in: 300 less the symbol's 16 and the gap of 6,
// so 278. Changing the frame or the spacing here means changing kWarningTextWidth too.
ui::Node Warning(std::string id, std::string text) {
  return ui::HStack({ui::Symbol("exclamationmark.triangle")
                         .Font(DashboardType::kSecondary)
                         .Foreground(DashboardPalette::kRed)
                         .Frame(16, std::nullopt)
                         .AccessibilityHidden(),
                     ui::Balanced(kWarningTextWidth, ui::Text(std::move(text))
                                                         .Id(std::move(id))
                                                         .Font(DashboardType::kSecondary)
                                                         .Foreground(DashboardPalette::kRed))})
      .Alignment(Align::kTop)
      .Spacing(6)
      .MaxWidth(ui::kInfinity);
}

// An empty mode equals neither constant, so a device with no known link reads "Connecting", as
// does a mode other than these two.
std::string LinkText(const std::optional<models::ConnectionMode>& mode) {
  if (mode == models::ConnectionMode::kDirect) return "Direct";
  if (mode == models::ConnectionMode::kRelay) return "Relayed";
  return "Connecting";
}

}  // namespace

PingResultSheet::PingResultSheet(const Env& env, std::shared_ptr<state::AppState> state,
                                 models::DeviceNode node, std::function<void()> dismiss)
    : env_(env),
      state_(std::move(state)),
      node_(std::move(node)),
      dismiss_(std::move(dismiss)),
      log_(env.Log("Ping")),
      alive_(std::make_shared<PingResultSheet*>(this)) {
  // Comes after the member list because the probe takes its weak pointer from alive_ and copies
  // log_; both have to exist by now.
  StartProbe();
}

PingResultSheet::~PingResultSheet() {
  // A coroutine that still gets to its end after this finds alive_ expired and leaves the
  // destroyed sheet alone.
  if (probe_) probe_.Cancel();
}

std::string PingResultSheet::MinAvgMaxText(const std::vector<double>& rtts_ms) {
  // With no times there is no smallest or largest element to read and the mean would divide by
  // zero. Otherwise {10, 12.5, 30} has the mean 52.5 / 3 = 17.5 and gives "10.0 / 17.5 / 30.0 ms".
  if (rtts_ms.empty()) return "—";
  const auto [lo, hi] = std::minmax_element(rtts_ms.begin(), rtts_ms.end());
  const double mean =
      std::accumulate(rtts_ms.begin(), rtts_ms.end(), 0.0) / static_cast<double>(rtts_ms.size());
  return OneDecimal(*lo) + " / " + OneDecimal(mean) + " / " + OneDecimal(*hi) + " ms";
}

void PingResultSheet::ShowForPreview(Phase phase, std::int64_t sent, std::vector<double> rtts_ms) {
  if (probe_) probe_.Cancel();
  // Cancelling alone isn't relied on: a probe that already has its reply would still write it, and
  // the raised number makes its finish step return early.
  ++generation_;
  sent_ = sent;
  rtts_ms_ = std::move(rtts_ms);
  phase_.Set(phase);
}

void PingResultSheet::PingAgain() {
  // A running probe is left to end; a new one starts only from a settled phase. Peek reads the
  // value without tracking it, as this is a handler and not a render.
  if (phase_.Peek() == Phase::kRunning) return;
  attempt_.Set(attempt_.Peek() + 1);
  StartProbe();
}

// One probe per attempt: a new attempt cancels the one before, and so does closing the sheet.
void PingResultSheet::StartProbe() {
  if (probe_) probe_.Cancel();
  const std::uint64_t generation = ++generation_;
  phase_.Set(Phase::kRunning);
  // The coroutine gets this weak pointer and its own copies of the client, the node id and the
  // logger, so it can go on for a while after the sheet has been destroyed.
  std::weak_ptr<PingResultSheet*> weak = alive_;
  auto client = state_->SharedDaemonClient();
  const std::string node_id = node_.node_id;
  Logger log = log_;
  probe_ = MainTask::Start(env_.executor,
                           [weak, client, node_id, log, generation]() -> asio::awaitable<void> {
                             auto finish = [&weak, generation](Phase phase, std::int64_t sent,
                                                               std::vector<double> rtts) {
                               auto self = weak.lock();
                               // Drops the outcome if the sheet is gone or a later attempt has
                               // begun. For example, attempt 1's reply arriving when generation_
                               // is 2 is ignored. The phase is set after the other two because it
                               // is the tracked value a render follows, and that render reads
                               // both.
                               if (!self || (*self)->generation_ != generation) return;
                               (*self)->sent_ = sent;
                               (*self)->rtts_ms_ = std::move(rtts);
                               (*self)->phase_.Set(phase);
                             };
                             // Without a daemon client there is nothing to wait for: the sheet
                             // goes straight to the failure text, and no log line is written.
                             if (!client) {
                               finish(Phase::kFailed, 0, {});
                               co_return;
                             }
                             // The handlers below only note what went wrong; checking the
                             // generation, logging and showing it happen once, after them.
                             std::optional<Phase> failed;
                             std::string reason;
                             try {
                               auto report = co_await client->PingDevice(node_id, kProbes);
                               finish(Phase::kFinished, report.sent, std::move(report.rtts_ms));
                               co_return;
                             } catch (const daemon::HTTPStatusError& e) {
                               // 404 is taken as the daemon not having the device; another status,
                               // such as 500, counts as a failure of the service and gets the
                               // other warning.
                               failed = e.status_code == 404 ? Phase::kPeerGone : Phase::kFailed;
                               reason = e.what();
                             } catch (const boost::system::system_error& e) {
                               // A cancelled probe (the sheet closed, or pinging again) reports
                               // nothing.
                               if (e.code() == asio::error::operation_aborted) throw;
                               failed = Phase::kFailed;
                               reason = e.what();
                             } catch (const std::exception& e) {
                               failed = Phase::kFailed;
                               reason = e.what();
                             }
                             auto self = weak.lock();
                             // finish makes the same check, but it is needed here as well so that
                             // an attempt already replaced writes no log line. A device that is
                             // gone is shown but not logged.
                             if (!self || (*self)->generation_ != generation) co_return;
                             if (*failed == Phase::kFailed)
                               log.Error("ping.failed", {{"err", reason}});
                             finish(*failed, 0, {});
                           });
}

ui::Node PingResultSheet::Render() {
  const Phase phase = phase_.Get();
  // The value isn't used. Reading it makes the render depend on the attempt number that PingAgain
  // raises.
  attempt_.Get();
  ui::Node result = ui::Empty();
  switch (phase) {
    case Phase::kRunning:
      result =
          ui::HStack({ui::Progress().SmallControl(),
                      ui::Text("Pinging…").Id("ping.running").Foreground(DashboardPalette::kMuted)})
              .Spacing(10)
              .MaxWidth(ui::kInfinity);
      break;
    case Phase::kFinished:
      // A finished probe without a single time means that the daemon answered but the device
      // didn't. This is not kFailed, where the daemon call itself went wrong.
      if (rtts_ms_.empty()) {
        result = ui::Balanced(300, ui::Text("All probes timed out. The peer isn't reachable "
                                            "right now.")
                                       .Id("ping.timedOut")
                                       .Font(DashboardType::kSecondary)
                                       .Foreground(DashboardPalette::kRed));
      } else {
        std::vector<ui::Node> rows;
        rows.push_back(StatRow("ping.sent", "Sent", std::to_string(sent_)));
        rows.push_back(ui::Rule().Foreground(DashboardPalette::kLine));
        // Received is the number of times that came back, while Sent is the daemon's own count: 4
        // sent with three times in the list shows 4 and 3.
        rows.push_back(StatRow("ping.received", "Received", std::to_string(rtts_ms_.size())));
        rows.push_back(ui::Rule().Foreground(DashboardPalette::kLine));
        rows.push_back(StatRow("ping.minAvgMax", "Min / Avg / Max", MinAvgMaxText(rtts_ms_)));
        rows.push_back(ui::Rule().Foreground(DashboardPalette::kLine));
        // The link kind comes from the copy of the device made when the sheet opened, so pinging
        // again doesn't change it.
        rows.push_back(views::SettingsRow(ui::HStack({ui::Text("Link"), ui::Spacer(),
                                                      ui::Text(LinkText(node_.connection_mode))
                                                          .Id("ping.link")
                                                          .Foreground(DashboardPalette::kMuted)})
                                              .Spacing(8)));
        result = views::ContentGroup(ui::VStack(std::move(rows)).Spacing(0).MaxWidth(ui::kInfinity))
                     .Id("ping.stats");
      }
      break;
    case Phase::kPeerGone:
      result = Warning("ping.peerGone", "The peer isn't reachable right now.");
      break;
    case Phase::kFailed:
      result = Warning("ping.failed", "Couldn't reach the Corvane service. Try again in a moment.");
      break;
  }
  std::weak_ptr<PingResultSheet*> weak = alive_;
  auto again = [weak] {
    if (auto self = weak.lock()) (*self)->PingAgain();
  };
  auto done = [weak] {
    if (auto self = weak.lock()) {
      // The action may destroy this sheet: it is the last thing done here.
      auto dismiss = (*self)->dismiss_;
      // Called through a local copy, so the function still exists while it runs even if it
      // destroys the sheet and dismiss_ with it.
      if (dismiss) dismiss();
    }
  };
  // Ping Again is disabled in the same phase in which PingAgain would return without doing
  // anything.
  ui::Node buttons =
      ui::HStack({ui::Spacer(),
                  views::PillButton("ping.again", "Ping Again", again,
                                    views::PillButtonStyle::LargeGhost())
                      .Disabled(phase == Phase::kRunning),
                  views::PillButton("ping.done", "Done", done, views::PillButtonStyle::Large())})
          .Spacing(8)
          .MaxWidth(ui::kInfinity);
  // The sheet is 340 wide with 20 of padding on each side, which leaves the 300 that the text
  // widths above start from. The least height of 88 gives the short messages and the progress line
  // the same room, so the buttons move less between phases.
  ui::Node content = ui::VStack({ui::VStack({ui::Text("Ping " + node_.DisplayName())
                                                 .Id("ping.title")
                                                 .Font(DashboardType::kSheet),
                                             ui::Text(node_.ip_address)
                                                 .Id("ping.address")
                                                 .Font(DashboardType::kBody)
                                                 .Foreground(DashboardPalette::kMuted)})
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
                         .Frame(340, std::nullopt)
                         .Background(DashboardPalette::kPage, ui::Shape::kRounded, 12)
                         // Return is the sheet's default action, Done; Escape closes it as well.
                         .OnKey([done](ui::Key k) {
                           if (k == ui::Key::kReturn || k == ui::Key::kEscape) {
                             done();
                             return true;
                           }
                           return false;
                         });
  return ui::Sheet("ping", {std::move(content)});
}

}  // namespace corvane::app::dashboard
