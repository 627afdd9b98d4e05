/*
 * Puts tunnel settings on the interface and takes the exit route off again when its lease ends. An
 * apply stores the settings as latest, builds and applies them, then either sets the expiry timer
 * or falls back to the fail-open copy. A timer that fires compares its generation and its copy of
 * the settings with the shared state before it applies again. mu and apply_mu are never held
 * together, so reading the latest settings does not wait for a slow apply.
 */
#include "extension/settings_apply.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "base/log.h"
#include "extension/network_settings.h"

namespace corvane::extension {

using tunnelsettings::TunnelSettings;

namespace {

class LoopExitClock final : public ExitClock {
 public:
  explicit LoopExitClock(boost::asio::io_context& io) : io_(io) {}
  base::SystemTime Now() override { return std::chrono::system_clock::now(); }
  // The handler holds the timer, which keeps it alive until it fires; destroying it earlier would
  // cancel the wait.
  void After(base::Duration d, std::function<void()> fn) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, d);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

 private:
  boost::asio::io_context& io_;
};

}  // namespace

std::unique_ptr<ExitClock> NewLoopExitClock(boost::asio::io_context& io) {
  return std::make_unique<LoopExitClock>(io);
}

// Lives in a shared_ptr so that pending timers can hold a weak_ptr to it instead of keeping it
// alive.
struct TunnelNetworkSettings::State : std::enable_shared_from_this<State> {
  SettingsApplier& applier;
  ExitClock& clock;
  std::function<void(base::Error)> cancel_tunnel;

  mutable std::mutex mu;  // guards latest and exit_generation, each read or written alone
  std::optional<TunnelSettings> latest;
  std::uint64_t exit_generation = 0;
  std::mutex apply_mu;  // one apply at a time: the applier replaces what the last one added

  State(SettingsApplier& a, ExitClock& c, std::function<void(base::Error)> cancel)
      : applier(a), clock(c), cancel_tunnel(std::move(cancel)) {}

  base::Error Apply(const std::optional<TunnelSettings>& settings) {
    {
      std::lock_guard lock(mu);
      latest = settings;
    }
    base::Error first;
    {
      std::lock_guard lock(apply_mu);
      first = applier.Apply(BuildNetworkSettings(settings, clock.Now()));
    }
    if (!first) {
      ScheduleExitExpiry(settings);
      return {};
    }
    // Without settings there is no copy to make, and the second attempt is again the default
    // overlay address alone.
    std::optional<TunnelSettings> fail_open;
    if (settings) fail_open = settings->FailOpenSettings();
    {
      std::lock_guard lock(mu);
      latest = fail_open;
    }
    base::Error second;
    {
      std::lock_guard lock(apply_mu);
      second = applier.Apply(BuildNetworkSettings(fail_open, clock.Now()));
    }
    if (second) {
      base::log::Error("tunnel_provider.fail_open.apply_failed",
                       {{"action", "cancel_tunnel"}, {"err", second.Message()}});
      if (cancel_tunnel) cancel_tunnel(second);
    } else {
      base::log::Info("tunnel_provider.fail_open.applied");
    }
    // The first error is returned even if the fallback worked, so the caller learns that the
    // requested settings are not in force.
    return first;
  }

  void ScheduleExitExpiry(const std::optional<TunnelSettings>& settings) {
    std::uint64_t t;
    {
      std::lock_guard lock(mu);
      // Counted up before the early returns, so settings without an exit also void an earlier
      // timer.
      t = ++exit_generation;
    }
    if (!settings || !settings->exit) return;
    const base::SystemTime now = clock.Now();
    if (!settings->ExitRoutePlan(now)) return;
    const auto end = base::SystemTime(std::chrono::seconds(settings->exit->lease_expires_at_unix));
    // A lease ending at 1000 with the clock at 940 gives 60 s; an end already past gives zero, not
    // a negative wait.
    base::Duration delay = std::chrono::duration_cast<base::Duration>(end - now);
    if (delay < base::Duration::zero()) delay = base::Duration::zero();
    std::weak_ptr<State> weak = weak_from_this();
    clock.After(delay, [weak, t, copy = *settings] { Expire(weak, t, copy); });
  }

  static void Expire(const std::weak_ptr<State>& weak, std::uint64_t t,
                     const TunnelSettings& copy) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu);
      // A newer schedule changes the generation. A refused apply does not, but it replaces latest
      // with the fail-open copy, which the second check catches. The lock must be released before
      // Apply, which takes mu again.
      if (self->exit_generation != t) return;
      if (self->latest != copy) return;
    }
    if (copy.ExitRoutePlan(self->clock.Now())) {
      // The wall clock went back since the timer was set: the lease still runs, so wait for
      // its end again rather than keep the exit route with no end.
      self->ScheduleExitExpiry(copy);
      return;
    }
    base::log::Info("tunnel_provider.exit_lease.expired", {{"action", "apply_direct"}});
    if (base::Error err = self->Apply(copy)) {
      base::log::Error("tunnel_provider.network_settings.apply_failed",
                       {{"trigger", "exit_lease_expired"}, {"err", err.Message()}});
    }
  }
};

TunnelNetworkSettings::TunnelNetworkSettings(SettingsApplier& applier, ExitClock& clock,
                                             std::function<void(base::Error)> cancel_tunnel)
    : state_(std::make_shared<State>(applier, clock, std::move(cancel_tunnel))) {}

TunnelNetworkSettings::~TunnelNetworkSettings() = default;

base::Error TunnelNetworkSettings::ApplyNetworkSettings(
    const std::optional<TunnelSettings>& settings) {
  return state_->Apply(settings);
}

void TunnelNetworkSettings::ScheduleExitExpiry(const std::optional<TunnelSettings>& settings) {
  state_->ScheduleExitExpiry(settings);
}

std::optional<TunnelSettings> TunnelNetworkSettings::LatestSettings() const {
  std::lock_guard lock(state_->mu);
  return state_->latest;
}

void TunnelNetworkSettings::Clear() {
  // Waits for an apply in progress, so the two cannot interleave on the applier.
  std::lock_guard lock(state_->apply_mu);
  state_->applier.Clear();
}

}  // namespace corvane::extension
