/*
 * Shows a form in which the user gives a reason, and a duration where the resource offers some,
 * and sends it as an access request. Render builds the nodes from the observable fields, the
 * nodes' handlers change those fields or call Submit, and Submit runs the request as a task on the
 * executor. The outcome comes back through the same fields: a failure appears in the form, an
 * immediate approval swaps the form for a confirmation, and a request still to be decided closes
 * the sheet. Handlers and the task reach the sheet through a weak pointer to alive_, since both
 * can outlive it.
 */
#include "app/dashboard/access_request_sheet.h"

#include <boost/asio/awaitable.hpp>

#include "app/state/app_state.h"
#include "app/task.h"
#include "app/text/text.h"
#include "app/views/kit.h"
#include "base/strings.h"

namespace corvane::app::dashboard {

namespace {

using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// Treats a missing list and an empty one alike, so a non-null result has at least one entry and
// back() is valid on it. The pointer refers into r and must not outlive it.
const std::vector<std::string>* Durations(const daemon::ResourceItem& r) {
  const auto& d = r.access.request_durations;
  return d && !d->empty() ? &*d : nullptr;
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters fall outside A to Z and
// pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The reason without white space and line breaks at its ends.
std::string Trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

}  // namespace

AccessRequestSheet::AccessRequestSheet(const Env& env, std::shared_ptr<state::AppState> state,
                                       daemon::ResourceItem resource, std::function<void()> dismiss)
    : env_(env),
      state_(std::move(state)),
      resource_(std::move(resource)),
      dismiss_(std::move(dismiss)),
      alive_(std::make_shared<AccessRequestSheet*>(this)) {
  // The last entry is preselected, and Render also names it as the resource's limit, so the list
  // is taken to run from shortest to longest. With "1 Hour" and "8 Hours", the form opens on "8
  // Hours" and says "up to 8 hours".
  if (const auto* d = Durations(resource_)) duration_.Set(d->back());
}

AccessRequestSheet::~AccessRequestSheet() = default;

// Counts graphemes and not bytes, so a character made of several code points uses one place and is
// not cut in half. A text of exactly kReasonLimit graphemes is kept whole.
std::string AccessRequestSheet::Limited(std::string_view message) {
  if (text::GraphemeCount(message) <= kReasonLimit) return std::string(message);
  return text::GraphemePrefix(message, kReasonLimit);
}

void AccessRequestSheet::Dismiss() {
  // The action may destroy this sheet: it is the last thing done here.
  auto dismiss = dismiss_;
  // Called through the local copy: if the action destroys the sheet, dismiss_ goes with it, and a
  // function object must not be destroyed while it runs.
  if (dismiss) dismiss();
}

void AccessRequestSheet::Submit() {
  // The Return key gets here without passing through the Send button, so the button's disabled
  // state is not enough. A second press during a request and a reason of only white space both
  // stop here.
  if (sending_.Peek() || Trimmed(message_.Peek()).empty()) return;
  // Set before the task starts, so a further Submit is refused from this point on.
  sending_.Set(true);
  std::optional<std::string> duration;
  // Without a list of durations the request carries none, whatever duration_ holds.
  if (Durations(resource_)) duration = duration_.Peek();
  std::weak_ptr<AccessRequestSheet*> weak = alive_;
  // The task owns copies of what it needs, so the request can complete after the sheet has gone.
  // The text sent is the trimmed reason as it was at this moment; later edits do not reach it.
  MainTask::Start(env_.executor,
                  [weak, state = state_, resource = resource_, message = Trimmed(message_.Peek()),
                   duration]() -> boost::asio::awaitable<void> {
                    std::optional<bool> approved;
                    std::optional<std::string> failure;
                    try {
                      approved = co_await state->RequestResourceAccess(resource, message, duration);
                    } catch (...) {
                      // The exception becomes text inside the handler, where current_exception
                      // still refers to it. Afterwards exactly one of approved and failure is set,
                      // which makes the dereference of approved below valid.
                      failure = state::AccessRequestFailureText(std::current_exception());
                    }
                    // Locking keeps the small cell with the pointer alive, not the sheet itself.
                    // This holds as long as the sheet is destroyed on the thread that runs this
                    // task, and no co_await may be added between here and the last use of sheet.
                    auto self = weak.lock();
                    if (!self) co_return;
                    AccessRequestSheet& sheet = **self;
                    sheet.sending_.Set(false);
                    if (failure) {
                      sheet.failure_.Set(std::move(failure));
                    } else if (*approved) {
                      sheet.restored_.Set(true);
                    } else {
                      // False means the request went through but was not approved at once. Nothing
                      // may touch sheet after this call.
                      sheet.Dismiss();
                    }
                  });
}

ui::Node AccessRequestSheet::Render() {
  std::weak_ptr<AccessRequestSheet*> weak = alive_;
  // Wraps an action so that it does nothing once the sheet is gone. Handlers stored in the nodes
  // go through it instead of capturing this.
  auto guard = [weak](std::function<void(AccessRequestSheet&)> f) {
    return [weak, f = std::move(f)] {
      if (auto self = weak.lock()) f(**self);
    };
  };
  std::vector<ui::Node> parts;
  std::function<bool(ui::Key)> keys;
  if (restored_.Get()) {
    parts.push_back(
        ui::VStack(
            {ui::HStack(
                 {ui::Symbol("checkmark.circle.fill")
                      .Font(DashboardType::kSheet)
                      .AccessibilityHidden(),
                  ui::Text("Access restored").Id("request.restored").Font(DashboardType::kSheet)})
                 .Spacing(6),
             ui::Text("Your request for " + resource_.name +
                      " was approved automatically. The resource list updates once this "
                      "computer syncs, usually within a few seconds.")
                 .Id("request.restoredDetail")
                 .Font(DashboardType::kSecondary)
                 .Foreground(DashboardPalette::kMuted)
                 .Frame(380, std::nullopt)
                 .MinHeight(34)
                 .FrameAlignment(Align::kLeading)})
            .Alignment(Align::kLeading)
            .Spacing(4));
    parts.push_back(ui::HStack({ui::Spacer(),
                                views::PillButton("request.done", "Done",
                                                  guard([](AccessRequestSheet& s) { s.Dismiss(); }),
                                                  views::PillButtonStyle::Large())})
                        .MaxWidth(ui::kInfinity));
    // The confirmation has a single way out, so both keys do what Done does. Other keys return
    // false, as not handled.
    keys = [guard](ui::Key k) {
      if (k != ui::Key::kReturn && k != ui::Key::kEscape) return false;
      guard([](AccessRequestSheet& s) { s.Dismiss(); })();
      return true;
    };
  } else {
    const bool sending = sending_.Get();
    const std::string message = message_.Get();
    const bool empty = Trimmed(message).empty();
    // auto_approve chooses the wording alone, and a missing value reads as false. Whether access
    // is really back is decided by the reply that Submit receives.
    parts.push_back(
        ui::VStack({ui::Text("Request access to " + resource_.name)
                        .Id("request.title")
                        .Font(DashboardType::kSheet),
                    // (two lines at this width; the sheet's layout does not ask a wrapped text
                    // for its height, so the text says it)
                    ui::Text(resource_.access.auto_approve.value_or(false)
                                 ? "Your access comes back as soon as you send this. Admins "
                                   "still see your reason."
                                 : "An admin reviews the request. You'll be notified when it's "
                                   "decided.")
                        .Id("request.detail")
                        .Font(DashboardType::kSecondary)
                        .Foreground(DashboardPalette::kMuted)
                        .Frame(380, std::nullopt)
                        .MinHeight(34)
                        .FrameAlignment(Align::kLeading)})
            .Alignment(Align::kLeading)
            .Spacing(4));
    if (const auto* durations = Durations(resource_)) {
      // Each choice is the duration's text as received; its id is its place in the list.
      std::vector<ui::Option> options;
      std::string selected;
      for (std::size_t i = 0; i < durations->size(); ++i) {
        options.push_back({"request.duration." + std::to_string(i), (*durations)[i]});
        // Matched by text, so if the list holds the same duration twice, the later entry is shown
        // as selected.
        if ((*durations)[i] == duration_.Get()) selected = options.back().id;
      }
      parts.push_back(
          ui::VStack({ui::Text("Access for").Font(DashboardType::kSecondaryEmphasis),
                      ui::Picker("request.duration", options, selected,
                                 [guard, options](const std::string& id) {
                                   // Turns the id back into its text: "request.duration.1" stores
                                   // the title of the second entry. An unknown id changes nothing.
                                   // options is captured by value because the local list ends with
                                   // this call of Render.
                                   for (const auto& o : options) {
                                     if (o.id != id) continue;
                                     guard([d = o.title](AccessRequestSheet& s) {
                                       s.duration_.Set(d);
                                     })();
                                   }
                                 })
                          .AccessibilityLabel("Access for"),
                      ui::Text("This resource allows up to " + Lower(durations->back()) + ".")
                          .Id("request.durationLimit")
                          .Font(DashboardType::kCaption)
                          .Foreground(DashboardPalette::kMuted)})
              .Alignment(Align::kLeading)
              .Spacing(6));
    }
    std::vector<ui::Node> reason;
    reason.push_back(ui::Text("Reason").Font(DashboardType::kSecondaryEmphasis));
    ui::Node editor =
        ui::TextArea("request.reason", message,
                     [guard](const std::string& text) {
                       // The limit is applied on every edit, so message_ does not grow past it and
                       // a long paste keeps its beginning.
                       guard([text](AccessRequestSheet& s) { s.message_.Set(Limited(text)); })();
                     })
            .Font(DashboardType::kBody)
            .Placeholder(empty ? "Why you need access. Admins see this in the audit "
                                 "record."
                               : "")
            .Padding(Edges::All(6))
            .Frame(std::nullopt, 84)
            .MaxWidth(ui::kInfinity)
            .Background(DashboardPalette::kSurface, ui::Shape::kRounded, 6)
            .Border(DashboardPalette::kLine, 1, ui::Shape::kRounded, 6)
            .AccessibilityLabel("Reason")
            .AccessibilityHint("Required. Admins see this in the audit record.");
    reason.push_back(std::move(editor));
    // Counts the text as typed, including white space at its ends that Submit trims off. As
    // Limited caps the text, the amber colour appears when the count equals the limit.
    const std::size_t n = text::GraphemeCount(message);
    if (n >= kCounterFrom) {
      reason.push_back(
          ui::HStack(
              {ui::Spacer(), ui::Text(std::to_string(n) + " / " + std::to_string(kReasonLimit))
                                 .Id("request.counter")
                                 .Font(DashboardType::kMonoCaption)
                                 .Foreground(n >= kReasonLimit ? DashboardPalette::kAmber
                                                               : DashboardPalette::kMuted)})
              .MaxWidth(ui::kInfinity));
    }
    parts.push_back(ui::VStack(std::move(reason))
                        .Alignment(Align::kLeading)
                        .Spacing(6)
                        .MaxWidth(ui::kInfinity));
    // Shown below the form, which keeps the reason and duration so the user can send again.
    if (const auto& failure = failure_.Get()) {
      parts.push_back(ui::HStack({ui::Symbol("exclamationmark.triangle")
                                      .Foreground(DashboardPalette::kRed)
                                      .AccessibilityHidden(),
                                  ui::Text(*failure)
                                      .Id("request.failure")
                                      .Font(DashboardType::kSecondary)
                                      .Foreground(DashboardPalette::kRed)})
                          .Spacing(6));
    }
    // Checks sending_ when pressed, not when drawn, because Escape calls this directly and
    // bypasses the disabled button.
    auto cancel = guard([](AccessRequestSheet& s) {
      if (!s.sending_.Peek()) s.Dismiss();
    });
    auto send = guard([](AccessRequestSheet& s) { s.Submit(); });
    parts.push_back(
        ui::HStack({ui::Spacer(),
                    views::PillButton("request.cancel", "Cancel", cancel,
                                      views::PillButtonStyle::LargeGhost())
                        .Disabled(sending),
                    views::PillButton("request.send", sending ? "Sending…" : "Send Request", send,
                                      views::PillButtonStyle::Large())
                        .Disabled(sending || empty)})
            .Spacing(8)
            .MaxWidth(ui::kInfinity));
    // Escape cancels and Return sends (the editor keeps Return for its line breaks); neither
    // while a request is under way.
    keys = [cancel, send](ui::Key k) {
      // Both keys count as handled even when cancel or send declines to act, so a press during a
      // request is not passed on.
      if (k == ui::Key::kEscape) {
        cancel();
        return true;
      }
      if (k == ui::Key::kReturn) {
        send();
        return true;
      }
      return false;
    };
  }
  ui::Node content = ui::VStack(std::move(parts))
                         .Alignment(Align::kLeading)
                         .Spacing(14)
                         .Padding(Edges::All(20))
                         .Frame(420, std::nullopt)
                         .Background(DashboardPalette::kPage, ui::Shape::kRounded, 12)
                         .OnKey(std::move(keys));
  return ui::Sheet("request", {std::move(content)});
}

}  // namespace corvane::app::dashboard
