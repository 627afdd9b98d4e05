#pragma once
// The configuration texts the wrapper hands to the device, and the readers of the device's
// state text. Kept apart from Device so that the exact texts can be checked on their own.
//
// Values from outside (allowed IPs and endpoints come from the network map) are checked
// before they are written into a text: one CR or LF would let a value add lines of its own,
// such as another peer's block or "remove=true".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/format.h"
#include "wireguard/keys/keys.h"

namespace corvane::wireguard::wire {

using keys::PrivateKey;
using keys::PublicKey;

// One peer's statistics as read from the device.
struct PeerStats {
  // The last completed handshake; the zero time (the epoch) when there was none.
  base::SystemTime last_handshake{};
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  // The current endpoint's text ("192.0.2.1:51820"); empty when the peer has none.
  std::string endpoint;
  // Sends to that endpoint the system refused (from the sink bind); 0 when none.
  std::uint64_t send_failures = 0;

  friend bool operator==(const PeerStats&, const PeerStats&) = default;
};

// Keyed by the peer's public key in lower-case hex.
using PeerStatsMap = std::unordered_map<std::string, PeerStats>;

// What a rejected allowed-IP or endpoint text wraps (its own text names the value).
extern const base::Error ErrUnsafeConfigValue;

// The texts, one "key=value\n" line each, in the order the device applies them.
std::string NewDeviceConfig(const PrivateKey& key, std::uint16_t listen_port);
base::Result<std::string> AddPeerConfig(const PublicKey& key, std::string_view endpoint,
                                        std::span<const std::string> allowed_ips);
base::Result<std::string> UpdateEndpointConfig(const PublicKey& key, std::string_view endpoint);
std::string RemovePeerConfig(const PublicKey& key);
base::Result<std::string> ReplacePeerConfig(const PublicKey& key, std::string_view endpoint,
                                            std::span<const std::string> allowed_ips);

// The "listen_port" of the device section (lines after the first "public_key" belong to
// peers and are not looked at).
base::Result<std::uint16_t> ParseListenPort(std::string_view ipc_text);
// Every peer block of the state text; unknown keys and lines without "=" are skipped, and a
// number that does not parse reads as 0.
PeerStatsMap ParsePeerStats(std::string_view ipc_text);

}  // namespace corvane::wireguard::wire
