#include "managed/managed_runtime.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>

#include "agent/errors.h"
#include "base/context_asio.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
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

base::Result<LoopIntervals> ParseLoopIntervals(std::string_view text) {
  LoopIntervals out;
  for (const std::string& part : base::Split(text, ",")) {
    const std::string_view item = base::TrimSpace(part);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return base::Errorf("loop interval %q: want name=seconds", item);
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    int seconds = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || p != value.data() + value.size() || seconds < 1 || seconds > 3600)
      return base::Errorf("loop interval %q: want whole seconds from 1 to 3600", item);
    const base::Duration d = std::chrono::seconds(seconds);
    if (name == "heartbeat") {
      out.heartbeat = d;
    } else if (name == "report") {
      out.report = d;
    } else if (name == "traffic") {
      out.traffic_window = d;
    } else if (name == "machine_key") {
      out.machine_key = d;
    } else if (name == "conn_log") {
      out.conn_log = d;
    } else {
      return base::Errorf("loop interval %q: unknown loop", item);
    }
  }
  return out;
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

// Wakes a loop coroutine: Signal from any thread, Wait on the coroutine's own executor (its
// strand), which alone touches the pending flag.
class LoopWake : public std::enable_shared_from_this<LoopWake> {
 public:
  explicit LoopWake(asio::any_io_executor ex)
      : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}

  void Signal() {
    asio::post(ex_, [self = shared_from_this()] {
      self->pending_ = true;
      self->timer_.cancel();
    });
  }

  // Takes the wake-up; false when ctx ended first.
  asio::awaitable<bool> Wait(base::Context ctx) {
    while (!pending_) {
      if (ctx.Done()) co_return false;
      base::CancellationBinding cancel_on(ctx, ex_);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::bind_cancellation_slot(
          cancel_on.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    }
    pending_ = false;
    co_return true;
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Points a signal queue at a loop's wake-up while the loop runs.
class ObserveSignal {
 public:
  ObserveSignal(std::shared_ptr<base::Notify> signal, const std::shared_ptr<LoopWake>& wake)
      : signal_(std::move(signal)) {
    signal_->SetObserver([wake] { wake->Signal(); });
  }
  ~ObserveSignal() { signal_->SetObserver(nullptr); }
  ObserveSignal(const ObserveSignal&) = delete;
  ObserveSignal& operator=(const ObserveSignal&) = delete;

 private:
  std::shared_ptr<base::Notify> signal_;
};

// A loop's ticker: a timer on the runtime's clock that marks a tick and wakes the loop,
// keeping its phase.
class LoopTicker {
 public:
  LoopTicker(base::TimerQueue& timers, std::shared_ptr<LoopWake> wake, base::Duration interval)
      : wake_(std::move(wake)),
        interval_(interval),
        next_(timers.clock().Now()),
        timer_(timers, [this] { Fire(); }) {
    next_ += interval_;
    timer_.ResetAt(next_);
  }
  // Stops the ticker; the timer's destructor waits for a callback that is running.
  ~LoopTicker() { timer_.Stop(); }
  bool TakeTick() { return ticked_.exchange(false); }

 private:
  void Fire() {
    next_ += interval_;
    ticked_.store(true);
    timer_.ResetAt(next_);
    wake_->Signal();
  }

  std::shared_ptr<LoopWake> wake_;
  const base::Duration interval_;
  std::atomic<bool> ticked_{false};
  base::MonoTime next_;  // touched only by the constructor and then by Fire
  base::Timer timer_;    // last: destroyed first
};

}  // namespace

// The task bodies of a generation. The loops wait on the event loop; their blocking steps
// (control-plane requests, STUN, probes) borrow a thread of the generation's group for the
// step only.
struct RuntimeTasks {
  // One heartbeat wake-up's blocking work; true when a terminal fault ends the task.
  // up is the data plane as the wake-up saw it: a wake-up that saw it down sends no heartbeat
  // even when it has come up since, as that change has a wake-up of its own.
  static bool HeartbeatStep(ManagedRuntime* rt, const base::Context& ctx,
                            const ManagedRuntime::Generation& gen, bool ticked, bool up,
                            bool& offline_reported) {
    const RuntimeHooks& hooks = rt->hooks_;
    agent::Client& client = *gen.client;
    if (ticked) {
      if (ctx.Done()) return true;
      if (base::Error err = MaybeRefreshToken(ctx, client, rt->WallNow())) {
        log::Warn("managed.device_token.refresh_failed",
                  {{"expires_in", HoursLeft(client.DeviceTokenExpiresAt(), rt->WallNow())},
                   {"err", err}});
      }
    }
    if (ctx.Done()) return true;
    auto [ran, err] =
        up ? rt->WhileUp([&] { return client.Heartbeat(ctx); }) : std::pair<bool, base::Error>{};
    if (!ran) {
      if (!offline_reported) offline_reported = rt->GoOffline(ctx, client);
      return false;
    }
    if (!err) {
      if (hooks.after_heartbeat) hooks.after_heartbeat(ctx, client);
    } else if (IsTerminalDeviceFault(err)) {
      if (gen.on_fault) gen.on_fault(err);
      return true;
    } else if (!ctx.Done()) {
      log::Warn("managed.heartbeat.failed", {{"err", err}});
    }
    offline_reported = false;
    return false;
  }

  static asio::awaitable<void> RunHeartbeat(ManagedRuntime* rt, base::TaskGroup* group,
                                            std::shared_ptr<ManagedRuntime::Generation> gen) {
    const base::Context ctx = group->Ctx();
    const RuntimeHooks& hooks = rt->hooks_;
    auto wake = std::make_shared<LoopWake>(co_await asio::this_coro::executor);
    ObserveSignal observe(hooks.data_plane_change, wake);
    LoopTicker ticker(rt->Timers(), wake, rt->options_.intervals.heartbeat);
    bool offline_reported = false;
    bool was_up = !rt->DataPlaneStopped();
    std::uint64_t seen_changes = rt->data_plane_changes_.load();
    while (co_await wake->Wait(ctx)) {
      // Taken so that the next change wakes the loop again; the counter tells what is new.
      hooks.data_plane_change->TryWait();
      // A tick and a data-plane change may share one wake-up; the state tells the change.
      const bool ticked = ticker.TakeTick();
      const std::uint64_t changes = rt->data_plane_changes_.load();
      const bool noted = changes != seen_changes;
      seen_changes = changes;
      // A change already handled on a tick's wake-up wakes the loop once more: nothing new,
      // and no second heartbeat for it.
      if (!ticked && !noted) continue;
      const bool up = !rt->DataPlaneStopped();
      const bool changed = !ticked || up != was_up;
      was_up = up;
      if (changed && up) hooks.report_trigger->Signal();
      std::function<bool(base::Context)> step = [rt, gen, ticked, up,
                                                 &offline_reported](base::Context c) {
        return HeartbeatStep(rt, c, *gen, ticked, up, offline_reported);
      };
      base::Result<bool> ended = co_await group->CallOnThread<bool>(std::move(step));
      if (ctx.Done()) co_return;
      // Without a thread this wake-up's heartbeat is lost; the next tick tries again.
      if (!ended.ok()) log::Error("managed.heartbeat.step_failed", {{"err", ended.error()}});
      if (ended.ok() && *ended) co_return;
    }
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

  // Delivers the spool oldest first; true when a terminal fault ends the task.
  static bool DeliverTraffic(const base::Context& ctx, const ManagedRuntime::Generation& gen,
                             std::deque<agent::TrafficReport>& spool) {
    while (!spool.empty()) {
      base::Error err = gen.client->ReportTraffic(ctx, spool.front());
      if (!err) {
        spool.pop_front();
      } else if (IsTerminalDeviceFault(err)) {
        if (gen.on_fault) gen.on_fault(err);
        return true;
      } else if (RejectedTrafficReport(err)) {
        log::Warn("managed.traffic_report.dropped",
                  {{"reason", "rejected"},
                   {"err", err},
                   {"events", static_cast<std::int64_t>(spool.front().events.size())}});
        spool.pop_front();
      } else {
        if (ctx.Done()) return true;
        log::Debug("managed.traffic_report.retrying",
                   {{"err", err}, {"spooled", static_cast<std::int64_t>(spool.size())}});
        return false;
      }
    }
    return false;
  }

  // The traffic report loop: a report per UTC window (5 minutes), undelivered ones spooled.
  static asio::awaitable<void> RunTrafficReport(ManagedRuntime* rt, base::TaskGroup* group,
                                                std::shared_ptr<ManagedRuntime::Generation> gen) {
    if (!rt->hooks_.current_traffic) co_return;
    const base::Context ctx = group->Ctx();
    std::shared_ptr<FlushQueue> pending;
    {
      std::lock_guard lk(rt->traffic_mu_);
      pending = rt->flush_pending_;
    }
    base::TimerQueue& timers = rt->Timers();
    const auto window = std::max(
        std::chrono::seconds(1),
        std::chrono::duration_cast<std::chrono::seconds>(rt->options_.intervals.traffic_window));
    std::deque<agent::TrafficReport> spool;
    for (;;) {
      const agent::TimePoint now = rt->WallNow();
      const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
      const auto boundary = agent::TimePoint(since_epoch - since_epoch % window + window);
      const base::MonoTime due = timers.clock().Now() + (boundary - now);
      if (!co_await SleepUntil(timers, ctx, due)) co_return;
      for (auto& r : pending->TakeAll()) spool.push_back(std::move(r));

      const agent::TimePoint end = rt->WallNow();
      agent::TimePoint start;
      {
        std::lock_guard lk(rt->traffic_mu_);
        start = std::exchange(rt->window_start_, end);
      }
      if (auto source = rt->hooks_.current_traffic()) {
        if (auto report = BuildTrafficReport(*source, start, end, rt->hooks_.harvest_peers_from,
                                             rt->hooks_.telemetry.get())) {
          spool.push_back(std::move(*report));
          while (spool.size() > kTrafficSpoolLimit) spool.pop_front();
        }
      }
      if (spool.empty()) continue;
      std::function<bool(base::Context)> deliver = [gen, &spool](base::Context c) {
        return DeliverTraffic(c, *gen, spool);
      };
      base::Result<bool> ended = co_await group->CallOnThread<bool>(std::move(deliver));
      if (ctx.Done()) co_return;
      // Without a thread the spool waits for the next boundary.
      if (!ended.ok()) log::Error("managed.traffic.step_failed", {{"err", ended.error()}});
      if (ended.ok() && *ended) co_return;
    }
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

  // One report pass on a thread of the group; false once the generation has ended. Without a
  // thread the pass is lost; the next tick or trigger makes another.
  static asio::awaitable<bool> ReportPass(ManagedRuntime* rt, base::TaskGroup* group,
                                          std::shared_ptr<ManagedRuntime::Generation> gen) {
    std::function<bool(base::Context)> pass = [rt, gen](base::Context c) {
      rt->ReportOnce(c, *gen);
      return true;
    };
    base::Result<bool> done = co_await group->CallOnThread<bool>(std::move(pass));
    if (group->Ctx().Done()) co_return false;
    if (!done.ok()) log::Error("managed.reports.step_failed", {{"err", done.error()}});
    co_return true;
  }

  // The network reports: one at once, then on every tick and report trigger, and for
  // domain-route triggers at most one per kDomainRoutesDebounce. Every source wakes the loop;
  // each is then taken on its own.
  static asio::awaitable<void> ScheduleReports(ManagedRuntime* rt, base::TaskGroup* group,
                                               std::shared_ptr<ManagedRuntime::Generation> gen) {
    const base::Context ctx = group->Ctx();
    const RuntimeHooks& hooks = rt->hooks_;
    auto wake = std::make_shared<LoopWake>(co_await asio::this_coro::executor);
    ObserveSignal observe_reports(hooks.report_trigger, wake);
    ObserveSignal observe_domains(hooks.domain_routes_trigger, wake);
    if (!co_await ReportPass(rt, group, gen)) co_return;
    base::TimerQueue& timers = rt->Timers();
    LoopTicker ticker(timers, wake, rt->options_.intervals.report);
    std::atomic<bool> debounce_fired{false};
    base::Timer debounce(timers, [&debounce_fired, wake] {
      debounce_fired.store(true);
      wake->Signal();
    });
    bool debounce_pending = false;
    std::optional<base::MonoTime> last_debounced;
    // Triggers that came before or during the first report count as well.
    wake->Signal();
    while (co_await wake->Wait(ctx)) {
      const bool tick = ticker.TakeTick();
      const bool asked = hooks.report_trigger->TryWait();
      const bool domain = hooks.domain_routes_trigger->TryWait();
      const bool fired = debounce_fired.exchange(false);
      if (ctx.Done()) co_return;
      if (tick || asked) {
        // This report carries the domain routes too, also those of a domain trigger taken
        // with it; the debounced start time stays.
        if (debounce_pending) debounce.Stop();
        debounce_pending = false;
        if (!co_await ReportPass(rt, group, gen)) co_return;
        continue;
      }
      const base::MonoTime now = timers.clock().Now();
      const bool due_now = !last_debounced || *last_debounced + kDomainRoutesDebounce <= now;
      if ((fired && debounce_pending) || (domain && !debounce_pending && due_now)) {
        debounce_pending = false;
        if (!co_await ReportPass(rt, group, gen)) co_return;
        last_debounced = now;
        continue;
      }
      if (!domain || debounce_pending) continue;
      debounce_pending = true;
      debounce_fired.store(false);
      debounce.ResetAt(*last_debounced + kDomainRoutesDebounce);
    }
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
      options_(std::move(options)),
      flushes_(std::make_unique<base::TaskGroup>(loop.Io().get_executor(),
                                                 base::Context::Background(), "managed.flush")) {}

ManagedRuntime::~ManagedRuntime() {
  std::shared_ptr<base::TaskGroup> group;
  {
    std::lock_guard lk(group_mu_);
    group = group_;
  }
  if (group) group->Stop();
  flushes_->Stop();
  Wait();
  flushes_->Wait();
}

void ManagedRuntime::SetDomainRoutes(DomainRoutesFunc source) {
  domain_routes_.store(source ? std::make_shared<const DomainRoutesFunc>(std::move(source))
                              : nullptr);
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
  auto built =
      BuildTrafficReport(source, start, now, hooks_.harvest_peers_from, hooks_.telemetry.get());
  if (!built || !client) return;
  auto report = std::make_shared<agent::TrafficReport>(std::move(*built));
  const auto events = static_cast<std::int64_t>(report->events.size());
  // The engine's stop must not wait on the control plane: the report goes out on a thread of
  // its own, which the runtime's end cancels and joins.
  auto send = [client, pending, report, events](base::Context group_ctx) {
    auto [ctx, cancel] = base::WithTimeout(group_ctx, kFlushTimeout);
    base::Error err = client->ReportTraffic(ctx, *report);
    cancel();
    if (!err) return;
    if (RejectedTrafficReport(err)) {
      log::Warn("managed.traffic_report.dropped",
                {{"reason", "rejected"}, {"phase", "flush"}, {"err", err}, {"events", events}});
      return;
    }
    if (pending && pending->Push(std::move(*report))) {
      log::Warn("managed.traffic_report.failed",
                {{"phase", "flush"}, {"err", err}, {"events", events}});
    }
  };
  if (base::Error err = flushes_->SpawnThread(send)) {
    // No thread for it: the report loop sends it with the next window.
    if (pending && pending->Push(std::move(*report))) {
      log::Warn("managed.traffic_report.failed",
                {{"phase", "flush"}, {"err", err}, {"events", events}});
    }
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
    if (self_.public_ipv6 == ip) return;
    self_.public_ipv6 = ip;
  }
  if (hooks_.on_self_public_change) hooks_.on_self_public_change();
}

}  // namespace corvane::managed
