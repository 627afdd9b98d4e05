#include "managed/managed_runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "agent/errors.h"
#include "base/context_asio.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "managed/timer_wait.h"

namespace corvane::managed {

namespace asio = boost::asio;
namespace log = base::log;

bool IsTerminalDeviceFault(const base::Error& err) {
  if (!err) return false;
  return err.Is(agent::ErrDeviceTokenInvalid) || err.Is(agent::ErrBlockedByAdministrator) ||
         err.Is(agent::ErrSignInPolicyDenied) || err.Is(agent::ErrTenantSuspendedByService);
}

base::Error MaybeRefreshToken(const base::Context& ctx, agent::Client& client,
                              agent::TimePoint now) {
  const agent::TimePoint expires = client.DeviceTokenExpiresAt();
  if (expires != agent::TimePoint{} && expires - now > kTokenRefreshWindow) return {};
  base::Result<agent::TimePoint> renewed = client.RefreshDeviceToken(ctx);
  if (!renewed.ok()) return renewed.error();
  client.SetDeviceTokenExpiresAt(*renewed);
  log::Info("managed.device_token.renewed", {{"expires_at", base::FormatRFC3339(*renewed)}});
  return {};
}

namespace {

// The time left, to the nearest hour (halves away from zero), for the refresh-failure log.
std::string HoursLeft(agent::TimePoint expires, agent::TimePoint now) {
  using std::chrono::hours;
  const auto left = std::chrono::duration_cast<base::Duration>(expires - now);
  const auto half = base::Duration(hours(1)) / 2;
  const auto n = left.count() >= 0 ? (left + half) / base::Duration(hours(1))
                                   : -((-left + half) / base::Duration(hours(1)));
  return base::FormatDuration(base::Duration(hours(n)));
}

// A loop's ticker: a timer on the runtime's clock that marks a tick and wakes the loop
// through the signal it waits on anyway, keeping its phase.
class HeartbeatTicker {
 public:
  HeartbeatTicker(base::TimerQueue& timers, std::shared_ptr<base::Notify> wake,
                  base::Duration interval = kHeartbeatInterval)
      : wake_(std::move(wake)),
        interval_(interval),
        next_(timers.clock().Now()),
        timer_(timers, [this] { Fire(); }) {
    next_ += interval_;
    timer_.ResetAt(next_);
  }
  // Stops the ticker; the timer's destructor waits for a callback that is running.
  ~HeartbeatTicker() { timer_.Stop(); }
  bool TakeTick() { return ticked_.exchange(false); }

 private:
  void Fire() {
    next_ += interval_;
    ticked_.store(true);
    timer_.ResetAt(next_);
    wake_->Signal();
  }

  std::shared_ptr<base::Notify> wake_;
  const base::Duration interval_;
  std::atomic<bool> ticked_{false};
  base::MonoTime next_;  // touched only by the constructor and then by Fire
  base::Timer timer_;    // last: destroyed first
};

}  // namespace

// The task bodies of a generation.
struct RuntimeTasks {
  // The heartbeat's loop; its client calls block, so it holds a thread of the group.
  static void HeartbeatLoop(ManagedRuntime* rt, const base::Context& ctx,
                            const ManagedRuntime::Generation& gen) {
    const RuntimeHooks& hooks = rt->hooks_;
    base::TimerQueue& timers =
        rt->options_.timers ? *rt->options_.timers : base::TimerQueue::Default();
    auto wall_now = [rt] {
      return rt->options_.wall_now ? rt->options_.wall_now() : std::chrono::system_clock::now();
    };
    agent::Client& client = *gen.client;
    HeartbeatTicker ticker(timers, hooks.data_plane_change);
    bool offline_reported = false;
    bool was_up = !rt->DataPlaneStopped();
    std::uint64_t seen_changes = rt->data_plane_changes_.load();
    while (hooks.data_plane_change->Wait(ctx)) {
      // A tick and a data-plane change may share one wake-up; the state tells the change.
      const bool ticked = ticker.TakeTick();
      const std::uint64_t changes = rt->data_plane_changes_.load();
      const bool noted = changes != seen_changes;
      seen_changes = changes;
      // A change already handled on a tick's wake-up leaves its own signal behind: nothing new,
      // and no second heartbeat for it.
      if (!ticked && !noted) continue;
      const bool up = !rt->DataPlaneStopped();
      const bool changed = !ticked || up != was_up;
      was_up = up;
      if (changed && up) hooks.report_trigger->Signal();
      if (ticked) {
        if (ctx.Done()) return;
        if (base::Error err = MaybeRefreshToken(ctx, client, wall_now())) {
          log::Warn(
              "managed.device_token.refresh_failed",
              {{"expires_in", HoursLeft(client.DeviceTokenExpiresAt(), wall_now())}, {"err", err}});
        }
      }
      if (ctx.Done()) return;
      auto [ran, err] = rt->WhileUp([&] { return client.Heartbeat(ctx); });
      if (!ran) {
        if (!offline_reported) offline_reported = rt->GoOffline(ctx, client);
        continue;
      }
      if (!err) {
        if (hooks.after_heartbeat) hooks.after_heartbeat(ctx, client);
      } else if (IsTerminalDeviceFault(err)) {
        if (gen.on_fault) gen.on_fault(err);
        return;
      } else if (!ctx.Done()) {
        log::Warn("managed.heartbeat.failed", {{"err", err}});
      }
      offline_reported = false;
    }
  }

  static asio::awaitable<void> RunHeartbeat(ManagedRuntime* rt, base::TaskGroup* group,
                                            std::shared_ptr<ManagedRuntime::Generation> gen) {
    std::function<bool(base::Context)> loop = [rt, gen](base::Context ctx) {
      HeartbeatLoop(rt, ctx, *gen);
      return true;
    };
    base::Result<bool> ended = co_await group->CallOnThread<bool>(std::move(loop));
    if (!ended.ok()) log::Error("managed.heartbeat.start_failed", {{"err", ended.error()}});
  }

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

  // The traffic report loop: a report per 5-minute UTC window, undelivered ones spooled.
  static void TrafficLoop(ManagedRuntime* rt, const base::Context& ctx,
                          const ManagedRuntime::Generation& gen) {
    if (!rt->hooks_.current_traffic) return;
    std::shared_ptr<FlushQueue> pending;
    {
      std::lock_guard lk(rt->traffic_mu_);
      pending = rt->flush_pending_;
    }
    base::TimerQueue& timers = rt->Timers();
    std::deque<agent::TrafficReport> spool;
    for (;;) {
      const agent::TimePoint now = rt->WallNow();
      const auto since_epoch = now.time_since_epoch();
      const auto boundary = agent::TimePoint(
          std::chrono::floor<std::chrono::seconds>(since_epoch) -
          std::chrono::floor<std::chrono::seconds>(since_epoch) % kTrafficWindow + kTrafficWindow);
      if (!base::SleepFor(ctx, boundary - now, timers)) return;
      for (auto& r : pending->TakeAll()) spool.push_back(std::move(r));

      const agent::TimePoint end = rt->WallNow();
      agent::TimePoint start;
      {
        std::lock_guard lk(rt->traffic_mu_);
        start = std::exchange(rt->window_start_, end);
      }
      if (auto source = rt->hooks_.current_traffic()) {
        if (auto report = BuildTrafficReport(*source, start, end, rt->hooks_.harvest_peers_from)) {
          spool.push_back(std::move(*report));
          while (spool.size() > kTrafficSpoolLimit) spool.pop_front();
        }
      }
      while (!spool.empty()) {
        base::Error err = gen.client->ReportTraffic(ctx, spool.front());
        if (!err) {
          spool.pop_front();
        } else if (IsTerminalDeviceFault(err)) {
          if (gen.on_fault) gen.on_fault(err);
          return;
        } else if (RejectedTrafficReport(err)) {
          log::Warn("managed.traffic_report.dropped",
                    {{"reason", "rejected"},
                     {"err", err},
                     {"events", static_cast<std::int64_t>(spool.front().Events.size())}});
          spool.pop_front();
        } else {
          if (ctx.Done()) return;
          log::Debug("managed.traffic_report.retrying",
                     {{"err", err}, {"spooled", static_cast<std::int64_t>(spool.size())}});
          break;
        }
      }
    }
  }

  static asio::awaitable<void> RunTrafficReport(ManagedRuntime* rt, base::TaskGroup* group,
                                                std::shared_ptr<ManagedRuntime::Generation> gen) {
    if (!rt->hooks_.current_traffic) co_return;
    std::function<bool(base::Context)> loop = [rt, gen](base::Context ctx) {
      TrafficLoop(rt, ctx, *gen);
      return true;
    };
    base::Result<bool> ended = co_await group->CallOnThread<bool>(std::move(loop));
    if (!ended.ok()) log::Error("managed.traffic.start_failed", {{"err", ended.error()}});
  }

  static asio::awaitable<void> RunFlowSweep(ManagedRuntime* rt, base::Context ctx) {
    if (!rt->hooks_.sweep_flows) co_return;
    base::TimerQueue& timers = rt->Timers();
    base::MonoTime due = timers.clock().Now();
    for (;;) {
      due += kFlowSweepInterval;
      if (!co_await SleepUntil(timers, ctx, due)) co_return;
      rt->hooks_.sweep_flows();
    }
  }

  // The network reports: one at once, then on every tick and report trigger. A tick wakes
  // the loop through the report trigger it waits on anyway.
  static void ReportLoop(ManagedRuntime* rt, const base::Context& ctx,
                         const ManagedRuntime::Generation& gen) {
    rt->ReportOnce(ctx, gen);
    HeartbeatTicker ticker(rt->Timers(), rt->hooks_.report_trigger, kNetworkReportInterval);
    while (rt->hooks_.report_trigger->Wait(ctx)) {
      ticker.TakeTick();
      if (ctx.Done()) return;
      rt->ReportOnce(ctx, gen);
    }
  }

  static asio::awaitable<void> ScheduleReports(ManagedRuntime* rt, base::TaskGroup* group,
                                               std::shared_ptr<ManagedRuntime::Generation> gen) {
    std::function<bool(base::Context)> loop = [rt, gen](base::Context ctx) {
      ReportLoop(rt, ctx, *gen);
      return true;
    };
    base::Result<bool> ended = co_await group->CallOnThread<bool>(std::move(loop));
    if (!ended.ok()) log::Error("managed.reports.start_failed", {{"err", ended.error()}});
  }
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

void ManagedRuntime::SetDomainRoutes(DomainRoutesFunc source) {
  domain_routes_.store(source ? std::make_shared<const DomainRoutesFunc>(std::move(source))
                              : nullptr);
}

void ManagedRuntime::TriggerDomainRoutesReport() {
  std::lock_guard lk(debounce_mu_);
  if (debounce_pending_) return;
  debounce_pending_ = true;
  if (!debounce_timer_) {
    debounce_timer_ = std::make_unique<base::Timer>(Timers(), [this] {
      {
        std::lock_guard lk(debounce_mu_);
        debounce_pending_ = false;
        last_debounced_ = Timers().clock().Now();
      }
      if (hooks_.report_trigger) hooks_.report_trigger->Signal();
    });
  }
  const base::MonoTime now = Timers().clock().Now();
  base::MonoTime due = now;
  if (last_debounced_ && *last_debounced_ + kDomainRoutesDebounce > now)
    due = *last_debounced_ + kDomainRoutesDebounce;
  debounce_timer_->ResetAt(due);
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
  ResetReportMemory();
  // A change signalled before this generation tells its heartbeat nothing.
  hooks_.data_plane_change->TryWait();
  gen->client->SetNetmapLinkObserver(hooks_.on_netmap_link);
  if (auto pam = privileged_.load()) pam->SetClient(gen->client);
  {
    std::lock_guard lk(traffic_mu_);
    traffic_client_ = gen->client;
    window_start_ = WallNow();
    flush_pending_ = std::make_shared<FlushQueue>();
  }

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
  note("heartbeat", group->Spawn([this, g, gen](base::Context) {
    return RuntimeTasks::RunHeartbeat(this, g, gen);
  }));
  note("reports", group->Spawn([this, g, gen](base::Context) {
    return RuntimeTasks::ScheduleReports(this, g, gen);
  }));
  note("traffic", group->Spawn([this, g, gen](base::Context) {
    return RuntimeTasks::RunTrafficReport(this, g, gen);
  }));
  note("flow_sweep", group->Spawn([this](base::Context c) {
    return RuntimeTasks::RunFlowSweep(this, std::move(c));
  }));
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

base::TimerQueue& ManagedRuntime::Timers() const {
  return options_.timers ? *options_.timers : base::TimerQueue::Default();
}

agent::TimePoint ManagedRuntime::WallNow() const {
  return options_.wall_now ? options_.wall_now() : std::chrono::system_clock::now();
}

void ManagedRuntime::FlushTraffic(TrafficSource& source) {
  source.CloseAllFlows();
  const agent::TimePoint now = WallNow();
  std::shared_ptr<agent::Client> client;
  std::shared_ptr<FlushQueue> pending;
  agent::TimePoint start;
  {
    std::lock_guard lk(traffic_mu_);
    client = traffic_client_;
    pending = flush_pending_;
    start = std::exchange(window_start_, now);
  }
  auto report = BuildTrafficReport(source, start, now, hooks_.harvest_peers_from);
  if (!report || !client) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFlushTimeout);
  base::Error err = client->ReportTraffic(ctx, *report);
  cancel();
  if (!err) return;
  const auto events = static_cast<std::int64_t>(report->Events.size());
  if (RejectedTrafficReport(err)) {
    log::Warn("managed.traffic_report.dropped",
              {{"reason", "rejected"}, {"phase", "flush"}, {"err", err}, {"events", events}});
    return;
  }
  if (pending && pending->Push(std::move(*report))) {
    log::Warn("managed.traffic_report.failed",
              {{"phase", "flush"}, {"err", err}, {"events", events}});
  }
}

void ManagedRuntime::ApplyFrame(agent::NetMapFrame frame) {
  if (auto pam = privileged_.load()) pam->ApplyFrame(frame);
  if (hooks_.on_frame) hooks_.on_frame(std::move(frame));
}

void ManagedRuntime::NoteDataPlane(std::string_view state) {
  const bool stopped = state != "connected";
  const bool was = data_plane_stopped_.exchange(stopped);
  if (was != stopped || state == "error") {
    data_plane_changes_.fetch_add(1);
    hooks_.data_plane_change->Signal();
  }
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
