/*
 * Builds the Settings page and keeps its switches in step with the preferences, the login service,
 * the notification permission and the daemon. Render() assembles the sections from tracked values,
 * which the loads, the minute ticks and the switches change. For SSH and kubeconfig sync, a load
 * stores the daemon's status and then moves the switch to match, while a change of the switch runs
 * a reaction that starts a writer. The writer compares the switch with the stored status and sends
 * the difference, so the status has to be stored before the switch is set. An in-flight flag per
 * kind keeps loads and further writers out while one is writing.
 */
#include "app/dashboard/settings_view.h"

#include <boost/asio/post.hpp>

#include "app/daemon/http_reply.h"
#include "app/display/resources.h"
#include "app/models/platform_words.h"
#include "app/models/update.h"
#include "app/notify/targets.h"
#include "app/state/app_state.h"
#include "app/text/text.h"
#include "app/url_opener.h"
#include "app/views/behaviours.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

namespace asio = boost::asio;
using display::KubeconfigSync;
using models::DaemonState;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// These are stored preference keys, so renaming one loses the member's earlier choice. With
// nothing stored, launchAtLogin reads as false and autoConnect as true.
constexpr const char* kLaunchAtLogin = "launchAtLogin";
constexpr const char* kAutoConnect = "autoConnect";
using notify::kNotifyAccessDecision;
using notify::kNotifyConnectionChange;
using notify::kNotifyDeviceOnline;
using notify::kNotifyResourceAuth;

// The rows go into one content group between the header and the footer. The id lands on the outer
// stack, so it covers the header and footer as well as the rows.
ui::Node Section(std::string id, std::string header, std::vector<ui::Node> rows,
                 std::optional<ui::Node> footer = std::nullopt) {
  std::vector<ui::Node> body;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The flag is false for row 0 and true from row 1 on, so three rows get two separators and
    // none above the first.
    body.push_back(views::RowSeparator(views::SettingsRow(std::move(rows[i])), i > 0));
  }
  std::vector<ui::Node> parts;
  parts.push_back(views::SectionHeader(std::move(header)));
  parts.push_back(views::ContentGroup(ui::VStack(std::move(body)).Spacing(0)));
  // Under the rows' titles.
  if (footer) parts.push_back(std::move(*footer).Padding(Edges{0, 12, 0, 12}));
  return ui::VStack(std::move(parts)).Id(std::move(id)).Spacing(6).Alignment(Align::kLeading);
}

// The page's inner width: the window's 540 less the form's and the rows' padding.
constexpr double kTextWidth = 540 - 2 * 20 - 2 * 12;

// A section's footer, from the leading edge like the section's rows.
ui::Node Footer(std::string id, std::string text, bool problem = false) {
  // kTextWidth comes to 540 - 40 - 24 = 476. If the window's width or the paddings change, that
  // sum must follow, or the footers wrap at the wrong place.
  return ui::Balanced(kTextWidth,
                      ui::Text(std::move(text))
                          .Id(std::move(id))
                          .Font(DashboardType::kCaption)
                          .Foreground(problem ? DashboardPalette::kRed : DashboardPalette::kMuted))
      .Alignment(Align::kLeading);
}

// The toggle takes the bare id and its title takes id + ".title". Disabling greys the title along
// with blocking the switch, but the value shown stays as passed in.
ui::Node ToggleRow(std::string id, std::string title, bool on, bool disabled,
                   std::function<void(bool)> changed) {
  return ui::HStack({ui::Text(std::move(title))
                         .Id(id + ".title")
                         .Foreground(disabled ? DashboardPalette::kMuted : DashboardPalette::kText),
                     ui::Spacer(), ui::Toggle(id, on, std::move(changed)).Disabled(disabled)})
      .Spacing(8)
      .Frame(std::nullopt, std::nullopt)
      .MaxWidth(ui::kInfinity);
}

// The page's secondary button; disabled is applied on the finished pill, so the action can be
// passed whatever the state.
ui::Node Ghost(std::string id, std::string title, std::function<void()> action,
               bool disabled = false) {
  return views::PillButton(std::move(id), std::move(title), std::move(action),
                           views::PillButtonStyle::Ghost())
      .Disabled(disabled);
}

// A title over its explanation, which wraps onto as many lines as it needs beside the row's
// button.
ui::Node TitleAndDetail(std::string id, std::string title, std::string detail) {
  // The detail wraps at 476 - 120 = 356, which leaves 120 at the trailing side for the button and
  // spacing. A button with a longer title needs a larger share.
  return ui::VStack({ui::Text(std::move(title)).Id(id + ".title").Font(DashboardType::kBody),
                     ui::Balanced(kTextWidth - 120, ui::Text(std::move(detail))
                                                        .Id(id + ".detail")
                                                        .Font(DashboardType::kCaption)
                                                        .Foreground(DashboardPalette::kMuted))
                         .Alignment(Align::kLeading)})
      .Spacing(2)
      .Alignment(Align::kLeading)
      .MaxWidth(ui::kInfinity);
}

// Tells a cancelled wait from a real failure. The callers rethrow it so that the task ends as
// cancelled, where other errors are swallowed.
bool IsAborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

}  // namespace

// "latest" is this build's name of the stable update channel.
std::string SettingsView::AppVersion(const std::optional<std::string>& version,
                                     const std::optional<std::string>& channel) {
  // A missing version still yields a dash, so the update section and the Version row have
  // something to show.
  const std::string v = version ? *version : "—";
  // Only a channel worth naming is appended: "1.4.0" with "beta" gives "1.4.0 (beta)", while
  // "stable", "latest", an empty channel or the literal text $(CV_RELEASE_CHANNEL) gives plain
  // "1.4.0".
  if (channel && !channel->empty() && *channel != "stable" && *channel != "latest" &&
      *channel != "$(CV_RELEASE_CHANNEL)") {
    return v + " (" + *channel + ")";
  }
  return v;
}

// The order matters: the switch reactions are installed before StartLoads(), so the first loaded
// values pass through them too, and alive_ exists before anything asynchronous takes a weak handle
// to it.
SettingsView::SettingsView(SettingsDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.env->Log("Settings")),
      alive_(std::make_shared<SettingsView*>(this)) {
  const Env& env = *deps_.env;
  // The login service's own answer wins over the preference, since the setting may have been
  // changed outside the app. The preference is consulted when there is no service, and counts as
  // off when unset.
  launch_at_login_.Set(env.launch_at_login
                           ? env.launch_at_login->IsEnabled()
                           : env.preferences->GetBool(kLaunchAtLogin).value_or(false));
  // A write through this binding updates the tracked value the page draws and the preference
  // together. AppliesLaunchAtLogin wraps it, and the General section uses the wrapped binding
  // rather than this one.
  Binding<bool> stored{[this] { return launch_at_login_.Get(); },
                       [this](bool v) {
                         launch_at_login_.Set(v);
                         deps_.env->preferences->Set(kLaunchAtLogin, v);
                       }};
  launch_binding_ = views::AppliesLaunchAtLogin(env, stored);

  // Every change of a switch's value, whoever made it, brings the daemon in line.
  ssh_autosync_.SetReaction([this](const bool&) {
    // The reaction does no I/O itself: it starts a task for the writer. That also runs when a load
    // or a rollback sets the switch, and then the writer finds status and switch equal and sends
    // nothing.
    std::weak_ptr<SettingsView*> weak = alive_;
    MainTask::Start(deps_.env->executor, [weak]() -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await (*self)->ApplySSHAutosync();
    });
  });
  kube_autosync_.SetReaction([this](const bool&) {
    std::weak_ptr<SettingsView*> weak = alive_;
    MainTask::Start(deps_.env->executor, [weak]() -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await (*self)->ApplyKubeAutosync();
    });
  });

  // The daemon back to running (whatever it was before) reloads both sync sections.
  daemon_state_ = deps_.state->daemon.Observe([this](ChangePhase phase) {
    // The observer is called for more than one phase, and the state is read once the change has
    // happened, so that Peek() gives the new value.
    if (phase != ChangePhase::kDidChange) return;
    if (deps_.state->daemon.Peek() == DaemonState::kRunning) StartLoads();
  });

  // Seeds the clock before the first render; the ticks below then move it on, which keeps the age
  // of the last update check current.
  now_.Set(deps_.state->WallNow());
  // The tick callback holds the state directly and the view weakly, so the ticks do not keep the
  // view alive. It answers false once the view is gone.
  std::weak_ptr<SettingsView*> weak = alive_;
  auto state = deps_.state;
  minute_ticks_ = StartMinuteTicks(
      env.executor, env.clocks.boot, [state] { return state->WallNow(); },
      [weak, state] {
        auto self = weak.lock();
        if (!self) return false;
        (*self)->now_.Set(state->WallNow());
        return true;
      });
  // This first load does not wait for the daemon to report running. If there is no client yet,
  // StartLoads() returns early and the observer above tries again when the daemon runs.
  StartLoads();
  RefreshNotificationAuthorization();
}

SettingsView::~SettingsView() {
  // The handle goes before the cancels, so a load or authorization read that resumes because of
  // them finds no view to write to.
  alive_.reset();
  for (MainTask* t : {&ssh_load_, &kube_load_, &minute_ticks_, &authorization_}) {
    // A task can be empty here, for instance a load when there was no daemon client or the
    // authorization read when no reader was supplied.
    if (*t) t->Cancel();
  }
}

// Rereads what may have changed outside the app while the page was hidden. The value is set
// directly and not through launch_binding_, so showing the page writes nothing back to the
// preference or the service.
void SettingsView::Shown() {
  if (deps_.env->launch_at_login) launch_at_login_.Set(deps_.env->launch_at_login->IsEnabled());
  RefreshNotificationAuthorization();
}

// Fetches both sync statuses again, since the files and the daemon's settings can change while the
// member is elsewhere.
void SettingsView::Activated() {
  StartLoads();
}

// The permission is granted or withdrawn in the system's settings, so returning to the app is the
// moment to read it again.
void SettingsView::ApplicationBecameActive() {
  RefreshNotificationAuthorization();
}

void SettingsView::RefreshNotificationAuthorization() {
  // With no way to read the permission it counts as not denied, which keeps the notification
  // switches usable instead of locking them.
  if (!deps_.notification_authorization) {
    notifications_denied_.Set(false);
    return;
  }
  std::weak_ptr<SettingsView*> weak = alive_;
  auto read = deps_.notification_authorization;
  authorization_ = MainTask::Start(deps_.env->executor, [weak, read]() -> asio::awaitable<void> {
    // The view is looked up after the wait, not before, so the read does not hold on to it. Any
    // status other than kDenied, an undecided one included, leaves the switches enabled.
    const auto status = co_await read();
    if (auto self = weak.lock()) {
      (*self)->notifications_denied_.Set(status == NotificationAuthorization::kDenied);
    }
  });
}

// One body serves both kinds of sync: the member pointers pick the status, the switch and the
// in-flight flag, and fetch gets the matching status. The three pointers must belong to the same
// kind, because the checks below protect one field on the strength of another.
template <class Status, class Fetch>
MainTask SettingsView::StartLoad(Tracked<std::optional<Status>> SettingsView::*config,
                                 Tracked<bool> SettingsView::*autosync,
                                 Tracked<bool> SettingsView::*in_flight, Fetch fetch) {
  std::weak_ptr<SettingsView*> weak = alive_;
  return MainTask::Start(deps_.env->executor,
                         [weak, config, autosync, in_flight, fetch]() -> asio::awaitable<void> {
                           auto self = weak.lock();
                           // A running writer sets the status itself when it finishes, so a read
                           // started now could bring back an older value.
                           if (!self || ((**self).*in_flight).Peek()) co_return;
                           // Remembers the switch as it stood before the fetch. If it was off and
                           // the member turns it on during the fetch, a reply saying off is
                           // dropped instead of flipping the switch back.
                           const bool before = ((**self).*autosync).Peek();
                           // Lets go of the handle across the wait, so the view can be destroyed
                           // during a slow fetch and the lock() afterwards tells the truth.
                           self.reset();
                           std::optional<Status> got;
                           try {
                             got = co_await fetch();
                           } catch (const boost::system::system_error& e) {
                             // Cancellation goes on up; other errors leave got empty, and the last
                             // known status and switch then stay as they are.
                             if (IsAborted(e)) throw;
                           } catch (const std::exception&) {
                           }
                           // A reload can cancel this task after its fetch has already completed.
                           // Without this check the superseded reply could still be stored over
                           // the newer one.
                           co_await ThrowIfCancelled();
                           self = weak.lock();
                           if (!got || !self) co_return;
                           SettingsView& v = **self;
                           // A write that started, or a switch the user moved meanwhile, wins over
                           // this read.
                           if ((v.*in_flight).Peek() || (v.*autosync).Peek() != before) co_return;
                           // Copied out first because got is moved into the status on the next
                           // line. The status is stored ahead of the switch, so the switch's
                           // reaction sees the two equal and does not send the daemon its own
                           // value.
                           const bool on = got->autosync;
                           (v.*config).Set(std::move(got));
                           (v.*autosync).Set(on);
                         });
}

// One reload: both loads start again, cancelling the ones still running.
void SettingsView::StartLoads() {
  // Counts reload attempts, including those that find no client.
  ++configuration_reload_;
  auto client = deps_.state->SharedDaemonClient();
  if (!client) return;
  // Cancelled before the replacement starts, so of two overlapping reloads the later one decides
  // what is shown.
  if (ssh_load_) ssh_load_.Cancel();
  ssh_load_ =
      StartLoad(&SettingsView::ssh_config_, &SettingsView::ssh_autosync_,
                &SettingsView::ssh_in_flight_, [client] { return client->FetchSSHConfig(); });
  if (kube_load_) kube_load_.Cancel();
  kube_load_ =
      StartLoad(&SettingsView::kube_config_, &SettingsView::kube_autosync_,
                &SettingsView::kube_in_flight_, [client] { return client->FetchKubeConfig(); });
}

// Setting the value is enough: the reaction installed in the constructor starts the write. The
// kubeconfig setter works the same way.
void SettingsView::SetSSHAutosync(bool value) {
  ssh_autosync_.Set(value);
}
void SettingsView::SetKubeAutosync(bool value) {
  kube_autosync_.Set(value);
}

// One writer per kind: a change made while a write runs is picked up by the loop. A reply
// that does not carry the value asked for ends the loop like a failure: writing again would
// not change the daemon's mind, and could go on for ever.
asio::awaitable<void> SettingsView::ApplySSHAutosync() {
  // Leaving is right here because the running writer reads the switch again after a write that was
  // taken. There is no co_await between this check and setting the flag, so two writers cannot
  // both get past it.
  if (ssh_in_flight_.Peek()) co_return;
  auto client = deps_.state->SharedDaemonClient();
  if (!client) co_return;
  std::weak_ptr<SettingsView*> weak = alive_;
  ssh_in_flight_.Set(true);
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    // Both values are read afresh on every pass. If the switch goes on and back off during the
    // first write, the status becomes on, the next pass sees off wanted and sends it, and the pass
    // after that finds them equal and stops.
    const auto before = ssh_config_.Peek();
    const bool want = ssh_autosync_.Peek();
    // Without a loaded status there is nothing to compare with, so nothing is sent; the next load
    // brings the switch to the daemon's value.
    if (!before || before->autosync == want) break;
    self.reset();
    bool failed = false;
    std::optional<daemon::SSHConfigStatus> reply;
    try {
      reply = co_await client->SetSSHAutosync(want);
    } catch (const std::exception&) {
      failed = true;
    }
    if (!weak.lock()) co_return;
    // Success means the reply carries the value asked for, not merely that the call returned.
    // reply is read only when nothing was thrown, which is when it holds a value.
    if (!failed && reply->autosync == want) {
      // Storing the reply is what lets the loop end: the next pass compares the switch with this
      // status. An earlier failure message is cleared as well.
      ssh_config_.Set(reply);
      ssh_failed_.Set(false);
      continue;
    }
    // Separates a daemon that answered with the other value from a call that threw; the former is
    // logged.
    if (!failed) {
      log_.Error("settings.ssh_autosync.not_taken", {{"autosync", want ? "true" : "false"}});
    }
    ssh_failed_.Set(true);
    std::optional<daemon::SSHConfigStatus> now;
    try {
      // After a failure the real state is unknown, since the write may have taken effect before
      // the error, so the daemon is asked again. A failure of this read is covered by the
      // fallbacks below.
      now = co_await client->FetchSSHConfig();
    } catch (const std::exception&) {
    }
    if (!weak.lock()) co_return;
    // The fallbacks run from newest to oldest: the fresh read, then the reply that disagreed, then
    // the status from before the write. The loop checked that before holds a value, so now does
    // too when it is dereferenced.
    if (!now && !failed) now = reply;
    if (!now) now = before;
    ssh_config_.Set(now);
    // The flag is cleared and the status stored before the switch is moved back. The reaction to
    // that move starts another writer, which finds switch and status equal and ends without a
    // request.
    ssh_in_flight_.Set(false);
    ssh_autosync_.Set(now->autosync);
    co_return;
  }
  ssh_in_flight_.Set(false);
}

asio::awaitable<void> SettingsView::ApplyKubeAutosync() {
  // The same loop as for SSH, with two differences: the write names the kubeconfig path, and a
  // failure keeps the daemon's error code so the footer can explain it.
  if (kube_in_flight_.Peek()) co_return;
  auto client = deps_.state->SharedDaemonClient();
  if (!client) co_return;
  std::weak_ptr<SettingsView*> weak = alive_;
  kube_in_flight_.Set(true);
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    const auto before = kube_config_.Peek();
    const bool want = kube_autosync_.Peek();
    if (!before || before->autosync == want) break;
    self.reset();
    std::optional<std::string> failure;
    std::optional<daemon::KubeConfigStatus> reply;
    try {
      reply = co_await client->SetKubeAutosync(want, KubeconfigSync::DefaultPath());
    } catch (const daemon::HTTPStatusError& e) {
      // An HTTP error without a code still fills the optional. Whether failure holds a value is
      // what marks the write as failed, not the text in it.
      failure = e.code.value_or("");
    } catch (const std::exception&) {
      failure = "";
    }
    if (!weak.lock()) co_return;
    if (!failure && reply->autosync == want) {
      kube_config_.Set(reply);
      kube_failure_.Set(std::nullopt);
      continue;
    }
    if (!failure) {
      log_.Error("settings.kube_autosync.not_taken", {{"autosync", want ? "true" : "false"}});
    }
    // A reply with the wrong value has no error code, yet it must still fill kube_failure_,
    // because the footer turns to the failure message as soon as that holds anything.
    kube_failure_.Set(failure.value_or(""));
    std::optional<daemon::KubeConfigStatus> now;
    try {
      now = co_await client->FetchKubeConfig();
    } catch (const std::exception&) {
    }
    if (!weak.lock()) co_return;
    // As with SSH, a reply that disagreed is preferred to the older status when the fresh read
    // fails; after a thrown error there is no reply to use.
    if (!now && !failure) now = reply;
    if (!now) now = before;
    kube_config_.Set(now);
    kube_in_flight_.Set(false);
    kube_autosync_.Set(now->autosync);
    co_return;
  }
  kube_in_flight_.Set(false);
}

bool SettingsView::NotifyValue(const char* key) const {
  // The preferences store is not tracked, so this counter stands in for it: writers bump it, and
  // reading it here ties the row to those changes. The result is dropped on purpose.
  prefs_revision_.Get();
  return notify::CategoryEnabled(*deps_.env->preferences, key);
}

void SettingsView::SetNotifySwitch(const char* key, bool value) {
  // Stored before the counter moves, so a render caused by the counter reads the new value.
  deps_.env->preferences->Set(key, value);
  prefs_revision_.Set(prefs_revision_.Peek() + 1);
  // Turning a category off never asks.
  if (!value || !deps_.request_notification_authorization) return;
  std::weak_ptr<SettingsView*> weak = alive_;
  auto request = deps_.request_notification_authorization;
  MainTask::Start(deps_.env->executor, [weak, request]() -> asio::awaitable<void> {
    // The request's outcome is not used. Whether it was granted, refused or failed, the permission
    // is read again afterwards, and that read decides if the switches are disabled. Cancellation
    // skips it.
    try {
      co_await request();
    } catch (const boost::system::system_error& e) {
      if (IsAborted(e)) throw;
    } catch (const std::exception&) {
    }
    if (auto self = weak.lock()) (*self)->RefreshNotificationAuthorization();
  });
}

ui::Node SettingsView::General() {
  // The comma operator reads the counter just to register the dependency, then yields the
  // preference. Unset means on.
  const bool auto_connect =
      (prefs_revision_.Get(), deps_.env->preferences->GetBool(kAutoConnect).value_or(true));
  return Section(
      "settings.general", "General",
      {ToggleRow("settings.launch_at_login", "Launch at login", launch_binding_.Get(), false,
                 [b = launch_binding_](bool v) { b.Set(v); }),
       ToggleRow("settings.auto_connect", "Connect after signing in", auto_connect, false,
                 [this](bool v) {
                   // This preference has no tracked copy, so the counter must be bumped by hand or
                   // the toggle would keep showing its old position.
                   deps_.env->preferences->Set(kAutoConnect, v);
                   prefs_revision_.Set(prefs_revision_.Peek() + 1);
                 })},
      Footer("settings.general.footer",
             "Connect after signing in also lets " + std::string(models::words::kThisComputer) +
                 " bring the tunnel up on demand, so your network is there before you open the "
                 "app."));
}

std::optional<ui::Node> SettingsView::SSHGroup() {
  const auto& config = ssh_config_.Get();
  // The section is left out until a load has delivered a status with a path: the footer's text
  // names the file and makes no sense without it.
  if (!config || !config->path || config->path->empty()) return std::nullopt;
  const std::string path = KubeconfigSync::Display(*config->path);
  const bool failed = ssh_failed_.Get();
  // Both footers share one id, so the failure text takes the place of the explanation instead of
  // adding a line.
  return Section(
      "settings.ssh", "SSH",
      {ToggleRow("settings.ssh.autosync", "Sync SSH known hosts automatically", ssh_autosync_.Get(),
                 false, [this](bool v) { SetSSHAutosync(v); })},
      failed ? Footer("settings.ssh.footer",
                      "Corvane couldn't update " + path +
                          ". Check that you can write to it, then try again.",
                      true)
             : Footer("settings.ssh.footer",
                      "Adds the certificate authorities of the SSH Resources you can reach to " +
                          path +
                          ", so ssh trusts them without asking on first connect. Turning it off "
                          "removes those lines."));
}

std::optional<ui::Node> SettingsView::KubeGroup() {
  const auto& config = kube_config_.Get();
  if (!config) return std::nullopt;
  // Unlike SSH, a missing path does not hide the section: the default path, which is also the one
  // the writer sends, is named instead.
  const std::string path =
      config->path && !config->path->empty() ? *config->path : KubeconfigSync::DefaultPath();
  // The footer has three levels: a failed write by this page comes first, then the daemon's own
  // sync error, then the explanation. The sync error counts only while autosync is on, so turning
  // the sync off also drops that message.
  const auto& failure = kube_failure_.Get();
  ui::Node footer = ui::Empty();
  if (failure) {
    footer = Footer("settings.kube.footer",
                    KubeconfigSync::FailureMessage(*failure, path, std::nullopt), true);
  } else if (config->autosync && config->sync_error) {
    footer =
        Footer("settings.kube.footer",
               KubeconfigSync::FailureMessage(config->sync_error->code, path, std::nullopt), true);
  } else {
    footer = Footer("settings.kube.footer",
                    "Adds a context for each Kubernetes Cluster you can reach to " +
                        KubeconfigSync::Display(path) +
                        " and keeps them current as your access changes. Your own entries and "
                        "current context stay as they are. Turning it off removes the Corvane "
                        "entries.");
  }
  return Section("settings.kube", "Kubernetes",
                 {ToggleRow("settings.kube.autosync", "Sync kubeconfig automatically",
                            kube_autosync_.Get(), false, [this](bool v) { SetKubeAutosync(v); })},
                 std::move(footer));
}

ui::Node SettingsView::Notifications() {
  const bool denied = notifications_denied_.Get();
  std::vector<ui::Node> rows;
  // Denial changes three things together: this notice row is put first, the switches below are
  // disabled but keep showing their stored values, and the footer is dropped.
  if (denied) {
    rows.push_back(
        ui::HStack(
            {ui::Symbol("bell.slash").Foreground(DashboardPalette::kRed).AccessibilityHidden(),
             ui::Text("Notifications are off in " + std::string(models::words::kSettings))
                 .Id("settings.notifications.denied")
                 .Font(DashboardType::kBody),
             ui::Spacer(),
             Ghost("settings.notifications.open_help", "Open Help",
                   [this] {
                     if (deps_.env->url_opener) {
                       (void)deps_.env->url_opener->Open(deps_.docs_url + "/notifications");
                     }
                   })})
            .Spacing(8)
            .MaxWidth(ui::kInfinity));
  }
  struct Row {
    const char* id;
    const char* title;
    const char* key;
  };
  const Row switches[] = {
      {"settings.notify.connection", "Connection changes", kNotifyConnectionChange},
      {"settings.notify.devices", "Devices going online or offline", kNotifyDeviceOnline},
      {"settings.notify.resource_auth", "Resources needing authentication", kNotifyResourceAuth},
      {"settings.notify.access", "Access request decisions and expiring access",
       kNotifyAccessDecision},
  };
  for (const Row& r : switches) {
    // The pointer is copied out so the callback captures it by value. The switches array and the
    // reference r end with this call, while the callback runs later.
    const char* key = r.key;
    rows.push_back(ToggleRow(r.id, r.title, NotifyValue(key), denied,
                             [this, key](bool v) { SetNotifySwitch(key, v); }));
  }
  std::optional<ui::Node> footer;
  if (!denied) {
    footer = Footer("settings.notifications.footer",
                    "Resource notifications tell you when something you're opening needs "
                    "another sign-in.");
  }
  return Section("settings.notifications", "Notifications", std::move(rows), std::move(footer));
}

// The button hands over to the supplied callback and does nothing when none is set; no result of
// the check appears in this section.
ui::Node SettingsView::Network() {
  return Section(
      "settings.network", "Network",
      {ui::HStack({TitleAndDetail("settings.connectivity", "Connectivity check",
                                  "Shows which relay regions this device can reach and how far "
                                  "away they are."),
                   Ghost("settings.run_check", "Run Check",
                         [this] {
                           if (deps_.run_check) deps_.run_check();
                         })})
           .Spacing(8)
           .MaxWidth(ui::kInfinity)});
}

ui::Node SettingsView::SoftwareUpdate() {
  auto& s = *deps_.state;
  // The tracked clock is brought to microseconds so it can be rebuilt as the TimePoint that
  // Resolve() expects. Resolve() decides the texts, icon, progress and button, and the rest of
  // this method draws them.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(now_.Get());
  const auto row = models::SoftwareUpdateRow::Resolve(
      s.software_update.Get(), s.update_download.Get(), AppVersion(deps_.version, deps_.channel),
      s.last_update_check.Get(), TimePoint(now.time_since_epoch()));
  using Icon = models::SoftwareUpdateRow::Icon;
  // These defaults serve the unknown state. Busy passes through the switch with them too, but
  // draws a spinner further down and not the symbol.
  const char* symbol = "arrow.triangle.2.circlepath.circle";
  ui::Color tint = DashboardPalette::kMuted;
  switch (row.icon) {
    case Icon::kUpToDate:
      symbol = "checkmark.circle.fill";
      tint = DashboardPalette::kOk;
      break;
    case Icon::kAvailable:
      symbol = "arrow.up.circle.fill";
      // The desktop's accent: the colour links are drawn in.
      tint = DashboardPalette::kLink;
      break;
    case Icon::kFailed:
      symbol = "exclamationmark.circle.fill";
      tint = DashboardPalette::kRed;
      break;
    case Icon::kBusy:
    case Icon::kUnknown:
      break;
  }
  std::vector<ui::Node> text;
  text.push_back(ui::Text(row.title).Id("settings.update.title").Font(DashboardType::kBody));
  // The bar and its caption are independent: progress without a text shows the bar alone. The
  // detail line below can appear with or without progress.
  if (row.progress) {
    text.push_back(ui::Progress(row.progress->fraction)
                       .Id("settings.update.progress")
                       .AccessibilityLabel("Downloading update")
                       .MaxWidth(260)
                       .Padding(Edges{2, 0, 2, 0}));
    if (row.progress->text) {
      text.push_back(ui::Text(*row.progress->text)
                         .Id("settings.update.progress_text")
                         .Font(DashboardType::kCaption)
                         .Foreground(DashboardPalette::kMuted));
    }
  }
  if (row.detail) {
    text.push_back(ui::Text(*row.detail)
                       .Id("settings.update.detail")
                       .Font(DashboardType::kCaption)
                       .Foreground(DashboardPalette::kMuted));
  }
  std::vector<ui::Node> line;
  // The icon in a column of its own at the row's leading edge, where the other rows start
  // their titles.
  if (row.icon == Icon::kBusy) {
    // Busy replaces the icon in the same leading column; the fixed 16 by 16 frame bounds the
    // spinner so it does not take the title's room.
    line.push_back(ui::Progress().Id("settings.update.spinner").Frame(16, 16));
  } else {
    line.push_back(ui::Symbol(symbol)
                       .Id("settings.update.icon")
                       .Foreground(tint)
                       .Font(DashboardType::kBody)
                       .AccessibilityHidden());
  }
  line.push_back(
      ui::VStack(std::move(text)).Spacing(2).Alignment(Align::kLeading).MaxWidth(ui::kInfinity));
  if (row.button_title) {
    // The callback captures the state and not the view, so its action does not depend on this
    // page.
    auto state = deps_.state;
    line.push_back(
        views::PillButton(
            "settings.update.action", *row.button_title, [state] { state->HandleUpdateAction(); },
            row.is_prominent ? views::PillButtonStyle::Pill() : views::PillButtonStyle::Ghost())
            .Disabled(row.is_disabled));
  }
  return Section("settings.update", "Software Update",
                 {ui::HStack(std::move(line)).Spacing(10).MaxWidth(ui::kInfinity)});
}

ui::Node SettingsView::Help() {
  // Lays out a label and its control at opposite edges, with a minimum height that also holds for
  // the Version row, whose control is plain text.
  auto row = [](const char* label, ui::Node control) {
    return ui::HStack(
               {ui::Text(label).Font(DashboardType::kBody), ui::Spacer(), std::move(control)})
        .Spacing(8)
        .MinHeight(24)
        .MaxWidth(ui::kInfinity);
  };
  ui::Node docs = Ghost("settings.help.docs", "Open", [this] {
    if (deps_.env->url_opener) (void)deps_.env->url_opener->Open(deps_.docs_url);
  });
  // "Open" with the arrow that says it leaves for the web browser.
  ui::Node open_label = std::move(docs.children.front());
  // Relies on the first child of the pill being its label: the label is moved out and put back in
  // a stack with the arrow. If PillButton's structure changes, this must change with it, as
  // front() needs at least one child.
  docs.children.front() =
      ui::HStack({std::move(open_label), ui::Symbol("arrow.up.right")
                                             .Font(DashboardType::kCaption)
                                             .Foreground(DashboardPalette::kText)
                                             .AccessibilityHidden()})
          .Spacing(4);
  return Section("settings.help", "Help & Support",
                 {row("Documentation", std::move(docs)),
                  row("Log folder", Ghost("settings.help.logs", "Show Logs",
                                          [this] {
                                            if (deps_.open_log_folder) deps_.open_log_folder();
                                          })),
                  row("License and acknowledgements",
                      Ghost("settings.help.licence", "View",
                            [this] {
                              // Needs both the file's path and something to open it with; lacking
                              // either, the button does nothing.
                              if (deps_.licence_path && deps_.path_opener) {
                                (void)deps_.path_opener->Open(*deps_.licence_path);
                              }
                            })),
                  row("Version", ui::Text(AppVersion(deps_.version, deps_.channel))
                                     .Id("settings.help.version")
                                     .Font(DashboardType::kMonoBody)
                                     .Foreground(DashboardPalette::kMuted))},
                 Footer("settings.help.footer",
                        "The log folder has the files to attach when you contact support."));
}

ui::Node SettingsView::Privacy() {
  return Section("settings.privacy", "Privacy",
                 {ui::Text("Corvane doesn't collect usage data.")
                      .Id("settings.privacy.text")
                      .Font(DashboardType::kBody)});
}

ui::Node SettingsView::Render() {
  std::vector<ui::Node> sections;
  sections.push_back(General());
  // The two sync sections are optional: when a group returns nothing it is skipped, and the
  // following sections move up without a gap.
  if (auto ssh = SSHGroup()) sections.push_back(std::move(*ssh));
  if (auto kube = KubeGroup()) sections.push_back(std::move(*kube));
  sections.push_back(Notifications());
  sections.push_back(Network());
  sections.push_back(SoftwareUpdate());
  sections.push_back(Help());
  sections.push_back(Privacy());
  ui::Node form = ui::VStack(std::move(sections))
                      .Spacing(18)
                      .Alignment(Align::kLeading)
                      .Padding(Edges{12, 20, 20, 20})
                      .MaxWidth(ui::kInfinity);
  // Centred across the width: the window manager's title bar above says "Corvane Settings".
  ui::Node header = ui::HStack({ui::Spacer(),
                                ui::Text("Settings")
                                    .Id("settings.header")
                                    .Font(DashboardType::kBodyStrong)
                                    .Foreground(DashboardPalette::kText)
                                    .AccessibilityHeader(),
                                ui::Spacer()})
                        .Frame(std::nullopt, 52)
                        .MaxWidth(ui::kInfinity);
  // The header stands beside the scroll area and not inside it, so it stays in place while the
  // form scrolls beneath.
  return ui::VStack({std::move(header), ui::Scroll("settings.scroll", std::move(form))})
      .Id("settings")
      .Spacing(0)
      .Background(DashboardPalette::kPage)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::dashboard
