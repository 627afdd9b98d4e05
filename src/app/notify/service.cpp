/*
 * Turns changes of the application's state into desktop notices and clicks on them into actions.
 * An observation posts HandleChange, which compares fresh values with the prev_ snapshots, lets
 * the On…Changed handlers decide, stores the new values and arms the observation again. A ticker
 * feeds the resource list to the same OnResourcesChanged, so access that runs out is noticed
 * without a write. Handlers pass their text to Send, which starts a task and awaits the centre
 * through AwaitAnswer. Waiting callbacks hold the service weakly, while a task that is sending
 * holds it strongly until it ends.
 */
#include "app/notify/service.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <unordered_set>

#include "app/display/resources.h"
#include "logvalue/logvalue.h"

namespace corvane::app::notify {
namespace {

namespace asio = boost::asio;
using daemon::ResourceAccessState;
using display::ResourceDisplay;
using display::ResourceReauthentication;
using models::AccountState;
using models::ConnectionState;

// 15 minutes. It sets only when the next check falls due; which resources are announced is up to
// ResourceDisplay::ExpiringSoon, so the two lead times have to agree.
constexpr auto kExpiryWarning = std::chrono::seconds(900);

// The centre's answer to a call, awaited. The answer is handed over on a later turn of the
// loop (a centre may answer inside the call), and only once.
// (A named std::function, never a lambda temporary inside the co_await: GCC 12 destroys such
// temporaries twice in coroutines.)
template <class T>
using Start = std::function<void(std::function<void(T)>)>;
template <class T>
asio::awaitable<T> AwaitAnswer(asio::any_io_executor ex, Start<T> start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [ex, start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        // The handler can only be moved, but a std::function needs a copyable callable, so the
        // callback's copies share one cell. An empty optional in it means the answer was already
        // handed over.
        auto cell = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([ex, cell](T value) {
          if (!*cell) return;
          asio::post(ex, [cell, value]() mutable {
            // Checked again because two answers can both pass the first check before either posted
            // turn runs; the second then finds the cell empty.
            if (!*cell) return;
            // Moved out and the cell cleared before the call, since the call resumes the waiting
            // coroutine and a handler must not be run twice.
            Handler h = std::move(**cell);
            cell->reset();
            std::move(h)(value);
          });
        });
      },
      asio::use_awaitable);
}

std::string Quoted(std::string_view name) {
  return "“" + std::string(name) + "”";
}

std::string_view ReauthenticationBody(ResourceReauthentication kind) {
  switch (kind) {
    case ResourceReauthentication::kSignIn:
      return "Sign in again to get access. Nothing else is affected.";
    case ResourceReauthentication::kVerifyMFA:
      return "Verify with your authenticator to get access. Nothing else is affected.";
    case ResourceReauthentication::kSetUpMFA:
      return "Set up an authenticator in your browser, then verify once. Nothing else is "
             "affected.";
  }
  // Reached only by a value without a case above; the notice then has a headline and no body.
  return "";
}

}  // namespace

std::shared_ptr<NotificationService> NotificationService::Create(Deps deps) {
  // The constructor is private, so std::make_shared cannot be used. The click handler and the
  // permission task are set up here and not in the constructor because they need a weak pointer,
  // which exists only once a shared_ptr owns the service.
  std::shared_ptr<NotificationService> service(new NotificationService(std::move(deps)));
  std::weak_ptr<NotificationService> weak = service;
  // Weak, because the service owns the centre: a strong pointer kept in the centre's handler would
  // make a cycle and neither would be destroyed.
  service->deps_.centre->SetClickHandler([weak](const UserInfo& info) {
    if (auto self = weak.lock()) self->HandleClick(info);
  });
  auto state = service->deps_.state.lock();
  // When onboarding is still open, HandleChange asks later, on the change from false to true.
  if (state && state->onboarding_completed.Peek()) {
    MainTask::Start(service->deps_.executor, [weak]() -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->RequestPermissionIfNeeded();
    });
  }
  return service;
}

// prev_resources_ is not filled here and starts empty. The first list with entries therefore
// counts as a change: it schedules the expiry check and can announce access that is already
// ending, but no decision, as nothing was pending before.
NotificationService::NotificationService(Deps deps) : deps_(std::move(deps)) {
  if (auto state = deps_.state.lock()) {
    prev_account_ = state->account.Peek();
    prev_connection_ = state->connection.Peek();
    prev_daemon_ = state->daemon.Peek();
    prev_device_nodes_ = state->device_nodes.Peek();
    prev_auth_failure_ = state->auth_failure.Peek();
    prev_challenge_ = state->resource_authentication_challenge.Peek();
    prev_onboarding_completed_ = state->onboarding_completed.Peek();
  }
}

NotificationService::~NotificationService() {
  // The ticker holds the service only weakly, so this can run while it sleeps; cancelling ends
  // that sleep now and not at the next tick.
  observation_.Cancel();
  if (expiry_ticker_) expiry_ticker_.Cancel();
}

// Cancelling does not recall a HandleChange that is already posted, and that one would arm the
// observation again. This is why the loop has to have ended first.
void NotificationService::Stop() {
  observation_.Cancel();
  if (expiry_ticker_) expiry_ticker_.Cancel();
  // Kept alive through the centre's stop: its calls' frames may hold this service.
  auto centre = deps_.centre;
  if (centre) centre->Stop();
}

TimePoint NotificationService::Now() const {
  const auto wall = deps_.wall_now ? deps_.wall_now() : std::chrono::system_clock::now();
  // Drops fractions of a microsecond, so 1.2345678 s becomes 1.234567 s.
  return std::chrono::time_point_cast<std::chrono::microseconds>(wall);
}

bool NotificationService::NotifyEnabled() const {
  // The namespace is spelled out because the member of the same name hides the free function. The
  // preference is read at each event, so a switch flipped by the user counts from the next one.
  return notify::NotifyEnabled(*deps_.preferences);
}
bool NotificationService::DeviceNotifyEnabled() const {
  return notify::DeviceNotifyEnabled(*deps_.preferences);
}
bool NotificationService::ResourceAuthNotifyEnabled() const {
  return notify::ResourceAuthNotifyEnabled(*deps_.preferences);
}
bool NotificationService::AccessNotifyEnabled() const {
  return notify::AccessNotifyEnabled(*deps_.preferences);
}

// Called once from outside and then at the end of each HandleChange, since an observation reports
// a single change. The ticker is started only when there is none yet.
void NotificationService::StartObserving() {
  std::weak_ptr<NotificationService> weak = weak_from_this();
  if (!expiry_ticker_) {
    // Copied out so that the sleeping task needs nothing from the service. The clock is a plain
    // pointer and has to outlive the ticker.
    Clock* clock = deps_.clock;
    const Duration tick = deps_.tick;
    expiry_ticker_ =
        MainTask::Start(deps_.executor, [weak, clock, tick]() -> asio::awaitable<void> {
          for (;;) {
            // Cancelled: the sleep throws and the task ends.
            co_await clock->Sleep(tick);
            // Locked after the sleep and released at the end of each round. Held across the sleep,
            // it would keep the service alive for as long as the ticker runs.
            auto self = weak.lock();
            if (!self) co_return;
            auto state = self->deps_.state.lock();
            if (!state) co_return;
            self->OnResourcesChanged(state->resources.Peek());
          }
        });
  }
  auto state = deps_.state.lock();
  if (!state) return;
  observation_.Cancel();
  const auto ex = deps_.executor;
  Track(
      [&state] {
        // The reads are made for their effect: Get registers the property with the observation and
        // the value is dropped. A property that HandleChange compares but that is missing here
        // would be handled only when another one changes.
        state->account.Get();
        state->connection.Get();
        state->daemon.Get();
        state->device_nodes.Get();
        state->auth_failure.Get();
        state->resource_authentication_challenge.Get();
        state->resources.Get();
        state->onboarding_completed.Get();
      },
      // Reported inside the write: handled on a later turn, with the values current then.
      [weak, ex] {
        // Writes made before this turn runs are folded into it: if the connection goes from idle
        // over connecting to connected meanwhile, HandleChange sees only idle to connected.
        asio::post(ex, [weak] {
          if (auto self = weak.lock()) self->HandleChange();
        });
      },
      observation_);
}

void NotificationService::HandleChange() {
  auto state = deps_.state.lock();
  if (!state) return;
  // Copied before any handler runs, so that the handlers and the snapshots stored below work with
  // the same values. The resources are left out: OnResourcesChanged keeps its own previous list
  // because the ticker calls it too.
  const AccountState account = state->account.Peek();
  const ConnectionState connection = state->connection.Peek();
  const daemon::DaemonState daemon_state = state->daemon.Peek();
  std::vector<DeviceNode> devices = state->device_nodes.Peek();
  const auto auth_failure = state->auth_failure.Peek();
  const auto challenge = state->resource_authentication_challenge.Peek();
  const bool onboarding_completed = state->onboarding_completed.Peek();

  if (onboarding_completed && !prev_onboarding_completed_) {
    std::weak_ptr<NotificationService> weak = weak_from_this();
    MainTask::Start(deps_.executor, [weak]() -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->RequestPermissionIfNeeded();
    });
  }
  OnAccountChanged(prev_account_, account);
  OnConnectionChanged(prev_connection_, connection);
  OnDaemonChanged(prev_daemon_, daemon_state);
  OnDevicesChanged(prev_device_nodes_, devices);
  OnAuthFailureChanged(prev_auth_failure_, auth_failure);
  OnResourceAuthenticationChallengeChanged(prev_challenge_, challenge);
  OnResourcesChanged(state->resources.Peek());

  // Stored even when a handler stayed silent because its category is off. Turning the category on
  // later therefore does not announce old changes.
  prev_account_ = account;
  prev_connection_ = connection;
  prev_daemon_ = daemon_state;
  prev_device_nodes_ = std::move(devices);
  prev_auth_failure_ = auth_failure;
  prev_challenge_ = challenge;
  prev_onboarding_completed_ = onboarding_completed;
  // Last, after the snapshots. Nothing above suspends, so no other turn of the loop can write
  // between the reads and this arming.
  StartObserving();
}

// Only the step from signing in to signed in counts; an account that becomes signed in from
// another kind stays silent. No category switches this notice off.
void NotificationService::OnAccountChanged(const AccountState& from, const AccountState& to) {
  if (from.kind == AccountState::Kind::kSigningIn && to.kind == AccountState::Kind::kSignedIn) {
    Send("Corvane", "Signed in", kLoginSuccessID, NotificationTarget::kOverview);
  }
}

void NotificationService::OnConnectionChanged(const ConnectionState& from,
                                              const ConnectionState& to) {
  using Kind = ConnectionState::Kind;
  // Every handler runs whichever property changed, so equal values are common here.
  if (!NotifyEnabled() || from == to) return;
  switch (to.kind) {
    case Kind::kConnecting:
      return;
    case Kind::kConnected:
      // From any other value, the other mode included.
      Send("Corvane connected", "Connected to your network", kConnectedID,
           NotificationTarget::kOverview);
      return;
    case Kind::kError:
      // A second error with another message is not announced, but error, connecting, error in
      // separate turns sends again.
      if (from.kind == Kind::kError) return;
      Send("Connection failed", to.message, kConnectionErrorID, NotificationTarget::kOverview);
      return;
    case Kind::kIdle:
    case Kind::kDisconnected: {
      // Only the loss of a working connection is told; an attempt that goes from connecting to
      // disconnected is silent.
      if (from.kind != Kind::kConnected) return;
      auto state = deps_.state.lock();
      // The tunnel going down for an account change is no disconnection.
      if (state && state->account_switch.Peek()) return;
      Send("Corvane disconnected", "Disconnected from your network", kDisconnectedID,
           NotificationTarget::kOverview);
      return;
    }
  }
}

void NotificationService::OnDaemonChanged(daemon::DaemonState from, daemon::DaemonState to) {
  if (NotifyEnabled() && from == daemon::DaemonState::kRunning &&
      to == daemon::DaemonState::kUnreachable) {
    Send("Corvane service unavailable", "The background service stopped", kDaemonUnreachableID,
         NotificationTarget::kOverview);
  }
}

// The result points into the second list and is valid only while that list lives unchanged.
// Example: from A on, B off to A off, B on, C on gives A and B; C has no earlier value to compare
// with.
std::vector<const DeviceNode*> NotificationService::ChangedDevices(
    const std::vector<DeviceNode>& from, const std::vector<DeviceNode>& to) {
  std::vector<const DeviceNode*> out;
  // The same list: nothing changed (even where ids repeat).
  if (from == to) return out;
  std::unordered_map<std::string_view, bool> online;
  online.reserve(from.size());
  // emplace keeps the first occurrence of an id.
  for (const auto& d : from) online.emplace(d.node_id, d.is_online);
  for (const auto& d : to) {
    if (d.is_local_device) continue;
    auto it = online.find(d.node_id);
    if (it == online.end() || it->second == d.is_online) continue;
    out.push_back(&d);
  }
  return out;
}

void NotificationService::OnDevicesChanged(const std::vector<DeviceNode>& from,
                                           const std::vector<DeviceNode>& to) {
  if (!DeviceNotifyEnabled()) return;
  for (const DeviceNode* d : ChangedDevices(from, to)) {
    // Each device has its own identifier, so a newer notice replaces only the older one about the
    // same device.
    Send(d->is_online ? "Device online" : "Device offline", d->DisplayName(), DeviceID(d->node_id),
         NotificationTarget::kDevices);
  }
}

void NotificationService::OnAuthFailureChanged(const std::optional<models::AuthFailure>& from,
                                               const std::optional<models::AuthFailure>& to) {
  // A failure that is cleared sends nothing and leaves its notice in place.
  if (!to) return;
  if (from && *from == *to) return;
  Send("Corvane sign-in failed", to->Message(), kLoginFailureID, NotificationTarget::kOverview);
}

void NotificationService::OnResourceAuthenticationChallengeChanged(
    const std::optional<daemon::ResourceAuthenticationChallenge>& from,
    const std::optional<daemon::ResourceAuthenticationChallenge>& to) {
  // The notice goes with its challenge, whatever the category says.
  if (!to && from) deps_.centre->RemoveDelivered({kResourceAuthenticationID});
  if (!ResourceAuthNotifyEnabled() || !to) return;
  if (from && *from == *to) return;
  // Stays empty when the state is gone, which tells ReauthenticationFor that the enrolment is
  // unknown.
  std::optional<bool> mfa_enrolled;
  if (auto state = deps_.state.lock()) mfa_enrolled = state->mfa_enrolled.Peek();
  const ResourceReauthentication kind = display::ReauthenticationFor(*to, mfa_enrolled);
  Send(Quoted(to->resource_name) + " needs re-authentication",
       std::string(ReauthenticationBody(kind)), kResourceAuthenticationID,
       NotificationTarget::kReauthenticate);
}

// Runs in a fixed order: skip if nothing is new, store the list, plan the next check, forget
// outdated announcements, then send. Example: access ending at 12:00 makes 11:45 the check time. A
// tick at 11:45:20 is due although the list is the same, and announces it; the tick after that
// returns at once.
void NotificationService::OnResourcesChanged(const std::vector<ResourceItem>& resources) {
  const TimePoint now = Now();
  const bool due = next_expiry_check_at_ && now >= *next_expiry_check_at_;
  if (!due && resources == prev_resources_) return;

  // The old list is still needed for the access decisions. The new one is stored before the early
  // returns below, or the next tick would take it for a change again.
  std::vector<ResourceItem> previous = std::move(prev_resources_);
  prev_resources_ = resources;

  // Planned anew from the whole list, keeping the earliest moment still ahead. At 10:00, expiries
  // at 10:10, 10:40 and 11:00 give 9:55, 10:25 and 10:45: the first is past and left to
  // ExpiringSoon in this run, and 10:25 is kept.
  next_expiry_check_at_.reset();
  for (const auto& r : resources) {
    if (r.access.state != ResourceAccessState::kGranted || !r.access.expires_at) continue;
    const TimePoint at = *r.access.expires_at - kExpiryWarning;
    if (at <= now) continue;
    if (!next_expiry_check_at_ || at < *next_expiry_check_at_) next_expiry_check_at_ = at;
  }

  // An empty list for a moment (a reload, an account change) keeps what was announced.
  if (!resources.empty() && !notified_expiries_.empty()) {
    std::unordered_map<std::string_view, std::optional<TimePoint>> expiry;
    expiry.reserve(resources.size());
    for (const auto& r : resources) expiry.emplace(r.id, r.access.expires_at);
    // Collected first, because erasing inside the loop would invalidate its iterator. The ids are
    // copies and outlive the erased entries.
    std::vector<std::string> stale;
    for (const auto& [id, at] : notified_expiries_) {
      auto it = expiry.find(id);
      // Outdated when the resource is gone, has no expiry any more or has another one. Access
      // announced for 12:00 and extended to 14:00 loses its notice and its record, so it can be
      // announced again near 14:00.
      if (it == expiry.end() || it->second != at) stale.push_back(id);
    }
    if (!stale.empty()) {
      std::vector<std::string> identifiers;
      identifiers.reserve(stale.size());
      for (const auto& id : stale) identifiers.push_back(ResourceExpiringID(id));
      deps_.centre->RemoveDelivered(identifiers);
      for (const auto& id : stale) notified_expiries_.erase(id);
    }
  }

  // Checked after the bookkeeping, so the list and the next check stay current while nothing may
  // be sent. Nothing is recorded as announced then, and a later run can still do it.
  if (!AccessNotifyEnabled()) return;
  auto state = deps_.state.lock();
  if (!state || !state->account.Peek().IsAuthenticated()) return;
  NotifyAccessDecisions(previous, resources);
  for (const auto& r : ResourceDisplay::ExpiringSoon(resources, now)) {
    if (!r.access.expires_at) continue;
    auto it = notified_expiries_.find(r.id);
    // One notice per resource and expiry time, however often the list changes in between.
    if (it != notified_expiries_.end() && it->second == *r.access.expires_at) continue;
    // Recorded whether or not the notice ends up shown: one held back by the active dashboard is
    // not repeated.
    notified_expiries_[r.id] = *r.access.expires_at;
    Send(ResourceDisplay::ExpiryHeadline(r, now),
         "Request access again after it ends, or ask an admin to extend it.",
         ResourceExpiringID(r.id), NotificationTarget::kResources);
  }
}

void NotificationService::NotifyAccessDecisions(const std::vector<ResourceItem>& from,
                                                const std::vector<ResourceItem>& to) {
  // The views borrow the ids of the older list, which outlives the set. A pending request that
  // disappears or reaches a state not named below sends nothing.
  std::unordered_set<std::string_view> pending;
  for (const auto& r : from) {
    if (r.access.state == ResourceAccessState::kPending) pending.insert(r.id);
  }
  if (pending.empty()) return;
  for (const auto& r : to) {
    if (!pending.contains(r.id)) continue;
    if (r.access.state == ResourceAccessState::kGranted) {
      Send("Access to " + Quoted(r.name) + " approved", "You can reach it now.",
           AccessDecisionID(r.id), NotificationTarget::kResources);
    } else if (r.access.state == ResourceAccessState::kRequestable &&
               r.access.reason == "request_denied") {
      Send("Access to " + Quoted(r.name) + " declined", "Ask an admin if you still need it.",
           AccessDecisionID(r.id), NotificationTarget::kResources);
    }
  }
}

bool NotificationService::WillPresent() const {
  // Without a callback the dashboard counts as not active and notices are shown.
  return !(deps_.dashboard_is_key && deps_.dashboard_is_key());
}

// Needs a shared_ptr owner, so it cannot be called from the constructor. Whether the dashboard is
// active is asked when the task runs, not when the handler called.
void NotificationService::Send(std::string title, std::string body, std::string identifier,
                               NotificationTarget target) {
  // Held for the one send; each send is its own task, in the order the handlers ran.
  auto self = shared_from_this();
  NotificationRequest request{std::move(identifier), std::move(title), std::move(body),
                              UserInfoFor(target)};
  MainTask::Start(deps_.executor,
                  [self, request = std::move(request)]() mutable -> asio::awaitable<void> {
                    const std::string id = request.identifier;
                    // While the dashboard is the active window the notice is not shown.
                    if (self->WillPresent()) {
                      auto centre = self->deps_.centre;
                      Start<bool> add = [centre, request](std::function<void(bool)> done) {
                        centre->Add(request, std::move(done));
                      };
                      // A refusal is dropped: nothing is retried.
                      const bool delivered = co_await AwaitAnswer<bool>(self->deps_.executor, add);
                      (void)delivered;
                    }
                    // Written for held back and refused notices too, so this entry does not prove
                    // that one was shown.
                    self->deps_.log.Debug("notification.sent", {{"id", logvalue::LogValue(id)}});
                  });
}

asio::awaitable<AuthorizationStatus> NotificationService::Authorization() {
  // Kept in the coroutine's frame, so the service outlives the wait even if the caller lets go of
  // it.
  auto self = shared_from_this();
  std::shared_ptr<NotificationCentre> centre = deps_.centre;
  Start<AuthorizationStatus> read = [centre](std::function<void(AuthorizationStatus)> done) {
    centre->GetAuthorizationStatus(std::move(done));
  };
  const AuthorizationStatus status =
      co_await AwaitAnswer<AuthorizationStatus>(self->deps_.executor, read);
  co_return status;
}

asio::awaitable<bool> NotificationService::RequestPermission() {
  auto self = shared_from_this();
  std::shared_ptr<NotificationCentre> centre = deps_.centre;
  Start<bool> ask = [centre](std::function<void(bool)> done) {
    centre->RequestAuthorization(std::move(done));
  };
  const bool granted = co_await AwaitAnswer<bool>(self->deps_.executor, ask);
  self->deps_.log.Debug("notification.permission.changed", {{"granted", granted}});
  co_return granted;
}

asio::awaitable<void> NotificationService::RequestPermissionIfNeeded() {
  auto self = shared_from_this();
  // With every category off the user is not asked at all.
  if (!AnyCategoryEnabled(*deps_.preferences)) co_return;
  // A decision the user made is never asked again.
  const AuthorizationStatus status = co_await self->Authorization();
  if (status != AuthorizationStatus::kNotDetermined) co_return;
  const bool granted = co_await self->RequestPermission();
  (void)granted;
}

void NotificationService::HandleClick(const UserInfo& info, std::function<void()> completion) {
  // Read before the task starts, so the caller's user info need not outlive this call.
  const NotificationTarget target = TargetFromUserInfo(info);
  std::weak_ptr<NotificationService> weak = weak_from_this();
  // The service is held weakly but the completion by value, so the completion runs even when the
  // service is gone by then.
  MainTask::Start(deps_.executor, [weak, target, completion]() -> asio::awaitable<void> {
    auto self = weak.lock();
    auto state = self ? self->deps_.state.lock() : nullptr;
    if (self && state) {
      const auto& challenge = state->resource_authentication_challenge.Peek();
      const auto kind = state->GetResourceReauthentication();
      if (target == NotificationTarget::kReauthenticate && challenge && kind) {
        state->StartResourceReauthentication(challenge->resource_id, *kind);
      } else if (self->deps_.open_dashboard) {
        // Also taken by a re-authentication click whose challenge has ended meanwhile: that target
        // has no page, so the dashboard opens on home.
        self->deps_.open_dashboard(DashboardTabOf(target).value_or(models::DashboardTab::kHome));
      }
    }
    if (completion) completion();
    co_return;
  });
}

}  // namespace corvane::app::notify
