/*
 * Draws a five-step setup flow and answers its keys. Render takes the page to show, builds that
 * page's body, lays a bottom bar with Back and progress dots over it, and sends key presses to
 * Key, where Return does what the page's main button does. Moving between pages goes through calls
 * on the shared app state, so this view reacts to the page it is given and does not choose it. The
 * preferences page alone has local state, which Render must create before that page is built. Its
 * Continue runs as a coroutine that can outlast the page.
 */
#include "app/dashboard/onboarding_view.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "app/dashboard/welcome_view.h"
#include "app/models/network.h"
#include "app/models/onboarding.h"
#include "app/models/platform_words.h"
#include "app/notify/targets.h"
#include "app/state/app_state.h"
#include "app/task.h"
#include "app/views/behaviours.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace asio = boost::asio;
using models::OnboardingPage;
using models::PermissionAction;
using models::PermissionState;
using models::TerminalState;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;
using TKind = TerminalState::Kind;

// The preferences page's own state, made each time the page is shown; a Continue that is
// under way keeps it until it ends.
struct OnboardingView::PreferencesState {
  // What the launch toggle shows. Render fills it from the stored preference, and later changes
  // come in through launch_binding.
  Tracked<bool> launch_at_login{false};
  // The toggle's write path: it sets the field above and the stored preference at once, so leaving
  // without Continue does not undo the choice.
  Binding<bool> launch_binding;
  // Held in memory until Continue, unlike the launch choice. Flipping the toggle and going Back
  // stores nothing.
  Tracked<bool> notifications_enabled{false};
  // True from the press of Continue until its coroutine ends. It disables the button and makes a
  // second call return early.
  Tracked<bool> continuing{false};
};

namespace {

// Serves both as the wrapping width of the lead's texts and as the fixed width of the whole
// column, so the two must stay equal.
constexpr double kLeadWidth = 260;
// What a row's detail and a help line wrap within, in the window's standard width: the detail
// column (810 less the margins, the lead and the gap) less the row's icon, insets and
// trailing element.
constexpr double kRowDetailWidth = 140;
// Also the help text's minimum width, so a short sentence takes the same column as a long one.
constexpr double kHelpWidth = 250;
// The preference key, read when the page is shown and written by the toggle. Under a different key
// a choice saved earlier would be missed and read as off.
constexpr const char* kLaunchAtLogin = "launchAtLogin";

// Changes the first byte only, so "abc" becomes "Abc" and an empty string comes back empty. The
// cast to unsigned char matters because toupper is undefined for negative values other than EOF,
// which a plain char can hold for non-ASCII text.
std::string Capitalised(std::string_view text) {
  std::string s(text);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// These words end up in the page's element id, for example "onboarding.page.signIn", so renaming
// one changes an id that other code may look up.
std::string_view PageName(OnboardingPage page) {
  switch (page) {
    case OnboardingPage::kWelcome:
      return "welcome";
    case OnboardingPage::kPermissions:
      return "permissions";
    case OnboardingPage::kPreferences:
      return "preferences";
    case OnboardingPage::kSignIn:
      return "signIn";
    case OnboardingPage::kDone:
      return "done";
  }
  // Reached only by a value that no case names. The switch has no default, which lets a compiler
  // warn when a page is added to the enum but not here.
  return "welcome";
}

ui::Node LeadText(std::string text, std::string id, DashboardType type, ui::Color colour) {
  // Wraps over as many lines as it needs inside the column; never cut off.
  return ui::Balanced(kLeadWidth,
                      ui::Text(std::move(text)).Id(std::move(id)).Font(type).Foreground(colour))
      .FrameAlignment(Align::kLeading)
      .Padding(Edges::Vertical(2.42));
}

// The text column of a page with its action under it, 260 wide.
ui::Node OnboardingLead(std::string title, std::string text, std::optional<std::string> note,
                        ui::Node action) {
  std::vector<ui::Node> parts;
  parts.push_back(ui::Balanced(kLeadWidth, ui::Text(std::move(title))
                                               .Id("onboarding.title")
                                               .Font(DashboardType::kStatus)
                                               .AccessibilityHeader())
                      .FrameAlignment(Align::kLeading));
  parts.push_back(
      LeadText(std::move(text), "onboarding.text", DashboardType::kBody, DashboardPalette::kMuted));
  // Without a note the stack has three children instead of four, so no spacing is spent on an
  // empty line.
  if (note) {
    parts.push_back(LeadText(std::move(*note), "onboarding.note", DashboardType::kBody,
                             DashboardPalette::kFaint));
  }
  // (Around the action, not inside its fill.)
  parts.push_back(ui::VStack({std::move(action)}).Padding(Edges::Top(8)));
  // The fixed width keeps the lead from growing or shrinking with its text, so the detail column
  // starts at the same place on each page that uses the split.
  return ui::VStack(std::move(parts)).Spacing(8).Alignment(Align::kLeading).Frame(kLeadWidth, {});
}

// The lead on the left, the detail taking the rest of the width on the right.
ui::Node OnboardingSplit(std::string title, std::string text, std::optional<std::string> note,
                         ui::Node action, ui::Node detail) {
  // The lead is fixed and the detail has no upper bound, so the detail absorbs any extra window
  // width. In the 810-wide window, less margins of 40 a side, the lead of 260 and the gap of 40,
  // it gets 430.
  return ui::HStack(
             {OnboardingLead(std::move(title), std::move(text), std::move(note), std::move(action)),
              std::move(detail).MaxWidth(ui::kInfinity)})
      .Spacing(40)
      .Alignment(Align::kCenter)
      .MaxWidth(ui::kInfinity);
}

// The content is stretched before it is boxed, so the group fills the detail column even when its
// rows are narrow.
ui::Node OnboardingGroup(ui::Node content) {
  return views::DashboardGroup(std::move(content).MaxWidth(ui::kInfinity));
}

// One row of a group box: the symbol in its circle, the title over the wrapping detail, and
// the trailing element at its own size.
ui::Node OnboardingRow(std::string id, std::string symbol, std::string title, std::string detail,
                       ui::Node trailing) {
  // A capsule on a square 30 by 30 frame comes out as a circle. It is hidden from accessibility
  // because the title beside it already says what the row is.
  ui::Node icon = ui::HStack({ui::Symbol(std::move(symbol))
                                  .Font(ui::Font::System(16))
                                  .Foreground(DashboardPalette::kMuted)})
                      .Frame(30, 30)
                      .Background(DashboardPalette::kHoverFill, ui::Shape::kCapsule)
                      .AccessibilityHidden();
  // The minimum width equals the wrapping width, so a wide trailing element cannot squeeze the
  // detail below the width its lines were balanced for.
  ui::Node lines =
      ui::VStack({ui::Text(std::move(title))
                      .Id(id + ".title")
                      .Font(DashboardType::kBodyStrong)
                      .LineLimit(1)
                      .Padding(Edges::Vertical(2.42)),
                  ui::Balanced(kRowDetailWidth, ui::Text(std::move(detail))
                                                    .Id(id + ".detail")
                                                    .Font(DashboardType::kSecondary)
                                                    .Foreground(DashboardPalette::kMuted))
                      .FrameAlignment(Align::kLeading)
                      .Padding(Edges::Vertical(2.235))})
          .Spacing(2)
          .Alignment(Align::kLeading)
          .MinWidth(kRowDetailWidth);
  // The id is moved only here, after the title and detail ids were built from it. Moving it
  // earlier would leave those two with an unspecified prefix.
  return ui::HStack({std::move(icon), std::move(lines), ui::Spacer(12),
                     std::move(trailing).Padding(Edges::Vertical(2.42))})
      .Id(std::move(id))
      .Spacing(12)
      .Alignment(Align::kCenter)
      .Padding(Edges::Symmetric(14, 13))
      .MaxWidth(ui::kInfinity)
      .FrameAlignment(Align::kLeading);
}

// The platform's plain bordered button.
ui::Node BorderedButton(std::string id, std::string title, std::function<void()> action,
                        bool small = false) {
  ui::Node b = ui::Button(std::move(id),
                          {ui::Text(std::move(title))
                               .Font(small ? DashboardType::kSecondary : DashboardType::kBody)
                               .LineLimit(1)},
                          std::move(action));
  // The small form is for buttons inside permission rows and help lines; Back uses the standard
  // one. Font, padding and corner radius change together so the proportions hold.
  b.padding = small ? Edges::Symmetric(10, 3) : Edges::Symmetric(12, 4);
  b.decoration.fill = DashboardPalette::kPick;
  b.decoration.stroke = DashboardPalette::kStroke;
  b.decoration.shape = ui::Shape::kRounded;
  b.decoration.radius = small ? 5 : 6;
  b.pressed_opacity = 0.75;
  return b;
}

// The explanatory line under a permission row. It borrows the row's id as a prefix, so the ids
// stay distinct between the two permissions.
ui::Node HelpRow(const std::string& id, std::string text, std::optional<PermissionAction> action,
                 const std::function<void(PermissionAction)>& perform) {
  std::vector<ui::Node> parts;
  parts.push_back(ui::Balanced(kHelpWidth, ui::Text(std::move(text))
                                               .Id(id + ".help")
                                               .Font(DashboardType::kSecondary)
                                               .Foreground(DashboardPalette::kMuted))
                      .FrameAlignment(Align::kLeading)
                      .MinWidth(kHelpWidth)
                      .Padding(Edges::Vertical(2.235)));
  // Pushes the button to the trailing edge, and keeps the text at the leading edge when there is
  // no button.
  parts.push_back(ui::Spacer());
  if (action) {
    // The callback keeps its own copies of perform and the action, because it runs after this
    // function has returned and both names here would be gone.
    parts.push_back(BorderedButton(
        id + ".help.action", std::string(models::PermissionActionTitle(*action)),
        [perform, a = *action] { perform(a); }, true));
  }
  // The 56 inset puts the help text under the row's title: 14 of row inset, 30 of icon and 12 of
  // spacing make 56. Change any of those in OnboardingRow and this has to follow.
  return ui::HStack(std::move(parts))
      .Spacing(12)
      .Alignment(Align::kFirstBaseline)
      .Padding(Edges{13, 56, 13, 14})
      .MaxWidth(ui::kInfinity);
}

// Turns a permission's state into a row: granted shows a green mark, an action shows a button,
// waiting shows a status text. A help line may follow below.
ui::Node PermissionRow(const std::string& id, std::string symbol, std::string title,
                       std::string detail, const PermissionState& state,
                       const std::function<void(PermissionAction)>& perform) {
  using K = PermissionState::Kind;
  ui::Node trailing = ui::Empty();
  switch (state.kind) {
    case K::kGranted:
      trailing = ui::HStack({ui::Symbol("checkmark.circle.fill")
                                 .Font(ui::Font::System(13))
                                 .Foreground(DashboardPalette::kOk)
                                 .AccessibilityHidden(),
                             ui::Text("Granted")
                                 .Id(id + ".status")
                                 .Font(DashboardType::kBodyStrong)
                                 .Foreground(DashboardPalette::kOk)})
                     .Spacing(4);
      break;
    case K::kAction:
      // This id ends in ".action" and the help line's button in ".help.action", so the two kinds
      // of button can be told apart.
      trailing = BorderedButton(
          id + ".action", std::string(models::PermissionActionTitle(state.action)),
          [perform, a = state.action] { perform(a); }, true);
      break;
    case K::kWaiting:
      trailing = ui::Text(state.status)
                     .Id(id + ".status")
                     .Font(DashboardType::kBody)
                     .Foreground(DashboardPalette::kMuted)
                     .LineLimit(1);
      break;
  }
  std::vector<ui::Node> parts;
  parts.push_back(OnboardingRow(id, std::move(symbol), std::move(title), std::move(detail),
                                std::move(trailing)));
  std::optional<ui::Node> help;
  // Waiting may bring help with its own button. When the row itself holds the action button, the
  // detail is shown as plain text, hence the nullopt. A granted permission gets no help line.
  if (state.kind == K::kWaiting && state.help) {
    help = HelpRow(id, state.help->text, state.help->action, perform);
  } else if (state.kind == K::kAction && state.detail) {
    help = HelpRow(id, *state.detail, std::nullopt, perform);
  }
  // The rule and the help line are added together, so a row without help does not end in a stray
  // divider.
  if (help) {
    parts.push_back(ui::Rule().Foreground(DashboardPalette::kLine).MaxWidth(ui::kInfinity));
    parts.push_back(std::move(*help));
  }
  return ui::VStack(std::move(parts)).Spacing(0).MaxWidth(ui::kInfinity);
}

// One boxed figure on the done page, with the caption above the value.
ui::Node Metric(std::string id, std::string label, const std::optional<std::string>& value,
                bool truncating) {
  // A missing value shows as a dash with an empty tooltip. An empty string counts as present and
  // would show blank, which is why DonePage clears an empty DNS name first. The tooltip holds the
  // full text, so a name cut to one line can still be read.
  ui::Node v = ui::Text(value.value_or("\u2014"))
                   .Id(id)
                   .Font(DashboardType::kMonoBody)
                   .Tooltip(value.value_or(""));
  // The name gives way when the row is too narrow; the others keep their whole text.
  if (truncating) v.max_lines = 1;
  ui::Node cell = ui::VStack({ui::Text(std::move(label))
                                  .Font(DashboardType::kCaption)
                                  .Foreground(DashboardPalette::kMuted)
                                  .LineLimit(1),
                              std::move(v)})
                      .Spacing(3)
                      .Alignment(Align::kLeading)
                      .Padding(Edges::Symmetric(12, 10))
                      .FrameAlignment(Align::kLeading);
  return views::HairlineBorder(std::move(cell), 9);
}

// The number is the page's enum value, 1 to 5, and becomes part of the dot's id.
ui::Node Dot(int raw, bool current) {
  return ui::VStack({})
      .Id("onboarding.dot." + std::to_string(raw))
      .Frame(7, 7)
      .Background(current ? DashboardPalette::kLink : DashboardPalette::kStroke,
                  ui::Shape::kCapsule);
}

}  // namespace

// Worked out on the first call and kept for the life of the process, so a later change of the host
// name or the environment variable is not noticed. Initialising a function-local static is
// thread-safe in C++. The result is empty when the system call fails.
const std::string& OnboardingView::ThisComputerName() {
  static const std::string kName = [] {
    // The variable overrides the real name. Set but empty counts as not set, so the lookup below
    // still runs.
    if (const char* given = std::getenv("CORVANE_TEST_HOSTNAME"); given && *given) {
      return models::ShortHostname(given);
    }
    // The buffer starts zeroed and the call is told it is one byte shorter, so the text ends in a
    // NUL even if the name was cut, where POSIX does not promise one. With Linux's limit of 64 the
    // buffer has 65 bytes and the call can fill 64.
    std::array<char, HOST_NAME_MAX + 1> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::string();
    return models::ShortHostname(buf.data());
  }();
  return kName;
}

OnboardingView::OnboardingView(OnboardingContext context) : c_(std::move(context)) {}

OnboardingView::~OnboardingView() = default;

ui::Node OnboardingView::WelcomePage() {
  // The button's callback copies the state pointer instead of capturing this view, so it does not
  // depend on the view's lifetime. The other pages do the same, apart from the preferences page's
  // Continue.
  auto state = c_.state;
  return ui::VStack({WelcomeMark(), WelcomeTitle(),
                     ui::Text(std::string(TerminalState::Of(TKind::kSignedOut).Tagline()))
                         .Id("onboarding.text")
                         .Font(DashboardType::kBody)
                         .Foreground(DashboardPalette::kMuted)
                         .TextAlignment(Align::kCenter),
                     ui::VStack({WelcomeButton("onboarding.getStarted", "Get Started",
                                               [state] { state->AdvanceOnboarding(); })})
                         .MaxWidth(360)
                         .Padding(Edges::Top(20))})
      .Spacing(8)
      .Alignment(Align::kCenter)
      .Frame(360, {});
}

ui::Node OnboardingView::PermissionsPage() {
  auto& s = *c_.state;
  const auto extension = s.system_extension.Get();
  const auto profile = s.vpn_profile.Get();
  // Key applies the same test before it accepts Return, so the keyboard cannot get past a disabled
  // Continue.
  const bool satisfied = models::Onboarding::PermissionsSatisfied(extension, profile);
  auto state = c_.state;
  // Without an environment this is null, and it is passed on as null when an action is performed.
  UrlOpener* opener = c_.env ? c_.env->url_opener : nullptr;
  std::function<void(PermissionAction)> perform = [state, opener](PermissionAction a) {
    state->PerformPermissionAction(a, opener);
  };
  // The second row is also told whether the extension is active, so what it shows can depend on
  // the state of the first.
  ui::Node rows =
      ui::VStack({PermissionRow("onboarding.permission.extension", "puzzle.extension",
                                "Network extension", "Runs the connection to your network.",
                                models::Onboarding::ExtensionPermission(extension), perform),
                  ui::Rule().Foreground(DashboardPalette::kLine).MaxWidth(ui::kInfinity),
                  PermissionRow(
                      "onboarding.permission.vpn", "network", "VPN configuration",
                      "Routes traffic to devices in your network.",
                      models::Onboarding::VpnPermission(
                          profile, extension.kind == models::SystemExtensionState::Kind::kActive),
                      perform)})
          .Spacing(0);
  return OnboardingSplit(
      "Two permissions",
      Capitalised(models::words::kTheSystem) +
          " asks for both when Corvane starts. This page only shows where they stand.",
      std::nullopt,
      WelcomeButton(
          "onboarding.continue", "Continue", [state] { state->AdvanceOnboarding(); }, false)
          .Disabled(!satisfied),
      OnboardingGroup(std::move(rows)));
}

ui::Node OnboardingView::PreferencesPage() {
  // Requires prefs_ to be set. Render creates it when this page becomes the shown one, before
  // calling here.
  auto& p = *prefs_;
  // The toggle's callback holds the state weakly, so a node that lingers after the page has gone
  // neither keeps the state alive nor changes it.
  std::weak_ptr<PreferencesState> weak = prefs_;
  Binding<bool> launch = p.launch_binding;
  ui::Node rows =
      ui::VStack(
          {OnboardingRow("onboarding.launch", "power", "Launch at login",
                         "Corvane starts when you sign in to " +
                             std::string(models::words::kThisComputer) + ".",
                         ui::Toggle("onboarding.launchAtLogin", p.launch_at_login.Get(),
                                    [launch](bool on) { launch.Set(on); })
                             .AccessibilityLabel("Launch at login")),
           ui::Rule().Foreground(DashboardPalette::kLine).MaxWidth(ui::kInfinity),
           OnboardingRow("onboarding.notify", "bell", "Notifications",
                         "Tells you when a resource needs another sign-in.",
                         ui::Toggle("onboarding.notifications", p.notifications_enabled.Get(),
                                    [weak](bool on) {
                                      // Changes only the in-memory value. Asking for permission
                                      // and storing the choice wait for ContinuePreferences.
                                      if (auto self = weak.lock()) {
                                        self->notifications_enabled.Set(on);
                                      }
                                    })
                             .AccessibilityLabel("Notifications"))})
          .Spacing(0);
  return OnboardingSplit(
      "A couple of preferences", "Neither is required. You can change both in Settings later.",
      std::nullopt,
      WelcomeButton(
          "onboarding.continue", "Continue", [this] { ContinuePreferences(); }, false)
          .Disabled(p.continuing.Get()),
      OnboardingGroup(std::move(rows)));
}

void OnboardingView::ContinuePreferences() {
  // A strong reference of its own: Render drops prefs_ when the page changes, and the coroutine
  // still needs the state after that.
  auto self = prefs_;
  // Return reaches this function without going through the button, so the disabled button alone
  // would not stop a second run and a second permission request.
  if (!self || self->continuing.Peek()) return;
  self->continuing.Set(true);
  // What the coroutine needs is copied into locals and captured by value, not reached through
  // this, since the view may be gone by the time it resumes.
  auto state = c_.state;
  Preferences* prefs = c_.env ? c_.env->preferences : nullptr;
  auto request = c_.request_notification_permission;
  // Runs to its end even when the page goes meanwhile: the choice is written whatever.
  MainTask::Start(c_.env->executor, [self, state, prefs, request]() -> asio::awaitable<void> {
    // Permission is requested only when notifications are wanted. With no request function
    // available it counts as granted.
    if (self->notifications_enabled.Peek()) {
      bool granted = true;
      if (request) {
        try {
          granted = co_await request();
        } catch (const std::exception&) {
          // A request that throws is treated as a refusal, so the flow goes on instead of stopping
          // at this page.
          granted = false;
        }
      }
      // A refusal turns the toggle off, and therefore the value stored below is off as well.
      if (!granted) self->notifications_enabled.Set(false);
    }
    // Read again after the wait, so a toggle changed meanwhile counts: on at the press, switched
    // off while the request is open, then granted, stores off.
    if (prefs) notify::SetAllCategories(*prefs, self->notifications_enabled.Peek());
    // The user may have moved on during the wait. Advancing without this check would skip a step
    // from whatever page is now showing.
    if (state->onboarding_page.Peek() == OnboardingPage::kPreferences) state->AdvanceOnboarding();
    // Released last, so Continue cannot be started again before the choice has been stored.
    self->continuing.Set(false);
  });
}

ui::Node OnboardingView::SignInPage() {
  auto& s = *c_.state;
  const auto found = s.GetTerminalState();
  // No terminal state means nothing has gone wrong yet, so the page is drawn as for a plain
  // signed-out computer.
  const TerminalState terminal = found ? *found : TerminalState::Of(TKind::kSignedOut);
  // In these five states the page offers a way out of setup in place of the sign-in actions. Key
  // repeats the list, and the two must match or Return would do something other than the visible
  // button.
  const bool own_exit =
      terminal.kind == TKind::kDeviceLimitReached || terminal.kind == TKind::kBlocked ||
      terminal.kind == TKind::kTenantSuspended || terminal.kind == TKind::kAccountDisabled ||
      terminal.kind == TKind::kPolicyDevice;
  const std::string text =
      terminal.kind == TKind::kSignedOut
          ? "Corvane opens your browser. Come back here once it says you're signed in."
          : terminal.DetailSentence();
  std::optional<std::string> note;
  // Only failures carry the contact sentence; otherwise the note is left out entirely.
  if (terminal.IsFailure()) note = terminal.ContactSentence();
  auto state = c_.state;
  ui::Node action = own_exit ? WelcomeButton(
                                   "onboarding.openCorvane", "Open Corvane",
                                   [state] {
                                     // Setup is marked complete before it is dismissed, since this
                                     // exit skips the done page. Key makes the two calls in the
                                     // same order.
                                     state->CompleteOnboarding();
                                     state->DismissOnboarding();
                                   },
                                   false)
                             : WelcomeActions(terminal, s, false, "onboarding.signIn");
  const bool signing_in = s.account.Get().kind == models::AccountState::Kind::kSigningIn;
  ui::Node trailing = signing_in
                          ? ui::Progress().Id("onboarding.thisComputer.progress").SmallControl()
                          : ui::Text("Not signed in")
                                .Id("onboarding.thisComputer.status")
                                .Font(DashboardType::kBody)
                                .Foreground(DashboardPalette::kMuted);
  // A host name given in the context wins over the system's. Both are shortened the same way, so
  // the row reads alike whichever is used.
  const std::string host =
      c_.host_name.empty() ? ThisComputerName() : models::ShortHostname(c_.host_name);
  return OnboardingSplit(
      own_exit ? std::string(models::words::kThisComputerTitle) + " can't join yet"
               : std::string("Sign in to your network"),
      text, note, std::move(action),
      OnboardingGroup(OnboardingRow("onboarding.thisComputer", "laptopcomputer",
                                    std::string(models::words::kThisComputerTitle),
                                    "Joins as " + host + " once you sign in.",
                                    std::move(trailing))));
}

ui::Node OnboardingView::DonePage() {
  auto& s = *c_.state;
  const auto context = s.account_context.Get();
  // A missing account context and an empty tenant name both lead to the generic title, so the
  // sentence never ends after "You're on".
  const std::string title = context && !context->tenant_name.empty()
                                ? "You're on " + context->tenant_name
                                : std::string("You're on your network");
  const auto& devices = s.device_nodes.Get();
  const models::DeviceNode* local = nullptr;
  int peers = 0;
  // Takes the first local device and counts the others that are online. One local device and three
  // others, two of them online, give 2 peers. A further local entry is neither used nor counted.
  // The pointer refers into the device list, so it is good only while that list is unchanged.
  for (const auto& d : devices) {
    if (d.is_local_device) {
      if (!local) local = &d;
    } else if (d.is_online) {
      ++peers;
    }
  }
  std::optional<std::string> address;
  // The device list is preferred. The daemon's cached address fills in while the list has no local
  // device.
  if (local) {
    address = local->ip_address;
  } else if (auto* client = s.daemon_client(); client && client->CachedVpnAddress()) {
    const std::string& cached = *client->CachedVpnAddress();
    std::string first;
    // Finds the first non-empty piece between slashes. "a/b" gives "a"; "/a/b" gives an empty
    // piece at 0, moves to 1 and then gives "a". Text that is empty or all slashes gives nothing.
    // A trailing slash puts start exactly at the size, where substr is still valid and returns an
    // empty string.
    for (std::size_t start = 0; start <= cached.size();) {
      const auto slash = cached.find('/', start);
      const std::string piece =
          cached.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!piece.empty()) {
        first = piece;
        break;
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!first.empty()) address = first;
  }
  // The app's own DNS name comes first, then the local device's. A name that is still empty is
  // cleared, so the metric shows its dash.
  std::optional<std::string> dns = s.overlay_dns_name.Get();
  if ((!dns || dns->empty()) && local) dns = local->overlay_dns_name;
  if (dns && dns->empty()) dns.reset();
  const auto connection = s.connection.Get();

  std::vector<ui::Node> block;
  block.push_back(
      ui::HStack({ui::VStack({})
                      .Frame(8, 8)
                      .Background(StatusDotColor(connection), ui::Shape::kCapsule)
                      .AccessibilityHidden(),
                  ui::Text(s.StatusTitle()).Id("onboarding.status").Font(DashboardType::kStatus)})
          .Spacing(8)
          .Padding(Edges::Bottom(12)));
  block.push_back(
      ui::HStack({Metric("onboarding.metric.device", "This device", address, false),
                  Metric("onboarding.metric.dns", "DNS name", dns, true),
                  Metric("onboarding.metric.peers", "Peers", std::to_string(peers), false),
                  ui::Spacer(0)})
          .Spacing(10)
          .Alignment(Align::kTop));
  // Shown in each state other than connected, not just while a connection is being made.
  if (!connection.IsConnected()) {
    block.push_back(ui::Text("Connecting takes a few seconds the first time.")
                        .Id("onboarding.connectingNote")
                        .Font(DashboardType::kSecondary)
                        .Foreground(DashboardPalette::kFaint)
                        .Padding(Edges::Top(10)));
  }
  auto state = c_.state;
  return OnboardingSplit(
      title,
      "Corvane stays in the " + std::string(models::words::kTray) +
          ". Open the dashboard any time from there.",
      std::nullopt,
      WelcomeButton(
          "onboarding.openCorvane", "Open Corvane", [state] { state->DismissOnboarding(); }, false),
      ui::VStack(std::move(block))
          .Spacing(0)
          .Alignment(Align::kLeading)
          .MaxWidth(ui::kInfinity)
          .FrameAlignment(Align::kLeading));
}

// Returns true when the key was used and false when it was not. Values are read with Peek here,
// where the drawing code uses Get.
bool OnboardingView::Key(OnboardingPage page, ui::Key key) {
  auto& s = *c_.state;
  switch (page) {
    case OnboardingPage::kWelcome:
      if (key != ui::Key::kReturn) return false;
      s.AdvanceOnboarding();
      return true;
    case OnboardingPage::kPermissions:
      if (key != ui::Key::kReturn || !models::Onboarding::PermissionsSatisfied(
                                         s.system_extension.Peek(), s.vpn_profile.Peek())) {
        return false;
      }
      s.AdvanceOnboarding();
      return true;
    case OnboardingPage::kPreferences:
      if (key != ui::Key::kReturn) return false;
      ContinuePreferences();
      return true;
    case OnboardingPage::kSignIn: {
      const auto found = s.GetTerminalState();
      const TerminalState terminal = found ? *found : TerminalState::Of(TKind::kSignedOut);
      const bool own_exit =
          terminal.kind == TKind::kDeviceLimitReached || terminal.kind == TKind::kBlocked ||
          terminal.kind == TKind::kTenantSuspended || terminal.kind == TKind::kAccountDisabled ||
          terminal.kind == TKind::kPolicyDevice;
      // Here the shared welcome actions decide which keys count, so keys other than Return may be
      // accepted too.
      if (!own_exit) return WelcomeActionsKey(terminal, s, key);
      if (key != ui::Key::kReturn) return false;
      s.CompleteOnboarding();
      s.DismissOnboarding();
      return true;
    }
    case OnboardingPage::kDone:
      if (key != ui::Key::kReturn) return false;
      s.DismissOnboarding();
      return true;
  }
  return false;
}

ui::Node OnboardingView::Render(OnboardingPage page) {
  auto& s = *c_.state;
  // Redrawing the same page keeps its state. Coming back to a page after another was shown counts
  // as new, so the preferences are loaded from the store again.
  if (shown_ != page) {
    // A page shown anew starts with fresh state of its own.
    shown_ = page;
    // Gives up only the view's reference; a Continue still running holds its own.
    prefs_.reset();
    if (page == OnboardingPage::kPreferences) {
      prefs_ = std::make_shared<PreferencesState>();
      Preferences* prefs = c_.env->preferences;
      // A preference that was never stored reads as off.
      prefs_->launch_at_login.Set(prefs->GetBool(kLaunchAtLogin).value_or(false));
      // One toggle stands for all notification categories: it shows on if any of them is on, and
      // Continue writes the same value to all.
      prefs_->notifications_enabled.Set(notify::AnyCategoryEnabled(*prefs));
      // The state owns the binding made below, so a strong pointer inside it would form a cycle
      // and the state would never be freed.
      std::weak_ptr<PreferencesState> weak = prefs_;
      Binding<bool> stored{[weak] {
                             auto self = weak.lock();
                             return self && self->launch_at_login.Get();
                           },
                           [weak, prefs](bool v) {
                             // The shown value is updated only if the page's state still exists,
                             // but the preference is stored either way.
                             if (auto self = weak.lock()) self->launch_at_login.Set(v);
                             prefs->Set(kLaunchAtLogin, v);
                           }};
      // When the environment offers launch-at-login support, the binding is wrapped so that
      // views::AppliesLaunchAtLogin takes part in the change; otherwise the plain binding just
      // records the choice.
      prefs_->launch_binding =
          c_.env->launch_at_login ? views::AppliesLaunchAtLogin(*c_.env, stored) : stored;
    }
  }
  ui::Node content = ui::Empty();
  switch (page) {
    case OnboardingPage::kWelcome:
      content = WelcomePage();
      break;
    case OnboardingPage::kPermissions:
      content = PermissionsPage();
      break;
    case OnboardingPage::kPreferences:
      content = PreferencesPage();
      break;
    case OnboardingPage::kSignIn:
      content = SignInPage();
      break;
    case OnboardingPage::kDone:
      content = DonePage();
      break;
  }
  // The dots and the spoken step number both rely on the pages being numbered 1 to 5 in the enum.
  // Another page means changing the loop bound and the "of 5" text too.
  const int raw = static_cast<int>(page);
  std::vector<ui::Node> dots;
  for (int i = 1; i <= 5; ++i) dots.push_back(Dot(i, i == raw));

  std::vector<ui::Node> layers;
  // Pushed before the bar, so the bar is stacked above the page.
  layers.push_back(ui::VStack({std::move(content)})
                       .Id("onboarding.page." + std::string(PageName(page)))
                       .Padding(Edges{44, 40, 40, 40})
                       .MaxWidth(ui::kInfinity)
                       .MaxHeight(ui::kInfinity));
  // The bottom bar: Back at the leading edge, the dots in the middle. Only the bar's own strip
  // lies over the page (a layer over all of it would take the page's clicks).
  const bool back = page != OnboardingPage::kDone && models::Previous(page).has_value() &&
                    !(s.onboarding_completed.Get() && page == OnboardingPage::kPermissions);
  auto state = c_.state;
  // Back is left out on the done page, on a page with no predecessor, and on the permissions page
  // once onboarding has been completed.
  ui::Node back_slot = back ? ui::VStack({BorderedButton("onboarding.back", "Back",
                                                         [state] { state->OnboardingBack(); })})
                                  .Padding(Edges::Bottom(14))
                            : ui::Empty();
  // Equal slots of 90 at both ends keep the dots centred whether or not Back is there. The dots
  // are hidden from accessibility because the label on the whole view speaks the step instead.
  layers.push_back(
      ui::HStack({ui::HStack({std::move(back_slot), ui::Spacer()}).Frame(90, {}), ui::Spacer(),
                  ui::HStack(std::move(dots))
                      .Id("onboarding.dots")
                      .Spacing(8)
                      .AccessibilityHidden()
                      .Padding(Edges::Bottom(16)),
                  ui::Spacer(), ui::VStack({}).Frame(90, {})})
          .Alignment(Align::kBottom)
          .Padding(Edges::Horizontal(20))
          .MaxWidth(ui::kInfinity));
  // The key handler captures the page that was drawn, so a key press acts on what is on screen.
  return ui::ZStack(std::move(layers))
      .Alignment(Align::kBottom)
      .Id("onboarding")
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity)
      .AccessibilityLabel("Setup, step " + std::to_string(raw) + " of 5")
      .OnKey([this, page](ui::Key key) { return Key(page, key); });
}

}  // namespace corvane::app::dashboard
