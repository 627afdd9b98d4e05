#pragma once
// The settings window's page: one scrolling form under the header "Settings" with the sections
// General, SSH, Kubernetes (each once the daemon's sync status has been read), Notifications,
// Network, Software Update, Help & Support and Privacy. Switches write their preference the
// moment they change; launch at login goes to the login-item service; the SSH and kubeconfig
// switches are written to the daemon by one writer per kind, which ends on the daemon's value.
//
//   auto page = std::make_unique<SettingsView>(deps);
//   window content: [&] { return page->Render(); }
//   page->Shown();      // each time the window is shown
//   page->Activated();  // each time the window becomes the active one

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/daemon/records.h"
#include "app/env.h"
#include "app/observe.h"
#include "app/task.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app {
class LocalPathOpener;
}  // namespace corvane::app

namespace corvane::app::dashboard {

enum class NotificationAuthorization { kNotDetermined, kDenied, kAuthorized };

struct SettingsDeps {
  const Env* env = nullptr;
  std::shared_ptr<state::AppState> state;
  std::string docs_url;
  // The program's version text and its release channel (none: not set at build time).
  std::string version;
  std::optional<std::string> channel;
  // The licence text shipped with the program; "View" does nothing without one.
  std::optional<std::string> licence_path;
  LocalPathOpener* path_opener = nullptr;
  std::function<void()> open_log_folder;
  // "Run Check": the connectivity check; none yet opens nothing.
  std::function<void()> run_check;
  // Whether desktop notifications may be shown; none: always authorized.
  std::function<boost::asio::awaitable<NotificationAuthorization>()> notification_authorization;
  // Asked when a notification switch is turned on; none: nothing is asked.
  std::function<boost::asio::awaitable<void>()> request_notification_authorization;
};

class SettingsView {
 public:
  explicit SettingsView(SettingsDeps deps);
  ~SettingsView();
  SettingsView(const SettingsView&) = delete;
  SettingsView& operator=(const SettingsView&) = delete;

  ui::Node Render();

  // The window was shown: launch at login follows the login item and the notification
  // permission is read again.
  void Shown();
  // The window became the active one: the SSH and Kubernetes sections reload.
  void Activated();
  // The application became active: the notification permission is read again.
  void ApplicationBecameActive();

  // The version with its channel: "1.4.2 (beta)"; no suffix for no, an empty, the "stable"
  // or the unexpanded build channel; "—" without a version.
  static std::string AppVersion(const std::optional<std::string>& version,
                                const std::optional<std::string>& channel);

  // Read by tests and pictures.
  const std::optional<daemon::SSHConfigStatus>& SSHConfig() const { return ssh_config_.Peek(); }
  const std::optional<daemon::KubeConfigStatus>& KubeConfig() const { return kube_config_.Peek(); }
  bool SSHApplyInFlight() const { return ssh_in_flight_.Peek(); }
  bool KubeApplyInFlight() const { return kube_in_flight_.Peek(); }

 private:
  void StartLoads();
  // One group's load: the status read, kept unless a write or the user's switch came meanwhile.
  template <class Status, class Fetch>
  MainTask StartLoad(Tracked<std::optional<Status>> SettingsView::*config,
                     Tracked<bool> SettingsView::*autosync, Tracked<bool> SettingsView::*in_flight,
                     Fetch fetch);
  void SetSSHAutosync(bool value);
  void SetKubeAutosync(bool value);
  boost::asio::awaitable<void> ApplySSHAutosync();
  boost::asio::awaitable<void> ApplyKubeAutosync();
  void RefreshNotificationAuthorization();
  void SetNotifySwitch(const char* key, bool value);
  bool NotifyValue(const char* key) const;

  ui::Node General();
  // None while the daemon's status has not been read (SSH: or names no path).
  std::optional<ui::Node> SSHGroup();
  std::optional<ui::Node> KubeGroup();
  ui::Node Notifications();
  ui::Node Network();
  ui::Node SoftwareUpdate();
  ui::Node Help();
  ui::Node Privacy();

  SettingsDeps deps_;
  Logger log_;
  Tracked<bool> launch_at_login_{false};
  Binding<bool> launch_binding_;
  Tracked<std::uint64_t> prefs_revision_{0};
  Tracked<bool> notifications_denied_{false};
  Tracked<std::chrono::system_clock::time_point> now_;
  std::uint64_t configuration_reload_ = 0;

  Tracked<std::optional<daemon::SSHConfigStatus>> ssh_config_;
  Tracked<bool> ssh_autosync_{false};
  Tracked<bool> ssh_in_flight_{false};
  Tracked<bool> ssh_failed_{false};
  Tracked<std::optional<daemon::KubeConfigStatus>> kube_config_;
  Tracked<bool> kube_autosync_{false};
  Tracked<bool> kube_in_flight_{false};
  Tracked<std::optional<std::string>> kube_failure_;

  Subscription daemon_state_;
  MainTask ssh_load_, kube_load_, minute_ticks_, authorization_;
  std::shared_ptr<SettingsView*> alive_;
};

}  // namespace corvane::app::dashboard
