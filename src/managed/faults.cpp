// Terminal faults of a generation and the recovery probes that follow them.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "agent/errors.h"
#include "base/log.h"
#include "base/task_group.h"
#include "daemon/state_store.h"
#include "managed/orchestrator.h"
#include "managed/timer_wait.h"

namespace corvane::managed {

namespace asio = boost::asio;
namespace log = base::log;

// Moves a generation whose session ended in a terminal error into a resting state, then asks the
// control plane at intervals whether that standing has changed. HandleFault stops the generation's
// loops and data plane, records the state in the store and, for faults that can lift by
// themselves, starts a probe. The probe loop sends one request per tick, classifies the answer and
// settles it by updating the stored reason, raising a new fault or resuming the device. Generation
// numbers discard late faults, and a cancelled probe context discards late answers. Where both
// locks are needed, resume_mu_ is taken before mu_.
ProbeOutcome ClassifyProbeResult(const base::Error& err) {
  if (!err) return ProbeOutcome::kCleared;
  if (err.Is(agent::ErrBlockedByAdministrator)) return ProbeOutcome::kDeviceBlocked;
  if (err.Is(agent::ErrTenantSuspendedByService)) return ProbeOutcome::kTenantSuspended;
  if (err.Is(agent::ErrSignInPolicyDenied)) return ProbeOutcome::kPolicyDenied;
  if (err.Is(agent::ErrDeviceOwnerDisabled)) return ProbeOutcome::kOwnerDisabled;
  if (err.Is(agent::ErrDeviceTokenInvalid)) return ProbeOutcome::kTokenInvalid;
  // An error of no listed kind, such as a failed connection, says nothing about the device's
  // standing, so it must neither lift nor change the block.
  return ProbeOutcome::kInconclusive;
}

// One probe's fixed inputs. StartProbe fills them in before the loop is spawned; from then on the
// loop shares them as const, so they need no lock.
struct ManagedOrchestrator::Probe {
  base::Context ctx;  // ended by the next probe, a resume, a stop or the daemon's end
  std::uint64_t generation = 0;
  base::Duration interval{};
  ProbeKind kind = ProbeKind::kBlocked;
  agent::State state;  // the stored account the probe asks about (and resumes)
  std::shared_ptr<agent::Client> client;
};

struct ProbeTasks {
  // The probe loop: the first request at once, then one per interval on the probe clock's
  // phase; ticks missed while a request was out collapse into one that follows at once.
  static asio::awaitable<void> Run(ManagedOrchestrator* o, base::TaskGroup* group,
                                   std::shared_ptr<const ManagedOrchestrator::Probe> probe) {
    base::TimerQueue& timers = o->timers_;
    const base::MonoTime start = timers.clock().Now();
    base::MonoTime tick = start;
    for (;;) {
      if (probe->ctx.Done()) co_return;
      // The request blocks, so it runs on a thread of the group instead of in the coroutine. The
      // lambda ignores the context it is handed and relies on the probe's own, and its copy of the
      // shared pointer keeps the probe alive during the call.
      std::function<bool(base::Context)> once = [o, probe](base::Context) {
        return o->ProbeOnce(*probe);
      };
      base::Result<bool> done = co_await group->CallOnThread<bool>(std::move(once));
      if (!done.ok()) {
        log::Warn("managed.blocked_probe.retrying",
                  {{"err", done.error()}, {"reason", "no_thread"}, {"action", "keep_blocked"}});
      } else if (*done) {
        co_return;
      }
      tick += probe->interval;
      const base::MonoTime now = timers.clock().Now();
      if (tick <= now) {
        // Rounds down to the latest tick already due; interval is the divisor and must not be
        // zero. With a 60 s interval and a request that returns at 150 s, tick goes from 60 to 120
        // and the next request starts at once; if that one returns at 151 s, tick becomes 180 and
        // the loop sleeps until then.
        tick = start + ((now - start) / probe->interval) * probe->interval;
        continue;
      }
      if (!co_await SleepUntil(timers, probe->ctx, tick)) co_return;
    }
  }
};

// Must be called without mu_, which it takes itself; SettlePolicyProbe calls it with resume_mu_
// held. A fault from a generation that is no longer current changes nothing.
void ManagedOrchestrator::HandleFault(std::uint64_t n, const base::Error& err) {
  std::function<void()> stop_data_plane;
  {
    std::unique_lock lk(mu_);
    if (generation_ != n) {
      const std::uint64_t current = generation_;
      lk.unlock();
      log::Debug("managed.fault.skipped",
                 {{"reason", "stale_generation"}, {"stale_gen", n}, {"current_gen", current}});
      return;
    }
    // The generation's loops end; the field stays set so that a resume still cancels it.
    if (cancel_) cancel_();
    // Copied under the lock but called after it is released, so the callback does not run with mu_
    // held.
    stop_data_plane = wiring_.stop_data_plane;
  }
  frames_->ClearExitExecution();
  if (stop_data_plane) stop_data_plane();

  const auto blocked = [&](const char* reason, const char* fault, base::Duration interval) {
    // The block is stored before the probe starts, so that the probe's first answer updates or
    // lifts a state that is already there.
    if (store_) store_->SetBlocked(reason);
    log::Warn("managed.orchestration.stopped", {{"fault", fault}, {"action", "probe"}});
    StartBlockedProbe(n, interval);
  };
  if (err.Is(agent::ErrBlockedByAdministrator)) {
    blocked("", "device_blocked", kBlockedProbeInterval);
  } else if (err.Is(agent::ErrTenantSuspendedByService)) {
    blocked("tenant_suspended", "tenant_suspended", kBlockedProbeInterval);
  } else if (err.Is(agent::ErrDeviceOwnerDisabled)) {
    blocked("owner_disabled", "device_owner_disabled", kOwnerDisabledProbeInterval);
  } else if (err.Is(agent::ErrSignInPolicyDenied)) {
    const std::string reason = agent::SignInPolicyReason(err);
    // A reason that needs a new sign-in cannot clear by waiting, so only the other reasons get a
    // probe.
    if (agent::SignInPolicyRequiresReauth(reason)) {
      if (store_) store_->SetNeedsReauth(reason);
      log::Warn(
          "managed.orchestration.stopped",
          {{"fault", "sign_in_policy_denied"}, {"state", "needs-reauth"}, {"reason", reason}});
    } else {
      if (store_) store_->SetPolicyDenied(reason);
      log::Warn("managed.orchestration.stopped", {{"fault", "sign_in_policy_denied"},
                                                  {"state", "policy-denied"},
                                                  {"reason", reason},
                                                  {"action", "recheck"}});
      StartPolicyProbe(n);
    }
  } else {
    // Also takes any error not matched above. No probe follows, because the stored token is what a
    // probe would have to present.
    if (store_) store_->SetNeedsReauth("");
    log::Warn("managed.orchestration.stopped",
              {{"fault", "device_token_invalid"}, {"state", "needs-reauth"}, {"cause", err}});
  }
}

void ManagedOrchestrator::StartBlockedProbe(std::uint64_t n, base::Duration interval) {
  StartProbe(n, interval, ProbeKind::kBlocked);
}

void ManagedOrchestrator::StartPolicyProbe(std::uint64_t n) {
  StartProbe(n, kPolicyProbeInterval, ProbeKind::kPolicy);
}

// Replaces the running probe, if any, with one for generation n. The state is loaded without mu_,
// so the generation is checked again before the new probe is published.
void ManagedOrchestrator::StartProbe(std::uint64_t n, base::Duration interval, ProbeKind kind) {
  auto loaded = agent::LoadState(state_dir_);
  if (!loaded.ok()) {
    log::Warn("managed.blocked_probe.skipped",
              {{"reason", "state_unreadable"}, {"err", loaded.error()}});
    return;
  }
  // Without a stored token there is nothing to ask with; the recorded state stays and no probe
  // runs.
  if (!*loaded || (*loaded)->device_token.empty()) {
    log::Warn("managed.blocked_probe.skipped", {{"reason", "device_token_missing"}});
    return;
  }
  auto probe = std::make_shared<Probe>();
  probe->generation = n;
  probe->interval = interval;
  probe->kind = kind;
  probe->state = std::move(**loaded);

  base::CancelFunc previous;
  {
    std::unique_lock lk(mu_);
    if (generation_ != n) {
      const std::uint64_t current = generation_;
      lk.unlock();
      log::Debug("managed.blocked_probe.skipped",
                 {{"reason", "stale_generation"}, {"stale_gen", n}, {"current_gen", current}});
      return;
    }
    // The old cancel function is taken and the new one stored in one locked step, so
    // StopBlockedProbe finds one or the other. A stop that arrives before the spawn below still
    // works, as the loop checks its context before the first request.
    previous = std::exchange(probe_cancel_, nullptr);
    // Under the probe group's context, which ends with the daemon's.
    std::tie(probe->ctx, probe_cancel_) = base::WithCancel(probes_->Ctx());
  }
  // When a policy probe's own answer led here through HandleFault, this cancels that same probe,
  // which is about to end anyway.
  if (previous) previous();

  // This client and its token serve the probe for its whole life.
  probe->client = NewAgentClient(probe->state.controlplane_url, probe->state.device_token,
                                 probe->state.device_id);
  base::TaskGroup* group = probes_.get();
  std::shared_ptr<const Probe> running = probe;
  if (base::Error err = probes_->Spawn([this, group, running](base::Context) {
        return ProbeTasks::Run(this, group, running);
      })) {
    if (!err.Is(base::ErrGroupStopped))
      log::Error("managed.blocked_probe.start_failed", {{"err", err}});
  }
}

// Returns true when the loop should end and false to ask again at the next tick. A blocked probe
// fetches the infra data, a policy probe sends a heartbeat; success leaves err empty, which
// classifies as cleared.
bool ManagedOrchestrator::ProbeOnce(const Probe& probe) {
  base::Error err;
  if (probe.kind == ProbeKind::kBlocked) {
    auto infra = probe.client->GetInfra(probe.ctx);
    if (!infra.ok()) err = infra.error();
  } else {
    err = probe.client->Heartbeat(probe.ctx);
  }
  // A probe that was cancelled meanwhile has no say any more.
  if (probe.ctx.Done()) return true;
  const ProbeOutcome outcome = ClassifyProbeResult(err);
  if (outcome == ProbeOutcome::kInconclusive) {
    log::Debug("managed.blocked_probe.retrying",
               {{"err", err}, {"reason", "inconclusive"}, {"action", "keep_blocked"}});
    return false;
  }
  return probe.kind == ProbeKind::kBlocked ? SettleBlockedProbe(probe, outcome)
                                           : SettlePolicyProbe(probe, outcome, err);
}

// Every settlement takes resume_mu_ and checks the probe under it: a resume, stop or newer
// probe that came first has cancelled it, and its late result then changes nothing.
bool ManagedOrchestrator::SettleBlockedProbe(const Probe& probe, ProbeOutcome outcome) {
  std::function<void()> restore;
  {
    std::lock_guard rl(resume_mu_);
    if (probe.ctx.Done()) return true;
    switch (outcome) {
      case ProbeOutcome::kDeviceBlocked:
        if (store_) store_->UpdateBlockedReason("");
        return false;
      case ProbeOutcome::kTenantSuspended:
        if (store_) store_->UpdateBlockedReason("tenant_suspended");
        return false;
      case ProbeOutcome::kOwnerDisabled:
        if (store_) store_->UpdateBlockedReason("owner_disabled");
        return false;
      // The block is gone but the token is refused, so the device is marked unblocked without
      // being resumed, and probing ends.
      case ProbeOutcome::kTokenInvalid:
        log::Info("managed.blocked_probe.applied",
                  {{"result", "unblocked"}, {"state", "needs-reauth"}});
        if (store_) store_->SetUnblocked();
        return true;
      case ProbeOutcome::kCleared:
        ResumeAfterBlockLocked(probe, restore);
        break;
      // A sign-in policy denial lands here: the stored block stays as it is and probing goes on.
      default:
        return false;
    }
  }
  // Runs after resume_mu_ is released; empty unless the device was resumed.
  if (restore) restore();
  return true;
}

bool ManagedOrchestrator::SettlePolicyProbe(const Probe& probe, ProbeOutcome outcome,
                                            const base::Error& err) {
  std::function<void()> restore;
  {
    std::lock_guard rl(resume_mu_);
    if (probe.ctx.Done()) return true;
    if (outcome == ProbeOutcome::kPolicyDenied) {
      const std::string reason = agent::SignInPolicyReason(err);
      // A denial whose reason now requires a new sign-in falls through to HandleFault, which
      // stores needs-reauth and starts no further probe.
      if (!agent::SignInPolicyRequiresReauth(reason)) {
        if (store_) store_->UpdatePolicyDeniedReason(reason);
        return false;
      }
    }
    if (outcome != ProbeOutcome::kCleared) {
      // Another terminal standing: handled as a fault of the same generation, which starts
      // the probe that belongs to it (or none).
      HandleFault(probe.generation, err);
      return true;
    }
    ResumeAfterBlockLocked(probe, restore);
  }
  if (restore) restore();
  return true;
}

// The caller holds resume_mu_ and, once it has released it, runs the callback handed back in
// restore.
void ManagedOrchestrator::ResumeAfterBlockLocked(const Probe& probe,
                                                 std::function<void()>& restore) {
  // Before the new generation starts, so that the line comes before what that generation logs.
  log::Info("managed.orchestration.restored",
            {{"trigger", "unblocked"}, {"device_id", probe.state.device_id}});
  // Resumes with the account loaded when the probe started, the one whose token was just accepted.
  ResumeLocked(probe.state);
  restore = wiring_.restore_data_plane;
}

// Cancels without waiting for a request still out; its late answer is dropped by the context
// checks. Emptying the field makes a second call do nothing.
void ManagedOrchestrator::StopBlockedProbe() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = std::exchange(probe_cancel_, nullptr);
  }
  if (cancel) cancel();
}

}  // namespace corvane::managed
