#pragma once
// Desktop notices from changes of the application's state: the tunnel connected, failed or
// disconnected; the background service became unreachable; another device came online or went
// offline; sign-in succeeded or failed; a resource needs another sign-in; a pending access
// request was approved or declined; granted access ends within 15 minutes. One service per
// process, created after the state and kept for the run; everything on the main thread.
//
//   auto service = NotificationService::Create(deps);
//   service->StartObserving();   // once
//
// It watches eight of the state's properties through a one-shot observation, re-armed after
// each handling, and compares each with the value it saw last (taken at creation, so what
// holds at launch is never announced); a ticker re-evaluates the resources every 60 s for
// access that comes to its last 15 minutes without any change of the list. While the
// dashboard window is the active one nothing is shown. A click opens the dashboard on the
// notice's page, or starts the re-authentication a pending challenge asks for.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/log.h"
#include "app/models/dashboard_tab.h"
#include "app/notify/centre.h"
#include "app/observe.h"
#include "app/state/app_state.h"
#include "app/task.h"

namespace corvane::app::notify {

using daemon::ResourceItem;
using models::DeviceNode;

class NotificationService : public std::enable_shared_from_this<NotificationService> {
 public:
  struct Deps {
    boost::asio::any_io_executor executor;
    // Held weakly: once it is gone every handler does nothing.
    std::weak_ptr<state::AppState> state;
    std::shared_ptr<NotificationCentre> centre;  // required
    // The standard store of the category preferences.
    Preferences* preferences = nullptr;  // required
    // The ticker's sleeps (a clock that keeps counting while the machine sleeps).
    Clock* clock = nullptr;  // required
    // The wall time that access expiries are compared with; the system's when not given.
    std::function<std::chrono::system_clock::time_point()> wall_now;
    Logger log;
    // Whether the dashboard window is the active one: notices are then not shown.
    std::function<bool()> dashboard_is_key;
    // Opens the dashboard in front on a page.
    std::function<void(models::DashboardTab)> open_dashboard;
    Duration tick = std::chrono::seconds(60);
  };

  // Takes the snapshots, becomes the centre's click handler, and asks for permission when
  // onboarding is already complete.
  static std::shared_ptr<NotificationService> Create(Deps deps);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Starts the ticker (once) and arms one observation of the watched properties.
  void StartObserving();
  // Once the loop has ended: stops watching and drops the centre's unanswered calls.
  void Stop();

  // Asks for permission when nothing was decided yet and at least one category is on.
  boost::asio::awaitable<void> RequestPermissionIfNeeded();
  // Asks now, whatever was decided before: whether notices may be shown (the onboarding's
  // preferences page). Never fails.
  boost::asio::awaitable<bool> RequestPermission();
  // What the desktop allows now (the settings page's notification rows). Never fails.
  boost::asio::awaitable<AuthorizationStatus> Authorization();

  // Whether a notice arriving now is shown: not while the dashboard window is the active one.
  bool WillPresent() const;
  // A click on a notice with this user info; completion runs after the action, in every path.
  void HandleClick(const UserInfo& info, std::function<void()> completion = {});

  // The resources handler, as the observation and the ticker run it.
  void OnResourcesChanged(const std::vector<ResourceItem>& resources);
  // The devices whose online state changed between two lists (new list order): this
  // computer and devices new to the list are left out; among repeated ids the first counts.
  static std::vector<const DeviceNode*> ChangedDevices(const std::vector<DeviceNode>& from,
                                                       const std::vector<DeviceNode>& to);

  std::optional<TimePoint> NextExpiryCheckAt() const { return next_expiry_check_at_; }
  const std::map<std::string, TimePoint, std::less<>>& NotifiedExpiries() const {
    return notified_expiries_;
  }
  bool TickerRunning() const { return expiry_ticker_.Running(); }

 private:
  explicit NotificationService(Deps deps);
  void HandleChange();
  void OnAccountChanged(const models::AccountState& from, const models::AccountState& to);
  void OnConnectionChanged(const models::ConnectionState& from, const models::ConnectionState& to);
  void OnDaemonChanged(daemon::DaemonState from, daemon::DaemonState to);
  void OnDevicesChanged(const std::vector<DeviceNode>& from, const std::vector<DeviceNode>& to);
  void OnAuthFailureChanged(const std::optional<models::AuthFailure>& from,
                            const std::optional<models::AuthFailure>& to);
  void OnResourceAuthenticationChallengeChanged(
      const std::optional<daemon::ResourceAuthenticationChallenge>& from,
      const std::optional<daemon::ResourceAuthenticationChallenge>& to);
  void NotifyAccessDecisions(const std::vector<ResourceItem>& from,
                             const std::vector<ResourceItem>& to);
  void Send(std::string title, std::string body, std::string identifier, NotificationTarget target);
  TimePoint Now() const;
  bool NotifyEnabled() const;
  bool DeviceNotifyEnabled() const;
  bool ResourceAuthNotifyEnabled() const;
  bool AccessNotifyEnabled() const;

  Deps deps_;
  models::AccountState prev_account_;
  models::ConnectionState prev_connection_;
  daemon::DaemonState prev_daemon_;
  std::vector<DeviceNode> prev_device_nodes_;
  std::optional<models::AuthFailure> prev_auth_failure_;
  std::optional<daemon::ResourceAuthenticationChallenge> prev_challenge_;
  std::map<std::string, TimePoint, std::less<>> notified_expiries_;
  std::vector<ResourceItem> prev_resources_;
  std::optional<TimePoint> next_expiry_check_at_;
  MainTask expiry_ticker_;
  bool prev_onboarding_completed_ = false;
  Observation observation_;
};

}  // namespace corvane::app::notify
