/*
 * Builds the dashboard's sidebar column as a tree of ui nodes. Render reads the shared AppState
 * and stacks the connection block, the facts, the page list and the account row; clicks go back to
 * that state, to the tab binding or to callbacks from the deps. Between Appear and Disappear two
 * tasks run: one fetches the exit networks, the other moves the minute that the resources count is
 * judged by. Handlers that need the view itself hold it weakly through alive_, while the others
 * capture the shared state or plain copies. A terminal state locks the column, which drops the
 * facts and the page list.
 */
#include "app/dashboard/sidebar.h"

#include "app/display/resources.h"
#include "app/menubar/avatar.h"
#include "app/menubar/menus.h"
#include "app/models/platform_words.h"
#include "app/models/update.h"
#include "app/state/app_state.h"
#include "app/views/behaviours.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

namespace asio = boost::asio;
using menubar::AccountMenu;
using menubar::ExitNetworkMenu;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

constexpr const char* kExitTooltip =
    "Local network and Corvane resources stay reachable while an exit network is active.";
// The desktop draws the title bar above the content, so the column needs no room for
// window buttons of its own: only a little air above the mark.
constexpr double kTitleBarRoom = 12;

// Rounds down to the whole minute, so 10:42:37.5 becomes 10:42:00. The floor goes towards the
// earlier minute for times before the epoch too, and the cast to microseconds loses nothing
// because the value is already a whole number of minutes.
TimePoint StartOfMinute(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::minutes>(t));
}

// A 1 pt line of the ink-line colour along the top edge of content, taking no space.
ui::Node TopRule(ui::Node content) {
  // The rule is layered over the content instead of stacked above it, which is why rows keep their
  // height and the line lands on their top edge.
  return ui::ZStack({std::move(content), ui::Rule().Foreground(DashboardPalette::kInkLine)})
      .Alignment(Align::kTop);
}

}  // namespace

// Starts no task; that waits for Appear. The minute is set in the body because MinuteNow reads
// deps_.state, so the state has to be present already when the view is constructed.
DashboardSidebar::DashboardSidebar(SidebarDeps deps, Binding<DashboardTab> selection)
    : deps_(std::move(deps)),
      selection_(std::move(selection)),
      alive_(std::make_shared<DashboardSidebar*>(this)) {
  minute.Set(MinuteNow());
}

// Cancels both tasks even if the view is destroyed without a Disappear call before it.
DashboardSidebar::~DashboardSidebar() {
  Disappear();
}

// Takes the time from the state's wall clock, the same source the ticker is given in Appear, so
// the two can't disagree about which minute it is.
TimePoint DashboardSidebar::MinuteNow() const {
  return StartOfMinute(deps_.state->WallNow());
}

// Wraps an action that needs the view into a handler that may be kept longer than the view. The
// handler holds alive_ weakly; once the view is gone the lock fails and the click does nothing.
std::function<void()> DashboardSidebar::Guard(std::function<void(DashboardSidebar&)> action) {
  std::weak_ptr<DashboardSidebar*> weak = alive_;
  return [weak, action = std::move(action)] {
    if (auto self = weak.lock()) action(**self);
  };
}

// Locked means the state reports a terminal state, whichever one it is. Connection and Render both
// ask here, so the dimmed switch and the hidden sections go together.
bool DashboardSidebar::Locked() const {
  return deps_.state->GetTerminalState().has_value();
}

void DashboardSidebar::Appear() {
  // Ends the tasks of an earlier appearance first, so calling Appear twice in a row leaves one
  // refresh and one ticker, not two of each.
  Disappear();
  // The tasks share ownership of the state instead of reaching it through the view, so a refresh
  // that is still suspended doesn't depend on the view's lifetime.
  auto state = deps_.state;
  // Fresh exit networks for the fact and its menu, once per appearance.
  refresh_task_ = MainTask::Start(deps_.env->executor, [state]() -> asio::awaitable<void> {
    co_await state->RefreshExitNetworks();
  });
  // Brings the minute up to date at once; it may be old if the sidebar was hidden for a while, and
  // otherwise the resources count would use the old time until the next tick.
  minute.Set(MinuteNow());
  std::weak_ptr<DashboardSidebar*> weak = alive_;
  minute_task_ = StartMinuteTicks(
      deps_.env->executor, deps_.env->clocks.boot, [state] { return state->WallNow(); },
      [weak] {
        // A false result reports that the view is gone. While it exists, the minute is read anew
        // from the wall clock instead of being advanced by one, so a changed clock or a late tick
        // is put right by the next tick.
        auto self = weak.lock();
        if (!self) return false;
        (*self)->minute.Set((*self)->MinuteNow());
        return true;
      });
}

// Can be called at any time and repeatedly: a task is cancelled only if there is one, and both are
// then reset to empty so that a second call finds nothing to cancel.
void DashboardSidebar::Disappear() {
  if (refresh_task_) refresh_task_.Cancel();
  if (minute_task_) minute_task_.Cancel();
  refresh_task_ = MainTask();
  minute_task_ = MainTask();
}

// ---- Connection block ----

ui::Node DashboardSidebar::Connection() {
  auto& s = *deps_.state;
  const bool locked = Locked();
  const auto summary = s.GetStatusSummary();
  const ui::MarkPhase phase =
      views::MarkPhaseFor(locked, s.account_switch.Get().has_value(),
                          s.connection.Get().IsConnecting(), s.connection.Get().IsConnected());
  // A reason has two effects below: it disables the switch and it replaces the tooltip, so the
  // user can read why the switch doesn't respond. Without one the tooltip names what a click would
  // do, "Disconnect" when on and "Connect" when off.
  const auto reason = s.ConnectionToggleDisabledReason();
  const bool on = s.ConnectionToggleOn();
  std::string tip = reason ? *reason
                    : on   ? "Disconnect from your network"
                           : "Connect to your network";
  // The handler captures the shared state, not the view, so it needs no Guard. The switch shows
  // off while locked even if the state says on.
  auto state = deps_.state;
  ui::Node toggle = ui::Toggle("sidebar.connect", !locked && on,
                               [state](bool v) { state->SetConnectionToggleOn(v); })
                        .Disabled(reason.has_value())
                        .Foreground(DashboardPalette::kTeal)
                        .Opacity(locked ? 0.35 : 1.0)
                        .Tooltip(std::move(tip))
                        .AccessibilityLabel("Connect");
  ui::Node header = ui::HStack({views::CorvaneMark(phase, 44, DashboardPalette::kWhite),
                                ui::Spacer(), std::move(toggle)})
                        .Spacing(8)
                        .MaxWidth(ui::kInfinity);
  return ui::VStack({std::move(header),
                     ui::Text(summary.title)
                         .Id("sidebar.statusTitle")
                         .Font(DashboardType::kStatus)
                         .Foreground(DashboardPalette::kWhite)
                         .LineLimit(1)
                         .Padding(Edges::Top(12)),
                     ui::Text(summary.detail)
                         .Id("sidebar.statusDetail")
                         .Font(DashboardType::kCaption)
                         .Foreground(DashboardPalette::kInkMuted)
                         .LineLimit(2)
                         .Padding(Edges::Top(2))})
      .Id("sidebar.connection")
      .Alignment(Align::kLeading)
      .Spacing(0)
      .MaxWidth(ui::kInfinity)
      .Padding(Edges{4, 8, 0, 8});
}

// ---- Facts ----

ui::Node DashboardSidebar::Fact(std::string label, ui::Node value) {
  // One line for the label: beside a long value both are cut short rather than wrapped.
  return TopRule(
      ui::HStack({ui::Text(std::move(label)).Foreground(DashboardPalette::kInkMuted).LineLimit(1),
                  ui::Spacer(12), std::move(value)})
          .Spacing(0)
          .MaxWidth(ui::kInfinity)
          .Padding(Edges::Vertical(8)));
}

// Gathers a snapshot of the exit network state for the menu and builds the label that opens it.
// The label's text, spinner and colour come from the fact, the menu's content from the inputs.
ui::Node DashboardSidebar::ExitValue() {
  auto& s = *deps_.state;
  const state::ExitNetworkFact fact = s.GetExitNetworkFact();
  ExitNetworkMenu::Inputs in;
  in.status = s.exit_network_status.Get();
  in.display_state = s.ExitNetworkDisplayState();
  in.node_name = s.ExitNetworkNodeName();
  // The expiry is filled in only when the status has an effective entry; otherwise the field keeps
  // its default.
  if (in.status.effective) in.lease_expires_at = in.status.effective->lease_expires_at;
  in.loading = s.ExitNetworksLoading();
  in.load_failed = s.exit_networks_load_failed.Get();
  // An account switch counts as switching too, so the menu is told it is busy although no exit
  // network was chosen.
  in.switching = s.exit_network_switching_id.Get().has_value() || s.account_switch.Get();
  // The menu shows the moment it was built.
  in.now = s.WallNow();
  auto state = deps_.state;
  auto ex = deps_.env->executor;
  // The id arrives by reference but the coroutine runs beyond this call, so it is copied. The task
  // isn't stored in the view, and Disappear therefore doesn't cancel a selection in progress.
  in.on_select = [ex, state](const std::string& id) {
    MainTask::Start(
        ex, [state, id]() -> asio::awaitable<void> { co_await state->SelectExitNetwork(id); });
  };
  in.on_retry = [ex, state] {
    MainTask::Start(ex,
                    [state]() -> asio::awaitable<void> { co_await state->RefreshExitNetworks(); });
  };
  std::vector<ui::Node> label;
  if (fact.busy) {
    label.push_back(ui::Progress().SmallControl().Frame(10, 10).Padding(Edges{0, 0, 0, 4}));
  }
  label.push_back(
      ui::Text(fact.text)
          .Id("sidebar.exitNetwork.text")
          .Font(DashboardType::kBodyEmphasis)
          .Foreground(fact.attention ? DashboardPalette::kAmber : DashboardPalette::kWhite)
          .LineLimit(1));
  label.push_back(ui::Symbol("chevron.up.chevron.down")
                      .Font(DashboardType::kMicro)
                      .Foreground(DashboardPalette::kInkMuted)
                      .AccessibilityHidden());
  return ui::Menu("sidebar.exitNetwork", {ui::HStack(std::move(label)).Spacing(2)},
                  ExitNetworkMenu::Make(in))
      .Tooltip(kExitTooltip)
      .AccessibilityLabel("Exit network, " + fact.text);
}

ui::Node DashboardSidebar::Facts() {
  auto& s = *deps_.state;
  ui::Node address;
  if (const auto local = s.LocalAddressForDisplay()) {
    const bool shows_copied = copied.Get() == local;
    address =
        ui::Button("sidebar.copyAddress",
                   {ui::Text(shows_copied ? "Copied" : *local)
                        .Id("sidebar.address")
                        .Font(DashboardType::kBodyEmphasis)
                        .Foreground(DashboardPalette::kWhite)
                        .LineLimit(1)},
                   Guard([a = *local](DashboardSidebar& v) {
                     // Copies the address captured at rendering, which is the one the user saw
                     // when clicking. The binding lets the copy helper write to the view's copied
                     // field, hence the Guard.
                     views::PasteboardCopy::Copy(*v.deps_.env, a, a,
                                                 Binding<std::optional<std::string>>::Of(v.copied));
                   }))
            .Tooltip("Click to copy")
            .AccessibilityLabel(std::string(models::words::kThisComputerTitle) + ", " + *local)
            .AccessibilityHint("Copies the address");
  } else {
    // Without a local address there is nothing to copy, so a plain dash takes the place of the
    // button.
    address = ui::Text("\u2014").Id("sidebar.address").Foreground(DashboardPalette::kInkMuted);
  }
  const bool dns_attention = s.SecureDNSHealthNeedsAttention();
  ui::Node dns =
      ui::Text(s.SecureDNSShortValue())
          .Id("sidebar.secureDNS")
          .Font(DashboardType::kBodyEmphasis)
          .Foreground(dns_attention ? DashboardPalette::kAmber : DashboardPalette::kWhite)
          .LineLimit(1)
          .Tooltip(s.SecureDNSHealthTitle() + ". " + s.SecureDNSHealthDetail());
  return ui::VStack({Fact(std::string(models::words::kThisComputerTitle), std::move(address)),
                     Fact("Exit network", ExitValue()), Fact("Secure DNS", std::move(dns))})
      .Id("sidebar.facts")
      .Spacing(0)
      .MaxWidth(ui::kInfinity)
      .Padding(Edges{16, 8, 0, 8});
}

// ---- Pages ----

ui::Node DashboardSidebar::NavigationRow(DashboardTab tab) {
  const bool selected = selection_.Get() == tab;
  std::vector<ui::Node> row;
  row.push_back(ui::Symbol(std::string(models::DashboardTabSymbol(tab)))
                    .Foreground(selected ? DashboardPalette::kWhite : DashboardPalette::kInkMuted)
                    .Frame(16, std::nullopt)
                    .AccessibilityHidden());
  row.push_back(
      ui::Text(std::string(models::DashboardTabTitle(tab)))
          .Font(selected ? DashboardType::kBodyEmphasis : DashboardType::kBody)
          .Foreground(selected ? ui::Color(DashboardPalette::kWhite) : ui::Color::Hex(0xD4D4D8))
          .LineLimit(1));
  row.push_back(ui::Spacer());
  if (tab == DashboardTab::kResources) {
    auto& s = *deps_.state;
    // Judged against the start of the current minute, not the exact time: at 10:42:37 it still
    // uses 10:42:00. A result that depends on time can therefore change when the ticker moves the
    // minute, even if the resources stay the same.
    const int count = display::ResourceDisplay::AttentionCount(
        s.resources.Get(), s.resource_authentication_challenge.Get().has_value(), minute.Get());
    // Zero shows no number at all.
    if (count > 0) {
      row.push_back(ui::Text(std::to_string(count))
                        .Id("sidebar.resourcesAttention")
                        .Font(DashboardType::kSectionTitle)
                        .Foreground(DashboardPalette::kAmber)
                        .AccessibilityLabel(std::to_string(count) + " need attention"));
    }
  }
  const std::string name(models::DashboardTabName(tab));
  // The id is built from the tab's name, while the visible text and the accessibility label use
  // its title. The handler holds a copy of the binding and so doesn't need the view.
  return ui::Button("sidebar.nav." + name,
                    {ui::HStack(std::move(row))
                         .Spacing(8)
                         .Padding(Edges::Horizontal(8))
                         .Frame(std::nullopt, 32)
                         .MaxWidth(ui::kInfinity)},
                    [sel = selection_, tab] { sel.Set(tab); })
      .Background(selected ? ui::Color::Hex(0xFFFFFF, 0.12f) : ui::Color(DashboardPalette::kClear),
                  ui::Shape::kRounded, 8)
      .Selected(selected)
      .MaxWidth(ui::kInfinity)
      .AccessibilityLabel(std::string(models::DashboardTabTitle(tab)));
}

ui::Node DashboardSidebar::Navigation() {
  const bool resources = deps_.state->resources_endpoint_available.Get();
  std::vector<ui::Node> rows;
  for (DashboardTab tab : models::kAllDashboardTabs) {
    // The resources page is listed only while its endpoint is available; the other tabs keep their
    // order around the gap.
    if (tab == DashboardTab::kResources && !resources) continue;
    rows.push_back(NavigationRow(tab));
  }
  return TopRule(
             ui::VStack(std::move(rows)).Spacing(0).MaxWidth(ui::kInfinity).Padding(Edges::Top(8)))
      .Id("sidebar.nav")
      .Padding(Edges::Top(8));
}

// ---- Account ----

ui::Node DashboardSidebar::AccountRow() {
  // Needs a signed-in user: the next line dereferences it without a test, and Render calls this
  // method only when there is one.
  auto& s = *deps_.state;
  const auto& user = *s.account.Get().user;
  // Resolved from both the known update and its download. An empty result leaves the badge out of
  // the row.
  const auto update =
      models::PanelUpdateRow::Resolve(s.software_update.Get(), s.update_download.Get());
  std::vector<ui::Node> names;
  names.push_back(ui::Text(user.email)
                      .Id("sidebar.accountEmail")
                      .Font(DashboardType::kBodyEmphasis)
                      .Foreground(DashboardPalette::kWhite)
                      .LineLimit(1));
  const auto& context = s.account_context.Get();
  // With no context, or one whose network name is empty, the email stands alone instead of above a
  // blank line.
  if (context && !context->tenant_name.empty()) {
    names.push_back(ui::Text(context->tenant_name)
                        .Id("sidebar.networkName")
                        .Font(DashboardType::kCaption)
                        .Foreground(DashboardPalette::kInkMuted)
                        .LineLimit(1));
  }
  std::vector<ui::Node> label;
  label.push_back(menubar::AvatarIconView(user.picture, user.Initials(), 28, deps_.pictures)
                      .AccessibilityHidden());
  label.push_back(ui::VStack(std::move(names)).Alignment(Align::kLeading).Spacing(0));
  label.push_back(ui::Spacer());
  // The update badge left of the chevron: a button of its own inside the row, it takes its
  // own clicks, and the rest of the row opens the menu.
  if (update) {
    auto state = deps_.state;
    label.push_back(views::UpdateBadgeButton("sidebar.update", update->title, update->trailing,
                                             s.update_download.Get().IsBusy(),
                                             [state] { state->HandleUpdateAction(); }));
  }
  label.push_back(ui::Symbol("chevron.up.chevron.down")
                      .Font(DashboardType::kSecondary)
                      .Foreground(DashboardPalette::kInkMuted)
                      .AccessibilityHidden());

  AccountMenu::Inputs in;
  in.accounts = s.AccountMenuProfiles();
  in.switching = s.account_switch.Get().has_value();
  in.manage_plan_url = s.ManagePlanURL();
  in.shows_admin_console = s.ShowsAdminConsole();
  in.panel = false;
  auto state = deps_.state;
  in.on_open_settings = deps_.open_settings;
  // The profile is copied into the coroutine because the reference is only good for the duration
  // of this call.
  in.on_switch = [ex = deps_.env->executor, state](const models::AccountProfile& p) {
    // The menu does not wait for the switch.
    MainTask::Start(ex,
                    [state, p]() -> asio::awaitable<void> { co_await state->SwitchAccount(p); });
  };
  in.on_add_account = [state] { state->AddAnotherAccount(); };
  in.on_send_feedback = [state] { state->shows_feedback.Set(true); };
  in.on_sign_out = [state] { state->SignOut(); };
  // Captured as a plain pointer, so the opener has to outlive the menu. It may be null, in which
  // case choosing a link does nothing.
  UrlOpener* opener = deps_.env->url_opener;
  in.open_url = [opener](const std::string& url) {
    // The opener logs what it could not open.
    if (opener) (void)opener->Open(url);
  };
  const std::string display_name = user.DisplayName();
  ui::Node menu =
      ui::Menu(
          "sidebar.account",
          {ui::HStack(std::move(label)).Spacing(8).Padding(Edges::All(8)).MaxWidth(ui::kInfinity)},
          AccountMenu::Make(in, *deps_.auth_config))
          .MaxWidth(ui::kInfinity)
          .Tooltip("Account")
          .AccessibilityLabel(display_name + ", account menu");
  // No background is given to this row, so the rounded shape, with the same radius of 8 as the
  // page rows, is written straight into the decoration.
  menu.decoration.shape = ui::Shape::kRounded;
  menu.decoration.radius = 8;
  return menu;
}

ui::Node DashboardSidebar::Render() {
  auto& s = *deps_.state;
  const bool locked = Locked();
  std::vector<ui::Node> column;
  column.push_back(ui::Empty().Frame(std::nullopt, kTitleBarRoom));
  column.push_back(Connection());
  // While locked the connection block and the account row stay, so the status can still be read
  // and the account menu is still reachable.
  if (!locked) {
    column.push_back(Facts());
    column.push_back(Navigation());
  }
  // Takes up the spare height, which pushes the account row to the bottom of the column.
  column.push_back(ui::Spacer());
  if (s.account.Get().user) column.push_back(AccountRow());
  ui::Node body = ui::VStack(std::move(column))
                      .Alignment(Align::kLeading)
                      .Spacing(0)
                      .Padding(Edges{0, 12, 12, 12})
                      .Frame(kSidebarWidth - 1, std::nullopt)
                      .MaxHeight(ui::kInfinity);
  // A hairline against the page: it only shows where the page is dark too.
  return ui::HStack({std::move(body), ui::Rule()
                                          .Foreground(ui::Color::Hex(0xFFFFFF, 0.09f))
                                          .Frame(1, std::nullopt)
                                          .MaxHeight(ui::kInfinity)})
      .Id("sidebar")
      .Spacing(0)
      .MaxHeight(ui::kInfinity)
      .Background(DashboardPalette::kInk)
      .DarkColorScheme();
}

}  // namespace corvane::app::dashboard
