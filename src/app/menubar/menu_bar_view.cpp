/*
 * Builds the menu bar panel as a tree of UI nodes from the application state, and turns clicks
 * into calls on that state or on the actions supplied by the owner. Render picks the blocks to
 * show and calls one method for each, from Header to Footer; it reads tracked values as it goes,
 * among them the view's own minute and copied. Appear starts the background work, a refresh and a
 * minute ticker, and Disappear cancels it. Callbacks that need the view go through Guard, while
 * the others capture only the state.
 */
#include "app/menubar/menu_bar_view.h"

#include <algorithm>

#include "app/display/resources.h"
#include "app/menubar/account_choices.h"
#include "app/menubar/resource_rows.h"
#include "app/models/platform_words.h"
#include "app/models/update.h"
#include "app/state/app_state.h"
#include "app/views/behaviours.h"
#include "app/views/kit.h"

namespace corvane::app::menubar {

namespace {

namespace asio = boost::asio;
using models::TerminalState;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

constexpr const char* kExitTooltip =
    "Local network and Corvane resources stay reachable while an exit network is active.";

// Rounds down, so 10:16:32.5 becomes 10:16:00. The cast to microseconds changes only the unit, as
// a whole minute has no fraction to lose.
TimePoint StartOfMinute(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::minutes>(t));
}

// A block of the panel: padded rows with a hairline across its top.
ui::Node Section(std::vector<ui::Node> content) {
  return views::RowSeparator(ui::VStack(std::move(content))
                                 .Alignment(Align::kLeading)
                                 .Spacing(0)
                                 .Padding(Edges::All(6))
                                 .MaxWidth(ui::kInfinity),
                             true);
}

ui::Node SectionTitle(std::string text) {
  return ui::Text(std::move(text))
      .Font(DashboardType::kSectionTitle)
      .Foreground(DashboardPalette::kMuted)
      .Padding(Edges::Symmetric(10, 4))
      .AccessibilityHeader();
}

// Spinner and symbol share one place of the same width, so the title does not move when a row
// becomes busy. Being busy does not disable the row: a caller that wants that must add it, as
// UpdateRow does.
ui::Node MenuRow(std::string id, std::string title, std::optional<std::string> trailing,
                 std::optional<std::string> symbol, bool busy, std::function<void()> action) {
  std::vector<ui::Node> label;
  if (busy) {
    label.push_back(ui::Progress().SmallControl().Frame(14, 14));
  } else if (symbol) {
    label.push_back(ui::Symbol(*symbol)
                        .Foreground(DashboardPalette::kMuted)
                        .Frame(14, std::nullopt)
                        .AccessibilityHidden());
  }
  label.push_back(ui::Text(std::move(title)).LineLimit(1));
  // The spacer takes the free width and pushes the trailing text to the far edge.
  label.push_back(ui::Spacer());
  if (trailing) {
    label.push_back(ui::Text(*trailing).Foreground(DashboardPalette::kMuted).LineLimit(1));
  }
  return views::RowButton(std::move(id),
                          {ui::HStack(std::move(label))
                               .Spacing(8)
                               .Padding(Edges::Horizontal(10))
                               .MinHeight(28)
                               .MaxWidth(ui::kInfinity)},
                          std::move(action), views::RowButtonStyle{false, true});
}

// An empty optional matches no kind, so callers can pass the terminal state without testing it
// first.
bool Is(const std::optional<TerminalState>& t, TerminalState::Kind kind) {
  return t && t->kind == kind;
}

}  // namespace

// The alive_ member is the lasting strong reference to a cell that holds this pointer; the
// callbacks take weak ones, which expire with the view. The minute is set here so that a Render
// before the first Appear already has a time to work with.
MenuBarView::MenuBarView(MenuBarDeps deps)
    : deps_(std::move(deps)), alive_(std::make_shared<MenuBarView*>(this)) {
  minute.Set(MinuteNow());
}

// Cancels the tasks of a view that is destroyed while still showing.
MenuBarView::~MenuBarView() {
  Disappear();
}

TimePoint MenuBarView::MinuteNow() const {
  return StartOfMinute(deps_.state->WallNow());
}

// Wraps an action so that it does nothing once the view is gone. The lock keeps only the pointer
// cell alive, not the view itself, so the callback has to run on the thread that destroys the
// view. Actions receive the view as an argument and should use that instead of capturing this.
std::function<void()> MenuBarView::Guard(std::function<void(MenuBarView&)> action) {
  std::weak_ptr<MenuBarView*> weak = alive_;
  return [weak, action = std::move(action)] {
    if (auto self = weak.lock()) action(**self);
  };
}

void MenuBarView::Appear() {
  // Cancelling first makes a second Appear harmless: without it the earlier ticker would lose its
  // handle and go on beside the new one.
  Disappear();
  auto state = deps_.state;
  // The exit networks are refreshed only when there is no terminal state. The coroutine captures
  // the state and not the view, so it never touches a panel that has closed.
  if (!state->GetTerminalState()) {
    refresh_task_ = MainTask::Start(deps_.env->executor, [state]() -> asio::awaitable<void> {
      co_await state->RefreshExitNetworks();
    });
  }
  // The panel may have been hidden for a long time, so the minute is brought up to date now and
  // not at the next tick.
  minute.Set(MinuteNow());
  // The blocks are built again at each minute's start, so expiry windows move on their own.
  std::weak_ptr<MenuBarView*> weak = alive_;
  minute_task_ = StartMinuteTicks(
      deps_.env->executor, deps_.env->clocks.boot, [state] { return state->WallNow(); },
      [weak] {
        // Ticks reach the view through the weak reference, and the result false reports that it no
        // longer exists.
        auto self = weak.lock();
        if (!self) return false;
        (*self)->minute.Set((*self)->MinuteNow());
        return true;
      });
}

// Replacing the handles with empty ones makes this safe to repeat; Appear, the destructor and the
// owner can call it in any order.
void MenuBarView::Disappear() {
  if (refresh_task_) refresh_task_.Cancel();
  if (minute_task_) minute_task_.Cancel();
  refresh_task_ = MainTask();
  minute_task_ = MainTask();
}

// The one way from the panel to the dashboard. With no action set, a click has no effect.
void MenuBarView::Open(std::string_view tab, std::optional<std::string> search) {
  if (deps_.actions.open_dashboard) deps_.actions.open_dashboard(tab, std::move(search));
}

// ---- Header ----

ui::Node MenuBarView::AccountMenuButton() {
  auto& s = *deps_.state;
  const auto& user = s.account.Get().user;
  AccountMenu::Inputs in;
  in.accounts = s.AccountMenuProfiles();
  in.switching = s.account_switch.Get().has_value();
  in.manage_plan_url = s.ManagePlanURL();
  in.shows_admin_console = s.ShowsAdminConsole();
  in.panel = true;
  auto state = deps_.state;
  // The handle of the started task is not kept, so Disappear does not cancel the switch: it
  // carries on when the panel closes. The profile is copied into the coroutine because the menu's
  // reference need not last until it resumes.
  in.on_switch = [ex = deps_.env->executor, state](const AccountProfile& p) {
    MainTask::Start(ex,
                    [state, p]() -> asio::awaitable<void> { co_await state->SwitchAccount(p); });
  };
  in.on_add_account = [state] { state->AddAnotherAccount(); };
  in.on_sign_out = [state] { state->SignOut(); };
  UrlOpener* opener = deps_.env->url_opener;
  in.open_url = [opener](const std::string& url) {
    // The opener logs what it could not open.
    if (opener) (void)opener->Open(url);
  };
  // Without a user the picture is empty and the initials are "", which makes AvatarIconView draw
  // the person symbol. Header adds this button only when a user is present.
  std::optional<std::string> picture = user ? user->picture : std::nullopt;
  return ui::Menu("panel.account",
                  {AvatarIconView(picture, user ? user->Initials() : "", 22, deps_.pictures)},
                  AccountMenu::Make(in, *deps_.auth_config))
      .AccessibilityLabel("Account menu");
}

ui::Node MenuBarView::ExitNetworkValue() {
  auto& s = *deps_.state;
  const state::ExitNetworkFact fact = s.GetExitNetworkFact();
  ExitNetworkMenu::Inputs in;
  in.status = s.exit_network_status.Get();
  in.display_state = s.ExitNetworkDisplayState();
  in.node_name = s.ExitNetworkNodeName();
  // The lease belongs to the effective exit network, so without one the menu gets no expiry time.
  if (in.status.effective) in.lease_expires_at = in.status.effective->lease_expires_at;
  in.loading = s.ExitNetworksLoading();
  in.load_failed = s.exit_networks_load_failed.Get();
  // An account switch counts as switching too, so the menu is told of it even when no exit network
  // is being changed.
  in.switching = s.exit_network_switching_id.Get().has_value() || s.account_switch.Get();
  // Taken once per build: the menu shows the state of the moment it was built.
  in.now = s.WallNow();
  auto state = deps_.state;
  // As with the account switch, the selection runs in a task that the view does not own, so
  // closing the panel does not cancel it.
  in.on_select = [ex = deps_.env->executor, state](const std::string& id) {
    MainTask::Start(
        ex, [state, id]() -> asio::awaitable<void> { co_await state->SelectExitNetwork(id); });
  };
  in.on_retry = [ex = deps_.env->executor, state] {
    MainTask::Start(ex,
                    [state]() -> asio::awaitable<void> { co_await state->RefreshExitNetworks(); });
  };
  // The colour is used for the text and the chevrons alike, so a state that needs attention turns
  // the whole control amber.
  const ui::Color colour = fact.attention ? DashboardPalette::kAmber : DashboardPalette::kWhite;
  std::vector<ui::Node> label;
  if (fact.busy) label.push_back(ui::Progress().SmallControl().Frame(10, 10));
  label.push_back(ui::Text(fact.text)
                      .Id("panel.exitNetwork.text")
                      .Font(DashboardType::kSecondaryEmphasis)
                      .Foreground(colour)
                      .LineLimit(1));
  label.push_back(ui::Symbol("chevron.up.chevron.down")
                      .Font(DashboardType::kMicro)
                      .Foreground(colour)
                      .AccessibilityHidden());
  return ui::Menu("panel.exitNetwork", {ui::HStack(std::move(label)).Spacing(2)},
                  ExitNetworkMenu::Make(in))
      .Tooltip(kExitTooltip);
}

// Lays out one column of the facts row. The first has no rule and no left padding, so it lines up
// with the rows above; the others get a rule on their left and 12 of padding after it.
ui::Node MenuBarView::Fact(std::string label, bool first, ui::Node value) {
  std::string a11y = label;
  ui::Node fact = ui::VStack({ui::Text(std::move(label))
                                  .Font(DashboardType::kMicro)
                                  .Foreground(DashboardPalette::kInkMuted),
                              std::move(value)})
                      .Alignment(Align::kLeading)
                      .Spacing(2)
                      .MaxWidth(ui::kInfinity)
                      .FrameAlignment(Align::kLeading)
                      .Padding(Edges{8, first ? 0.0 : 12.0, 12, 0});
  if (first) return fact;
  return ui::HStack({ui::Rule().Foreground(DashboardPalette::kInkLine), std::move(fact)})
      .Alignment(Align::kTop)
      .Spacing(0)
      .MaxWidth(ui::kInfinity);
}

ui::Node MenuBarView::Header() {
  auto& s = *deps_.state;
  // No terminal state means the connection can be used: the switch and the three facts below
  // depend on that.
  const auto terminal = s.GetTerminalState();
  const bool available = !terminal;
  const bool connection_error = s.connection.Get().kind == models::ConnectionState::Kind::kError;
  // The account row is left out only while signing in, signed out or after a failed sign-in. Any
  // other terminal state keeps it, so the account menu stays within reach there.
  const bool shows_account_header =
      !terminal || !(Is(terminal, TerminalState::Kind::kSignInFailed) ||
                     Is(terminal, TerminalState::Kind::kSigningIn) ||
                     Is(terminal, TerminalState::Kind::kSignedOut));
  const auto summary = s.GetStatusSummary();
  std::vector<ui::Node> rows;

  // A: the network's name and the account menu.
  if (shows_account_header) {
    const auto& context = s.account_context.Get();
    std::vector<ui::Node> a;
    // Until the account context has loaded, the product's name stands in for the network's.
    a.push_back(ui::Text(context ? context->tenant_name : "Corvane")
                    .Id("panel.networkName")
                    .Font(DashboardType::kSectionTitle)
                    .Foreground(DashboardPalette::kInkMuted)
                    .LineLimit(1));
    a.push_back(ui::Spacer());
    if (s.account.Get().user) a.push_back(AccountMenuButton());
    rows.push_back(ui::HStack(std::move(a)).Spacing(8).MaxWidth(ui::kInfinity));
  }

  // B: the mark, the summary and the switch (or the pill the summary asks for).
  const ui::MarkPhase phase =
      views::MarkPhaseFor(terminal.has_value(), s.account_switch.Get().has_value(),
                          s.connection.Get().IsConnecting(), s.connection.Get().IsConnected());
  ui::Node texts = ui::VStack({ui::Text(summary.title)
                                   .Id("panel.statusTitle")
                                   .Font(DashboardType::kPanelStatus)
                                   .Foreground(DashboardPalette::kWhite)
                                   .LineLimit(1),
                               ui::Text(summary.detail)
                                   .Id("panel.statusDetail")
                                   .Font(DashboardType::kCaption)
                                   .Foreground(DashboardPalette::kInkMuted)
                                   .LineLimit(2)})
                       .Alignment(Align::kLeading)
                       .Spacing(2)
                       .MaxWidth(ui::kInfinity)
                       .FrameAlignment(Align::kLeading);
  // The mark and both texts form one button, and its label joins them: title "Connected" with
  // detail "Home" is read as "Open Corvane, Connected, Home".
  ui::Node status =
      ui::Button(
          "panel.status",
          {ui::HStack({views::CorvaneMark(phase, 36, DashboardPalette::kWhite), std::move(texts)})
               .Spacing(12)
               .MaxWidth(ui::kInfinity)},
          Guard([](MenuBarView& v) { v.Open("home"); }))
          .MaxWidth(ui::kInfinity)
          .AccessibilityLabel("Open Corvane, " + summary.title + ", " + summary.detail);
  ui::Node trailing;
  // The summary decides which control is shown: without an action it is the switch, otherwise a
  // pill. The two are never shown together.
  if (!summary.action) {
    // In a terminal state the switch is drawn off, whatever the stored setting says, and is
    // disabled below.
    const bool on = available && s.ConnectionToggleOn();
    const auto reason = s.ConnectionToggleDisabledReason();
    // A reason for the switch being disabled goes before the usual hint, so the tooltip explains
    // why a click does nothing.
    std::string tip = reason                   ? *reason
                      : s.ConnectionToggleOn() ? "Disconnect from your network"
                                               : "Connect to your network";
    auto state = deps_.state;
    trailing = ui::Toggle("panel.connect", on, [state](bool v) { state->SetConnectionToggleOn(v); })
                   .Disabled(reason.has_value() || !available)
                   .Foreground(DashboardPalette::kTeal)
                   .Opacity(available ? 1.0 : 0.35)
                   .Tooltip(std::move(tip))
                   .AccessibilityLabel("Connect");
  } else {
    const auto action = *summary.action;
    auto state = deps_.state;
    trailing = views::PillButton(
        action == models::StatusSummary::Action::kSignIn ? "panel.signIn" : "panel.cancelSignIn",
        std::string(models::StatusSummary::ActionTitle(action)), [state, action] {
          // Every action other than signing in is treated as cancelling, here and in the choice of
          // the id above. A new kind of action needs its own branch in both places.
          if (action == models::StatusSummary::Action::kSignIn) {
            state->HandleAccountEntryTap();
          } else {
            state->CancelLogin();
          }
        });
  }
  rows.push_back(ui::HStack({std::move(status), std::move(trailing)})
                     .Spacing(12)
                     .MaxWidth(ui::kInfinity)
                     .Padding(Edges::Top(shows_account_header ? 8 : 4)));

  // C: the three facts.
  if (available && !connection_error) {
    const auto address = s.LocalAddressForDisplay();
    const auto marker = copied.Get();
    // The address is tested before the comparison because two empty optionals are equal: without
    // that test a missing address would read "Copied" instead of the dash.
    ui::Node copy =
        ui::Button("panel.copyAddress",
                   {ui::Text(address && marker == address ? "Copied" : address.value_or("—"))
                        .Id("panel.address")
                        .Font(DashboardType::kSecondaryEmphasis)
                        .Foreground(DashboardPalette::kWhite)
                        .LineLimit(1)},
                   Guard([address](MenuBarView& v) {
                     // The button is disabled without an address, but the check stays because the
                     // next lines dereference it.
                     if (!address) return;
                     // The address serves both as the text to copy and as the marker that the
                     // label compares with.
                     views::PasteboardCopy::Copy(*v.deps_.env, *address, *address,
                                                 Binding<std::optional<std::string>>::Of(v.copied));
                   }))
            .Disabled(!address)
            .Tooltip("Click to copy");
    const bool dns_attention = s.SecureDNSHealthNeedsAttention();
    ui::Node dns =
        ui::Text(s.SecureDNSShortValue())
            .Id("panel.secureDNS")
            .Font(DashboardType::kSecondaryEmphasis)
            .Foreground(dns_attention ? DashboardPalette::kAmber : DashboardPalette::kWhite)
            .LineLimit(1)
            .Tooltip(s.SecureDNSHealthTitle() + ". " + s.SecureDNSHealthDetail());
    ui::Node facts =
        ui::HStack({Fact(std::string(models::words::kThisComputerTitle), true, std::move(copy)),
                    Fact("Exit network", false, ExitNetworkValue()),
                    Fact("Secure DNS", false, std::move(dns))})
            .Id("panel.facts")
            .Alignment(Align::kTop)
            .Spacing(0)
            .MaxWidth(ui::kInfinity);
    rows.push_back(ui::VStack({ui::Rule().Foreground(DashboardPalette::kInkLine), std::move(facts)})
                       .Spacing(0)
                       .MaxWidth(ui::kInfinity)
                       .Padding(Edges::Top(16)));
  }

  // The facts bring 12 of bottom padding of their own, so the header adds none when they are shown
  // and 16 when they are not.
  const double bottom = !available ? 16 : connection_error ? 16 : 0;
  ui::Node content = ui::VStack(std::move(rows))
                         .Spacing(0)
                         .MaxWidth(ui::kInfinity)
                         .Padding(Edges{12, 16, bottom, 16});
  // A click on the header where no control takes it opens the dashboard.
  return ui::Button("panel.header", {std::move(content)},
                    Guard([](MenuBarView& v) { v.Open("home"); }))
      .Background(DashboardPalette::kInk)
      .DarkColorScheme()
      .MaxWidth(ui::kInfinity)
      .AccessibilityHidden();
}

// ---- Blocks ----

ui::Node MenuBarView::AccountChoices() {
  // Render calls this only when signed out with at least one saved account, so the block is never
  // just the sign-in row.
  auto state = deps_.state;
  std::vector<ui::Node> rows;
  for (const auto& p : state->AccountChoices()) {
    std::vector<ui::Node> lines;
    lines.push_back(ui::Text(p.Title()).Font(DashboardType::kBodyEmphasis).LineLimit(1));
    if (auto detail = p.Detail()) {
      lines.push_back(ui::Text(*detail)
                          .Font(DashboardType::kCaption)
                          .Foreground(DashboardPalette::kMuted)
                          .LineLimit(1));
    }
    // Each callback copies its profile, since the loop's reference ends long before a click. A
    // profile without a user is listed but cannot be chosen.
    rows.push_back(views::RowButton(
                       "panel.choice." + p.id,
                       {ui::VStack(std::move(lines))
                            .Alignment(Align::kLeading)
                            .Spacing(2)
                            .MaxWidth(ui::kInfinity)
                            .FrameAlignment(Align::kLeading)
                            .Padding(Edges::Horizontal(10))
                            .MinHeight(40)},
                       [ex = deps_.env->executor, state, p] {
                         // The task's handle is dropped, so the switch goes on after this block is
                         // replaced or the panel closes.
                         MainTask::Start(ex, [state, p]() -> asio::awaitable<void> {
                           co_await state->SwitchAccount(p);
                         });
                       },
                       views::RowButtonStyle{false, true})
                       .Disabled(!p.HasUser()));
  }
  // Follows the same path as the header's sign-in pill, so both must keep working when
  // HandleAccountEntryTap changes.
  rows.push_back(MenuRow("panel.signInAnother", "Sign In to Another Account", std::nullopt,
                         std::nullopt, false, [state] { state->HandleAccountEntryTap(); }));
  return Section(std::move(rows)).Id("panel.accountChoices");
}

ui::Node MenuBarView::NeedsAttention(TimePoint now) {
  std::vector<ui::Node> rows;
  rows.push_back(SectionTitle("Needs attention"));
  // The rows are worked out for the minute passed in, the same one Render used to decide on this
  // block, so the two agree on what is about to expire.
  for (auto& r : ResourceAttentionRows(*deps_.state, now, true,
                                       Guard([](MenuBarView& v) { v.Open("resources"); }))) {
    rows.push_back(std::move(r));
  }
  return Section(std::move(rows)).Id("panel.needsAttention");
}

ui::Node MenuBarView::Resources(TimePoint now) {
  auto& s = *deps_.state;
  // Resources whose access state is unknown are dropped before the favourites are picked, so a
  // favourite is listed only once its state is known.
  std::vector<daemon::ResourceItem> known;
  for (const auto& r : s.resources.Get()) {
    if (r.access.state != daemon::ResourceAccessState::kUnknown) known.push_back(r);
  }
  auto favorites =
      display::ResourceDisplay::GetSections(known, s.favorite_resource_ids.Get()).favorites;
  // Caps the block at six rows: with nine favourites the last three are left out, in the order
  // GetSections gives.
  if (favorites.size() > 6) favorites.resize(6);
  std::vector<ui::Node> rows;
  if (!favorites.empty()) {
    rows.push_back(SectionTitle("Favorites"));
    for (const auto& r : favorites) {
      // A favourite passes its name as the search text, so the dashboard opens on that resource
      // and not on the full list.
      rows.push_back(FavoriteResourceRow(
          r, s, now, true, Guard([name = r.name](MenuBarView& v) { v.Open("resources", name); }),
          deps_.env->url_opener));
    }
  } else {
    // Reached when there is no favourite to show, even if some exist with an unknown state. The
    // count covers the whole list, unknown states included, and a count of zero shows no number.
    const std::size_t count = s.resources.Get().size();
    rows.push_back(MenuRow("panel.resources", "Resources",
                           count ? std::optional<std::string>(std::to_string(count)) : std::nullopt,
                           std::nullopt, false,
                           Guard([](MenuBarView& v) { v.Open("resources"); })));
  }
  return Section(std::move(rows)).Id("panel.resourcesBlock");
}

// Lists online devices other than this computer. Its filter must match the test in Render that
// decides whether to show the block, or the title could stand above no rows.
ui::Node MenuBarView::ActiveNow(TimePoint now) {
  auto& s = *deps_.state;
  const auto marker = copied.Get();
  std::vector<ui::Node> rows;
  rows.push_back(SectionTitle("Active now"));
  int shown = 0;
  for (const auto& d : s.device_nodes.Get()) {
    if (!d.is_online || d.is_local_device) continue;
    // The counter moves only for devices that pass the filter, and the fourth ends the loop before
    // it is added: with five online devices the first three are shown.
    if (++shown > 3) break;
    // Rows share one marker with the address in the header, so copying something else moves
    // "Copied" away from the earlier place. Here the marker is the node id, while the text copied
    // is the IP address.
    rows.push_back(MenuRow("panel.device." + d.node_id, d.DisplayName(),
                           marker == d.node_id ? "Copied" : d.LinkSummary(now), std::nullopt, false,
                           Guard([ip = d.ip_address, id = d.node_id](MenuBarView& v) {
                             views::PasteboardCopy::Copy(
                                 *v.deps_.env, ip, id,
                                 Binding<std::optional<std::string>>::Of(v.copied));
                           }))
                       .Tooltip("Click to copy"));
  }
  return Section(std::move(rows)).Id("panel.activeNow");
}

ui::Node MenuBarView::UpdateRow() {
  auto& s = *deps_.state;
  const auto row =
      models::PanelUpdateRow::Resolve(s.software_update.Get(), s.update_download.Get());
  // Render adds this block unconditionally, so having nothing to report must yield an empty node
  // and not a section with a bare hairline.
  if (!row) return ui::Empty();
  const bool busy = s.update_download.Get().IsBusy();
  auto state = deps_.state;
  // The row is disabled while busy, and the callback checks as well. It uses the value from the
  // build, so a change during a download takes effect through the next build.
  return Section({MenuRow("panel.update", row->title, row->trailing, "arrow.down.circle", busy,
                          [state, busy] {
                            if (!busy) state->HandleUpdateAction();
                          })
                      .Disabled(busy)})
      .Id("panel.updateBlock");
}

ui::Node MenuBarView::Footer() {
  // The shortcuts are only text at the end of the rows; no key press is handled here. Settings and
  // quitting do nothing when the owner has set no action for them.
  return Section({MenuRow("panel.open", "Open Corvane", std::nullopt, std::nullopt, false,
                          Guard([](MenuBarView& v) { v.Open("home"); })),
                  MenuRow("panel.settings", "Settings…", ui::ShortcutText({",", ui::kCommand}),
                          std::nullopt, false, Guard([](MenuBarView& v) {
                            if (v.deps_.actions.open_settings) v.deps_.actions.open_settings();
                          })),
                  MenuRow("panel.quit", "Quit Corvane", ui::ShortcutText({"q", ui::kCommand}),
                          std::nullopt, false, Guard([](MenuBarView& v) {
                            if (v.deps_.actions.quit) v.deps_.actions.quit();
                          }))})
      .Id("panel.footer");
}

// Puts the blocks together from top to bottom. Header, update row and footer are asked for in
// every state, while the account choices and the timeline exclude each other, as one needs a
// terminal state and the other needs none.
ui::Node MenuBarView::Render() {
  auto& s = *deps_.state;
  const auto terminal = s.GetTerminalState();
  const bool available = !terminal;
  // During an account switch the old connection may still be up, so it does not count as connected
  // and the blocks that depend on it are hidden.
  const bool connected = s.connection.Get().IsConnected() && !s.account_switch.Get();
  std::vector<ui::Node> blocks;
  blocks.push_back(Header());
  if (Is(terminal, TerminalState::Kind::kSignedOut) && !s.AccountChoices().empty()) {
    blocks.push_back(AccountChoices());
  }
  if (available) {
    // Reads the tracked minute and not the clock, so each tick causes a new build and all the
    // blocks of one build share the same time.
    const TimePoint now = minute.Get();
    std::vector<ui::Node> timeline;
    // An open authentication challenge is enough to ask for attention; the expiry times are looked
    // at only without one.
    bool attention = s.resource_authentication_challenge.Get().has_value();
    if (!attention) {
      attention = !display::ResourceDisplay::ExpiringSoon(s.resources.Get(), now).empty();
    }
    if (connected && attention) timeline.push_back(NeedsAttention(now));
    // This block depends on the endpoint being available and not on the connection, so favourites
    // stay listed while disconnected.
    if (s.resources_endpoint_available.Get()) timeline.push_back(Resources(now));
    const bool active =
        std::any_of(s.device_nodes.Get().begin(), s.device_nodes.Get().end(),
                    [](const auto& d) { return d.is_online && !d.is_local_device; });
    if (connected && active) timeline.push_back(ActiveNow(now));
    blocks.push_back(ui::VStack(std::move(timeline)).Spacing(0).MaxWidth(ui::kInfinity));
  }
  blocks.push_back(UpdateRow());
  blocks.push_back(Footer());
  return ui::VStack(std::move(blocks))
      .Id("panel")
      .Spacing(0)
      .Frame(kPanelWidth, std::nullopt)
      .Background(DashboardPalette::kWindowBackground);
}

}  // namespace corvane::app::menubar
