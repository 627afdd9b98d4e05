// The daemon client's side that writes the app's state: the event stream's lifecycle, the
// dispatch of each event, and the snapshot and list refreshes.

#include <exception>

#include "app/daemon/daemon_client.h"
#include "app/task.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::daemon {

namespace asio = boost::asio;
using tunnelsettings::TunnelSettings;

namespace {

// Clears an in-flight flag on every way out.
class FlagGuard {
 public:
  // Sets the flag without looking at it, so the caller must test it first and return if it is set;
  // a second guard on the same flag would clear it while the first still runs.
  explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
  // Runs when the coroutine's locals are destroyed: on co_return, on an exception, and when a
  // suspended frame is torn down.
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  // Refers to a member of the client, which therefore has to outlive the guarded coroutine.
  bool& flag_;
};

// Copies the text so that it outlives the handler: callers go on after the catch block, because
// co_await is not allowed inside one.
std::string ErrorText(const std::exception& e) {
  return e.what();
}

}  // namespace

// The loop's view of the app's state: the weak reference taken for each step.
class DaemonClient::LoopAppState final : public DaemonAppState {
 public:
  // Holds a plain reference, as the client owns this object; a shared_ptr back would keep the
  // client alive for good.
  explicit LoopAppState(const DaemonClient& client) : client_(client) {}
  DaemonState Daemon() const override {
    auto app = client_.AppState();
    // With the app's state gone the loop is told the daemon is unreachable, and the setters below
    // do nothing.
    return app ? app->Daemon() : DaemonState::kUnreachable;
  }
  void SetDaemon(DaemonState state) override {
    if (auto app = client_.AppState()) app->SetDaemon(state);
  }
  void MarkDaemonReachable() override {
    if (auto app = client_.AppState()) app->MarkDaemonReachable();
  }
  void MarkDaemonUnreachable(Duration grace) override {
    if (auto app = client_.AppState()) app->MarkDaemonUnreachable(grace);
  }

 private:
  const DaemonClient& client_;
};

// What the two parallel list requests leave for their waiter. It is shared by pointer, so a task
// still winding down after its waiter was cancelled has a valid place to write. For each list
// either the optional is filled or the error text tells why not.
struct DaemonClient::ListOutcome {
  MainTask devices_task;
  MainTask resources_task;
  std::optional<DaemonDevicesResponse> devices;
  std::string devices_error;
  std::optional<DaemonResourcesResponse> resources;
  std::string resources_error;
  bool resources_missing = false;  // the daemon has no resources route (404)
  // The client's event counts when the requests started.
  std::uint64_t devices_events = 0;
  std::uint64_t resources_events = 0;
};

std::shared_ptr<DaemonClient> DaemonClient::Create(asio::any_io_executor ex,
                                                   std::weak_ptr<DaemonClientAppState> app_state,
                                                   std::string socket_path, Logger logger,
                                                   Clocks clocks) {
  // The client must be owned by a shared_ptr, or weak_from_this yields nothing and Detach starts
  // no steps. The monotonic clock goes to the transport through the constructor; the boot clock is
  // kept for the event loop.
  auto client =
      std::make_shared<DaemonClient>(std::move(socket_path), std::move(logger), *clocks.monotonic);
  client->ex_ = std::move(ex);
  client->loop_clock_ = clocks.boot;
  client->app_state_ = std::move(app_state);
  return client;
}

DaemonClient::~DaemonClient() {
  // The loop holds this client as its event handler by reference, so it has to be stopped before
  // the members go. No detached step can be running at this point, since each holds a shared_ptr
  // to the client.
  Stop();
}

void DaemonClient::Start() {
  // Covers a loop already in place and a client built without Create, which has neither executor
  // nor clock.
  if (loop_ || !ex_ || loop_clock_ == nullptr) return;
  // The loop takes this object by reference, so the client keeps it. Stop leaves it in place, and
  // the next Start replaces it.
  loop_app_state_ = std::make_shared<LoopAppState>(*this);
  loop_ = EventStreamLoop::Create(ex_, transport_, *loop_app_state_, *this, logger_, *loop_clock_);
  loop_->Start();
}

void DaemonClient::Stop() {
  if (loop_) loop_->Stop();
  // Dropping the pointer lets a later Start build a fresh loop. Steps already detached are not
  // cancelled and run to their end.
  loop_.reset();
}

// The kinds left out, such as an attempt or an error, belong to the app, and
// RefreshConnectionSnapshot does not overwrite them.
bool DaemonClient::IsSteady(const models::ConnectionState& state) {
  using Kind = models::ConnectionState::Kind;
  return state.kind == Kind::kConnected || state.kind == Kind::kIdle ||
         state.kind == Kind::kDisconnected;
}

bool DaemonClient::SignedIn() const {
  auto app = AppState();
  // An app state that is gone counts as signed out.
  return app && app->Account().IsAuthenticated();
}

// Clears the client's copies and leaves the app's state alone. An adoption step already started
// keeps its own copy of the address but reads the settings cache when it runs, so it then passes
// none unless a new reading has filled it.
void DaemonClient::ForgetTunnelSnapshot() {
  cached_vpn_address_.reset();
  cached_tunnel_settings_.reset();
}

void DaemonClient::Detach(Step step, std::optional<TunnelSettings> settings, std::string address) {
  // Locking the weak pointer gives null for an unowned client, where shared_from_this would throw.
  auto self = weak_from_this().lock();
  if (!self || !ex_) return;
  // RunStep is static and takes its arguments by value, so the coroutine frame itself holds the
  // client, the settings and the address.
  MainTask::Start(ex_, RunStep(std::move(self), step, std::move(settings), std::move(address)));
}

asio::awaitable<void> DaemonClient::RunStep(std::shared_ptr<DaemonClient> self, Step step,
                                            std::optional<TunnelSettings> settings,
                                            std::string address) {
  // Two groups of steps: these run the client's own methods, which look up the app's state
  // themselves; the ones after the switch call the app's state directly and need it to exist
  // first.
  switch (step) {
    case Step::kFetchAppTraffic:
      co_await self->FetchAppTraffic();
      co_return;
    case Step::kRefreshDevices:
      co_await self->RefreshDevicesSnapshot();
      co_return;
    case Step::kRefreshConnection:
      co_await self->RefreshConnectionSnapshot();
      co_return;
    case Step::kRefreshConnectionThenAutoConnect:
      // False means the reading failed or another one was already running; no automatic connection
      // is tried then.
      if (co_await self->RefreshConnectionSnapshot()) {
        if (auto app = self->AppState()) app->MaybeAutoConnect();
      }
      co_return;
    case Step::kRefreshSignedOut:
      co_await self->RefreshSignedOutNetworkSettings();
      co_return;
    default:
      break;
  }
  // This strong reference is held across the co_await below, so the app's state cannot disappear
  // in the middle of a step.
  auto app = self->AppState();
  if (!app) co_return;
  switch (step) {
    case Step::kRefreshExitNetworks:
      co_await app->RefreshExitNetworks();
      break;
    case Step::kApplyTunnelSettings:
      if (settings) co_await app->ApplyTunnelSettings(std::move(*settings));
      break;
    case Step::kAdoptRunningSession:
      // The settings as they are when the task runs, not when it was started.
      co_await app->AdoptRunningSessionOrSyncAddress(std::move(address),
                                                     self->cached_tunnel_settings_);
      break;
    case Step::kReconcileDNSOnly:
      // Empty settings are passed on rather than skipped, unlike for kApplyTunnelSettings: here
      // they tell the app that there are no DNS-only settings.
      co_await app->ReconcileSignedOutDNSOnlyTunnel(std::move(settings));
      break;
    default:
      break;
  }
}

// ---- Event dispatch ----

namespace {
// A payload that does not decode gives nullopt, so its event is dropped whole and without a log
// line, and the stream carries on.
template <class T>
std::optional<T> DecodePayload(std::string_view data) {
  try {
    return DecodeRecord<T>(data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

// Runs without suspending, so each event is applied completely before the next piece of work on
// the main loop. Whatever needs a request or a wait goes through Detach.
void DaemonClient::HandleSSEEvent(const SSEEvent& event) {
  const std::string& type = event.type;
  if (type == "daemon_state") {
    if (auto payload = DecodePayload<SSEDaemonStatePayload>(event.data)) {
      ApplyDaemonStateEvent(*payload);
    }
  } else if (type == "connection_state") {
    if (auto connection = DecodePayload<DaemonConnectionDTO>(event.data)) {
      ApplyConnection(*connection);
      // Has to follow ApplyConnection: the time is taken only while connected, so the new state
      // must already be set.
      if (auto app = AppState()) app->ApplyConnectionSince(connection->since);
    }
  } else if (type == "devices_changed") {
    if (auto payload = DecodePayload<SSEDevicesChangedPayload>(event.data)) {
      // Marks list replies still under way as outdated. A request started at count 4 finds 5 when
      // its reply arrives and drops the list. The count moves only after a successful decode, so
      // an unreadable event does not cost a good reply.
      ++devices_events_;
      if (auto app = AppState()) app->ApplyDeviceNodes(std::move(payload->devices));
      Detach(Step::kFetchAppTraffic);
    }
  } else if (type == "network_settings_changed") {
    if (auto settings = TunnelSettings::Decode(event.data)) ApplyNetworkSettingsEvent(*settings);
  } else if (type == "secure_dns_health") {
    if (auto health = DecodePayload<SecureDNSHealth>(event.data)) {
      if (auto app = AppState()) app->ApplySecureDNSHealth(std::move(*health));
    }
  } else if (type == "profiles_changed") {
    if (auto payload = DecodePayload<DaemonProfilesResponse>(event.data)) {
      if (auto app = AppState()) app->ApplyProfiles(std::move(payload->profiles));
    }
  } else if (type == "resources_changed") {
    if (auto payload = DecodePayload<DaemonResourcesResponse>(event.data)) {
      // Counted even when the app's state is gone, as the count belongs to the client and its
      // pending requests.
      ++resources_events_;
      if (auto app = AppState()) {
        app->ApplyResources(std::move(payload->resources), payload->mfa_enrolled);
      }
    }
  } else if (type == "ping") {
    // The heartbeat starts four independent steps, which may finish in any order. The traffic and
    // connection steps return at once while an earlier one of their kind is still running, so slow
    // replies do not pile up there.
    Detach(Step::kFetchAppTraffic);
    Detach(Step::kRefreshDevices);
    Detach(Step::kRefreshExitNetworks);
    Detach(Step::kRefreshConnectionThenAutoConnect);
  } else {
    // An event type this client does not know is skipped with a debug line and does not disturb
    // the stream.
    logger_.Debug("daemon_client.event.skipped", {{"reason", "unknown_type"}, {"type", type}});
  }
}

void DaemonClient::ApplyDaemonStateEvent(const SSEDaemonStatePayload& p) {
  if (auto app = AppState()) {
    // Any text other than "starting" and "stopping" counts as running.
    const DaemonState state = p.state == "starting"   ? DaemonState::kStarting
                              : p.state == "stopping" ? DaemonState::kStopping
                                                      : DaemonState::kRunning;
    if (app->Daemon() != state) app->SetDaemon(state);
    if (state == DaemonState::kRunning) {
      app->MarkDaemonReachable();
    } else {
      app->MarkDaemonUnreachableNow();
    }
    // An event may carry just some of these fields, and an absent one leaves the app's value as it
    // was. The snapshot differs: there an absent field resets the value.
    if (p.sign_in_policy_reason) app->SetSignInPolicyReason(*p.sign_in_policy_reason);
    if (p.needs_reauth) app->SetDaemonNeedsReauth(*p.needs_reauth);
    if (p.blocked) app->ApplyDaemonBlocked(*p.blocked, p.blocked_reason);
    // Comparing the optional with true treats an absent field like false, so an event with neither
    // field takes this path as well.
    if (p.needs_reauth != true && p.blocked != true) app->ApplyDevicePolicyDenied();
  }
  // An event without an address keeps the cached one. An empty address does replace it, and then
  // the test below finds nothing to adopt.
  if (p.vpn_address) cached_vpn_address_ = p.vpn_address;
  auto app = AppState();
  if (!app) return;
  // Passed on even when absent, which clears a challenge set earlier.
  app->SetResourceAuthenticationChallenge(p.resource_authentication_challenge);
  // An automatic connection takes precedence; a running session is adopted only when none was
  // started.
  if (app->MaybeAutoConnect()) return;
  if (cached_vpn_address_ && !cached_vpn_address_->empty()) {
    // The settings are left out on purpose: RunStep reads them from the cache when the task runs.
    Detach(Step::kAdoptRunningSession, std::nullopt, *cached_vpn_address_);
  }
}

void DaemonClient::ApplyNetworkSettingsEvent(const TunnelSettings& settings) {
  // Signed in, the event's settings are cached and shown, and BeginExitNetworkApplication is
  // called before the step that applies them is started. Signed out, they are not used: the state
  // is fetched again, because its mode decides whether they count.
  if (SignedIn()) {
    cached_tunnel_settings_ = settings;
    auto app = AppState();
    app->ApplyNetworkSettingsSnapshot(settings);
    app->BeginExitNetworkApplication(settings);
    Detach(Step::kApplyTunnelSettings, settings);
  } else {
    Detach(Step::kRefreshSignedOut);
  }
  Detach(Step::kRefreshExitNetworks);
  Detach(Step::kRefreshConnection);
}

// ---- Appliers ----

void DaemonClient::ApplyDaemonHealth(const DaemonStateResponse& state) {
  if (auto app = AppState()) {
    const DaemonState daemon = state.ToDaemonState();
    // SetDaemon is called on a change only, while reachability is reported on every reading.
    if (app->Daemon() != daemon) app->SetDaemon(daemon);
    if (daemon == DaemonState::kRunning) {
      app->MarkDaemonReachable();
    } else {
      app->MarkDaemonUnreachableNow();
    }
  }
  // A state record is complete, so a missing address clears the cache, unlike in
  // ApplyDaemonStateEvent. This happens even when the app's state is gone.
  cached_vpn_address_ = state.vpn_address;
}

void DaemonClient::ApplyConnection(const DaemonConnectionDTO& connection) {
  // The error is logged here, and the state is applied all the same.
  if (connection.error && !connection.error->empty()) {
    logger_.Error("daemon_client.connection.failed", {{"err", *connection.error}});
  }
  if (auto app = AppState()) app->ApplyConnectionState(connection.ToConnectionState());
}

// ---- Snapshot and refreshes ----

asio::awaitable<void> DaemonClient::FetchDevicesInto(std::shared_ptr<DaemonClient> self,
                                                     std::shared_ptr<ListOutcome> out) {
  // Failures end up in out instead of being thrown, so the task ends normally and the waiter
  // judges by whether devices is filled.
  try {
    std::string reply = co_await self->transport_.Request("GET", "/v1/devices", {}, std::nullopt);
    out->devices = DecodeRecord<DaemonDevicesResponse>(reply);
  } catch (const std::exception& e) {
    out->devices_error = ErrorText(e);
  }
}

asio::awaitable<void> DaemonClient::FetchResourcesInto(std::shared_ptr<DaemonClient> self,
                                                       std::shared_ptr<ListOutcome> out) {
  try {
    std::string reply = co_await self->transport_.Request("GET", "/v1/resources", {}, std::nullopt);
    out->resources = DecodeRecord<DaemonResourcesResponse>(reply);
  } catch (const HTTPStatusError& e) {
    out->resources_error = ErrorText(e);
    // Only a 404 means the route does not exist; a 500, say, stays an ordinary failure.
    out->resources_missing = e.status_code == 404;
  } catch (const std::exception& e) {
    out->resources_error = ErrorText(e);
  }
}

asio::awaitable<std::shared_ptr<DaemonClient::ListOutcome>>
DaemonClient::FetchDevicesAndResources() {
  auto out = std::make_shared<ListOutcome>();
  // The counts are read before either request starts, so an event arriving at any time during the
  // requests shows up as a difference.
  out->devices_events = devices_events_;
  out->resources_events = resources_events_;
  auto self = weak_from_this().lock();
  if (!self || !ex_) {
    // Without an owner to keep alive, one after the other.
    co_await FetchDevicesInto(std::shared_ptr<DaemonClient>(this, [](DaemonClient*) {}), out);
    // The empty deleter makes a pointer that owns nothing, so its end does not delete the client.
    // Whoever awaits this must keep the client alive until it returns.
    co_await FetchResourcesInto(std::shared_ptr<DaemonClient>(this, [](DaemonClient*) {}), out);
    co_return out;
  }
  out->devices_task = MainTask::Start(ex_, FetchDevicesInto(self, out));
  out->resources_task = MainTask::Start(ex_, FetchResourcesInto(self, out));
  // Only noted in the handler, because the clean-up below has to co_await.
  bool cancelled = false;
  try {
    co_await out->devices_task.Wait();
    co_await out->resources_task.Wait();
  } catch (const std::exception&) {
    cancelled = true;
  }
  if (cancelled) {
    // An interrupted Wait does not by itself end the tasks, so both are cancelled here.
    // ThrowIfCancelled then passes the cancellation on to the caller.
    out->devices_task.Cancel();
    out->resources_task.Cancel();
    co_await ThrowIfCancelled();
  }
  co_return out;
}

asio::awaitable<void> DaemonClient::FetchAndApplySnapshot() {
  // The loop awaits this without holding the client; keep it for the snapshot's length.
  auto keep = weak_from_this().lock();
  // A failure to read the profiles is logged inside and does not stop the snapshot; a cancellation
  // does.
  co_await RefreshProfiles();

  std::optional<DaemonStateResponse> state;
  std::string error;
  try {
    state = co_await FetchState();
  } catch (const std::exception& e) {
    error = ErrorText(e);
  }
  if (!state) {
    // Comes before the log line so that a cancelled request leaves as a cancellation and is not
    // reported as a failed fetch. The other refreshes follow the same order.
    co_await ThrowIfCancelled();
    logger_.Error("daemon_client.state.fetch_failed", {{"trigger", "snapshot"}, {"err", error}});
    co_return;
  }

  ApplyDaemonHealth(*state);
  ApplyConnection(state->connection);
  if (auto app = AppState()) {
    app->ApplyConnectionSince(state->connection.since);
    // The snapshot is a full reading, so absent fields become empty, false or unknown and wipe
    // whatever an earlier reading left in the app.
    app->SetSignInPolicyReason(state->sign_in_policy_reason.value_or(""));
    app->SetDaemonNeedsReauth(state->needs_reauth.value_or(false));
    app->ApplyDaemonBlocked(state->blocked.value_or(false), state->blocked_reason);
    app->ApplySecureDNSHealth(state->secure_dns_health.value_or(SecureDNSHealth::Unknown()));
    app->SetResourceAuthenticationChallenge(state->resource_authentication_challenge);
    if (state->needs_reauth != true && state->blocked != true) app->ApplyDevicePolicyDenied();
  }
  // Cached first for every case; the signed-out branches below clear it again unless the mode is
  // "unenrolled".
  cached_tunnel_settings_ = state->network_settings;
  const bool signed_in = SignedIn();
  if (auto app = AppState()) {
    // Signed out, the app is given no settings even if the daemon sent some.
    app->ApplyNetworkSettingsSnapshot(signed_in ? state->network_settings : std::nullopt);
    if (signed_in) {
      if (state->network_settings) {
        app->BeginExitNetworkApplication(*state->network_settings);
        Detach(Step::kApplyTunnelSettings, state->network_settings);
      }
    } else {
      // An absent mode also differs from "unenrolled", so it clears the cache too.
      if (state->mode != "unenrolled") cached_tunnel_settings_.reset();
      Detach(Step::kReconcileDNSOnly,
             app->AuthoritativeSignedOutDNSOnlySettings(state->mode, state->network_settings));
    }
  } else if (!signed_in && state->mode != "unenrolled") {
    // The same rule with the app's state gone, when SignedIn has answered false.
    cached_tunnel_settings_.reset();
  }

  // Events may be applied during this wait and the app's state may go away, so it is locked again
  // afterwards and the event counts are compared.
  auto lists = co_await FetchDevicesAndResources();
  if (auto app = AppState()) {
    if (lists->devices) {
      if (lists->devices_events == devices_events_) {
        app->ApplyDeviceNodes(std::move(lists->devices->devices));
      }
    } else {
      if (app->Account().IsAuthenticated() && !app->DevicesLoaded()) {
        app->SetDevicesLoadFailed(true);
      }
      logger_.Error("daemon_client.devices.fetch_failed",
                    {{"trigger", "snapshot"}, {"err", lists->devices_error}});
    }
    if (lists->resources) {
      if (lists->resources_events == resources_events_) {
        app->ApplyResources(std::move(lists->resources->resources), lists->resources->mfa_enrolled);
      }
      // Set even when the list itself was dropped as outdated, since a decoded reply proves that
      // the route exists.
      app->SetResourcesEndpointAvailable(true);
    } else if (lists->resources_missing) {
      logger_.Info("daemon_client.resources.unavailable",
                   {{"reason", "endpoint_missing"}, {"action", "hide_nav"}});
      app->SetResourcesEndpointAvailable(false);
      // With no route the list is emptied as well as hidden, so no resources from an earlier
      // reading stay behind.
      app->ApplyResources({}, std::nullopt);
    } else {
      if (app->Account().IsAuthenticated() && !app->ResourcesLoaded()) {
        app->SetResourcesLoadFailed(true);
      }
      logger_.Error("daemon_client.resources.fetch_failed",
                    {{"trigger", "snapshot"}, {"err", lists->resources_error}});
    }
  } else {
    // With the app's state gone there is nothing to apply, and only the failures are logged.
    if (!lists->devices) {
      logger_.Error("daemon_client.devices.fetch_failed",
                    {{"trigger", "snapshot"}, {"err", lists->devices_error}});
    }
    if (!lists->resources && !lists->resources_missing) {
      logger_.Error("daemon_client.resources.fetch_failed",
                    {{"trigger", "snapshot"}, {"err", lists->resources_error}});
    }
  }
  // What the pages show is in place (the start-up bench waits for this line).
  logger_.Debug("daemon_client.snapshot.applied");

  if (auto app = AppState()) co_await app->RefreshExitNetworks();
  co_await FetchAppTraffic();
  auto app = AppState();
  if (!app) co_return;
  // The same precedence as after a daemon_state event: start an automatic connection, or else
  // adopt a running session.
  if (app->MaybeAutoConnect()) co_return;
  if (cached_vpn_address_ && !cached_vpn_address_->empty()) {
    // Uses the caches rather than the state read above, because events may have replaced them
    // during the waits in between.
    co_await app->AdoptRunningSessionOrSyncAddress(*cached_vpn_address_, cached_tunnel_settings_);
  }
}

asio::awaitable<void> DaemonClient::RefreshOnLogin() {
  co_await FetchAndApplySnapshot();
}

asio::awaitable<bool> DaemonClient::RefreshConnectionSnapshot() {
  // Tested before the guard is made; a caller turned away here must not clear the flag of the
  // running call.
  if (connection_snapshot_in_flight_) co_return false;
  FlagGuard guard(connection_snapshot_in_flight_);
  std::optional<std::uint64_t> revision;
  // Taken before the request, so a local change during it is noticed: with 7 here and 8 after the
  // reply, the connection part is skipped. Without an app state it stays empty, and that part is
  // skipped too.
  if (auto app = AppState()) revision = app->ConnectionRevision();

  std::optional<DaemonStateResponse> state;
  std::string error;
  try {
    state = co_await FetchState();
  } catch (const std::exception& e) {
    error = ErrorText(e);
  }
  if (!state) {
    co_await ThrowIfCancelled();
    logger_.Debug("daemon_client.state.fetch_failed", {{"trigger", "reconcile"}, {"err", error}});
    co_return false;
  }
  // Daemon health and the cached address are taken from any successful reading; only the
  // connection part depends on the revision.
  ApplyDaemonHealth(*state);
  auto app = AppState();
  if (app) {
    app->ApplySecureDNSHealth(state->secure_dns_health.value_or(SecureDNSHealth::Unknown()));
  }
  // A connection change made while the request was under way, or an attempt or error the
  // app shows, outranks this reading.
  if (app && revision && app->ConnectionRevision() == *revision && IsSteady(app->Connection())) {
    ApplyConnection(state->connection);
    app->ApplyConnectionSince(state->connection.since);
  }
  // True even when the connection part was skipped, as the state itself was read.
  co_return true;
}

asio::awaitable<void> DaemonClient::RefreshDevicesSnapshot() {
  std::optional<DaemonDevicesResponse> devices;
  std::string error;
  // Remembered before the request and compared after it, the same rule FetchDevicesAndResources
  // follows.
  const std::uint64_t events = devices_events_;
  try {
    std::string reply = co_await transport_.Request("GET", "/v1/devices", {}, std::nullopt);
    devices = DecodeRecord<DaemonDevicesResponse>(reply);
  } catch (const std::exception& e) {
    error = ErrorText(e);
  }
  if (!devices) {
    co_await ThrowIfCancelled();
    // Logged at debug level, where the snapshot uses error; the load-failed flag is left alone
    // here.
    logger_.Debug("daemon_client.devices.fetch_failed", {{"trigger", "heartbeat"}, {"err", error}});
    co_return;
  }
  if (events != devices_events_) co_return;
  if (auto app = AppState()) app->ApplyDeviceNodes(std::move(devices->devices));
}

asio::awaitable<void> DaemonClient::RefreshLists() {
  if (list_refresh_in_flight_) co_return;
  FlagGuard guard(list_refresh_in_flight_);
  auto lists = co_await FetchDevicesAndResources();
  auto app = AppState();
  // False when the app's state is gone, so the signed_in tests below also guard the use of app.
  const bool signed_in = app && app->Account().IsAuthenticated();
  if (lists->devices) {
    if (app && lists->devices_events == devices_events_) {
      app->ApplyDeviceNodes(std::move(lists->devices->devices));
    }
  } else {
    if (signed_in && !app->DevicesLoaded()) app->SetDevicesLoadFailed(true);
    logger_.Error("daemon_client.devices.fetch_failed",
                  {{"trigger", "refresh"}, {"err", lists->devices_error}});
  }
  if (lists->resources) {
    if (app && lists->resources_events == resources_events_) {
      app->ApplyResources(std::move(lists->resources->resources), lists->resources->mfa_enrolled);
    }
  } else {
    // A missing route is a failure here too; only the snapshot hides the page.
    if (signed_in && !app->ResourcesLoaded()) app->SetResourcesLoadFailed(true);
    logger_.Error("daemon_client.resources.fetch_failed",
                  {{"trigger", "refresh"}, {"err", lists->resources_error}});
  }
}

asio::awaitable<void> DaemonClient::RefreshProfiles() {
  // Without an app state there is nobody to give the profiles to, so the request is saved.
  if (!AppState()) co_return;
  std::optional<std::vector<models::AccountProfile>> profiles;
  std::string error;
  try {
    profiles = co_await FetchProfiles();
  } catch (const std::exception& e) {
    error = ErrorText(e);
  }
  if (!profiles) {
    co_await ThrowIfCancelled();
    logger_.Error("daemon_client.profiles.fetch_failed", {{"err", error}});
    co_return;
  }
  if (auto app = AppState()) app->ApplyProfiles(std::move(*profiles));
}

asio::awaitable<void> DaemonClient::RefreshSignedOutNetworkSettings() {
  // Signed in, the settings come by the snapshot and the events, so nothing is fetched or cleared.
  if (SignedIn()) co_return;
  std::optional<DaemonStateResponse> state;
  std::string error;
  try {
    state = co_await FetchState();
  } catch (const std::exception& e) {
    error = ErrorText(e);
  }
  if (state) {
    cached_vpn_address_ = state->vpn_address;
    // Settings are cached only for an "unenrolled" device; any other mode, or none, empties the
    // cache.
    cached_tunnel_settings_ = state->mode == "unenrolled" ? state->network_settings : std::nullopt;
    if (auto app = AppState()) {
      auto settings =
          app->AuthoritativeSignedOutDNSOnlySettings(state->mode, state->network_settings);
      co_await app->ReconcileSignedOutDNSOnlyTunnel(std::move(settings));
    }
    co_return;
  }
  // A cancellation leaves at this line, before the cache is cleared, so stopping a refresh does
  // not take down what an earlier one set up.
  co_await ThrowIfCancelled();
  cached_tunnel_settings_.reset();
  // A failed reading is treated like a device without DNS-only settings: the app reconciles
  // against none.
  if (auto app = AppState()) co_await app->ReconcileSignedOutDNSOnlyTunnel(std::nullopt);
  logger_.Error("daemon_client.signed_out_settings.fetch_failed", {{"err", error}});
}

asio::awaitable<void> DaemonClient::FetchConnections() {
  if (connections_fetch_in_flight_) co_return;
  FlagGuard guard(connections_fetch_in_flight_);
  std::optional<DaemonConnectionsResponse> reply;
  std::string error;
  try {
    std::string body = co_await transport_.Request("GET", "/v1/connections", {}, std::nullopt);
    reply = DecodeRecord<DaemonConnectionsResponse>(body);
  } catch (const std::exception& e) {
    error = ErrorText(e);
  }
  // Looked up after the request, so the reply is applied to a state that still exists now.
  auto app = AppState();
  if (reply) {
    if (!app) co_return;
    // An unchanged list is only marked as loaded, which spares the app a replacement with equal
    // content.
    if (reply->connections == app->Connections()) {
      app->MarkConnectionsLoaded();
    } else {
      app->ApplyConnections(std::move(reply->connections));
    }
    co_return;
  }
  co_await ThrowIfCancelled();
  // The flag is for a signed-in user who has no list yet; once one has loaded, it stays and the
  // failure is just logged.
  if (app && app->Account().IsAuthenticated() && !app->ConnectionsLoaded()) {
    app->SetConnectionsLoadFailed(true);
  }
  logger_.Debug("daemon_client.connections.fetch_failed", {{"err", error}});
}

asio::awaitable<void> DaemonClient::FetchAppTraffic() {
  if (app_traffic_fetch_in_flight_) co_return;
  FlagGuard guard(app_traffic_fetch_in_flight_);
  std::optional<DaemonAppTrafficResponse> reply;
  std::string error;
  try {
    std::string body = co_await transport_.Request("GET", "/v1/app-traffic", {}, std::nullopt);
    reply = DecodeRecord<DaemonAppTrafficResponse>(body);
  } catch (const std::exception& e) {
    error = ErrorText(e);
  }
  if (reply) {
    // A reply that arrives after the app's state is gone is dropped without a log line.
    if (auto app = AppState()) app->ApplyAppTraffic(std::move(reply->app_traffic));
    co_return;
  }
  co_await ThrowIfCancelled();
  logger_.Error("daemon_client.app_traffic.fetch_failed", {{"err", error}});
}

}  // namespace corvane::app::daemon
