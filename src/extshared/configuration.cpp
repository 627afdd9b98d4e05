/*
 * Converts a tunnel configuration to and from JSON, refusing input that goes beyond the known
 * fields and limits. Decode bounds the text and parses it, then FromJson checks the object field
 * by field, with DecodeProtocol handling the nested protocol. The first failure ends the decoding,
 * so a caller gets a fully checked configuration or an error. Encoded writes the same keys back,
 * and the name tables and helpers serve both directions so that the two stay in step.
 */
#include "extshared/configuration.h"

#include <boost/json/value.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"

namespace corvane::extshared {

namespace json = boost::json;

namespace {

// Read in both directions, by ActionName when encoding and by FromJson when decoding. A new action
// needs a row here, or it would be written as "connect" and its name refused on reading.
constexpr std::pair<OnDemandRule::Action, std::string_view> kActions[] = {
    {OnDemandRule::Action::kConnect, "connect"},
    {OnDemandRule::Action::kDisconnect, "disconnect"},
    {OnDemandRule::Action::kEvaluateConnection, "evaluateConnection"},
    {OnDemandRule::Action::kIgnore, "ignore"},
};

std::string_view ActionName(OnDemandRule::Action a) {
  for (const auto& [action, name] : kActions) {
    if (action == a) return name;
  }
  // Reached only by a value with no row in kActions.
  return "connect";
}

// Only the keys named; anything else is refused rather than kept unread.
base::Error OnlyKeys(const json::object& o, std::initializer_list<std::string_view> keys,
                     std::string_view what) {
  for (const auto& [k, v] : o) {
    bool known = false;
    for (std::string_view want : keys) known = known || k == want;
    // The message names the offending key, and what says which object it was found in.
    if (!known) return base::Errorf("%s: unknown field %q", std::string(what), std::string(k));
  }
  return {};
}

// A name a person reads: bounded, without control characters.
base::Error CheckText(const std::string& s, std::string_view field) {
  // Counts bytes, not characters: a letter that takes two bytes in UTF-8 uses up two of the limit.
  if (s.size() > TunnelConfiguration::kMaxText)
    return base::Errorf("field %q: longer than %d bytes", std::string(field),
                        static_cast<std::int64_t>(TunnelConfiguration::kMaxText));
  // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, fall below
  // 0x20 and be refused as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f)
      return base::Errorf("field %q: control character", std::string(field));
  }
  return {};
}

// Spelled-out ASCII ranges keep the locale out of the decision. "dns.server-1" passes; "dns
// server" fails on the space, and an empty key fails as well.
bool ProviderKeyOK(std::string_view k) {
  if (k.empty() || k.size() > TunnelConfiguration::kMaxProviderKey) return false;
  for (char c : k) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

base::Result<ProtocolConfiguration> DecodeProtocol(const json::object& o) {
  if (auto err = OnlyKeys(o, {"providerBundleIdentifier", "serverAddress", "providerConfiguration"},
                          "protocol"))
    return err;
  ProtocolConfiguration p;
  auto id = base::GetOptionalString(o, "providerBundleIdentifier");
  if (!id) return id.error();
  // A missing field and an empty string both end up as "", and Encoded then writes the key with an
  // empty value.
  p.provider_bundle_identifier = id->value_or("");
  if (auto err = CheckText(p.provider_bundle_identifier, "providerBundleIdentifier")) return err;
  auto server = base::GetOptionalString(o, "serverAddress");
  if (!server) return server.error();
  p.server_address = server->value_or("");
  if (auto err = CheckText(p.server_address, "serverAddress")) return err;
  auto pc = base::GetOptionalObject(o, "providerConfiguration");
  if (!pc) return pc.error();
  // pc is a result around an optional: the check above dealt with a wrong type, this one asks
  // whether the object was there. When it was not, provider_configuration stays unset, which
  // differs from the empty map that {} gives.
  if (*pc) {
    const json::object& m = **pc;
    if (m.size() > TunnelConfiguration::kMaxProviderKeys)
      return base::Errorf("providerConfiguration: more than %d keys",
                          static_cast<std::int64_t>(TunnelConfiguration::kMaxProviderKeys));
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : m) {
      if (!ProviderKeyOK(k))
        return base::Errorf("providerConfiguration: bad key %q", std::string(k));
      // Numbers, booleans and nested objects are refused, not converted to text. The message names
      // the key and leaves the value out.
      if (!v.is_string())
        return base::Errorf("providerConfiguration %q: want string", std::string(k));
      if (v.as_string().size() > TunnelConfiguration::kMaxProviderValue)
        return base::Errorf("providerConfiguration %q: too long", std::string(k));
      out.emplace(std::string(k), std::string(v.as_string()));
    }
    // Assigned only once every entry has passed.
    p.provider_configuration = std::move(out);
  }
  return p;
}

}  // namespace

std::string_view KindName(ProviderKind kind) {
  // Any kind other than kAppTraffic comes out as "packet-tunnel", so a new kind needs its own
  // branch here and in ParseKind.
  return kind == ProviderKind::kAppTraffic ? "app-traffic" : "packet-tunnel";
}

// Exact, case-sensitive match; "Packet-Tunnel" gives nullopt, which FromJson turns into an error.
std::optional<ProviderKind> ParseKind(std::string_view name) {
  if (name == "packet-tunnel") return ProviderKind::kPacketTunnel;
  if (name == "app-traffic") return ProviderKind::kAppTraffic;
  return std::nullopt;
}

std::string_view StatusName(VPNStatus status) {
  switch (status) {
    case VPNStatus::kInvalid:
      return "invalid";
    case VPNStatus::kDisconnected:
      return "disconnected";
    case VPNStatus::kConnecting:
      return "connecting";
    case VPNStatus::kConnected:
      return "connected";
    case VPNStatus::kReasserting:
      return "reasserting";
    case VPNStatus::kDisconnecting:
      return "disconnecting";
  }
  // For a value outside the enumerators, which a cast could produce.
  return "invalid";
}

// Exactly 32 lowercase hexadecimal digits. Uppercase is refused, so an identifier has a single
// accepted spelling and can be compared as plain text.
bool TunnelConfiguration::ValidIdentifier(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Optional members are written only when set, so absent and empty stay distinct after a round
// trip; an empty identifier is the exception and is left out. Limits are enforced in FromJson, not
// here: values filled in by code must already keep them if the text is to decode again.
std::string TunnelConfiguration::Encoded() const {
  base::JsonWriter w;
  w.SetEscapeHTML(false);
  w.BeginObject();
  if (!identifier.empty()) w.Key("identifier").String(identifier);
  w.Key("kind").String(KindName(kind));
  if (localized_description) w.Key("localizedDescription").String(*localized_description);
  w.Key("enabled").Bool(enabled);
  if (protocol) {
    w.Key("protocol").BeginObject();
    w.Key("providerBundleIdentifier").String(protocol->provider_bundle_identifier);
    w.Key("serverAddress").String(protocol->server_address);
    if (protocol->provider_configuration) {
      w.Key("providerConfiguration").BeginObject();
      for (const auto& [k, v] : *protocol->provider_configuration) w.Key(k).String(v);
      w.EndObject();
    }
    w.EndObject();
  }
  w.Key("onDemandEnabled").Bool(on_demand_enabled);
  // An empty list is written as [], while an unset one leaves the key out.
  if (on_demand_rules) {
    w.Key("onDemandRules").BeginArray();
    for (const auto& r : *on_demand_rules) {
      w.BeginObject().Key("action").String(ActionName(r.action)).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::Result<TunnelConfiguration> TunnelConfiguration::Decode(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse. Exactly kMaxBytes still passes. A
  // caller that goes straight to FromJson does not get this limit.
  if (text.size() > kMaxBytes)
    return base::Errorf("configuration: larger than %d bytes",
                        static_cast<std::int64_t>(kMaxBytes));
  auto v = base::ParseJson(text);
  if (!v) return v.error();
  return FromJson(*v);
}

base::Result<TunnelConfiguration> TunnelConfiguration::FromJson(const json::value& v) {
  auto obj = base::AsObject(v);
  if (!obj) return obj.error();
  const json::object& o = **obj;
  // Runs before any field is read, so a misspelt optional key such as "enable" is reported instead
  // of silently leaving the default in place.
  if (auto err = OnlyKeys(o,
                          {"identifier", "kind", "localizedDescription", "enabled", "protocol",
                           "onDemandEnabled", "onDemandRules"},
                          "configuration"))
    return err;
  TunnelConfiguration c;
  auto id = base::GetOptionalString(o, "identifier");
  if (!id) return id.error();
  c.identifier = id->value_or("");
  // Empty means no identifier yet and skips the format check; this mirrors Encoded, which omits
  // the key in that case.
  if (!c.identifier.empty() && !ValidIdentifier(c.identifier))
    return base::Error::New("field \"identifier\": not an identifier of ours");
  // Unlike the fields around it, kind has no fallback value: a configuration must say which
  // provider it is for.
  auto kind = base::GetString(o, "kind");
  if (!kind) return kind.error();
  auto parsed_kind = ParseKind(*kind);
  if (!parsed_kind) return base::Errorf("field \"kind\": unknown kind %q", *kind);
  c.kind = *parsed_kind;
  auto description = base::GetOptionalString(o, "localizedDescription");
  if (!description) return description.error();
  c.localized_description = *description;
  if (c.localized_description) {
    if (auto err = CheckText(*c.localized_description, "localizedDescription")) return err;
  }
  auto enabled = base::GetOptionalBool(o, "enabled");
  if (!enabled) return enabled.error();
  // A missing flag means off, here and for onDemandEnabled below.
  c.enabled = enabled->value_or(false);
  auto protocol = base::GetOptionalObject(o, "protocol");
  if (!protocol) return protocol.error();
  // Tests the inner optional; without a protocol object c.protocol stays unset and Encoded writes
  // no "protocol" key.
  if (*protocol) {
    auto p = DecodeProtocol(**protocol);
    if (!p) return p.error();
    c.protocol = std::move(*p);
  }
  auto on_demand = base::GetOptionalBool(o, "onDemandEnabled");
  if (!on_demand) return on_demand.error();
  c.on_demand_enabled = on_demand->value_or(false);
  auto rules = base::GetOptionalArray(o, "onDemandRules");
  if (!rules) return rules.error();
  if (*rules) {
    // The count is checked before the loop, so an overlong list is refused without looking at its
    // rules.
    if ((*rules)->size() > kMaxRules)
      return base::Errorf("field \"onDemandRules\": more than %d rules",
                          static_cast<std::int64_t>(kMaxRules));
    std::vector<OnDemandRule> list;
    // Order is kept and repeated actions are accepted; one bad rule refuses the whole
    // configuration.
    for (const json::value& r : **rules) {
      auto ro = base::AsObject(r);
      if (!ro) return base::Errorf("field \"onDemandRules\": %w", ro.error());
      if (auto err = OnlyKeys(**ro, {"action"}, "onDemandRules")) return err;
      auto action = base::GetString(**ro, "action");
      if (!action) return action.error();
      std::optional<OnDemandRule::Action> found;
      // Names in kActions are distinct, so at most one row matches and running on to the end
      // changes nothing.
      for (const auto& [a, name] : kActions) {
        if (name == *action) found = a;
      }
      if (!found) return base::Errorf("field \"onDemandRules\": unknown action %q", *action);
      list.push_back(OnDemandRule{*found});
    }
    // Set even when the array was empty, which keeps [] apart from a missing key.
    c.on_demand_rules = std::move(list);
  }
  return c;
}

}  // namespace corvane::extshared
