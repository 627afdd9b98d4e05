/*
 * Builds the window shown for a terminal state, in one of two layouts: a chooser when there are
 * accounts to pick from, else the mark, a text and an action area at the bottom. ActionState turns
 * the given state into the one to act for, and both WelcomeActions and WelcomeActionsKey go
 * through it, so buttons and keys follow the same rule. Sign-in and cancel end in
 * HandleAccountEntryTap, updates in HandleUpdateAction, and a picked account in SwitchAccount.
 * While an account switch runs, the keys do nothing and the chooser's own button or action area is
 * disabled. Most callbacks hold the AppState by reference, so it must outlive the nodes.
 */
#include "app/dashboard/welcome_view.h"

#include "app/menubar/account_choices.h"
#include "app/models/platform_words.h"
#include "app/state/app_state.h"
#include "app/task.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

namespace asio = boost::asio;
using models::TerminalState;
using models::UpdateDownloadState;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;
using Kind = TerminalState::Kind;

// The column of the welcome layout and the chooser.
constexpr double kColumnWidth = 360;
// The same 320 that CentredText balances its lines to (360 - 40), so the list and the texts above
// it share a width.
constexpr double kListWidth = 320;

// What the action area acts for: the state, except that while the daemon cannot be reached
// a signed-out member may still sign in and a running sign-in may still be cancelled.
std::optional<TerminalState> ActionState(const TerminalState& state,
                                         const models::AccountState& account) {
  // Any other state acts for itself. With the service unavailable the account decides:
  // kTokenExpired, for instance, gives the kSignedOut state and with it that state's action.
  if (state.kind != Kind::kServiceUnavailable) return state;
  using A = models::AccountState::Kind;
  switch (account.kind) {
    case A::kSignedOut:
    case A::kTokenExpired:
      return TerminalState::Of(Kind::kSignedOut);
    case A::kSigningIn:
      return TerminalState::Of(Kind::kSigningIn);
    case A::kSignedIn:
    case A::kTokenRefreshing:
      // A signed-in member has nothing to do here but wait. With no state to act for,
      // WelcomeActions draws no button and WelcomeActionsKey handles no key.
      return std::nullopt;
  }
  // Reached only by a value the switch does not name; without it the function could run off its
  // end.
  return std::nullopt;
}

ui::Node CentredText(std::string text, std::string id, DashboardType type, ui::Color colour) {
  return ui::Balanced(kColumnWidth - 40, ui::Text(std::move(text))
                                             .Id(std::move(id))
                                             .Font(type)
                                             .Foreground(colour)
                                             .TextAlignment(Align::kCenter));
}

// Title, detail and, when the state has one, the contact line.
std::vector<ui::Node> FailureText(const TerminalState& state) {
  std::vector<ui::Node> lines;
  lines.push_back(CentredText(std::string(state.Title()), "welcome.title", DashboardType::kStatus,
                              DashboardPalette::kText));
  lines.push_back(CentredText(state.DetailSentence(), "welcome.detail", DashboardType::kBody,
                              DashboardPalette::kMuted));
  if (auto contact = state.ContactSentence()) {
    lines.push_back(
        CentredText(*contact, "welcome.contact", DashboardType::kBody, DashboardPalette::kFaint));
  }
  return lines;
}

ui::Node Column(std::string id, std::vector<ui::Node> parts) {
  return ui::VStack(std::move(parts))
      .Id(std::move(id))
      .Spacing(0)
      .MaxWidth(kColumnWidth)
      .MaxHeight(ui::kInfinity)
      .Padding(Edges{0, 20, 32, 20});
}

// The column centred in the window.
ui::Node InWindow(ui::Node column) {
  // The two spacers take up the width the column leaves. This relies on the column's own maximum
  // width, as both outer sizes here are unlimited.
  return ui::HStack({ui::Spacer(), std::move(column), ui::Spacer()})
      .Spacing(0)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace

// The order of the tests is the rule: disabled wins over pressed, and pressed over hovered. A
// disabled button under a held pointer (false, true, true) gives 0.45, not 0.75.
double WelcomeButtonFillOpacity(bool enabled, bool pressed, bool hovered) {
  if (!enabled) return 0.45;
  if (pressed) return 0.75;
  if (hovered) return 0.9;
  return 1.0;
}

// The filled button of this screen in two sizes. With fills_width it stretches, is at least 36
// high and needs no side padding; otherwise it hugs its title with 14 on each side and is at least
// 30 high.
ui::Node WelcomeButton(std::string id, std::string title, std::function<void()> action,
                       bool fills_width) {
  ui::Node label = ui::Text(std::move(title))
                       .Font(DashboardType::kBodyStrong)
                       .Foreground(DashboardPalette::kWindowBackground)
                       .LineLimit(1);
  ui::Node b = ui::Button(std::move(id), {}, std::move(action));
  b.children.push_back(std::move(label));
  b.padding = Edges::Horizontal(fills_width ? 0 : 14);
  if (fills_width) {
    b.max_width = ui::kInfinity;
    b.min_height = 36;
  } else {
    b.min_height = 30;
  }
  b.decoration.fill = DashboardPalette::kText;
  b.decoration.shape = ui::Shape::kRounded;
  b.decoration.radius = 7;
  // Both values come from WelcomeButtonFillOpacity, here 0.75 pressed and 0.45 disabled, so a
  // change there reaches the button as well.
  b.pressed_opacity = WelcomeButtonFillOpacity(true, true, false);
  b.disabled_opacity = WelcomeButtonFillOpacity(false, false, false);
  return b;
}

ui::Node WelcomeTitle(DashboardType emphasis, DashboardType regular) {
  // "Corvane for Linux" from the product name: its first word, "for", the rest.
  const std::string_view product = models::words::kProduct;
  // For "Corvane for Linux" the spaces are at 7 and 11, so the name is characters 0 to 6 and the
  // platform starts at 12. The product name must contain both spaces, or the cut goes wrong.
  // Anything after the second space stays together, even if it has spaces of its own.
  const auto first = product.find(' ');
  const auto second = product.find(' ', first + 1);
  const std::string name(product.substr(0, first));
  const std::string platform(product.substr(second + 1));
  // The middle word is written out here, not cut from the product name. The parts may differ in
  // font size, hence the alignment on the baseline, and the label gives assistive technology the
  // name in one piece.
  return ui::HStack({ui::Text(name + " ").Font(emphasis),
                     ui::Text("for").Font(regular).Foreground(DashboardPalette::kMuted),
                     ui::Text(" " + platform).Font(emphasis)})
      .Id("welcome.product")
      .Spacing(0)
      .Alignment(Align::kFirstBaseline)
      .AccessibilityLabel(std::string(product));
}

ui::Node WelcomeMark() {
  return views::CorvaneMark(ui::MarkPhase::kOn, 56).Padding(Edges::Bottom(10));
}

// Unlike TerminalUpdateButtonTitle, this gives a title while verifying too, because WelcomeActions
// keeps the button in place then and only disables it. A caller must therefore not take a title as
// a sign that the button can be pressed. Without an engaged download a title is certain, as
// "Download Update" stands in where the state has none.
std::optional<std::string> WelcomeUpdateActionTitle(const TerminalState& state,
                                                    const UpdateDownloadState& download) {
  if (download.IsVerifying()) return std::string("Verifying\u2026");
  if (!download.IsEngaged()) {
    if (auto title = state.ActionTitle()) return std::string(*title);
    return std::string("Download Update");
  }
  return download.ButtonTitle();
}

// The keyboard side of WelcomeActions: Escape cancels a running sign-in, and Return presses the
// main button in the other states. It returns true only when it has acted. The account, the switch
// and the download are read at the time of the key press, but the terminal state is the one the
// caller passes in.
bool WelcomeActionsKey(const TerminalState& state, state::AppState& s, ui::Key key) {
  const auto action = ActionState(state, s.account.Peek());
  if (!action || s.account_switch.Peek()) return false;
  if (action->kind == Kind::kSigningIn) {
    if (key != ui::Key::kEscape) return false;
    s.HandleAccountEntryTap();
    return true;
  }
  if (key != ui::Key::kReturn) return false;
  if (action->kind == Kind::kUpdateRequired) {
    const auto download = s.update_download.Peek();
    // Verifying has to be tested by itself, because the disabled button still has a title then.
    if (download.IsVerifying() || !WelcomeUpdateActionTitle(*action, download)) return false;
    s.HandleUpdateAction();
    return true;
  }
  // No title means WelcomeActions drew no button, so Return has nothing to press.
  if (!action->ActionTitle()) return false;
  s.HandleAccountEntryTap();
  return true;
}

// The action area for the state that ActionState chooses: the update button with its download
// lines, a spinner with a cancel button, or a single action button. Each id starts with id_prefix,
// which keeps the ids apart when the area is used in more than one place.
ui::Node WelcomeActions(const TerminalState& state, state::AppState& s, bool fills_width,
                        const std::string& id_prefix) {
  const auto action = ActionState(state, s.account.Get());
  std::vector<ui::Node> parts;
  if (action && action->kind == Kind::kUpdateRequired) {
    const UpdateDownloadState download = s.update_download.Get();
    if (auto title = WelcomeUpdateActionTitle(*action, download)) {
      parts.push_back(
          WelcomeButton(
              id_prefix + ".update", *title, [&s] { s.HandleUpdateAction(); }, fills_width)
              .Disabled(download.IsVerifying()));
    }
    // Not tied to a kind of download: the line appears whenever there is a progress text. It
    // stands below the button, so the button does not move when the text comes or goes.
    if (auto progress = download.ProgressText()) {
      parts.push_back(ui::Text(*progress)
                          .Id(id_prefix + ".updateProgress")
                          .Font(DashboardType::kMonoCaption)
                          .Foreground(DashboardPalette::kMuted));
    }
    if (download.kind == UpdateDownloadState::Kind::kFailed) {
      if (auto status = download.StatusText()) {
        parts.push_back(ui::Text(*status)
                            .Id(id_prefix + ".updateStatus")
                            .Font(DashboardType::kCaption)
                            .Foreground(download.IsAlert() ? DashboardPalette::kAttention
                                                           : DashboardPalette::kMuted)
                            .TextAlignment(Align::kCenter));
      }
      if (auto footer = download.Footer()) {
        parts.push_back(ui::Balanced(kColumnWidth - 40, ui::Text(*footer)
                                                            .Id(id_prefix + ".updateFooter")
                                                            .Font(DashboardType::kCaption)
                                                            .Foreground(DashboardPalette::kMuted)
                                                            .TextAlignment(Align::kCenter)));
      }
    }
  } else if (action && action->kind == Kind::kSigningIn) {
    // The title comes from the kSigningIn state itself, and "Cancel" is used only if that state
    // has none. The button calls HandleAccountEntryTap just as the sign-in button does; nothing
    // passed along tells the two apart.
    const std::string title(TerminalState::Of(Kind::kSigningIn).ActionTitle().value_or("Cancel"));
    parts.push_back(ui::Progress().Id(id_prefix + ".progress").SmallControl());
    // The platform's bordered button at the large size.
    ui::Node cancel = ui::Button(id_prefix + ".cancel", {ui::Text(title).LineLimit(1)},
                                 [&s] { s.HandleAccountEntryTap(); });
    cancel.padding = Edges::Symmetric(14, 0);
    cancel.min_height = 32;
    if (fills_width) cancel.max_width = ui::kInfinity;
    cancel.decoration.fill = DashboardPalette::kPick;
    cancel.decoration.stroke = DashboardPalette::kStroke;
    cancel.decoration.shape = ui::Shape::kRounded;
    cancel.decoration.radius = 7;
    cancel.pressed_opacity = 0.75;
    parts.push_back(std::move(cancel));
  } else if (action) {
    if (auto title = action->ActionTitle()) {
      parts.push_back(WelcomeButton(
          id_prefix + ".action", std::string(*title), [&s] { s.HandleAccountEntryTap(); },
          fills_width));
    }
  }
  // With no action the stack is empty but still returned, so the caller can place it without a
  // special case.
  return ui::VStack(std::move(parts))
      .Id(id_prefix + ".actions")
      .Spacing(12)
      .MaxWidth(fills_width ? ui::kInfinity : kColumnWidth)
      .Alignment(fills_width ? Align::kCenter : Align::kLeading);
}

ui::Node WelcomeView(const TerminalState& state, state::AppState& s) {
  std::vector<models::AccountProfile> choices;
  // In these three states the accounts are not even asked for. The empty list then leads to the
  // plain layout, with just the action area for the update, the retryless wait or the running
  // sign-in.
  if (state.kind != Kind::kUpdateRequired && state.kind != Kind::kServiceUnavailable &&
      state.kind != Kind::kSigningIn) {
    choices = s.AccountChoices();
  }
  const bool switching = s.account_switch.Get().has_value();
  std::vector<ui::Node> parts;
  if (!choices.empty()) {
    std::vector<ui::Node> head;
    head.push_back(WelcomeMark());
    // The two branches reuse the id "welcome.title", which stays unique because only one of them
    // is drawn. Any state other than kSignedOut shows its own title and detail above the accounts,
    // so the member sees why the chooser is there.
    if (state.kind == Kind::kSignedOut) {
      head.push_back(ui::Text("Choose an account")
                         .Id("welcome.title")
                         .Font(DashboardType::kStatus)
                         .TextAlignment(Align::kCenter));
      head.push_back(CentredText("You're still signed in to these networks on " +
                                     std::string(models::words::kThisComputer) + ".",
                                 "welcome.tagline", DashboardType::kBody,
                                 DashboardPalette::kMuted));
    } else {
      for (auto& line : FailureText(state)) head.push_back(std::move(line));
    }
    std::optional<models::AccountProfile> target;
    // While a switch runs, its target goes to the list along with the choices; otherwise target
    // stays empty.
    if (auto sw = s.account_switch.Get()) target = sw->target;
    // Picking an account starts a task, so this callback holds the state weakly and does not
    // prolong its life. If the state is gone when the task runs, nothing happens; otherwise the
    // locked pointer keeps it alive until SwitchAccount has finished. The profile is captured by
    // copy because the callback only gets a reference.
    std::weak_ptr<state::AppState> weak = s.weak_from_this();
    auto ex = s.Executor();
    std::vector<ui::Node> list;
    list.push_back(menubar::AccountChoiceList(
        choices, target,
        [weak, ex](const models::AccountProfile& profile) {
          MainTask::Start(ex, [weak, profile]() -> asio::awaitable<void> {
            if (auto self = weak.lock()) co_await self->SwitchAccount(profile);
          });
        },
        "welcome.account."));
    // When signed out, the accounts above are the main choice and the button offers a further
    // sign-in. In other states the usual action area takes its place. Both are disabled during a
    // switch so that no second account action starts beside it.
    if (state.kind == Kind::kSignedOut) {
      list.push_back(WelcomeButton("welcome.signInAnother", "Sign In to Another Account", [&s] {
                       s.HandleAccountEntryTap();
                     }).Disabled(switching));
    } else {
      list.push_back(WelcomeActions(state, s).Disabled(switching));
    }
    head.push_back(ui::VStack({ui::VStack(std::move(list)).Spacing(12).Frame(kListWidth, {})})
                       .Padding(Edges::Top(8)));
    parts.push_back(ui::Spacer());
    parts.push_back(ui::VStack(std::move(head)).Spacing(12));
    parts.push_back(ui::Spacer());
  } else {
    std::vector<ui::Node> head;
    head.push_back(WelcomeMark());
    // Failures explain themselves with title, detail and contact; the remaining states show the
    // product name and a tagline.
    if (state.IsFailure()) {
      for (auto& line : FailureText(state)) head.push_back(std::move(line));
    } else {
      head.push_back(WelcomeTitle());
      head.push_back(CentredText(std::string(state.Tagline()), "welcome.tagline",
                                 DashboardType::kBody, DashboardPalette::kMuted));
    }
    parts.push_back(ui::Spacer());
    parts.push_back(ui::VStack(std::move(head)).Spacing(12));
    parts.push_back(ui::Spacer());
    // The minimum height reserves room for the actions even when there are none. The mark and
    // text, centred between the spacers, therefore keep their place as long as the actions fit
    // into 64.
    parts.push_back(WelcomeActions(state, s)
                        .MinHeight(64)
                        .FrameAlignment(Align::kBottom)
                        .MaxWidth(ui::kInfinity));
  }
  const bool chooser = !choices.empty();
  return InWindow(Column("welcome", std::move(parts)))
      .Id(chooser ? "welcome.screen.chooser" : "welcome.screen")
      .OnKey([state, &s, chooser](ui::Key key) {
        // The signed-out chooser draws its own sign-in button whether or not the state has an
        // action title, so Return is handled here and not by WelcomeActionsKey, which would ask
        // for that title.
        if (chooser && state.kind == Kind::kSignedOut) {
          if (key != ui::Key::kReturn || s.account_switch.Peek()) return false;
          s.HandleAccountEntryTap();
          return true;
        }
        if (s.account_switch.Peek()) return false;
        return WelcomeActionsKey(state, s, key);
      });
}

}  // namespace corvane::app::dashboard
