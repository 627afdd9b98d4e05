#pragma once
// A saved tunnel configuration as the tunnel host keeps it for the console user and the
// application edits it: which provider it runs (the packet tunnel or the app-traffic
// reporter), its name, whether it is enabled, the protocol with the provider's own text
// settings, and the on-demand flag and rules. The host gives each one its identifier at the
// first save.
//
//   TunnelConfiguration c;
//   c.kind = ProviderKind::kPacketTunnel;
//   c.protocol = ProtocolConfiguration{std::string(kExtensionIdentifier), "Corvane", {}};
//   std::string json = c.Encoded();
//   auto back = TunnelConfiguration::Decode(json);   // strict: an error names what is wrong
//
// The JSON form is the same on the control socket and in the host's store files. Decoding
// takes only known keys of the right types, within the size limits below: a configuration
// comes from a user and is kept and acted on by root.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace corvane::extshared {

enum class ProviderKind { kPacketTunnel, kAppTraffic };
// "packet-tunnel", "app-traffic".
std::string_view KindName(ProviderKind kind);
std::optional<ProviderKind> ParseKind(std::string_view name);

// A connection's state, numbered as the platform numbers it.
enum class VPNStatus {
  kInvalid = 0,
  kDisconnected = 1,
  kConnecting = 2,
  kConnected = 3,
  kReasserting = 4,
  kDisconnecting = 5,
};
std::string_view StatusName(VPNStatus status);

// The tunnel host's identifier, which every configuration of this application names as its
// provider.
inline constexpr std::string_view kExtensionIdentifier = "net.corvane.Corvane.extension";

struct OnDemandRule {
  enum class Action { kConnect, kDisconnect, kEvaluateConnection, kIgnore };
  Action action = Action::kConnect;
  friend bool operator==(const OnDemandRule&, const OnDemandRule&) = default;
};

struct ProtocolConfiguration {
  std::string provider_bundle_identifier;
  std::string server_address;
  // Text keys and values the provider reads ("vpnAddress", "tunnelSettings", ...).
  std::optional<std::map<std::string, std::string>> provider_configuration;
  friend bool operator==(const ProtocolConfiguration&, const ProtocolConfiguration&) = default;
};

struct TunnelConfiguration {
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  static constexpr std::size_t kMaxText = 256;  // description, provider id, server address
  static constexpr std::size_t kMaxProviderKeys = 32;
  static constexpr std::size_t kMaxProviderKey = 64;
  static constexpr std::size_t kMaxProviderValue = 192 * 1024;
  static constexpr std::size_t kMaxRules = 16;

  std::string identifier;  // empty until the host stored it
  ProviderKind kind = ProviderKind::kPacketTunnel;
  std::optional<std::string> localized_description;
  bool enabled = false;
  std::optional<ProtocolConfiguration> protocol;
  bool on_demand_enabled = false;
  std::optional<std::vector<OnDemandRule>> on_demand_rules;

  // One compact JSON object; absent members are left out.
  std::string Encoded() const;
  static base::Result<TunnelConfiguration> Decode(std::string_view json);
  static base::Result<TunnelConfiguration> FromJson(const boost::json::value& v);

  // What an identifier the host gives looks like: 32 lower-case hexadecimal digits.
  static bool ValidIdentifier(std::string_view id);

  friend bool operator==(const TunnelConfiguration&, const TunnelConfiguration&) = default;
};

}  // namespace corvane::extshared
