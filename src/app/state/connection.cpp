// The connection group: the reaction to every change of the connection, the member's switch
// with its short-lived intent, the automatic connection and its gates, the start of a
// connection, wake and quit; and the network settings with the signed-out DNS-only tunnel.

#include <boost/asio/error.hpp>

#include "app/state/app_state.h"

namespace corvane::app::state {

namespace asio = boost::asio;
using tunnelsettings::TunnelSettings;

namespace {

// Used twice: as the address inside the settings that DnsOnlyTunnelSettings builds, and as the
// address ReconcileSignedOutDNSOnlyTunnel passes to Connect. One constant keeps the two equal.
constexpr const char* kDnsOnlyAddress = "100.64.0.1/10";
constexpr Duration kSettingsPoll = std::chrono::milliseconds(100);
// Together with kSettingsPoll this bounds the wait in TriggerConnect: 30 sleeps of 100 ms, about 3
// s.
constexpr int kSettingsPolls = 30;
constexpr Duration kWakeDebounce = std::chrono::seconds(2);

const char* ModeText(models::ConnectMode m) {
  return m == models::ConnectMode::kP2p ? "p2p" : "relay";
}

// A readable case name with its payload, for the log.
std::string ConnectionText(const ConnectionState& c) {
  // There is no default label, so a compiler that checks enum switches can report a case that was
  // forgotten. The return after the switch is reached by a value outside the list.
  switch (c.kind) {
    case ConnectionState::Kind::kIdle:
      return "idle";
    case ConnectionState::Kind::kConnecting:
      return std::string("connecting(") + ModeText(c.mode) + ")";
    case ConnectionState::Kind::kConnected:
      return std::string("connected(") + ModeText(c.mode) + ")";
    case ConnectionState::Kind::kDisconnected:
      return "disconnected";
    case ConnectionState::Kind::kError:
      return "error(" + c.message + ")";
  }
  return "idle";
}

const char* DaemonText(DaemonState d) {
  switch (d) {
    case DaemonState::kUnreachable:
      return "unreachable";
    case DaemonState::kStarting:
      return "starting";
    case DaemonState::kRunning:
      return "running";
    case DaemonState::kStopping:
      return "stopping";
  }
  return "unreachable";
}

const char* ExtensionText(SystemExtensionState::Kind k) {
  switch (k) {
    case SystemExtensionState::Kind::kActivating:
      return "activating";
    case SystemExtensionState::Kind::kNeedsApproval:
      return "needsApproval";
    case SystemExtensionState::Kind::kActive:
      return "active";
    case SystemExtensionState::Kind::kRebootRequired:
      return "rebootRequired";
    case SystemExtensionState::Kind::kFailed:
      return "failed";
  }
  return "activating";
}

const char* ProfileText(VPNProfileState::Kind k) {
  switch (k) {
    case VPNProfileState::Kind::kUnknown:
      return "unknown";
    case VPNProfileState::Kind::kInstalling:
      return "installing";
    case VPNProfileState::Kind::kInstalled:
      return "installed";
    case VPNProfileState::Kind::kDeclined:
      return "declined";
  }
  return "unknown";
}

// The system clock may tick finer than a microsecond, and a finer time point does not convert
// implicitly to a coarser one, hence the cast.
TimePoint WallNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

// ---- The connection ----

void AppState::OnConnection(const ConnectionState& old) {
  // A copy, so that every test below looks at the same state even if one of the Sets leads to a
  // further change.
  const ConnectionState now = connection.Peek();
  if (!(old == now)) {
    exit_network_switch_failed.Set(false);
    // Moves on a real change only, so code that kept an older number can tell that the connection
    // has changed since.
    ++connection_revision;
    connection_logger_.Info("app.connection.changed",
                            {{"from", ConnectionText(old)}, {"to", ConnectionText(now)}});
  }
  // The request is settled by the state it asked for; an error settles either.
  if (const auto intent = connection_intent.Peek()) {
    // Connecting counts as up. With the intent on and a move from idle to connecting, the intent
    // is dropped here and the switch stays on through IsConnecting. With the intent off and the
    // state still connected, it is kept, so the switch does not jump back on.
    const bool up = now.IsConnected() || now.IsConnecting();
    const bool down = now.kind == ConnectionState::Kind::kIdle ||
                      now.kind == ConnectionState::Kind::kDisconnected;
    if (now.kind == ConnectionState::Kind::kError || (up && *intent) || (down && !*intent)) {
      connection_intent.Set(std::nullopt);
    }
  }
  // An error opens this gate of MaybeAutoConnect again; the other gates there still apply.
  if (now.kind == ConnectionState::Kind::kError) did_auto_connect.Set(false);
  // Compares being connected, not the whole state: a move from connected(p2p) to connected(relay)
  // keeps the start time.
  if (old.IsConnected() != now.IsConnected()) {
    connected_since.Set(now.IsConnected() ? std::optional<TimePoint>(WallNow()) : std::nullopt);
    // The app-traffic reporter runs exactly while the tunnel is connected.
    if (transparent_proxy_) transparent_proxy_->SyncWithConnection(now.IsConnected());
  }
}

// The order decides: a running account switch answers first, then signed out means off, then the
// member's pending request, and last the real connection. So the switch shows the request before
// the tunnel has followed it.
bool AppState::ConnectionToggleOn() const {
  if (const auto& change = account_switch.Get()) return change->reconnects;
  if (!account.Get().IsAuthenticated()) return false;
  if (const auto& intent = connection_intent.Get()) return *intent;
  return connection.Get().IsConnected() || connection.Get().IsConnecting();
}

void AppState::SetConnectionToggleOn(bool on) {
  // Set before the connect or disconnect is triggered, so that the state change which follows can
  // settle it in OnConnection.
  connection_intent.Set(on);
  // Without this the timer of the previous request would clear the new intent at the old deadline.
  if (connection_intent_expiry) connection_intent_expiry.Cancel();
  // The timer holds a weak pointer, so a sleeping task does not keep the state alive. Clock and
  // timeout are copied out for the same reason; the clock is a plain pointer and has to outlive
  // the task.
  std::weak_ptr<AppState> weak = weak_from_this();
  Clock* boot = clocks_.boot;
  const Duration timeout = connection_intent_timeout;
  connection_intent_expiry = MainTask::Start(ex_, [weak, boot, timeout]() -> asio::awaitable<void> {
    try {
      co_await boot->Sleep(timeout);
    } catch (const std::exception&) {
      co_return;  // replaced by a newer request: that one's intent stays
    }
    auto self = weak.lock();
    if (self && self->connection_intent.Peek()) self->connection_intent.Set(std::nullopt);
  });
  if (on) {
    TriggerConnect();
  } else {
    // Set before the disconnect, so MaybeAutoConnect already refuses when the tunnel goes down.
    // Switching on again does not reset it here; TriggerConnect allows for that.
    user_disconnected_this_session.Set(true);
    TriggerDisconnect();
  }
}

void AppState::TriggerDisconnect() {
  // A connect still waiting for the daemon's settings must not start the tunnel after the
  // member turned it off.
  if (connect_task) connect_task.Cancel();
  connect_task = MainTask();
  if (vpn_manager_) vpn_manager_->Disconnect();
}

// Signed out or suspended, the call returns without a trace; a missing address becomes a visible
// error. Otherwise the state shows connecting at once, while a task waits for the tunnel settings
// and then runs connect_action.
void AppState::TriggerConnect() {
  if (!account.Peek().IsAuthenticated() || daemon_tenant_suspended.Peek()) return;
  const auto address = daemon_client_->CachedVpnAddress();
  if (!address || address->empty()) {
    connection.Set(ConnectionState::Error("No overlay address yet"));
    return;
  }
  connection.Set(ConnectionState::Connecting(models::ConnectMode::kP2p));
  if (!connect_action) return;
  // At most one connect waits: a second call replaces the first.
  if (connect_task) connect_task.Cancel();
  auto self = shared_from_this();
  // A switch-off after this point, in the app or outside it, ends the wait without a connect.
  const bool disconnected_before = user_disconnected_this_session.Peek();
  connect_task = MainTask::Start(
      ex_, [self, address = *address, disconnected_before]() -> asio::awaitable<void> {
        auto client = self->daemon_client_;
        std::optional<TunnelSettings> settings = client->CachedTunnelSettings();
        // Settings already cached cost no sleep. Otherwise the cache is read again after each
        // sleep, and when the polls run out the connect goes ahead with empty settings.
        for (int sleeps = 0; !settings && sleeps < kSettingsPolls; ++sleeps) {
          try {
            co_await self->clocks_.boot->Sleep(kSettingsPoll);
          } catch (const std::exception&) {
            co_return;  // cancelled by a switch-off
          }
          settings = client->CachedTunnelSettings();
        }
        // An unset optional does not equal false, so a settled or expired intent lets the connect
        // go on; an explicit switch-off stops it.
        if (self->connection_intent.Peek() == false) co_return;
        // The flag stays set from an earlier switch-off, so what counts is a change during the
        // wait. Off and then on gives disconnected_before true, and the connect goes on; false
        // before and true now ends it.
        if (!disconnected_before && self->user_disconnected_this_session.Peek()) co_return;
        // Nor after a sign-out or a suspension that came meanwhile.
        if (!self->account.Peek().IsAuthenticated() || self->daemon_tenant_suspended.Peek()) {
          co_return;
        }
        // Named: GCC 12 destroys a temporary argument of a coroutine call in co_await twice.
        std::string a = address;
        co_await self->connect_action(std::move(a), std::move(settings));
      });
}

// Records the fact and leaves the tunnel and the intent alone. A connect that is waiting sees the
// flag after its wait, and MaybeAutoConnect refuses from then on.
void AppState::MarkUserDisconnectedExternally() {
  user_disconnected_this_session.Set(true);
  auto_connect_logger_.Info("auto_connect.changed",
                            {{"enabled_this_session", false}, {"reason", "user_disconnected"}});
}

// ---- Automatic connection ----

bool AppState::MaybeAutoConnect() {
  // Read ahead of the gates because each rejection logs whether the address was there, whichever
  // gate refused.
  const auto address = daemon_client_->CachedVpnAddress();
  const bool address_present = address && !address->empty();
  // A missing store or a missing key counts as switched on; it takes a stored false to turn the
  // automatic connection off.
  auto auto_connect_off = [this] {
    if (defaults_ == nullptr) return false;
    auto v = defaults_->GetBool("autoConnect");
    return v.Present() && !v.value();
  };
  // The first gate that fails names the reason. Signed out with the daemon stopped, for example,
  // is logged as signed_out.
  const char* reason = nullptr;
  if (!onboarding_completed.Peek()) {
    reason = "onboarding_incomplete";
  } else if (account_switch.Peek()) {
    reason = "account_switch_in_progress";
  } else if (did_auto_connect.Peek()) {
    reason = "already_auto_connected";
  } else if (user_disconnected_this_session.Peek()) {
    reason = "user_disconnected";
  } else if (!reconnect_after_suspension && auto_connect_off()) {
    // Passed over while reconnect_after_suspension is set, so that reconnect happens even with the
    // preference off.
    reason = "auto_connect_disabled";
  } else if (!account.Peek().IsAuthenticated()) {
    reason = "signed_out";
  } else if (daemon_tenant_suspended.Peek()) {
    reason = "tenant_suspended";
  } else if (daemon.Peek() != DaemonState::kRunning) {
    reason = "daemon_not_ready";
  } else if (!connection.Peek().AllowsAutoConnect()) {
    reason = "connection_not_idle";
  } else if (!system_extension.Peek().AllowsConnecting()) {
    reason = "system_extension_not_ready";
  } else if (vpn_profile.Peek().kind != VPNProfileState::Kind::kInstalled) {
    reason = "vpn_profile_not_ready";
  } else if (!address_present) {
    reason = "vpn_address_missing";
  }
  if (reason != nullptr) {
    RejectAutoConnect(reason, address_present);
    return false;
  }
  // Set before TriggerConnect, because an error raised there clears it through OnConnection; set
  // afterwards, it would block the next attempt.
  did_auto_connect.Set(true);
  reconnect_after_suspension = false;
  // Forgotten on a start, so the next rejection is logged at info even if its reason is the same
  // as before.
  last_auto_connect_rejection.reset();
  auto_connect_logger_.Info("auto_connect.started");
  TriggerConnect();
  return true;
}

void AppState::RejectAutoConnect(const std::string& reason, bool address_present) {
  // A rejection that repeats is logged at info once, then at debug until something changes.
  const bool repeated = last_auto_connect_rejection == reason;
  // Stored after the comparison above; the other way round every rejection would look repeated.
  // Just the last reason is kept, so A, B, A is logged at info three times.
  last_auto_connect_rejection = reason;
  const std::initializer_list<LogField> fields{
      {"reason", reason},
      {"onboarding_completed", onboarding_completed.Peek()},
      {"did_auto_connect", did_auto_connect.Peek()},
      {"user_disconnected_this_session", user_disconnected_this_session.Peek()},
      {"authenticated", account.Peek().IsAuthenticated()},
      {"daemon", DaemonText(daemon.Peek())},
      {"connection", ConnectionText(connection.Peek())},
      {"system_extension", ExtensionText(system_extension.Peek().kind)},
      {"vpn_profile", ProfileText(vpn_profile.Peek().kind)},
      {"vpn_address", address_present ? "present" : "empty"}};
  if (repeated) {
    auto_connect_logger_.Debug("auto_connect.skipped", fields);
  } else {
    auto_connect_logger_.Info("auto_connect.skipped", fields);
  }
}

// ---- Wake and quit ----

asio::awaitable<void> AppState::ReconcileAfterWake(Duration now) {
  if (last_wake_reconcile_at && now - *last_wake_reconcile_at < kWakeDebounce) co_return;
  // Marked before the refresh starts, so a second wake during it is dropped. A wake accepted at 10
  // s drops one at 11.5 s; one at 12 s runs, since the comparison is strict.
  last_wake_reconcile_at = now;
  // Keeps the object alive across the co_await, after which a member is called.
  auto self = shared_from_this();
  auto client = daemon_client_;
  if (co_await client->RefreshConnectionSnapshot()) MaybeAutoConnect();
}

asio::awaitable<void> AppState::TearDownForExit() {
  auto self = shared_from_this();
  // Comes before the check for a VPN manager, so the update is discarded without one too.
  DiscardUpdateForExit();
  if (!vpn_manager_) co_return;
  auto vpn = vpn_manager_;
  co_await vpn->EnforceDisconnectedNoOnDemand();
}

// ---- Network settings and the signed-out DNS-only tunnel ----

void AppState::ApplyNetworkSettingsSnapshot(std::optional<TunnelSettings> settings) {
  // Stays empty without settings or without a DNS part, and then clears the stored name instead of
  // leaving an old one.
  std::optional<std::string> name;
  if (settings && settings->dns) name = settings->dns->self_name;
  overlay_dns_name.Set(std::move(name));
}

std::optional<TunnelSettings> AppState::DnsOnlyTunnelSettings(
    const std::optional<TunnelSettings>& settings) {
  if (!settings || !settings->dns || settings->dns->servers.empty()) return std::nullopt;
  // Starts from blank settings and takes over the DNS part alone, so routes or an exit in the
  // source are not carried along.
  TunnelSettings out;
  out.vpn_address = kDnsOnlyAddress;
  out.dns = settings->dns;
  return out;
}

std::optional<TunnelSettings> AppState::AuthoritativeSignedOutDNSOnlySettings(
    std::optional<std::string> mode, std::optional<TunnelSettings> settings) const {
  // A missing mode is unequal too and gives no settings. Passed on to
  // ReconcileSignedOutDNSOnlyTunnel, an empty result takes the tunnel down.
  if (mode != "unenrolled") return std::nullopt;
  return DnsOnlyTunnelSettings(settings);
}

asio::awaitable<void> AppState::ReconcileSignedOutDNSOnlyTunnel(
    std::optional<TunnelSettings> authoritative_settings) {
  // Each of these four gates leaves the tunnel as it is. Past them, settings mean connect and no
  // settings mean disconnect.
  if (account.Peek().IsAuthenticated()) co_return;
  if (!onboarding_completed.Peek()) co_return;
  if (!system_extension.Peek().AllowsConnecting()) co_return;
  if (!vpn_manager_) co_return;
  auto self = shared_from_this();
  auto vpn = vpn_manager_;
  if (authoritative_settings) {
    co_await vpn->Connect(kDnsOnlyAddress, std::move(authoritative_settings), true);
  } else {
    co_await vpn->EnforceDisconnectedNoOnDemand();
  }
}

void AppState::ApplySecureDNSHealth(SecureDNSHealth health) {
  // Only forward in time: a report without a time never replaces one with a time.
  const auto& stored = secure_dns_health.Peek().updated_at;
  // With 10:00 stored, a report of 09:59 or one without a time is dropped, and another of 10:00
  // replaces it. While the stored value has no time, any report is taken.
  if (stored && (!health.updated_at || *health.updated_at < *stored)) return;
  secure_dns_health.Set(std::move(health));
}

void AppState::CompleteExitNetworkApplication(const TunnelSettings& settings,
                                              std::optional<std::string> error) {
  auto clear = [this] {
    exit_network_apply_pending.Set(false);
    exit_network_apply_error.Set(std::nullopt);
    applied_exit_settings.Set(std::nullopt);
  };
  if (!account.Peek().IsAuthenticated()) return clear();
  // Without an exit, or without a route plan at this moment, there is nothing to report on, so an
  // error passed in is dropped as well.
  if (!settings.exit || !settings.ExitRoutePlan(std::chrono::system_clock::now())) return clear();
  exit_network_apply_pending.Set(false);
  // An error and applied settings exclude each other: setting one clears the other.
  if (error) {
    exit_network_apply_error.Set(std::move(error));
    applied_exit_settings.Set(std::nullopt);
  } else {
    exit_network_apply_error.Set(std::nullopt);
    applied_exit_settings.Set(settings.exit);
  }
}

}  // namespace corvane::app::state
