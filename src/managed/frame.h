#pragma once
// What one network-map frame means for this device, as pure functions: the engine's peers
// with the endpoints WireGuard dials, the key that tells whether the tunnel's routes changed,
// the peers' relay homes, the tunnel settings the daemon publishes with the routes that stay
// off the tunnel, the packet filter and the resource-authentication challenges; and the host
// name this device registers under.
//
// They keep no state and take no lock. A frame is outside input: an entry that cannot be
// used is skipped with a warning (at most kFrameWarnings lines of one kind per call, the
// rest counted in one "managed.frame.warnings_suppressed" line), and the rest is applied.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/netmap.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "daemon/network_settings.h"
#include "filter/filter.h"
#include "peer/config.h"
#include "tunnel/engine.h"
#include "tunnel/filter_tun.h"
#include "wireguard/keys/keys.h"

namespace corvane::managed {

// The port WireGuard listens on unless a peer names another.
inline constexpr std::uint16_t kDefaultWireGuardPort = 51820;

// Lines of one warning that one call logs before it only counts them.
inline constexpr int kFrameWarnings = 20;

// Bounds the warnings of one pass over a frame; the count of those not logged is logged when
// the budget goes.
class WarnBudget {
 public:
  WarnBudget() = default;
  ~WarnBudget();
  WarnBudget(const WarnBudget&) = delete;
  WarnBudget& operator=(const WarnBudget&) = delete;

  // Logs at level unless this event already had kFrameWarnings lines.
  void Log(base::LogLevel level, std::string_view event,
           std::initializer_list<base::LogAttr> attrs);

 private:
  struct Count {
    std::string event;
    int logged = 0;
    int dropped = 0;
  };
  std::vector<Count> counts_;
};

// ---- peers ----

// A frame peer is online when its presence is empty or exactly "online".
bool PeerOnline(const agent::NetMapPeer& p);
// Online, with a public key and an overlay IPv4: one of the engine's peers.
bool PeerUsed(const agent::NetMapPeer& p);
// The peer's public key (Base64) as 64 lower-case hex digits; none when it is no 32-byte key.
std::optional<std::string> NodeIDOf(std::string_view public_key);

// Prefixes looked up by containment: per family and length, a sorted list of masked
// addresses. Built, then asked; not for use from two threads.
class PrefixSet {
 public:
  void Add(base::Prefix p);
  // Some prefix of the set contains addr (an IPv4-mapped address counts as IPv4).
  bool Contains(base::Addr addr) const;
  bool empty() const { return buckets_.empty(); }

 private:
  struct Bucket {
    bool v6 = false;
    int bits = 0;
    mutable bool sorted = true;
    mutable std::vector<base::Addr> addrs;
  };
  std::vector<Bucket> buckets_;
};

// A string as an allowed IP: a bare address as its host prefix (an IPv6 zone dropped), a
// prefix masked; none when empty or unparsable.
std::optional<base::Prefix> ParseAllowedIP(std::string_view text);

// Appends each text that parses as a prefix (with "/") of non-zero length, masked.
void AppendTunnelPrefixes(std::vector<base::Prefix>& out, const std::vector<std::string>& texts);

// The peer's routable allowed IPs in canonical text, sorted, without those in bypass; its
// overlay address as a host prefix when nothing is left. For the selected exit node
// (exit_node) its IPv4 default route is left out silently: the exit carries it.
std::vector<std::string> PeerAllowedIPs(const std::set<base::Prefix>& bypass,
                                        const agent::NetMapPeer& p, WarnBudget* warn = nullptr,
                                        bool exit_node = false);

// The engine's peer list for this frame: its used peers in frame order, each with its allowed
// IPs (the selected exit node's peer also with "0.0.0.0/0") and the endpoint to dial, judged
// against this device's public addresses (invalid when unknown). With off_tunnel the
// transport never runs inside the tunnel, so no endpoint is withheld for lying in it.
std::vector<peer::PeerConfig> FramePeers(base::Addr self_v4, base::Addr self_v6, bool off_tunnel,
                                         const agent::NetMapFrame& frame,
                                         base::SystemTime now = std::chrono::system_clock::now());
// The same with the exit node already judged (ValidExitSelectionNode; empty: none).
std::vector<peer::PeerConfig> FramePeersWithExit(base::Addr self_v4, base::Addr self_v6,
                                                 bool off_tunnel, const agent::NetMapFrame& frame,
                                                 const std::string& exit_node);

// The endpoint WireGuard dials: the peer's LAN address when it shares this device's public
// IPv4, its public IPv6 when this device has one, else its own endpoint; empty when the one
// chosen would run inside the tunnel (tunnel: its prefixes, empty when off the tunnel).
std::string PreferredEndpoint(std::string_view endpoint, std::string_view private_v4,
                              std::string_view public_v6, int wireguard_port, base::Addr self_v4,
                              base::Addr self_v6, const PrefixSet& tunnel);
std::string LanDirectEndpoint(std::string_view endpoint, std::string_view private_v4,
                              base::Addr self_v4, std::uint16_t port);
std::string IPv6DirectEndpoint(std::string_view public_v6, std::uint16_t port);
bool EndpointViaTunnel(std::string_view endpoint, const PrefixSet& tunnel);

// Every allowed IP of every peer, sorted and joined with ",": equal for two lists exactly when
// they route the same multiset of prefixes.
std::string TunnelRouteKey(const std::vector<peer::PeerConfig>& peers);

// Node id to relay home of every frame peer (used or not) that names one and whose key
// decodes.
std::unordered_map<std::string, tunnel::PeerRelayHome> FramePeerRelayHomes(
    const agent::NetMapFrame& frame);

// ---- exit networks ----

// The device id of the frame's exit node when its selection can be used now: a live lease,
// the node online with an endpoint whose host is a name or IPv4 address, the node alone
// carrying the IPv4 default route and nobody the IPv6 one. Empty otherwise.
std::string ValidExitSelectionNode(base::SystemTime now, const agent::NetMapFrame& frame);

// The IPv4 ranges an exit node never forwards into: the fixed private and special ranges
// plus the valid IPv4 prefixes of extra, longest first, then by address.
std::vector<std::string> ProtectedExitPrefixes(const std::vector<std::string>& extra);

// ---- tunnel settings and bypass routes ----

// The overlay IPv4 text with "/10" when it has no length; empty stays empty.
std::string OverlayVPNAddress(std::string_view overlay);
// The address text with "/32" when it has no length; empty stays empty.
std::string OverlayCIDR(std::string_view address);

// The frame's bypass prefixes parsed as allowed IPs (empty: none).
std::set<base::Prefix> NormalizeBypassSet(const std::vector<std::string>& entries,
                                          WarnBudget* warn = nullptr);
// The bypass prefixes that lie strictly inside one of the peer's prefixes (an equal peer
// prefix seen first keeps it out), in the bypass list's order.
std::vector<base::Prefix> DetailBypassPrefixes(std::span<const base::Prefix> peer_prefixes,
                                               std::span<const base::Prefix> bypass);
// Bypass prefixes inside any frame peer's allowed IPs, sorted by text.
std::vector<base::Prefix> FrameBypassDetailRoutes(const agent::NetMapFrame& frame);
// Host prefixes of the underlay addresses (extra ones first, then the used peers' endpoint,
// LAN and public IPv6 addresses) that fall inside the peers' tunnel prefixes.
std::vector<base::Prefix> FrameTransportBypassRoutes(const std::vector<peer::PeerConfig>& peers,
                                                     std::span<const base::Addr> extra,
                                                     const agent::NetMapFrame& frame);
// Detail and transport routes together, sorted by text, each once.
std::vector<base::Prefix> SettingsBypassRoutes(const std::vector<peer::PeerConfig>& peers,
                                               std::span<const base::Addr> extra,
                                               const agent::NetMapFrame& frame);

// The tunnel settings the daemon publishes. Without cfg only DNS, exit and the bypass routes
// are set.
// The routes of those settings: the peers' prefixes beyond the overlay's (none without cfg).
std::vector<std::string> SettingsTunnelRoutes(const std::optional<peer::Config>& cfg,
                                              const std::vector<peer::PeerConfig>& peers,
                                              std::string_view own_v6);
// DesiredNetworkSettings with its routes taken already.
daemon::NetworkSettings NetworkSettingsWithRoutes(const std::optional<peer::Config>& cfg,
                                                  std::vector<std::string> routes,
                                                  std::optional<daemon::DNSSettings> dns,
                                                  std::string_view own_v6,
                                                  std::optional<daemon::ExitNetworkSettings> exit,
                                                  std::span<const base::Prefix> bypass);
daemon::NetworkSettings DesiredNetworkSettings(const std::optional<peer::Config>& cfg,
                                               const std::vector<peer::PeerConfig>& peers,
                                               std::optional<daemon::DNSSettings> dns,
                                               std::string_view own_v6,
                                               std::optional<daemon::ExitNetworkSettings> exit,
                                               std::span<const base::Prefix> bypass);

// ---- packet filter and challenges ----

// An exit node's clients (their overlay /32s) and the public IPv4 ranges they may reach.
struct ExitEgressSpace {
  std::set<base::Prefix> clients;
  std::vector<std::string> egress;
};
// None unless this device is the exit node of a network.
std::optional<ExitEgressSpace> ExitEgress(const agent::NetMapFrame& frame);
// Every source parses as a prefix (with "/") whose masked form is in set; false for none.
bool PrefixesWithin(const std::vector<std::string>& sources, const std::set<base::Prefix>& set);
// The parts of an IPv4 prefix outside the protected prefixes, as large as they can be, in
// address order.
std::vector<std::string> IPv4Outside(base::Prefix prefix, std::span<const base::Prefix> protect);

// The frame's filter rules compiled, an exit client's rules to "0.0.0.0/0" narrowed to the
// public ranges; without "packet_filter" in the frame nothing is admitted
// ("managed.packet_filter.missing"). The blocked targets are refused either way.
std::shared_ptr<filter::Filter> FramePacketFilter(std::span<const filter::Blocked> blocked,
                                                  const agent::NetMapFrame& frame);

// The frame's challenges whose route prefix parses.
std::vector<tunnel::ResourceAuthenticationChallenge> FrameResourceAuthenticationChallenges(
    const agent::NetMapFrame& frame);

// ---- host names ----

// The operating system the generated fallback name starts with; matches the "os_type" of
// registration.
inline constexpr std::string_view kFallbackHostnamePrefix = "linux";

// The requested name as a DNS label when it gives one; without a request, the system host
// name's first label unless it says nothing about the device; else a name made from the key.
std::string RegistrationHostname(std::string_view requested, std::string_view system_hostname,
                                 const wireguard::keys::PublicKey& key);
// Trimmed and lower-cased, every character other than a-z, 0-9 and "-" as "-", no "-" at
// either end, at most 63 bytes.
std::string SanitizeHostnameLabel(std::string_view text);
// "localhost", twelve hex digits (a container id) or an IPv4 address written with dashes.
bool GenericHostname(std::string_view label);
// "linux-" and the first 3 bytes (hex) of the SHA-256 of the key's hex text.
std::string FallbackRegistrationName(const wireguard::keys::PublicKey& key);

}  // namespace corvane::managed
