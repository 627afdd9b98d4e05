#include "managed/managed_runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/errors.h"
#include "base/context_asio.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"

namespace corvane::managed {

namespace asio = boost::asio;
namespace log = base::log;

bool IsTerminalDeviceFault(const base::Error& err) {
  if (!err) return false;
  return err.Is(agent::ErrDeviceTokenInvalid) || err.Is(agent::ErrBlockedByAdministrator) ||
         err.Is(agent::ErrSignInPolicyDenied) || err.Is(agent::ErrTenantSuspendedByService);
}

// The task bodies of a generation.
struct RuntimeTasks {
  // The network-map stream, held on a thread of the generation's group (the client's stream
  // blocks). A terminal refusal goes to the fault callback on that thread too: handling it may
  // stop the data plane, which must not hold up the loop.
  static asio::awaitable<void> RunNetmap(ManagedRuntime* rt, base::TaskGroup* group,
                                         std::shared_ptr<ManagedRuntime::Generation> gen) {
    std::function<bool(base::Context)> stream = [rt, gen](base::Context ctx) {
      base::Error err = gen->client->RunNetmap(
          ctx, [rt](agent::NetMapFrame frame) { rt->ApplyFrame(std::move(frame)); },
          rt->options_.netmap);
      if (IsTerminalDeviceFault(err) && gen->on_fault) gen->on_fault(err);
      return true;
    };
    base::Result<bool> ended = co_await group->CallOnThread<bool>(std::move(stream));
    if (!ended.ok()) log::Error("managed.netmap.start_failed", {{"err", ended.error()}});
  }

  // The heartbeat, the report scheduler, the traffic report and the flow sweep: each lives as
  // long as the generation.
  static asio::awaitable<void> RunHeartbeat(base::Context ctx) { co_await base::WaitDone(ctx); }
  static asio::awaitable<void> ScheduleReports(base::Context ctx) { co_await base::WaitDone(ctx); }
  static asio::awaitable<void> RunTrafficReport(base::Context ctx) { co_await base::WaitDone(ctx); }
  static asio::awaitable<void> RunFlowSweep(base::Context ctx) { co_await base::WaitDone(ctx); }
};

ManagedRuntime::ManagedRuntime(base::Runtime& loop, RuntimeHooks hooks, RuntimeOptions options)
    : loop_(loop),
      hooks_([&] {
        if (!hooks.report_trigger) hooks.report_trigger = std::make_shared<base::Notify>();
        if (!hooks.domain_routes_trigger)
          hooks.domain_routes_trigger = std::make_shared<base::Notify>();
        if (!hooks.data_plane_change) hooks.data_plane_change = std::make_shared<base::Notify>();
        return std::move(hooks);
      }()),
      options_(std::move(options)) {}

ManagedRuntime::~ManagedRuntime() {
  std::shared_ptr<base::TaskGroup> group;
  {
    std::lock_guard lk(group_mu_);
    group = group_;
  }
  if (group) group->Stop();
  Wait();
}

void ManagedRuntime::SetPrivileged(std::shared_ptr<PamRuntime> privileged) {
  privileged_.store(std::move(privileged));
}

base::Error ManagedRuntime::Run(const base::Context& ctx, std::shared_ptr<agent::Client> client,
                                FaultFunc on_fault) {
  std::lock_guard run_lock(run_mu_);
  Wait();

  auto gen = std::make_shared<Generation>(Generation{ctx, std::move(client), std::move(on_fault)});
  SetSelf({});
  // A change signalled before this generation tells its heartbeat nothing.
  hooks_.data_plane_change->TryWait();
  gen->client->SetNetmapLinkObserver(hooks_.on_netmap_link);
  if (auto pam = privileged_.load()) pam->SetClient(gen->client);

  // The previous group has no task left; dropping it (off the loop) joins its threads.
  auto group =
      std::make_shared<base::TaskGroup>(loop_.Io().get_executor(), ctx, "managed.generation");
  std::shared_ptr<base::TaskGroup> previous;
  {
    std::lock_guard lk(group_mu_);
    previous = std::exchange(group_, group);
  }
  previous.reset();

  base::Error failed;
  auto note = [&](const char* task, base::Error err) {
    // A generation whose context has already ended starts nothing, and needs nothing.
    if (!err || err.Is(base::ErrGroupStopped)) return;
    log::Error("managed.task.start_failed", {{"task", task}, {"err", err}});
    if (!failed) failed = base::Errorf("start %s: %w", task, err);
  };
  base::TaskGroup* g = group.get();
  note("netmap", group->Spawn([this, g, gen](base::Context) {
    return RuntimeTasks::RunNetmap(this, g, gen);
  }));
  note("heartbeat", group->Spawn(&RuntimeTasks::RunHeartbeat));
  note("reports", group->Spawn(&RuntimeTasks::ScheduleReports));
  note("traffic", group->Spawn(&RuntimeTasks::RunTrafficReport));
  note("flow_sweep", group->Spawn(&RuntimeTasks::RunFlowSweep));
  return failed;
}

void ManagedRuntime::Wait() {
  std::shared_ptr<base::TaskGroup> group;
  {
    std::lock_guard lk(group_mu_);
    group = group_;
  }
  if (group) group->Wait();
}

void ManagedRuntime::ApplyFrame(agent::NetMapFrame frame) {
  if (auto pam = privileged_.load()) pam->ApplyFrame(frame);
  if (hooks_.on_frame) hooks_.on_frame(std::move(frame));
}

void ManagedRuntime::NoteDataPlane(std::string_view state) {
  const bool stopped = state != "connected";
  const bool was = data_plane_stopped_.exchange(stopped);
  if (was != stopped || state == "error") hooks_.data_plane_change->Signal();
}

std::pair<bool, base::Error> ManagedRuntime::WhileUp(const std::function<base::Error()>& fn) {
  std::lock_guard lk(presence_mu_);
  if (data_plane_stopped_.load()) return {false, {}};
  return {true, fn()};
}

bool ManagedRuntime::GoOffline(const base::Context& ctx, agent::Client& client) {
  std::lock_guard lk(presence_mu_);
  if (!data_plane_stopped_.load()) return false;
  if (base::Error err = client.Disconnect(ctx)) {
    if (!ctx.Done()) {
      log::Warn("managed.disconnect.report_failed",
                {{"trigger", "data_plane_stopped"}, {"action", "retry"}, {"err", err}});
    }
    return false;
  }
  log::Info("managed.presence.offline", {{"reason", "data_plane_stopped"}});
  return true;
}

void ManagedRuntime::SetProbeSubnets(std::vector<std::string> subnets) {
  std::lock_guard lk(probe_mu_);
  probe_subnets_ = std::move(subnets);
}

std::vector<std::string> ManagedRuntime::ProbeSubnets() const {
  std::lock_guard lk(probe_mu_);
  return probe_subnets_;
}

void ManagedRuntime::TriggerProbe() {
  probe_requested_.store(true);
  hooks_.report_trigger->Signal();
}

SelfEndpoints ManagedRuntime::SnapshotSelf() const {
  std::lock_guard lk(self_mu_);
  return self_;
}

void ManagedRuntime::SetSelf(SelfEndpoints self) {
  std::lock_guard lk(self_mu_);
  self_ = self;
}

void ManagedRuntime::RefreshSelfIPv6(std::string_view text) {
  base::Addr ip;
  if (auto parsed = base::ParseAddr(text); parsed.ok()) ip = *parsed;
  {
    std::lock_guard lk(self_mu_);
    if (self_.PublicIPv6 == ip) return;
    self_.PublicIPv6 = ip;
  }
  if (hooks_.on_self_public_change) hooks_.on_self_public_change();
}

}  // namespace corvane::managed
