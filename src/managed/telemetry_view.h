#pragma once
// The lookup tables of one network-map frame that telemetry, the connection log and resolved
// grants read: who this device is, which peer owns a key or an address, which resource an
// address or a name belongs to, which names are locked or granted. Built whole per frame,
// published through an atomic pointer and never changed afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/netmap.h"
#include "base/netip.h"
#include "tunnel/access.h"

namespace corvane::appc {
class Matcher;
}  // namespace corvane::appc

namespace corvane::managed {

struct TelemetryPeer {
  std::string device_id;
  std::string hostname;
  std::string user_id;
  std::string relay_region;
};

struct TelemetryResource {
  std::string id;
  std::string name;
  std::string address;
  base::Prefix prefix;
  std::uint16_t port = 0;  // 0: any port
};

struct LockedDomain {
  std::string resource_id;
  std::string reason;
};

// What a peer path contributes to a report row or a log line.
struct PathFields {
  TelemetryPeer peer;
  std::string path;  // "direct", "relay" or empty
  std::string relay_region;
  std::string public_ip;
};

class TelemetryView {
 public:
  // A view of nothing: every lookup finds nothing.
  TelemetryView() = default;
  TelemetryView(std::string device_id, const agent::NetMapFrame& frame);

  const std::string& SelfID() const { return self_id_; }
  // The digest of the frame it was made from.
  const netmap::FrameDigest& Digest() const { return digest_; }
  const std::string& SelfHostname() const { return self_hostname_; }
  base::Addr SelfOverlay() const { return self_overlay_; }
  bool Gateway() const { return gateway_; }
  std::string_view Role() const { return gateway_ ? "gateway" : "client"; }

  const TelemetryPeer* PeerByKey(const std::string& key_hex) const;
  const TelemetryPeer* PeerByAddr(base::Addr a) const;
  const TelemetryResource* ResourceByID(const std::string& id) const;
  const appc::Matcher* RouteZones() const { return route_zones_.get(); }
  const appc::Matcher* ConnectorDomains() const { return connector_domains_.get(); }

  std::optional<LockedDomain> LockedDomainFor(std::string_view name) const;
  std::vector<std::string> DomainResourceIDs(std::string_view name) const;
  std::optional<TelemetryResource> DomainResource(std::string_view name,
                                                  std::string_view learned_pattern) const;
  std::optional<TelemetryResource> ResourceFor(base::Addr a, std::uint16_t port,
                                               std::string_view domain) const;
  PathFields PathFieldsFor(const std::string& peer_key_hex, bool relayed,
                           base::Addr endpoint) const;
  // The domain patterns that name resource_id.
  std::vector<std::string> ResourcePatterns(const std::string& resource_id) const;

 private:
  std::string self_id_;
  netmap::FrameDigest digest_;
  std::string self_hostname_;
  base::Addr self_overlay_;
  bool gateway_ = false;
  std::map<std::string, TelemetryPeer> peers_by_key_;
  std::map<base::Addr, TelemetryPeer> peer_by_addr_;
  std::shared_ptr<const appc::Matcher> route_zones_;
  std::shared_ptr<const appc::Matcher> connector_domains_;
  std::shared_ptr<const appc::Matcher> locked_domains_;
  std::map<std::string, LockedDomain> locked_by_pattern_;
  std::shared_ptr<const appc::Matcher> granted_domains_;
  std::vector<TelemetryResource> ip_resources_;
  std::shared_ptr<const appc::Matcher> domain_matcher_;
  std::map<std::string, TelemetryResource> domain_by_key_;
  std::map<std::string, TelemetryResource> resource_by_id_;
};

// Negative when a is the more specific pattern: exact before "*.", longer before shorter,
// then byte order.
int ComparePatternSpecificity(std::string_view a, std::string_view b);

struct ResourcePrefixResult {
  base::Prefix prefix;
  std::uint16_t port = 0;
};
std::optional<ResourcePrefixResult> ResourcePrefix(std::string_view type, std::string_view address);
std::vector<std::string> ResourceDomainPatterns(std::string_view type, std::string_view address);
std::optional<base::Addr> ParseHostAddr(std::string_view text);
// A resource the access state locks: "locked" except for plan features, or "requestable"
// under a usage lock.
bool ResourceLocked(const agent::NetMapResource& r);

// The engine's access-lock targets: locked resources and challenges not covered by a grant,
// then the granted exceptions inside them.
std::vector<tunnel::AccessLockTarget> FrameAccessLockTargets(const agent::NetMapFrame& frame);

// An address worth reporting as a peer's public address: valid, not loopback, private,
// link-local, multicast, unspecified or in the overlay ranges.
bool PublicAddr(base::Addr a);

}  // namespace corvane::managed
