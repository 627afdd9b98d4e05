// The signed-in accounts of this device: stopping the active one (logout, shutdown,
// replacement), parking and switching, the published profile list, and feedback.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "agent/errors.h"
#include "agent/state.h"
#include "base/log.h"
#include "base/strings.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"
#include "dnsos/sysdns.h"
#include "managed/frame.h"
#include "managed/orchestrator.h"
#include "netcheck/netcheck.h"

namespace corvane::managed {

namespace log = base::log;

namespace {

// Limits how long a stop can hang on an unreachable control plane; Logout and switching hold
// resume_mu_ meanwhile.
constexpr base::Duration kDisconnectBound = std::chrono::seconds(3);

// Copies identity fields only; the private key and device token stay out of the published row.
daemon::Profile ProfileRow(std::string id, bool current, const agent::State& s) {
  daemon::Profile p;
  p.id = std::move(id);
  p.current = current;
  p.account = s.account;
  p.email = s.email;
  p.tenant_id = s.tenant_id;
  p.tenant_slug = s.tenant_slug;
  p.tenant_name = s.tenant_name;
  p.device_id = s.device_id;
  p.overlay_ipv4 = s.overlay_ipv4;
  return p;
}

// The minimum a state needs before it is used to call the control plane or is switched to.
bool Complete(const agent::State& s) {
  return !s.private_key.empty() && !s.device_id.empty() && !s.controlplane_url.empty();
}

}  // namespace

// Maps agent errors to the daemon's own. The named conditions are tested before the general
// ControlplaneError, so an error matching both keeps its specific meaning. Anything unrecognised
// passes through unchanged, as does an empty error.
base::Error ControlplaneFailure(const base::Error& err) {
  if (!err) return err;
  if (err.Is(agent::ErrDeviceTokenInvalid)) return daemon::ErrNeedsReauth;
  if (err.Is(agent::ErrBlockedByAdministrator)) return daemon::ErrDeviceBlocked;
  if (err.Is(agent::ErrTenantSuspendedByService)) return daemon::ErrTenantSuspended;
  if (err.Is(agent::ErrSignInPolicyDenied)) {
    return daemon::NewControlplaneRejected(
        {403, "sign_in_policy_denied", "", agent::SignInPolicyReason(err)});
  }
  if (const auto* ce = err.As<agent::ControlplaneError>()) {
    return daemon::NewControlplaneRejected({ce->status, ce->code, ce->message, ce->reason});
  }
  return err;
}

// Built from disk on each call. A failure to read one source doesn't hide the other: without a
// readable active state the parked rows still come back, and the reverse.
std::vector<daemon::Profile> SignedInProfiles(const std::string& state_dir) {
  std::vector<daemon::Profile> rows;
  if (auto active = agent::LoadState(state_dir);
      active.ok() && *active && !(*active)->device_id.empty()) {
    rows.push_back(ProfileRow(agent::ProfileID((*active)->device_id), true, **active));
  }
  if (auto parked = agent::LoadParkedStates(state_dir); parked.ok()) {
    for (const auto& [id, state] : *parked) rows.push_back(ProfileRow(id, false, state));
  } else {
    log::Warn("managed.profile.load_failed", {{"profile", "parked"}, {"err", parked.error()}});
  }
  // Ignores case in names and emails; the id breaks ties so that equal-looking accounts keep the
  // same order between calls.
  std::sort(rows.begin(), rows.end(), [](const daemon::Profile& a, const daemon::Profile& b) {
    const std::string ta = base::ToLower(a.tenant_name), tb = base::ToLower(b.tenant_name);
    if (ta != tb) return ta < tb;
    const std::string ea = base::ToLower(a.email), eb = base::ToLower(b.email);
    if (ea != eb) return ea < eb;
    return a.id < b.id;
  });
  return rows;
}

// Replaces the whole list with what is on disk now, so callers change the state files first and
// publish afterwards.
void ManagedOrchestrator::PublishProfiles() {
  if (store_) store_->SetProfiles(SignedInProfiles(state_dir_));
}

// A failure is only logged, so an unreachable control plane can't keep an account from being
// stopped.
void ManagedOrchestrator::DisconnectBestEffort(const std::optional<agent::State>& state) {
  if (!state || !Complete(*state)) return;
  auto client = NewAgentClient(state->controlplane_url, state->device_token, state->device_id);
  // Its own bound: the caller's context may already have ended (shutdown).
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDisconnectBound);
  base::Error err = client->Disconnect(ctx);
  cancel();
  if (err) {
    log::Warn("managed.disconnect.report_failed",
              {{"fallback", "controlplane_presence_timeout"}, {"err", err}});
  }
}

// The caller holds resume_mu_. New work is cut off first, then frames and the data plane stop,
// then the runtime is waited for, and only then is the control plane told. The state is passed in
// because the report needs its credentials.
void ManagedOrchestrator::StopActiveLocked(const std::optional<agent::State>& state) {
  StopBlockedProbe();
  frames_->ClearExitExecution();
  {
    std::lock_guard lk(mu_);
    // The member is cleared before the call, so a second stop finds nothing to cancel.
    if (cancel_) std::exchange(cancel_, nullptr)();
    // Changed under the same lock as active_ and gen_ctx_, so a reader holding mu_ never sees a
    // half-stopped account. The lock is dropped before the slower stops below.
    ++generation_;
    gen_ctx_ = base::Context();
    active_ = false;
  }
  frames_->Stop();
  const std::function<void()>& stop_data_plane = wiring_.stop_data_plane;
  if (wiring_.on_forwarding_wanted) wiring_.on_forwarding_wanted(false);
  if (stop_data_plane) stop_data_plane();
  runtime_->Wait();
  DisconnectBestEffort(state);
}

// Without machine-key DNS, the system settings are reverted and the store gets settings computed
// from empty inputs. A failed revert is logged and the store is still updated.
void ManagedOrchestrator::ReleaseAccountDNS() {
  if (frames_->MachineKeySecureDNS()) {
    // The machine key's secure DNS outlives the account: in force again over no frame.
    frames_->ReapplyMachineKeySecureDNS();
    return;
  }
  if (wiring_.sys_dns) {
    if (base::Error err = wiring_.sys_dns->Revert()) {
      log::Warn("sysdns.revert_failed", {{"err", err}});
    }
  }
  if (store_) {
    store_->SetNetworkSettings(
        DesiredNetworkSettings(std::nullopt, {}, std::nullopt, "", std::nullopt, {}));
  }
}

// Removes parked copies of the given account, matched by account or by device id. One failed
// removal is logged and the others are still tried.
void ManagedOrchestrator::DropParkedDuplicates(const agent::State& state) {
  auto parked = agent::LoadParkedStates(state_dir_);
  if (!parked.ok()) {
    log::Warn("managed.profile.load_failed", {{"profile", "parked"}, {"err", parked.error()}});
    return;
  }
  for (const auto& [id, p] : *parked) {
    // The empty check matters: two states without an account name would otherwise compare equal
    // and an unrelated one would be deleted.
    const bool same =
        (!state.account.empty() && p.account == state.account) || p.device_id == state.device_id;
    if (!same) continue;
    if (base::Error err = agent::RemoveParkedState(state_dir_, id)) {
      log::Warn("managed.profile.delete_failed",
                {{"profile", "parked"}, {"reason", "duplicate"}, {"err", err}});
    }
  }
}

// Carries on past a failed removal and returns the collected errors joined, so DNS and the
// published state are always updated. Without all, parked accounts remain on disk and in the
// profile list.
base::Error ManagedOrchestrator::Logout(const base::Context&, bool all) {
  std::lock_guard resume(resume_mu_);
  // Loaded before state.json is removed below, since the disconnect report needs what it holds.
  StopActiveLocked(LoadActiveState());
  if (wiring_.app_connector) wiring_.app_connector->Forget();
  std::vector<base::Error> errs;
  std::error_code ec;
  // A file that doesn't exist is no error here, so logging out twice doesn't fail on it.
  std::filesystem::remove(std::filesystem::path(state_dir_) / "state.json", ec);
  if (ec)
    errs.push_back(base::Error::Wrap("remove state.json", base::Error::FromErrno(ec.value())));
  if (all) {
    std::filesystem::remove_all(std::filesystem::path(state_dir_) / "profiles", ec);
    if (ec)
      errs.push_back(base::Error::Wrap("remove profiles", base::Error::FromErrno(ec.value())));
  }
  ReleaseAccountDNS();
  if (store_) store_->SetUnenrolled();
  PublishProfiles();
  log::Info("managed.orchestration.stopped", {{"trigger", "logout"}, {"all", all}});
  // resume_mu_ is still held, so a woken thread that needs it proceeds only after Logout returns.
  machine_key_wake_->Signal();
  return base::Error::Join(std::move(errs));
}

// Unlike Logout, this keeps state.json and saves the app connector instead of making it forget, so
// the account is still there at the next start. It cancels nothing itself before waiting for the
// runtime.
void ManagedOrchestrator::ShutdownDisconnect() {
  std::lock_guard resume(resume_mu_);
  runtime_->Wait();
  frames_->ClearExitExecution();
  if (wiring_.app_connector) wiring_.app_connector->Save();
  DisconnectBestEffort(LoadActiveState());
}

// Stops and parks the current account, then runs activate and resumes the state it returns. The
// caller holds resume_mu_ and gets back a follow-up, possibly empty, to call once that lock is
// released, even when an error comes with it.
std::pair<std::function<void()>, base::Error> ManagedOrchestrator::ReplaceActiveLocked(
    const std::optional<agent::State>& active_state,
    const std::function<base::Result<agent::State>()>& activate) {
  bool was_active = false;
  {
    std::lock_guard lk(mu_);
    was_active = active_;
  }
  // Either sign is enough: a run may be active with no loaded state, and a saved state may not be
  // running.
  const bool stopped = active_state.has_value() || was_active;
  if (wiring_.app_connector) wiring_.app_connector->Save();
  if (stopped) {
    StopActiveLocked(active_state);
    if (active_state) {
      // Must succeed before activate puts another state in place. On failure the old account is
      // resumed, and the data plane stopped above is handed back for restoring.
      if (auto parked = agent::ParkActiveState(state_dir_); !parked.ok()) {
        log::Warn("managed.profile.park_failed",
                  {{"action", "keep_active"}, {"err", parked.error()}});
        ResumeLocked(*active_state);
        return {wiring_.restore_data_plane,
                base::Error::Wrap("park the signed-in account", parked.error())};
      }
    }
    // Comes after parking, because the failure path above keeps the account and still needs its
    // DNS.
    ReleaseAccountDNS();
    if (store_) store_->SetDevices({});
  }
  auto next = activate();
  // The old account is already parked by now, so none is active: the store says unenrolled, and
  // the list shows the old one as parked.
  if (!next.ok()) {
    if (store_) store_->SetUnenrolled();
    PublishProfiles();
    return {nullptr, next.error()};
  }
  ResumeLocked(*next);
  PublishProfiles();
  return {stopped ? wiring_.restore_data_plane : nullptr, base::Error()};
}

base::Error ManagedOrchestrator::SwitchProfile(const base::Context&, std::string_view id) {
  // Checked before the id becomes part of a path.
  if (!agent::ValidProfileID(id)) return daemon::ErrProfileNotFound;
  std::function<void()> follow_up;
  base::Error result;
  std::string device_id;
  {
    std::unique_lock resume(resume_mu_);
    auto parked = agent::LoadParkedState(state_dir_, id);
    if (parked.ok() && *parked) {
      agent::State target = **parked;
      // Checked before anything is stopped, so an unusable target leaves the current account
      // running.
      if (!Complete(target)) {
        return base::Error::New("signed-in account " + std::string(id) +
                                " has incomplete credentials; sign in to it again");
      }
      device_id = target.device_id;
      // The lambda's references stay valid because ReplaceActiveLocked runs it before returning.
      // The target was copied earlier, so it needs no second read after activation.
      auto replaced = ReplaceActiveLocked(LoadActiveState(), [&]() -> base::Result<agent::State> {
        if (base::Error err = agent::ActivateParkedState(state_dir_, id)) return err;
        return target;
      });
      follow_up = std::move(replaced.first);
      result = std::move(replaced.second);
    } else {
      const std::optional<agent::State> active = LoadActiveState();
      resume.unlock();
      if (!parked.ok()) return parked.error();
      // Switching to the account already in use counts as success and changes nothing.
      if (active && agent::ProfileID(active->device_id) == id) return {};
      return daemon::ErrProfileNotFound;
    }
  }
  // Runs after the block above has released resume_mu_, and also after a failed parking, where the
  // resumed account needs its data plane back.
  if (follow_up) follow_up();
  if (!result) log::Info("managed.profile.changed", {{"device_id", device_id}});
  return result;
}

// Works on its own copy of the saved state without taking resume_mu_. A state that can't be read
// is reported as not enrolled, the same as a missing or incomplete one.
base::Result<daemon::FeedbackReceipt> ManagedOrchestrator::SendFeedback(
    const base::Context& ctx, std::string_view message, std::string_view diagnostics_json) {
  auto loaded = agent::LoadState(state_dir_);
  if (!loaded.ok() || !*loaded || !Complete(**loaded)) return daemon::ErrNotEnrolled;
  const agent::State& s = **loaded;
  auto client = NewAgentClient(s.controlplane_url, s.device_token, s.device_id);
  auto receipt = client->SubmitFeedback(ctx, message, diagnostics_json);
  if (!receipt.ok()) return ControlplaneFailure(receipt.error());
  return daemon::FeedbackReceipt{receipt->id, receipt->created_at};
}

// Probes every relay node in the map, then reduces the ranking to one row per region, taken from
// the first node listed for it. No map or no nodes gives an empty result without probing.
std::vector<daemon::NetCheckResult> CheckRelayRegions(
    const base::Context& ctx, const std::optional<agent::NetMapRelayMap>& map,
    const std::string& ca_file) {
  std::vector<netcheck::NodeTarget> targets;
  if (map) {
    for (const agent::NetMapRelayRegion& region : map->regions) {
      for (const agent::NetMapRelayNode& node : region.nodes) {
        netcheck::NodeTarget t;
        t.region = region.code;
        t.node_id = node.node_id;
        t.hostname = node.hostname;
        t.endpoint = node.RelayEndpoint();
        t.weight = node.weight;
        t.ipv4 = node.ipv4;
        t.ipv6 = node.ipv6;
        targets.push_back(std::move(t));
      }
    }
  }
  if (targets.empty()) return {};
  // The caller's context still applies; this adds an upper limit of eight seconds for the probes
  // together.
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(8));
  const auto tls = [&ca_file](std::string_view server_name) {
    netcheck::TLSConfig c;
    c.server_name = std::string(server_name);
    c.ca_file = ca_file;
    return c;
  };
  const netcheck::RankingPtr ranking =
      netcheck::Rank(netcheck::ProbeNodes(probe_ctx, targets, tls));
  cancel();
  const std::string home = netcheck::Home(ranking);
  std::vector<daemon::NetCheckResult> rows;
  for (const auto& [code, nodes] : ranking->ByRegion()) {
    // Guards the front() call below, which needs at least one node.
    if (nodes.empty()) continue;
    const netcheck::RankedNode& best = nodes.front();
    daemon::NetCheckResult row;
    row.region = code;
    row.ok = best.ok;
    // A failed region reports 0, so ok has to be read before the time. A 12,500 microsecond round
    // trip becomes 12.5.
    row.rtt_ms = best.ok ? std::chrono::duration<double, std::milli>(best.rtt).count() : 0;
    // With no home region the string is empty; the check keeps a region with an empty code from
    // matching it.
    row.home = !home.empty() && code == home;
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const daemon::NetCheckResult& a, const daemon::NetCheckResult& b) {
              return a.region < b.region;
            });
  return rows;
}

std::vector<daemon::NetCheckResult> ManagedOrchestrator::NetCheck(const base::Context& ctx) {
  return CheckRelayRegions(ctx, frames_->RelayMap(), options_.client.ca_file);
}

}  // namespace corvane::managed
