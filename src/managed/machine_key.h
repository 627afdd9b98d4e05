#pragma once
// The machine key: an owner-only file an administrator provisions, naming the organisation's
// network and a secret. With it the daemon fetches the organisation's Internet Security
// configuration and hands its secure-DNS settings to the orchestrator as an override of the
// network map's, so DNS protection holds with nobody signed in. The key is never logged.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "agent/netmap.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace corvane::base {
class Notify;
}

namespace corvane::managed {

class ManagedOrchestrator;

// The loaded machinekey.conf.
struct MachineKeyConfig {
  std::int64_t version = 0;  // "version"
  std::string network;       // "network": host name, optionally with a port
  std::string machine_key;   // "machine_key"

  // "https://" + Network.
  const std::string& ControlplaneURL() const { return controlplane_url; }
  std::string controlplane_url;
};

// $CORVANE_MACHINE_KEY_FILE (trimmed) when set, else shared_default.
std::string MachineKeyPath(const std::string& shared_default);

// Reads and checks the file: not through a symbolic link, a regular file owned by the
// effective uid with no group or other permission bits, exactly one JSON object with the
// three keys in its first 64 KiB.
base::Result<MachineKeyConfig> LoadMachineKey(const std::string& path);

// Whether two control-plane URLs belong to the same deployment: the same scheme and host
// (letter case aside), or both https on the same port with hosts that are siblings under a
// parent that is not a public suffix.
bool SameControlplaneDeployment(std::string_view a, std::string_view b);
// The parent shared by sibling hosts of h (everything after its first label), or empty for an
// IP address, a single label, or a parent that is a public suffix.
std::string SiblingParent(std::string_view host);

// The wait after a successful fetch whose reply asked for refresh_seconds.
base::Duration MachineKeyRefreshDelay(std::int64_t refresh_seconds);
inline constexpr base::Duration kMachineKeyRetryDelay = std::chrono::seconds(60);

// What the poller uses of the orchestrator and the control plane.
struct MachineKeyHooks {
  std::function<void(std::string)> set_secret;
  std::function<void(std::string)> set_controlplane_url;
  std::function<void(std::optional<agent::NetMapSecureDNS>)> set_secure_dns;
  // The active account's device token when its control plane is the same deployment as url.
  std::function<std::string(const std::string& url)> device_token;
  std::function<base::Result<agent::InternetSecurityConfig>(
      const base::Context&, const std::string& url, const std::string& machine_key,
      const std::string& device_token)>
      fetch;
};

// The hooks of a running orchestrator: its setters, its device token, and a fresh control-plane
// client per fetch with no device token or id.
MachineKeyHooks MachineKeyHooksFor(ManagedOrchestrator& orch);

class MachineKeyPoller {
 public:
  MachineKeyPoller(
      std::string path, MachineKeyHooks hooks,
      std::function<base::Result<MachineKeyConfig>(const std::string&)> load = LoadMachineKey);

  // One poll; returns the delay until the next.
  base::Duration PollOnce(const base::Context& ctx);
  // Polls at once, then after each delay or wake, until ctx ends.
  void Run(const base::Context& ctx, base::Notify& wake);
  // No delay longer than cap (tests of the running daemon); before Run.
  void CapDelays(base::Duration cap) { cap_ = cap; }

 private:
  const std::string path_;
  MachineKeyHooks hooks_;
  std::function<base::Result<MachineKeyConfig>(const std::string&)> load_;
  std::array<std::uint8_t, 32> source_id_{};
  bool has_source_ = false;
  std::optional<base::Duration> cap_;
};

}  // namespace corvane::managed
