#pragma once
// The tunnel engine's input record: this device and the peers to configure, with the JSON
// form other components and test programs exchange.
//
//   auto cfg = peer::ParseConfig(text);            // lenient, like the daemon's other JSON
//   auto addr = cfg->Local.LocalAddr();            // 100.64.0.1/10, host bits kept
//   std::string json = peer::MarshalConfig(*cfg);  // empty optional fields left out

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::peer {

struct LocalConfig {
  // Standard Base64 of the 32-byte WireGuard private key.
  std::string private_key;
  // The overlay IPv4 address with its prefix length ("100.64.0.1/10").
  std::string vpn_address;
  // The overlay IPv6 address with its prefix length; may be empty.
  std::string vpn_address6;
  // The wanted WireGuard UDP port; 0 lets the system choose.
  std::uint16_t listen_port = 0;
  // Relay and STUN endpoints known when the record was built; may be empty.
  std::string relay_server;
  std::string stun_server;

  // VPNAddress as a prefix whose address is the device's own (not masked).
  base::Result<base::Prefix> LocalAddr() const;
  // The same for VPNAddress6; an empty text fails too (no IPv6 overlay).
  base::Result<base::Prefix> LocalAddr6() const;

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;
};

struct PeerConfig {
  std::string name;
  // Standard Base64 of the peer's 32-byte public key.
  std::string public_key;
  // The overlay address shown in status rows, as given.
  std::string overlay_ipv4;
  // Prefixes routed to the peer, in CIDR form.
  std::vector<std::string> allowed_ips;
  // "host:port" of the direct UDP endpoint, or empty.
  std::string endpoint;

  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

struct Config {
  LocalConfig local;
  std::vector<PeerConfig> peers;

  friend bool operator==(const Config&, const Config&) = default;
};

// The JSON forms. Optional texts ("vpnAddress6", "relayServer", "stunServer") are left out
// when empty.
std::string MarshalConfig(const Config& cfg);
std::string MarshalPeers(const std::vector<PeerConfig>& peers);

// Member names match exactly or else regardless of letter case; unknown members are ignored
// and missing ones stay empty; a value of the wrong kind or out of range is an error naming
// the member.
base::Result<Config> ParseConfig(std::string_view json);
// A JSON array of peer records.
base::Result<std::vector<PeerConfig>> ParsePeers(std::string_view json);

}  // namespace corvane::peer
