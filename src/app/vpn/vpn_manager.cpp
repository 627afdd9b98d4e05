/*
 * Runs the app's packet tunnel: starts and stops it, edits the provider dictionary stored with its
 * configuration and pushes settings to it while it runs. A connect or disconnect first records
 * what is wanted and raises a generation number; coroutines test these again after their waits, to
 * learn whether a newer request has replaced them. Status notices arrive through the observer set
 * up at creation, and either clear the session's state or take up a tunnel that was started
 * elsewhere. Settings writes form a queue through provider_persist_task_. The shared members are
 * used without locks, with the work posted to options_.executor.
 */
#include "app/vpn/vpn_manager.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <limits>
#include <map>

#include "app/state/app_state.h"
#include "app/vpn/vpn_profile.h"
#include "base/utf8.h"
#include "logvalue/logvalue.h"

namespace corvane::app::vpn {

namespace asio = boost::asio;
using extshared::VPNStatus;
using models::ConnectionState;
using state::SecureDNSRuntimeState;
using tunnelsettings::TunnelSettings;
using Purpose = VPNManager::ConnectionPurpose;
using ProviderDict = std::map<std::string, std::string>;

namespace {

// Bounds the wait in a purpose switch and in DisconnectAndWait. Polled at 100 ms, that is about
// 100 status reads before giving up.
constexpr Duration kStopWaitLimit = std::chrono::seconds(10);
constexpr Duration kPollInterval = std::chrono::milliseconds(100);
// Counted from the connected status, not from the start request, because the timer is set when
// kConnected is handled.
constexpr Duration kConfirmTimeout = std::chrono::seconds(10);

// kInvalid counts as down, so a configuration that is no longer valid can't hold a stop loop until
// its deadline. Any other status, such as kConnecting, keeps the loop polling.
bool IsDown(VPNStatus s) {
  return s == VPNStatus::kDisconnected || s == VPNStatus::kInvalid;
}

// A reasserting tunnel counts as running, so a connect reuses it instead of starting again.
// kConnecting does not count; ConnectSteps tests for it separately.
bool IsRunning(VPNStatus s) {
  return s == VPNStatus::kConnected || s == VPNStatus::kReasserting;
}

// The purpose as the log's case name.
const char* CaseName(Purpose p) {
  switch (p) {
    case Purpose::kNone:
      return "none";
    case Purpose::kDnsOnly:
      return "dnsOnly";
    case Purpose::kFull:
      return "full";
  }
  return "none";
}

// A missing protocol, dictionary or key all give nullopt, so callers need one fallback only. The
// result is a copy and survives later edits of the dictionary.
std::optional<std::string> ProviderValue(const TunnelManager& m, const char* key) {
  if (!m.configuration.protocol || !m.configuration.protocol->provider_configuration) {
    return std::nullopt;
  }
  const auto& pc = *m.configuration.protocol->provider_configuration;
  auto it = pc.find(key);
  if (it == pc.end()) return std::nullopt;
  return it->second;
}

bool HasDNS(const std::optional<TunnelSettings>& s) {
  return s && s->dns.has_value();
}

// The three keys a connect writes and the signed-out gate removes.
void ClearConnectionConfiguration(ProviderDict& pc) {
  // Erasing an absent key does nothing, so a dictionary without these three keys stays equal to
  // its old self. EnforceSteps relies on that to see whether anything changed.
  pc.erase("tunnelSettings");
  pc.erase("vpnAddress");
  pc.erase("tunnelPurpose");
}

std::string ErrText(const base::Error& err) {
  return logvalue::LogValue(err.Message());
}

}  // namespace

// These texts are compared with the stored tunnelPurpose by PurposeFromProfileValue, so both must
// change together. They differ from CaseName: kDnsOnly is "dns-only" here and "dnsOnly" there.
std::string_view VPNManager::ProfileValue(Purpose purpose) {
  switch (purpose) {
    case Purpose::kNone:
      return "none";
    case Purpose::kDnsOnly:
      return "dns-only";
    case Purpose::kFull:
      return "full";
  }
  return "none";
}

// The match is exact. Unknown text gives nullopt and not kNone, so callers that use
// value_or(kFull) treat such a profile as a full tunnel.
std::optional<Purpose> VPNManager::PurposeFromProfileValue(std::string_view text) {
  if (text == "none") return Purpose::kNone;
  if (text == "dns-only") return Purpose::kDnsOnly;
  if (text == "full") return Purpose::kFull;
  return std::nullopt;
}

// An address alone is not enough: with no route, DNS or exit the answer is false, and
// AdoptOrSyncSteps then only syncs the address.
bool VPNManager::IsAdoptableSettings(const TunnelSettings& s) {
  return !s.vpn_address.empty() && (!s.routes.empty() || s.dns || s.exit);
}

// The order of the tests sets the precedence. A connected tunnel with active DNS but an
// unreachable daemon gives kDaemonUnavailable, and a tunnel that isn't running gives kNotConnected
// whatever the two flags are.
SecureDNSRuntimeState VPNManager::SecureDNSRuntimeStateFor(VPNStatus provider_status,
                                                           bool active_has_dns,
                                                           bool daemon_running) {
  if (!IsRunning(provider_status)) return SecureDNSRuntimeState::kNotConnected;
  if (!daemon_running) return SecureDNSRuntimeState::kDaemonUnavailable;
  if (active_has_dns) return SecureDNSRuntimeState::kActive;
  return SecureDNSRuntimeState::kSettingsPending;
}

// 41 gives 42. At the maximum the process ends, since signed overflow is undefined and a repeated
// number could make a stale connect look current.
std::int64_t VPNManager::NextGeneration(std::int64_t generation) {
  if (generation == std::numeric_limits<std::int64_t>::max()) std::abort();
  return generation + 1;
}

// ---- Construction ----

VPNManager::VPNManager(Options options)
    : options_(std::move(options)),
      stop_reasons_(options_.shared_folder.empty() ? SharedFolderForCurrentUser()
                                                   : options_.shared_folder) {
  // Unset clocks get real ones here, so later code can use wall_now and boot without testing for
  // null.
  if (!options_.wall_now) options_.wall_now = [] { return std::chrono::system_clock::now(); };
  if (options_.boot == nullptr) options_.boot = &BootClock();
}

// The store, the observer and the first task are set up here and not in the constructor, because
// weak and shared pointers to the manager exist only once a shared_ptr owns it.
std::shared_ptr<VPNManager> VPNManager::Create(Options options) {
  std::shared_ptr<VPNManager> vpn(new VPNManager(std::move(options)));
  ProfileStore::Options o;
  o.kind = ProviderKind::kPacketTunnel;
  o.display_name = "Corvane";
  o.log = vpn->options_.log;
  auto configurations = vpn->options_.configurations;
  if (vpn->options_.no_saved_configs) {
    // The store is given an empty list in place of the saved configurations; make_empty stays the
    // same in both cases.
    o.load_all = []() -> asio::awaitable<base::Result<TunnelConfigurations::Managers>> {
      co_return TunnelConfigurations::Managers{};
    };
  } else {
    o.load_all = [configurations] { return configurations->LoadAll(ProviderKind::kPacketTunnel); };
  }
  o.make_empty = [configurations] {
    return configurations->MakeEmpty(ProviderKind::kPacketTunnel);
  };
  vpn->store_ = ProfileStore::Create(vpn->options_.executor, std::move(o));

  // Each status is read when its notice comes and handled on a later turn, for this app's
  // configuration only.
  std::weak_ptr<VPNManager> weak = vpn;
  vpn->status_observer_ = configurations->ObserveStatus([weak](TunnelConnection& c) {
    auto self = weak.lock();
    if (!self) return;
    const VPNStatus status = c.Status();
    // Kept only to compare addresses. It is not dereferenced on the later turn, when the
    // connection may be gone.
    const TunnelConnection* conn = &c;
    asio::post(self->options_.executor, [weak, status, conn] {
      auto self = weak.lock();
      if (!self) return;
      const auto& m = self->store_->Manager();
      // Compared with the configuration held when the notice is handled, so a notice for one
      // replaced in the meantime is dropped.
      if (m && &m->Connection() == conn) self->HandleStatusChange(status);
    });
  });
  // A tunnel that was up before the app started may send no status change, so it is looked for
  // once here. The body holds a strong reference, which keeps the manager alive until the task
  // ends.
  vpn->adopt_task_ = MainTask::Start(vpn->options_.executor, [vpn]() -> asio::awaitable<void> {
    co_await vpn->AdoptSessionIfAlreadyConnected();
  });
  return vpn;
}

// Queued settings writes need no cancelling: they hold a weak pointer while they wait and return
// when it can't be locked.
VPNManager::~VPNManager() {
  store_->CancelLoad();
  CancelConfirmTask();
}

// The body runs as a task of its own and the caller only waits for it. Callers capture a strong
// self in the body, so the manager lives as long as the steps run.
asio::awaitable<void> VPNManager::Own(std::function<asio::awaitable<void>()> body) {
  MainTask task = MainTask::Start(options_.executor, std::move(body));
  co_await task.Wait();
}

void VPNManager::Spawn(std::function<asio::awaitable<void>()> body) {
  // On a later turn, as background work starts.
  MainTask::Start(options_.executor, [body = std::move(body)]() -> asio::awaitable<void> {
    // Puts the body behind work already queued. A connect can come in between, which is why the
    // spawned bodies that stop the tunnel test desired_connect_ again.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await body();
  });
}

void VPNManager::CancelConfirmTask() {
  // Cancelling makes the sleep throw, and the task then returns without touching the connection
  // state. The handle is reset so that a second call does nothing.
  if (confirm_task_) confirm_task_.Cancel();
  confirm_task_ = MainTask();
}

// ---- Profile operations ----

asio::awaitable<bool> VPNManager::HasInstalledProfile() {
  co_return (co_await store_->LoadedManager()) != nullptr;
}

// A default base::Error means success; one that tests true is a failure, as with the saves below.
asio::awaitable<base::Error> VPNManager::InstallProfile() {
  auto m = co_await store_->Ensure();
  if (!m) co_return m.error();
  co_return base::Error();
}

asio::awaitable<bool> VPNManager::ReloadInstalledProfile() {
  co_await store_->Reload();
  co_return store_->Manager() != nullptr;
}

// ---- Intent ----

void VPNManager::RaiseGeneration() {
  connection_generation_ = NextGeneration(connection_generation_);
}

// A connect that captured generation 7 fails this test once a disconnect has raised the number to
// 8, even if a later connect wants the same purpose.
bool VPNManager::IsCurrentConnectionIntent(std::int64_t generation, Purpose purpose) const {
  return generation == connection_generation_ && desired_connect_ && desired_purpose_ == purpose;
}

// Nothing here suspends, so a waiting connect sees the change at its next check. active_purpose_
// is left alone, because the tunnel may go on running until it is stopped.
void VPNManager::AbandonConnectIntent() {
  stop_reasons_.Clear();
  RaiseGeneration();
  desired_connect_ = false;
  start_requested_ = false;
  desired_purpose_ = Purpose::kNone;
  CancelConfirmTask();
}

bool VPNManager::OnDemandDesired() const {
  // Read afresh each time; absent or not a Boolean counts as on.
  auto app = options_.app.lock();
  if (!app || app->Defaults() == nullptr) return true;
  auto v = app->Defaults()->GetBool("autoConnect");
  return v.Present() ? v.value() : true;
}

// The value a connect writes to the on-demand flag, so desired_connect_ must be set first. With
// autoConnect false, a DNS-only connect still gives true and a full one gives false.
bool VPNManager::ArmedValue() const {
  if (!desired_connect_) return false;
  if (dns_only_connect_) return true;
  return OnDemandDesired();
}

// Gives nullopt both for a missing key and for text that names no purpose.
std::optional<Purpose> VPNManager::ProfilePurpose(const TunnelManager& m) const {
  auto text = ProviderValue(m, "tunnelPurpose");
  if (!text) return std::nullopt;
  return PurposeFromProfileValue(*text);
}

// Acts only while the app is connecting, so a late failure can't overwrite a state the app has
// reached since.
void VPNManager::SurfaceConnectFailure(const std::string& message) {
  auto app = options_.app.lock();
  if (app && app->connection.Peek().IsConnecting()) {
    app->connection.Set(ConnectionState::Error(message));
  }
}

// ---- Connect ----

asio::awaitable<void> VPNManager::Connect(std::string vpn_address,
                                          std::optional<TunnelSettings> settings, bool dns_only) {
  auto self = shared_from_this();
  std::function<asio::awaitable<void>()> body = [self, vpn_address = std::move(vpn_address),
                                                 settings = std::move(settings),
                                                 dns_only]() -> asio::awaitable<void> {
    co_await self->ConnectSteps(vpn_address, settings, dns_only);
  };
  co_await Own(std::move(body));
}

// Also called directly by ApplySteps and AdoptOrSyncSteps to take over a running tunnel. The
// intent is recorded before the first wait; after that, each stage goes on only if this connect is
// still the current one. Arguments are taken by value because they are needed after the waits.
asio::awaitable<void> VPNManager::ConnectSteps(std::string vpn_address,
                                               std::optional<TunnelSettings> settings,
                                               bool dns_only) {
  auto self = shared_from_this();
  const Purpose purpose = dns_only ? Purpose::kDnsOnly : Purpose::kFull;
  const std::string purpose_text(ProfileValue(purpose));
  // 1, 2. A start by the app makes an old stop reason irrelevant.
  stop_reasons_.Clear();
  RaiseGeneration();
  // Captured after the raise and before any wait, so this number identifies this connect in the
  // checks below.
  const std::int64_t generation = connection_generation_;
  desired_connect_ = true;
  dns_only_connect_ = dns_only;
  desired_purpose_ = purpose;
  // 3.
  if (!dns_only && settings) latest_settings_ = settings;
  // 4.
  auto ensured = co_await store_->Ensure();
  if (!ensured) {
    options_.log.Error("vpn.profile.install_failed", {{"err", ErrText(ensured.error())}});
    SurfaceConnectFailure("Couldn't install the VPN configuration");
    co_return;
  }
  Manager m = *ensured;
  // 5.
  if (!IsCurrentConnectionIntent(generation, purpose)) {
    options_.log.Info("vpn.connect.skipped", {{"reason", "intent_changed"},
                                              {"stage", "profile_ready"},
                                              {"generation", generation},
                                              {"purpose", purpose_text}});
    co_return;
  }
  // 6. What runs, when this manager does not know: what the configuration was written for.
  Purpose running = active_purpose_;
  // The stored purpose has to be read before ApplyOnDemandConfig is given the new one to write. A
  // profile without a readable purpose counts as full.
  if (running == Purpose::kNone) running = ProfilePurpose(*m).value_or(Purpose::kFull);
  const VPNStatus status = m->Connection().Status();
  // A tunnel still connecting for the old purpose has to be stopped too. One that is down needs no
  // stop, whatever the profile says.
  if (RequiresTunnelRestart(running, purpose) &&
      (IsRunning(status) || status == VPNStatus::kConnecting)) {
    // False means that the switch was overtaken, timed out or could not confirm on-demand off.
    // Nothing is saved or started after that.
    if (!co_await StopForPurposeTransition(m, generation, purpose)) co_return;
    // Still needed after a true result: the stop loop looks at the status before the intent, so it
    // can report success although the intent changed during its last sleep.
    if (!IsCurrentConnectionIntent(generation, purpose)) {
      options_.log.Info("vpn.connect.skipped", {{"reason", "intent_changed"},
                                                {"stage", "old_purpose_stopped"},
                                                {"generation", generation},
                                                {"purpose", purpose_text}});
      co_return;
    }
  }
  // 7.
  const bool persisted = co_await ApplyOnDemandConfig(*m, vpn_address, settings, purpose_text,
                                                      ArmedValue(), options_.log);
  // 8.
  const bool current = IsCurrentConnectionIntent(generation, purpose);
  // If the intent is still current in here, the save failed and this connect clears up after
  // itself. If not, a newer request owns the intent fields, and they must not be reset.
  if (!MayStartTunnel(persisted, current)) {
    if (current) {
      // The save failed: the intent ends, and the tunnel with it.
      RaiseGeneration();
      desired_connect_ = false;
      dns_only_connect_ = false;
      start_requested_ = false;
      desired_purpose_ = Purpose::kNone;
      // The flag can be on in memory although the save failed. It goes off before the stop, since
      // an active rule could bring the tunnel back. If this save fails as well, the error is
      // logged and the stop still follows.
      if (m->configuration.on_demand_enabled) {
        m->configuration.on_demand_enabled = false;
        if (base::Error err = co_await m->SaveToPreferences()) {
          options_.log.Error("vpn.on_demand.disable_failed",
                             {{"reason", "profile_save_failed"}, {"err", ErrText(err)}});
        }
      }
      m->Connection().StopVPNTunnel();
      SurfaceConnectFailure("Couldn't save the VPN configuration");
      co_return;
    }
    options_.log.Info("vpn.connect.skipped", {{"reason", "intent_changed"},
                                              {"stage", "on_demand_saved"},
                                              {"generation", generation},
                                              {"purpose", purpose_text}});
    // A newer connect owns the on-demand flag and has written, or will write, its own value;
    // only when the intent was dropped does the flag this connect armed go off again.
    if (!desired_connect_ && m->configuration.on_demand_enabled) {
      m->configuration.on_demand_enabled = false;
      if (base::Error err = co_await m->SaveToPreferences()) {
        options_.log.Error("vpn.on_demand.disable_failed",
                           {{"reason", "intent_changed"}, {"err", ErrText(err)}});
      }
    }
    co_return;
  }
  // 9. Start, or reuse what runs.
  TunnelConnection& connection = m->Connection();
  // The status is read afresh, because the tunnel may have come up or gone down during the save.
  if (IsRunning(connection.Status())) {
    // start_requested_ is not set on this path, since no start was made.
    active_purpose_ = purpose;
    stop_reasons_.Clear();
    // When this holds, the DNS flag is restored without a push. Otherwise ApplySteps handles the
    // settings and changes the flag only when the tunnel answers ok.
    if (ReusedSessionRestoresDNSRuntime(purpose, HasDNS(settings))) {
      active_has_dns_ = true;
      co_return;
    }
    // This can't loop back into ConnectSteps: desired_connect_ is set, which makes
    // ShouldAdoptRunningSession false.
    if (settings) co_await ApplySteps(*settings);
    co_return;
  }
  options_.log.Debug("vpn.tunnel.starting", {{"generation", generation},
                                             {"purpose", purpose_text},
                                             {"status", static_cast<int>(connection.Status())}});
  std::map<std::string, std::string> start_options{{"vpnAddress", vpn_address}};
  if (settings) {
    // Encoded settings that aren't valid UTF-8 are left out, and the tunnel is started with the
    // address alone.
    std::string encoded = settings->Encoded();
    if (base::ValidUTF8(encoded)) start_options["tunnelSettings"] = std::move(encoded);
  }
  if (base::Error err = connection.StartTunnel(std::move(start_options))) {
    // 10.
    options_.log.Error("vpn.tunnel.start_failed", {{"err", ErrText(err)}});
    SurfaceConnectFailure("Couldn't start the tunnel");
    co_return;
  }
  // Set only once the start was accepted. HandleStatusChange uses it to tell the app's own start
  // from a tunnel brought up in another way, and sets the confirmation timer only for the app's
  // own.
  start_requested_ = true;
  active_purpose_ = purpose;
  active_has_dns_ = HasDNS(settings);
}

// ---- Purpose transitions ----

asio::awaitable<bool> VPNManager::StopForPurposeTransition(Manager m, std::int64_t generation,
                                                           Purpose next) {
  auto self = shared_from_this();
  // Keeps the flag true for the whole coroutine and clears it on every return. HandleStatusChange
  // hands it to MayDisarmOnDemand, so a stop made here can be told from one made by the user. self
  // is declared earlier and so destroyed later, which keeps the referenced member alive.
  struct InFlight {
    bool& flag;
    explicit InFlight(bool& f) : flag(f) { flag = true; }
    ~InFlight() { flag = false; }
  } in_flight(transition_in_flight_);
  // 2, 3. On-demand off first, or the system would bring the old tunnel straight back.
  const bool was_on = m->configuration.on_demand_enabled;
  m->configuration.on_demand_enabled = false;
  // Stays true if the flag was off already. Otherwise it is true only when both the save and the
  // reload succeed and the reloaded flag is off.
  bool confirmed_off = true;
  if (was_on) {
    base::Error err = co_await m->SaveToPreferences();
    // Reads the configuration back, so the flag tested below is the stored one and not the value
    // just assigned in memory.
    if (!err) err = co_await m->LoadFromPreferences();
    if (err) {
      options_.log.Error("vpn.on_demand.disable_failed",
                         {{"reason", "purpose_transition"}, {"err", ErrText(err)}});
      confirmed_off = false;
    } else {
      confirmed_off = !m->configuration.on_demand_enabled;
    }
  }
  // 4.
  if (!IsCurrentConnectionIntent(generation, next)) co_return false;
  // 5.
  start_requested_ = false;
  // With start_requested_ cleared, the notice this stop causes leaves HandleStatusChange early
  // unless it disarms on-demand, so the app isn't shown a disconnect in the middle of the switch.
  m->Connection().StopVPNTunnel();
  const Duration deadline = options_.boot->Now() + kStopWaitLimit;
  // 6.
  for (;;) {
    // Tested before the intent and the deadline: a tunnel already down needs no sleep, and one
    // that goes down during the last sleep still counts.
    if (IsDown(m->Connection().Status())) {
      active_purpose_ = Purpose::kNone;
      active_has_dns_ = false;
      start_requested_ = false;
      // The next tunnel has not received these bytes. If they were kept, ApplySteps would take the
      // same settings for a repeat and skip the push.
      last_pushed_settings_.reset();
      // Being down is not enough by itself: with on-demand unconfirmed, the old tunnel could
      // return, so the switch is given up with an error.
      if (MayStartPurposeTransition(confirmed_off, true)) co_return true;
      m->Connection().StopVPNTunnel();
      SurfaceConnectFailure("Couldn't confirm on-demand was off, so the old tunnel was stopped");
      co_return false;
    }
    // The newer request now decides about the tunnel, so no failure is shown.
    if (!IsCurrentConnectionIntent(generation, next)) co_return false;
    if (options_.boot->Now() < deadline) {
      try {
        co_await options_.boot->Sleep(kPollInterval);
      } catch (const std::exception&) {
        // The manager's own task is never cancelled; a failed sleep only ends this poll.
      }
      continue;
    }
    SurfaceConnectFailure("Timed out switching network settings");
    co_return false;
  }
}

// ---- On-demand ----

asio::awaitable<void> VPNManager::SetOnDemandEnabled(bool enabled) {
  Manager m = store_->Manager();
  // Without a loaded configuration, or with the flag already as wanted, there is nothing to save.
  if (!m || m->configuration.on_demand_enabled == enabled) co_return;
  m->configuration.on_demand_enabled = enabled;
  if (base::Error err = co_await m->SaveToPreferences()) {
    options_.log.Error("vpn.on_demand.save_failed",
                       {{"enabled", enabled ? "true" : "false"}, {"err", ErrText(err)}});
  }
}

// The intent ends at once, while the save and the stop wait for a later turn, because the status
// handler that calls this can't suspend. desired_connect_ is tested before and after the save, so
// a connect begun meanwhile keeps its tunnel.
void VPNManager::DisarmOnDemandAfterUnexpectedStop() {
  const Manager& m = store_->Manager();
  options_.log.Info("vpn.on_demand.changed",
                    {{"enabled", false},
                     {"reason", "user_initiated_stop"},
                     {"was_enabled", m && m->configuration.on_demand_enabled}});
  RaiseGeneration();
  desired_connect_ = false;
  dns_only_connect_ = false;
  desired_purpose_ = Purpose::kNone;
  if (auto app = options_.app.lock()) app->MarkUserDisconnectedExternally();
  auto self = shared_from_this();
  Spawn([self]() -> asio::awaitable<void> {
    if (self->desired_connect_) co_return;
    co_await self->SetOnDemandEnabled(false);
    if (self->desired_connect_) co_return;
    if (const Manager& m = self->store_->Manager()) m->Connection().StopVPNTunnel();
  });
}

// ---- Disconnecting ----

void VPNManager::Disconnect() {
  // Ends the intent on this turn; the slower save and stop follow in the spawned body.
  AbandonConnectIntent();
  auto self = shared_from_this();
  Spawn([self]() -> asio::awaitable<void> {
    if (self->desired_connect_) co_return;
    // Comes before the stop, since a rule still in force could start the tunnel again.
    co_await self->SetOnDemandEnabled(false);
    // A connect may have begun during the save, and a stop now would end its tunnel.
    if (self->desired_connect_) co_return;
    // No wait for the store's first load: a configuration not yet read runs nothing of ours.
    if (const Manager& m = self->store_->Manager()) m->Connection().StopVPNTunnel();
  });
}

asio::awaitable<void> VPNManager::DisconnectAndWait() {
  auto self = shared_from_this();
  std::function<asio::awaitable<void>()> body = [self]() -> asio::awaitable<void> {
    co_await self->DisconnectAndWaitSteps();
  };
  co_await Own(std::move(body));
}

// Unlike Disconnect, this also forgets the settings and waits for the tunnel to go down. It
// returns in the same way on success, on timeout and when a connect takes over; the timeout is
// only logged.
asio::awaitable<void> VPNManager::DisconnectAndWaitSteps() {
  AbandonConnectIntent();
  // Forgotten before the first wait, so a replay already queued finds that its settings are no
  // longer the latest and gives up.
  latest_settings_.reset();
  last_pushed_settings_.reset();
  co_await SetOnDemandEnabled(false);
  Manager m = store_->Manager();
  if (desired_connect_ || !m) co_return;
  m->Connection().StopVPNTunnel();
  const Duration deadline = options_.boot->Now() + kStopWaitLimit;
  for (;;) {
    const VPNStatus status = m->Connection().Status();
    if (IsDown(status)) {
      // Cleared here too, because the caller may go on before the posted status notice is handled.
      active_purpose_ = Purpose::kNone;
      active_has_dns_ = false;
      co_return;
    }
    if (desired_connect_) co_return;
    if (options_.boot->Now() < deadline) {
      try {
        co_await options_.boot->Sleep(kPollInterval);
      } catch (const std::exception&) {
        // Only this poll ends; the status or the deadline ends the wait.
      }
      continue;
    }
    options_.log.Error("vpn.account_switch.disconnect_failed",
                       {{"reason", "timeout"}, {"status", static_cast<int>(status)}});
    co_return;
  }
}

asio::awaitable<void> VPNManager::EnforceDisconnectedNoOnDemand() {
  auto self = shared_from_this();
  std::function<asio::awaitable<void>()> body = [self]() -> asio::awaitable<void> {
    co_await self->EnforceSteps();
  };
  co_await Own(std::move(body));
}

// Strips the connection keys and the on-demand flag from the stored profile and stops the tunnel;
// if that can't be saved, the profile itself is removed. A connect begun during one of the waits
// changes the generation, and the stop and the removal are then skipped.
asio::awaitable<void> VPNManager::EnforceSteps() {
  // 1.
  RaiseGeneration();
  const std::int64_t generation = connection_generation_;
  desired_connect_ = false;
  dns_only_connect_ = false;
  start_requested_ = false;
  desired_purpose_ = Purpose::kNone;
  stop_reasons_.Clear();
  latest_settings_.reset();
  last_pushed_settings_.reset();
  CancelConfirmTask();
  // 2, 3. A queued settings write finishes before the same dictionary is edited here.
  Manager m = co_await store_->LoadedManager();
  if (!m) co_return;
  // The handle is copied, since another write may replace the member during the wait.
  if (MainTask pending = provider_persist_task_) co_await pending.Wait();
  // 4.
  auto still_current = [&] { return connection_generation_ == generation && !desired_connect_; };
  // Edits made after a newer connect has taken over could remove the keys it has written.
  if (!still_current()) co_return;
  // 5, 6.
  const bool was_on = m->configuration.on_demand_enabled;
  m->configuration.on_demand_enabled = false;
  bool dict_changed = false;
  if (m->configuration.protocol) {
    auto& stored = m->configuration.protocol->provider_configuration;
    // An absent dictionary is compared as an empty one, so it stays absent if there is nothing to
    // remove. A dictionary with vpnAddress and one unrelated key keeps the unrelated key and sets
    // dict_changed; one with only the unrelated key leaves it false.
    ProviderDict cleared = stored.value_or(ProviderDict{});
    ClearConnectionConfiguration(cleared);
    if (cleared != stored.value_or(ProviderDict{})) {
      stored = std::move(cleared);
      dict_changed = true;
    }
  }
  // Does not test the intent itself, so still_current() has to hold before each call.
  auto stop = [&] {
    active_purpose_ = Purpose::kNone;
    active_has_dns_ = false;
    m->Connection().StopVPNTunnel();
  };
  // 7.
  if (!dict_changed && !was_on) {
    // Nothing needs saving, but the tunnel may still be running, so it is stopped all the same.
    if (still_current()) stop();
    co_return;
  }
  // 8.
  base::Error err = co_await m->SaveToPreferences();
  if (!err) {
    if (still_current()) stop();
    co_return;
  }
  options_.log.Error("vpn.signed_out_gate.clear_failed",
                     {{"action", "remove_profile"}, {"err", ErrText(err)}});
  if (!still_current()) co_return;
  stop();
  // What cannot be cleared must not stay behind with its keys and its on-demand rule.
  if (base::Error removed = co_await store_->Remove(m)) {
    options_.log.Error("vpn.signed_out_gate.remove_failed", {{"err", ErrText(removed)}});
  }
}

// ---- Tunnel settings ----

asio::awaitable<void> VPNManager::ApplyTunnelSettings(TunnelSettings settings) {
  auto self = shared_from_this();
  std::function<asio::awaitable<void>()> body =
      [self, settings = std::move(settings)]() -> asio::awaitable<void> {
    co_await self->ApplySteps(settings);
  };
  co_await Own(std::move(body));
}

// Stores the settings in the profile, then pushes them to a running tunnel unless it last accepted
// the same bytes. s is used after the waits, so the caller must keep it alive; ConnectSteps and
// ReplayTunnelSettings pass their own by-value parameters.
asio::awaitable<void> VPNManager::ApplySteps(const TunnelSettings& s) {
  auto self = shared_from_this();
  // 1. Only a full intent takes them; otherwise they may let this manager take over a full
  // tunnel that runs without it.
  if (desired_purpose_ != Purpose::kFull) {
    if (IsAdoptableSettings(s) && ShouldAdoptRunningSession()) {
      options_.log.Info("vpn.session_adoption.started");
      // ConnectSteps makes the purpose kFull and may call this method again for the reused tunnel;
      // that second pass gets beyond the purpose test.
      co_await ConnectSteps(s.vpn_address, s, false);
    }
    co_return;
  }
  // 2, 3. Encoded once: the persisted text, the compared bytes and the pushed message.
  latest_settings_ = s;
  auto encoded = std::make_shared<const std::string>(s.Encoded());
  // 4.
  auto live = [this] {
    const Manager& m = store_->Manager();
    return m && IsRunning(m->Connection().Status());
  };
  // While a connect is wanted but the tunnel isn't up, the write is left out, as the connect
  // writes the dictionary itself. latest_settings_ is replayed when kConnected arrives.
  if (!desired_connect_ || live()) {
    co_await PersistProviderConfig(std::make_shared<const TunnelSettings>(s), encoded);
    // Newer settings are pushed by their own call, and forgotten ones must not be pushed at all.
    if (!(latest_settings_ == s)) co_return;
  }
  // 5, 6.
  if (last_pushed_settings_ == *encoded) co_return;
  Manager m = store_->Manager();
  if (!m || !IsRunning(m->Connection().Status())) co_return;
  // 7, 8.
  auto reply = co_await m->Connection().SendProviderMessage(*encoded);
  // Locked only after the reply, so the wait doesn't keep the app alive.
  auto app = options_.app.lock();
  if (!reply) {
    options_.log.Error("vpn.settings_push.send_failed", {{"err", ErrText(reply.error())}});
    // The app gets an error text when the push fails or is refused, and nullopt when it is
    // accepted.
    if (app) app->CompleteExitNetworkApplication(s, reply.error().Message());
    co_return;
  }
  std::string text = *reply;
  // An empty or unreadable reply is turned into "no_reply" and then handled as a refusal.
  if (text.empty() || !base::ValidUTF8(text)) text = "no_reply";
  if (text == "ok") {
    // Remembered only after "ok", so settings that failed or were refused are pushed again when
    // they next come.
    last_pushed_settings_ = *encoded;
    active_has_dns_ = s.dns.has_value();
    if (app) app->CompleteExitNetworkApplication(s, std::nullopt);
    co_return;
  }
  options_.log.Error("vpn.settings_push.rejected", {{"reply", logvalue::LogValue(text)}});
  if (app) app->CompleteExitNetworkApplication(s, text);
}

// Run after the tunnel connects. The write in here happens whether or not a connect is wanted; if
// ApplySteps then writes as well, it finds the same text stored and saves nothing.
asio::awaitable<void> VPNManager::ReplayTunnelSettings(TunnelSettings s) {
  if (!(latest_settings_ == s)) co_return;
  co_await PersistProviderConfig(std::make_shared<const TunnelSettings>(s),
                                 std::make_shared<const std::string>(s.Encoded()));
  if (!(latest_settings_ == s)) co_return;
  co_await ApplySteps(s);
}

asio::awaitable<void> VPNManager::PersistProviderConfig(std::shared_ptr<const TunnelSettings> s,
                                                        std::shared_ptr<const std::string> text) {
  // Taken at the call and not when the task runs, so a connect or disconnect in between shows up
  // as a changed generation.
  const std::int64_t captured = connection_generation_;
  MainTask previous = provider_persist_task_;
  std::weak_ptr<VPNManager> weak = weak_from_this();
  MainTask mine = MainTask::Start(
      options_.executor, [weak, previous, captured, s, text]() -> asio::awaitable<void> {
        // Starts on a later turn, so a burst of settings meets only its newest here.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Each write waits for the one before it, so queued writes don't edit and save the
        // dictionary at the same time.
        if (previous) co_await previous.Wait();
        auto self = weak.lock();
        if (!self) co_return;
        // Judged after the wait, during which newer settings may have arrived or a disconnect may
        // have dropped them. No latest settings counts as not current.
        const bool settings_current = self->latest_settings_ && *self->latest_settings_ == *s;
        if (!MayCommitProfileMutation(captured, self->connection_generation_, settings_current)) {
          co_return;
        }
        Manager m = self->store_->Manager();
        if (!m || !m->configuration.protocol) co_return;
        auto& pc = m->configuration.protocol->provider_configuration;
        if (pc && !pc->empty()) {
          auto it = pc->find("tunnelSettings");
          // The stored text is already this one, so the save is spared.
          if (it != pc->end() && it->second == *text) co_return;
        }
        // Written in place: the old text need not be copied to be replaced.
        if (!pc) pc.emplace();
        (*pc)["tunnelSettings"] = *text;
        (*pc)["vpnAddress"] = s->vpn_address;
        if (base::Error err = co_await m->SaveToPreferences()) {
          self->options_.log.Error("vpn.provider_config.persist_failed", {{"err", ErrText(err)}});
        }
      });
  // Replaced before the wait below, so the next call queues behind this write.
  provider_persist_task_ = mine;
  co_await mine.Wait();
}

// Works only while no connect is wanted, because a connect writes the address itself. An empty
// address never replaces a stored one.
asio::awaitable<void> VPNManager::SyncVPNAddress(std::string address) {
  if (desired_connect_ || address.empty()) co_return;
  Manager m = store_->Manager();
  if (!m || !m->configuration.protocol) co_return;
  auto& pc = m->configuration.protocol->provider_configuration;
  if (pc && !pc->empty()) {
    auto it = pc->find("vpnAddress");
    if (it != pc->end() && it->second == address) co_return;
  }
  // The other keys are carried over, and a missing dictionary is created.
  ProviderDict next = pc.value_or(ProviderDict{});
  next["vpnAddress"] = address;
  pc = std::move(next);
  if (base::Error err = co_await m->SaveToPreferences()) {
    options_.log.Error("vpn.vpn_address.sync_failed", {{"err", ErrText(err)}});
  }
}

SecureDNSRuntimeState VPNManager::GetSecureDNSRuntimeState() const {
  const Manager& m = store_->Manager();
  // No loaded configuration counts as kInvalid, which gives kNotConnected.
  const VPNStatus status = m ? m->Connection().Status() : VPNStatus::kInvalid;
  auto app = options_.app.lock();
  // A tracked read, so a view that shows it hears of the daemon's reachability.
  const bool daemon_running = app && app->daemon_reachable_for_display.Get();
  return SecureDNSRuntimeStateFor(status, active_has_dns_, daemon_running);
}

// ---- Status changes ----

void VPNManager::HandleStatusChange(VPNStatus status) {
  auto self = shared_from_this();
  const Manager m = store_->Manager();
  switch (status) {
    case VPNStatus::kInvalid:
    case VPNStatus::kDisconnected: {
      // Both values are saved before they are reset below, because SurfaceDisconnected logs what
      // held before the stop.
      const bool was_requested = start_requested_;
      const Purpose was_purpose = active_purpose_;
      active_purpose_ = Purpose::kNone;
      bool disarmed = false;
      // The reason is read only when it could matter, and then used up.
      if (m && MayDisarmOnDemand(m->configuration.on_demand_enabled, transition_in_flight_)) {
        auto reason = stop_reasons_.Consume(options_.wall_now());
        if (reason == extshared::kStopUserInitiated) {
          DisarmOnDemandAfterUnexpectedStop();
          disarmed = true;
        }
      }
      // Disconnect and the other deliberate stops have already cleared start_requested_, so their
      // notices end here unless on-demand was disarmed.
      if (!disarmed && !start_requested_) return;
      start_requested_ = false;
      CancelConfirmTask();
      last_pushed_settings_.reset();
      active_has_dns_ = false;
      SurfaceDisconnected(status, was_requested, was_purpose);
      return;
    }
    case VPNStatus::kConnected: {
      stop_reasons_.Clear();
      // The tunnel came up without a start from this manager, for example through on-demand. Its
      // purpose and DNS flag are read from the profile at once; a full takeover is tried on a
      // later turn.
      if (!start_requested_ && m) {
        AdoptRunningSession(*m);
        Spawn([self]() -> asio::awaitable<void> {
          co_await self->AdoptRunningSessionFromDaemonSnapshot();
        });
      }
      if (latest_settings_) {
        // The replay compares this copy with latest_settings_ and gives up if newer settings have
        // come.
        TunnelSettings copy = *latest_settings_;
        Spawn(
            [self, copy]() -> asio::awaitable<void> { co_await self->ReplayTunnelSettings(copy); });
      }
      // start_requested_ stays set after connecting, so another kConnected starts the wait over.
      if (start_requested_) ScheduleConfirmationTimeout();
      return;
    }
    // Passing statuses such as kConnecting change nothing here; code that needs them reads the
    // connection's status directly.
    default:
      return;
  }
}

// Each call replaces the running timer. A confirmation need not cancel it, because the state is
// read when it fires: still connecting after 10 seconds becomes an error, and any other state is
// left alone.
void VPNManager::ScheduleConfirmationTimeout() {
  CancelConfirmTask();
  std::weak_ptr<VPNManager> weak = weak_from_this();
  // Captured apart from the manager, so the sleep needs no strong reference to it. The clock must
  // outlive the task.
  Clock* boot = options_.boot;
  confirm_task_ = MainTask::Start(options_.executor, [weak, boot]() -> asio::awaitable<void> {
    try {
      co_await boot->Sleep(kConfirmTimeout);
    } catch (const std::exception&) {
      co_return;  // cancelled
    }
    auto self = weak.lock();
    if (!self) co_return;
    auto app = self->options_.app.lock();
    if (!app) co_return;
    if (app->connection.Peek().IsConnecting()) {
      app->connection.Set(ConnectionState::Error("The service never confirmed the connection"));
    }
  });
}

void VPNManager::SurfaceDisconnected(VPNStatus status, bool start_requested,
                                     Purpose active_purpose) {
  auto app = options_.app.lock();
  if (!app) return;
  options_.log.Info("vpn.tunnel.stopped", {{"status", static_cast<int>(status)},
                                           {"start_requested", start_requested},
                                           {"active_purpose", CaseName(active_purpose)}});
  const ConnectionState& c = app->connection.Peek();
  // An error state is kept, so its message isn't replaced by a plain disconnect.
  if (c.IsConnecting() || c.IsConnected()) app->connection.Set(ConnectionState::Disconnected());
}

// ---- Adoption ----

asio::awaitable<void> VPNManager::AdoptSessionIfAlreadyConnected() {
  // Waits for the configuration to load. What follows only fills in the session's state; it
  // records no intent and pushes nothing.
  Manager m = co_await store_->LoadedManager();
  if (!m || !IsRunning(m->Connection().Status())) co_return;
  stop_reasons_.Clear();
  AdoptRunningSession(*m);
}

// Does nothing once a purpose is known, so the values set by a connect are not replaced by stored
// ones. Without stored settings, DNS counts as absent.
void VPNManager::AdoptRunningSession(const TunnelManager& m) {
  if (active_purpose_ != Purpose::kNone) return;
  active_purpose_ = ProfilePurpose(m).value_or(Purpose::kFull);
  auto text = ProviderValue(m, "tunnelSettings");
  std::optional<TunnelSettings> settings;
  if (text) settings = TunnelSettings::Decode(*text);
  active_has_dns_ = HasDNS(settings);
}

// Decides whether a running tunnel may be taken over without a request from the user. The refusals
// up to the intent test are silent; those about the profile and the tunnel log a reason.
bool VPNManager::ShouldAdoptRunningSession() const {
  auto app = options_.app.lock();
  if (!app) return false;
  if (!app->account.Peek().IsAuthenticated()) return false;
  if (app->daemon_tenant_suspended.Peek()) return false;
  if (app->user_disconnected_this_session.Peek()) return false;
  // A takeover raises the generation, which would cut off a connect already under way.
  if (desired_connect_ || desired_purpose_ != Purpose::kNone) return false;
  const Manager& m = store_->Manager();
  if (!m) {
    options_.log.Debug("vpn.session_adoption.skipped", {{"reason", "profile_not_loaded"}});
    return false;
  }
  const VPNStatus status = m->Connection().Status();
  if (!IsRunning(status)) {
    options_.log.Debug("vpn.session_adoption.skipped",
                       {{"reason", "tunnel_offline"}, {"status", static_cast<int>(status)}});
    return false;
  }
  // A missing or unknown purpose is not equal to kDnsOnly, so such a profile can still be adopted
  // as full.
  if (ProfilePurpose(*m) == Purpose::kDnsOnly) {
    options_.log.Debug("vpn.session_adoption.skipped", {{"reason", "dns_only_profile"}});
    return false;
  }
  return true;
}

asio::awaitable<void> VPNManager::AdoptRunningSessionOrSyncAddress(
    std::string address, std::optional<TunnelSettings> settings) {
  auto self = shared_from_this();
  std::function<asio::awaitable<void>()> body =
      [self, address = std::move(address),
       settings = std::move(settings)]() -> asio::awaitable<void> {
    co_await self->AdoptOrSyncSteps(address, settings);
  };
  co_await Own(std::move(body));
}

asio::awaitable<void> VPNManager::AdoptOrSyncSteps(std::string address,
                                                   std::optional<TunnelSettings> settings) {
  // The settings first: the adoption gate, with its log lines, is asked only for settings
  // that could back a full tunnel.
  if (settings && IsAdoptableSettings(*settings) && ShouldAdoptRunningSession()) {
    co_await ConnectSteps(address, settings, false);
    co_return;
  }
  // Without a takeover only the stored address is refreshed, and SyncVPNAddress skips even that
  // while a connect is wanted.
  co_await SyncVPNAddress(address);
}

// Tries the takeover with the address and settings the daemon client has cached. Without an
// address there is neither a takeover nor a sync.
asio::awaitable<void> VPNManager::AdoptRunningSessionFromDaemonSnapshot() {
  auto app = options_.app.lock();
  if (!app || !app->daemon_client()) co_return;
  auto client = app->SharedDaemonClient();
  const auto address = client->CachedVpnAddress();
  if (!address || address->empty()) co_return;
  auto settings = client->CachedTunnelSettings();
  // Released before the wait, so a long connect or save doesn't keep the app alive.
  app.reset();
  co_await AdoptOrSyncSteps(*address, settings);
}

}  // namespace corvane::app::vpn
