#pragma once
// The kernel's IPv4 forwarding switch of the process's network namespace: on while an engine
// on its own TUN forwards between the tunnel and the host's networks (a subnet router), put
// back as it was found when forwarding ends. What passes is still decided by the engine's
// routes and packet filter.

#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::tunnel {

inline constexpr std::string_view kIPv4ForwardingPath = "/proc/sys/net/ipv4/ip_forward";

// Not thread-safe: its owner serialises the calls.
class KernelForwarding {
 public:
  explicit KernelForwarding(std::string path = std::string(kIPv4ForwardingPath))
      : path_(std::move(path)) {}

  // Turns forwarding on; the first call since the last Restore remembers the value found.
  base::Error Enable();
  // Writes back the remembered value, when Enable changed it; nothing otherwise.
  base::Error Restore();
  bool Enabled() const { return previous_.has_value(); }

 private:
  const std::string path_;
  // The value found by the first Enable ("0", "1"); none while not enabled.
  std::optional<std::string> previous_;
};

}  // namespace corvane::tunnel
