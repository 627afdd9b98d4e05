#pragma once
// The engine's relay records shared by its relay sources and tests.

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "relay/relay.h"
#include "tunnel/engine.h"

namespace corvane::tunnel {

extern const base::Error ErrRelayHolderDiscarded;
extern const base::Error kErrRelayConnectionLost;
extern const base::Error kErrPeerRemovedBeforeBinding;

// The pseudo-peer keys of home-relay presence.
inline constexpr std::string_view kHomeRelayPresenceKey = "home-relay-presence";
inline constexpr std::string_view kHomeRelayPresenceGraceKey = "home-relay-presence-grace";

// Blocks until one of the two contexts has ended.
void WaitEither(const base::Context& a, const base::Context& b);

// Server name = the host part when the text has a port, else the text; TLS 1.2 at least,
// the system's roots.
relay::TLSConfig RelayDialTLSConfig(const std::string& server_name);
base::Result<std::shared_ptr<relay::Client>> DefaultRelayDial(
    base::Runtime& rt, const base::Context& ctx, const std::string& addr,
    const std::string& server_name, const std::string& ticket, const PrivateKey& key);

// Both migration checks wait this long for a direct endpoint to be confirmed.
inline constexpr base::Duration kMigrationWindow = std::chrono::seconds(30);

// One directly reached peer as the health check watches it; kept by the fallback loop for
// its life.
struct RelayPaths::DirectHealthState {
  base::MonoTime direct_since{};  // first watched; refreshed while still bound to a relay
  std::uint64_t rx_bytes = 0;     // reception when last seen to advance
  base::MonoTime rx_at{};
  std::uint64_t tx_at_rx = 0;    // transmission at that moment
  std::uint64_t fail_at_rx = 0;  // send-failure baseline for endpoint
  std::string endpoint;
  base::MonoTime probe_at{};  // the outstanding probe; zero when none
  base::MonoTime cooldown_until{};
  bool lost_logged = false;  // the loss is said once, not at every pass until it ends
};

}  // namespace corvane::tunnel
