/*
 * Converts the tunnel configuration between its structs and JSON text. ParseConfig and ParsePeers
 * parse the text, then walk the tree with the Read helpers, which look members up through Member
 * and check each value's kind; the first error ends the parse and no partial result is returned.
 * MarshalConfig and MarshalPeers write through one JsonWriter and share WritePeers, so a peer has
 * the same form in both texts. The address methods parse the stored strings on each call.
 */
#include "peer/config.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"

namespace corvane::peer {
namespace {

namespace json = boost::json;

// The member named key: the exact name first, else the first whose name differs only in case.
const json::value* Member(const json::object& o, std::string_view key) {
  // An exact match wins wherever it stands: with both "Name" and "name" present, a lookup of
  // "name" takes the second.
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (base::EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      return "object";
    case json::kind::array:
      return "array";
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::null:
      return "null";
    // Covers Boost.JSON's three number kinds: int64, uint64 and double.
    default:
      return "number";
  }
}

base::Error WrongKind(std::string_view key, std::string_view want, const json::value& v) {
  return base::Errorf("json: field %q: want %s, got %s", key, want, KindName(v));
}

// Missing and null members leave the field as it is.
base::Error ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongKind(key, "string", *v);
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

base::Error ReadStrings(const json::object& o, std::string_view key,
                        std::vector<std::string>& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return WrongKind(key, "array", *v);
  // Collected apart and moved at the end, so a bad element leaves out unchanged. A null element is
  // an error, unlike a null member.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const json::value& e : v->get_array()) {
    if (!e.is_string()) return WrongKind(key, "array of strings", *v);
    list.emplace_back(e.get_string().data(), e.get_string().size());
  }
  out = std::move(list);
  return {};
}

base::Error ReadPort(const json::object& o, std::string_view key, std::uint16_t& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr || v->is_null()) return {};
  std::int64_t n = 0;
  // A number held as a double is refused even when its value is whole, so 51820.0 is not a port.
  // Of the integers, 0 to 65535 pass; -1 and 65536 are out of range.
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    n = -1;  // beyond int64, so beyond the range below
  } else {
    return WrongKind(key, "integer", *v);
  }
  if (n < 0 || n > std::numeric_limits<std::uint16_t>::max())
    return base::Errorf("json: field %q: number out of range for a port", key);
  out = static_cast<std::uint16_t>(n);
  return {};
}

base::Result<PeerConfig> DecodePeer(const json::value& v) {
  if (!v.is_object()) return base::Errorf("json: peer: want object, got %s", KindName(v));
  const json::object& o = v.get_object();
  PeerConfig p;
  // The braced list runs every read, left to right, before the loop looks at the first result.
  // With several bad members the error returned is that of the one listed first.
  for (auto err :
       {ReadString(o, "name", p.name), ReadString(o, "publicKey", p.public_key),
        ReadString(o, "overlayIPv4", p.overlay_ipv4), ReadStrings(o, "allowedIPs", p.allowed_ips),
        ReadString(o, "endpoint", p.endpoint)}) {
    if (err) return err;
  }
  return p;
}

// One bad record fails the whole list, and a null element counts as bad because DecodePeer wants
// an object.
base::Result<std::vector<PeerConfig>> DecodePeers(const json::value& v) {
  if (!v.is_array()) return base::Errorf("json: peers: want array, got %s", KindName(v));
  std::vector<PeerConfig> peers;
  peers.reserve(v.get_array().size());
  for (const json::value& e : v.get_array()) {
    auto p = DecodePeer(e);
    if (!p) return p.error();
    peers.push_back(std::move(*p));
  }
  return peers;
}

void WritePeer(base::JsonWriter& w, const PeerConfig& p) {
  w.BeginObject();
  w.Member("name", p.name);
  w.Member("publicKey", p.public_key);
  w.Member("overlayIPv4", p.overlay_ipv4);
  // Written even when the list is empty; a peer record has no optional members.
  w.Key("allowedIPs").Strings(p.allowed_ips);
  w.Member("endpoint", p.endpoint);
  w.EndObject();
}

void WritePeers(base::JsonWriter& w, const std::vector<PeerConfig>& peers) {
  w.BeginArray();
  for (const PeerConfig& p : peers) WritePeer(w, p);
  w.EndArray();
}

// The caller passes the JSON member name as what, so the error names the setting and wraps the
// parser's reason.
base::Result<base::Prefix> ParseLocal(std::string_view text, std::string_view what) {
  auto p = base::ParsePrefix(text);
  if (!p) return base::Errorf("parse %s: %w", what, p.error());
  return *p;
}

}  // namespace

base::Result<base::Prefix> LocalConfig::LocalAddr() const {
  return ParseLocal(vpn_address, "vpnAddress");
}

base::Result<base::Prefix> LocalConfig::LocalAddr6() const {
  return ParseLocal(vpn_address6, "vpnAddress6");
}

// The text includes the private key and needs the same care as the key itself. Leaving out an
// empty optional member loses nothing, since ParseConfig gives an empty string for a missing one.
std::string MarshalConfig(const Config& cfg) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("local").BeginObject();
  w.Member("privateKey", cfg.local.private_key);
  w.Member("vpnAddress", cfg.local.vpn_address);
  w.MemberOmitEmpty("vpnAddress6", cfg.local.vpn_address6);
  w.Member("listenPort", cfg.local.listen_port);
  w.MemberOmitEmpty("relayServer", cfg.local.relay_server);
  w.MemberOmitEmpty("stunServer", cfg.local.stun_server);
  w.EndObject();
  // Key writes only the member name; WritePeers must follow at once to supply its value.
  w.Key("peers");
  WritePeers(w, cfg.peers);
  w.EndObject();
  return w.Take();
}

std::string MarshalPeers(const std::vector<PeerConfig>& peers) {
  base::JsonWriter w;
  WritePeers(w, peers);
  return w.Take();
}

base::Result<Config> ParseConfig(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return doc.error();
  // A null document is refused here, whereas a null "local" or "peers" member below counts as
  // missing and keeps the defaults.
  if (!doc->is_object()) return base::Errorf("json: config: want object, got %s", KindName(*doc));
  const json::object& o = doc->get_object();
  Config cfg;
  if (const json::value* local = Member(o, "local"); local != nullptr && !local->is_null()) {
    if (!local->is_object()) return WrongKind("local", "object", *local);
    const json::object& l = local->get_object();
    LocalConfig& c = cfg.local;
    for (auto err :
         {ReadString(l, "privateKey", c.private_key), ReadString(l, "vpnAddress", c.vpn_address),
          ReadString(l, "vpnAddress6", c.vpn_address6), ReadPort(l, "listenPort", c.listen_port),
          ReadString(l, "relayServer", c.relay_server),
          ReadString(l, "stunServer", c.stun_server)}) {
      if (err) return err;
    }
  }
  if (const json::value* peers = Member(o, "peers"); peers != nullptr && !peers->is_null()) {
    // DecodePeers fills a separate list, which moves into cfg only once every record has been
    // read.
    auto list = DecodePeers(*peers);
    if (!list) return list.error();
    cfg.peers = std::move(*list);
  }
  return cfg;
}

base::Result<std::vector<PeerConfig>> ParsePeers(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return doc.error();
  // Null stands for an empty list here, as it does for the "peers" member in ParseConfig.
  if (doc->is_null()) return std::vector<PeerConfig>{};
  return DecodePeers(*doc);
}

}  // namespace corvane::peer
