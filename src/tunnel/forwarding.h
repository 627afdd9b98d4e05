#pragma once
// The kernel's IPv4 forwarding switch of the process's network namespace: on while an engine
// on its own TUN forwards between the tunnel and the host's networks (a subnet router), put
// back as it was found when forwarding ends, also by the next run after a kill. What passes is
// still decided by the engine's routes and packet filter.

#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::tunnel {

inline constexpr std::string_view kIPv4ForwardingPath = "/proc/sys/net/ipv4/ip_forward";

// The file in the daemon's state folder that keeps the value found while forwarding is on.
inline constexpr std::string_view kKernelForwardingRecord = "ip_forward.saved";

// Not thread-safe: its owner serialises the calls.
class KernelForwarding {
 public:
  explicit KernelForwarding(std::string path = std::string(kIPv4ForwardingPath))
      : path_(std::move(path)) {}

  // From now on Enable writes the value it found to record (0600) before switching on, and
  // Restore removes it after switching back, so a run killed in between can be undone by the
  // next one (Recover).
  void SetRecord(std::string record) { record_ = std::move(record); }
  // Puts back the value a killed run recorded and removes the record; nothing when there is
  // none or forwarding is on here. recovered: the value written back, if any.
  base::Error Recover(std::optional<std::string>* recovered = nullptr);

  // Turns forwarding on; the first call since the last Restore remembers the value found
  // (a killed run's record, when there is one: that is the value the host had).
  base::Error Enable();
  // Writes back the remembered value, when Enable changed it; nothing otherwise.
  base::Error Restore();
  bool Enabled() const { return previous_.has_value(); }

 private:
  // The recorded value; none without a record. A record that is not a small number is an
  // error and is removed.
  base::Result<std::optional<std::string>> ReadRecord() const;
  base::Error RemoveRecord() const;

  const std::string path_;
  std::string record_;  // empty: no record kept
  // The value found by the first Enable ("0", "1"); none while not enabled.
  std::optional<std::string> previous_;
};

}  // namespace corvane::tunnel
