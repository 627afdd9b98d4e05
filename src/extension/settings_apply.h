#pragma once
// Applying tunnel settings to the interface, with the fail-open fallback and the end of the
// exit lease.
//
// An apply that the system refuses is retried with the settings' fail-open copy (no exit
// network, so no default route into the tunnel); when that is refused too the tunnel is
// cancelled. A successful apply with a running exit lease sets a timer for the lease's end;
// at that point the same settings are applied again, and as the lease is over they no longer
// route everything through the exit. Each apply voids the timers before it.
//
//   TunnelNetworkSettings net(applier, clock, cancel_tunnel);
//   if (base::Error err = net.ApplyNetworkSettings(settings)) ...;  // the first apply's error

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/format.h"
#include "extension/linux_settings.h"
#include "tunnelsettings/tunnel_settings.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::extension {

// Wall-clock time and one-shot timers; tests put in their own.
class ExitClock {
 public:
  virtual ~ExitClock() = default;
  virtual base::SystemTime Now() = 0;
  // Runs fn once after d (on some thread that may apply settings).
  virtual void After(base::Duration d, std::function<void()> fn) = 0;
};

// The system clock and steady timers on io's loop; io must outlive the timers.
std::unique_ptr<ExitClock> NewLoopExitClock(boost::asio::io_context& io);

class TunnelNetworkSettings {
 public:
  // applier and clock must outlive this object; pending timers find it gone and do nothing.
  TunnelNetworkSettings(SettingsApplier& applier, ExitClock& clock,
                        std::function<void(base::Error)> cancel_tunnel);
  ~TunnelNetworkSettings();
  TunnelNetworkSettings(const TunnelNetworkSettings&) = delete;
  TunnelNetworkSettings& operator=(const TunnelNetworkSettings&) = delete;

  // Applies settings (none: the default overlay address only). Returns the first apply's
  // error; the fail-open copy is then in force unless the tunnel was cancelled.
  base::Error ApplyNetworkSettings(const std::optional<tunnelsettings::TunnelSettings>& settings);
  // Voids earlier timers and, while settings' exit lease runs, sets one for its end.
  void ScheduleExitExpiry(const std::optional<tunnelsettings::TunnelSettings>& settings);

  // The settings last handed to an apply, or their fail-open copy after a refused apply.
  std::optional<tunnelsettings::TunnelSettings> LatestSettings() const;
  // Removes every interface setting applied so far.
  void Clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::extension
