/*
 * Decodes lines of the network map stream into frames and avoids decoding what has not changed.
 * Tables of fields tie JSON keys to struct members, and DecodeNetMapLine runs one line through
 * them. NetMapDecoder::Decode first scans the raw text, hashing the bytes of each top-level
 * section without interpreting them, and compares the result with the digest kept in its last
 * frame. Equal content gives back that frame or a copy with a new version; otherwise the line is
 * decoded whole. Lines must go through Decode one after another, since each new frame becomes the
 * base for the next comparison.
 */
#include "agent/netmap.h"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstring>

#include "agent/json_decode.h"
#include "base/json.h"
#include "base/strings.h"

namespace corvane::agent {

namespace jsond {

using agent::NetMapLine;

// Each entry gives the member to fill and the JSON key it is read from. F uses the type that
// belongs to the member, FT names a Type by hand for a value that needs its own treatment, and F2
// goes through two members, as from NetMapLine into its frame. Keys are spelled out, so renaming a
// member does not change the wire format.
CORVANE_RECORD(FilterRuleDst, F<&FilterRuleDst::resource_id>("resource_id"),
               F<&FilterRuleDst::net>("net"), F<&FilterRuleDst::ports>("ports"),
               F<&FilterRuleDst::proto>("proto"))
CORVANE_RECORD(FilterRule, F<&FilterRule::src_ips>("src_ips"),
               F<&FilterRule::dst_ports>("dst_ports"))
CORVANE_RECORD(NetMapResourceAuthenticationChallenge,
               F<&NetMapResourceAuthenticationChallenge::resource_id>("resource_id"),
               F<&NetMapResourceAuthenticationChallenge::resource_name>("resource_name"),
               F<&NetMapResourceAuthenticationChallenge::route_prefix>("route_prefix"),
               F<&NetMapResourceAuthenticationChallenge::reason>("reason"))
CORVANE_RECORD(NetMapResourceAccess, F<&NetMapResourceAccess::state>("state"),
               F<&NetMapResourceAccess::reason>("reason"),
               F<&NetMapResourceAccess::expires_at>("expires_at"),
               F<&NetMapResourceAccess::request_durations>("request_durations"),
               F<&NetMapResourceAccess::auto_approve>("auto_approve"))
CORVANE_RECORD(NetMapResource, F<&NetMapResource::id>("id"), F<&NetMapResource::name>("name"),
               F<&NetMapResource::type>("type"), F<&NetMapResource::address>("address"),
               F<&NetMapResource::alias>("alias"), F<&NetMapResource::site>("site"),
               F<&NetMapResource::site_online>("site_online"),
               F<&NetMapResource::routing_mode>("routing_mode"),
               F<&NetMapResource::hidden>("hidden"), F<&NetMapResource::browser_url>("browser_url"),
               F<&NetMapResource::access>("access"))
CORVANE_RECORD(NetMapSiteResource, F<&NetMapSiteResource::id>("id"),
               F<&NetMapSiteResource::name>("name"), F<&NetMapSiteResource::type>("type"),
               F<&NetMapSiteResource::address>("address"))
CORVANE_RECORD(NetMapPrivilegedSSH, F<&NetMapPrivilegedSSH::usernames>("usernames"),
               F<&NetMapPrivilegedSSH::ca_public_key>("ca_public_key"),
               F<&NetMapPrivilegedSSH::ca_fingerprint>("ca_fingerprint"))
CORVANE_RECORD(NetMapPrivilegedKubernetes,
               F<&NetMapPrivilegedKubernetes::ca_certificate>("ca_certificate"),
               F<&NetMapPrivilegedKubernetes::ca_fingerprint>("ca_fingerprint"))
CORVANE_RECORD(NetMapPrivilegedWebAppRule, F<&NetMapPrivilegedWebAppRule::action>("action"),
               F<&NetMapPrivilegedWebAppRule::groups>("groups"),
               F<&NetMapPrivilegedWebAppRule::methods>("methods"),
               F<&NetMapPrivilegedWebAppRule::paths>("paths"))
CORVANE_RECORD(NetMapPrivilegedWebApp, F<&NetMapPrivilegedWebApp::upstream>("upstream"),
               F<&NetMapPrivilegedWebApp::ca_certificate>("ca_certificate"),
               F<&NetMapPrivilegedWebApp::ca_fingerprint>("ca_fingerprint"),
               F<&NetMapPrivilegedWebApp::insecure_skip_verify>("insecure_skip_verify"),
               F<&NetMapPrivilegedWebApp::issuer>("issuer"),
               F<&NetMapPrivilegedWebApp::rules>("rules"))
CORVANE_RECORD(NetMapPrivilegedResource, F<&NetMapPrivilegedResource::id>("id"),
               F<&NetMapPrivilegedResource::name>("name"),
               F<&NetMapPrivilegedResource::protocol>("protocol"),
               F<&NetMapPrivilegedResource::address>("address"),
               F<&NetMapPrivilegedResource::port>("port"),
               F<&NetMapPrivilegedResource::host_names>("host_names"),
               F<&NetMapPrivilegedResource::allowed_sources>("allowed_sources"),
               F<&NetMapPrivilegedResource::ssh>("ssh"),
               F<&NetMapPrivilegedResource::kubernetes>("kubernetes"),
               F<&NetMapPrivilegedResource::web_app>("web_app"))
CORVANE_RECORD(NetMapSSHHostAuthority, F<&NetMapSSHHostAuthority::public_key>("public_key"),
               F<&NetMapSSHHostAuthority::hosts>("hosts"))
CORVANE_RECORD(NetMapPrivilegedIdentity, F<&NetMapPrivilegedIdentity::source>("source"),
               F<&NetMapPrivilegedIdentity::user>("user"),
               F<&NetMapPrivilegedIdentity::groups>("groups"),
               F<&NetMapPrivilegedIdentity::group_ids>("group_ids"))
CORVANE_RECORD(NetMapKubernetesCluster, F<&NetMapKubernetesCluster::id>("id"),
               F<&NetMapKubernetesCluster::name>("name"),
               F<&NetMapKubernetesCluster::server>("server"),
               F<&NetMapKubernetesCluster::ca_certificate>("ca_certificate"))

// "packet_filter": present unless absent or null, so that an empty list can be told apart
// from no filter at all.
const Type& PacketFilterType() {
  // The handlers get the whole NetMapSelf, not the vector, because the list and its flag have to
  // change together. An empty list has no element that could set the flag, so emplace sets it
  // before handing the vector on. "packet_filter":[] thus leaves an empty list with the flag true,
  // and null an empty list with the flag false.
  static const Type kT{.name = "array",
                       .null =
                           [](void* p) {
                             auto* s = static_cast<NetMapSelf*>(p);
                             s->packet_filter.clear();
                             s->packet_filter_present = false;
                           },
                       .emplace = [](void* p) -> void* {
                         auto* s = static_cast<NetMapSelf*>(p);
                         s->packet_filter_present = true;
                         return &s->packet_filter;
                       },
                       .inner = &TypeFor<std::vector<FilterRule>>()};
  return kT;
}

// packet_filter has an accessor that returns the object itself, because PacketFilterType casts its
// pointer to NetMapSelf. The address of the member there would make both casts wrong.
CORVANE_RECORD(
    NetMapSelf, F<&NetMapSelf::overlay_ipv4>("overlay_ipv4"),
    (Field{"packet_filter", &PacketFilterType(), [](void* o) -> void* { return o; }}),
    F<&NetMapSelf::hostname>("hostname"), F<&NetMapSelf::gateway>("gateway"),
    F<&NetMapSelf::connector_domains>("connector_domains"),
    F<&NetMapSelf::connector_public_domains>("connector_public_domains"),
    F<&NetMapSelf::connector_excluded_domains>("connector_excluded_domains"),
    F<&NetMapSelf::connector_translation_prefix>("connector_translation_prefix"),
    F<&NetMapSelf::overlay_ipv6>("overlay_ipv6"), F<&NetMapSelf::relay_ticket>("relay_ticket"),
    F<&NetMapSelf::probe_subnets>("probe_subnets"),
    F<&NetMapSelf::bypass_prefixes>("bypass_prefixes"),
    F<&NetMapSelf::resource_authentication_challenges>("resource_authentication_challenges"),
    F<&NetMapSelf::resources>("resources"), F<&NetMapSelf::mfa_enrolled>("mfa_enrolled"),
    F<&NetMapSelf::site_resources>("site_resources"),
    F<&NetMapSelf::privileged_resources>("privileged_resources"),
    F<&NetMapSelf::ssh_host_authorities>("ssh_host_authorities"),
    F<&NetMapSelf::privileged_identities>("privileged_identities"),
    F<&NetMapSelf::kubernetes_clusters>("kubernetes_clusters"))
CORVANE_RECORD(
    NetMapPeer, F<&NetMapPeer::device_id>("device_id"), F<&NetMapPeer::public_key>("public_key"),
    F<&NetMapPeer::overlay_ipv4>("overlay_ipv4"), F<&NetMapPeer::endpoint>("endpoint"),
    F<&NetMapPeer::private_ipv4>("private_ipv4"), F<&NetMapPeer::public_ipv6>("public_ipv6"),
    F<&NetMapPeer::presence>("presence"), F<&NetMapPeer::last_seen_at>("last_seen_at"),
    F<&NetMapPeer::allowed_ips>("allowed_ips"), F<&NetMapPeer::hostname>("hostname"),
    F<&NetMapPeer::overlay_ipv6>("overlay_ipv6"), F<&NetMapPeer::home_region>("home_region"),
    F<&NetMapPeer::relay_node_id>("relay_node_id"),
    F<&NetMapPeer::wire_guard_port>("wireguard_port"), F<&NetMapPeer::user_id>("user_id"))
CORVANE_RECORD(NetMapInfra, F<&NetMapInfra::endpoint>("endpoint"))
CORVANE_RECORD(NetMapDNSRecord, F<&NetMapDNSRecord::name>("name"),
               F<&NetMapDNSRecord::type>("type"), F<&NetMapDNSRecord::value>("value"))
CORVANE_RECORD(NetMapDNS, F<&NetMapDNS::resolvers>("resolvers"), F<&NetMapDNS::routes>("routes"),
               F<&NetMapDNS::search_domains>("search_domains"),
               F<&NetMapDNS::private_zones>("private_zones"),
               F<&NetMapDNS::extra_records>("extra_records"),
               F<&NetMapDNS::override_local_dns>("override_local_dns"))
CORVANE_RECORD(NetMapSecureDNS, F<&NetMapSecureDNS::resolver_url>("resolver_url"),
               F<&NetMapSecureDNS::fallback>("fallback"))
CORVANE_RECORD(NetMapExitAvailable, F<&NetMapExitAvailable::id>("id"),
               F<&NetMapExitAvailable::name>("name"))
CORVANE_RECORD(NetMapExitSelection, F<&NetMapExitSelection::network_id>("network_id"),
               F<&NetMapExitSelection::node_device_id>("node_device_id"),
               F<&NetMapExitSelection::lease_expires_at>("lease_expires_at"))

const Type& UnavailableReasonType() {
  static const Type kT{.name = "string", .str = [](void* p, std::string_view s) {
                         auto* out = static_cast<std::string*>(p);
                         if (s == "plan_not_included" || s == "none_available") {
                           out->assign(s);
                         } else {
                           // Any other text becomes the empty string, and the handler still
                           // returns true, so an unfamiliar reason is not reported as a failure.
                           // Users of the field have just the two words and the empty string to
                           // handle.
                           out->clear();
                         }
                         return true;
                       }};
  return kT;
}

CORVANE_RECORD(NetMapExit, F<&NetMapExit::available>("available"),
               F<&NetMapExit::requested_network_id>("requested_network_id"),
               F<&NetMapExit::requested_network_name>("requested_network_name"),
               FT<&NetMapExit::unavailable_reason>("unavailable_reason", UnavailableReasonType()),
               F<&NetMapExit::selection>("selection"))
CORVANE_RECORD(NetMapExitNode, F<&NetMapExitNode::network_id>("network_id"),
               F<&NetMapExitNode::protected_prefixes>("protected_prefixes"),
               F<&NetMapExitNode::client_device_ids>("client_device_ids"))

const Type& WeightType() {
  // Normalizes while decoding, so that a weight read from the stream is within 1 to 100 from the
  // start: 0, -5 and 101 each become 100.
  static const Type kT{.name = "int", .i64 = [](void* p, std::int64_t v) {
                         *static_cast<int*>(p) = NormalizeRelayWeight(v);
                         return true;
                       }};
  return kT;
}

CORVANE_RECORD(NetMapRelayNode, F<&NetMapRelayNode::node_id>("node_id"),
               F<&NetMapRelayNode::hostname>("hostname"),
               F<&NetMapRelayNode::relay_port>("relay_port"),
               F<&NetMapRelayNode::stun_port>("stun_port"),
               FT<&NetMapRelayNode::weight>("weight", WeightType()),
               FT<&NetMapRelayNode::ipv4>("ipv4", AddrType(true)),
               FT<&NetMapRelayNode::ipv6>("ipv6", AddrType(false)))
CORVANE_RECORD(NetMapRelayRegion, F<&NetMapRelayRegion::code>("code"),
               F<&NetMapRelayRegion::nodes>("nodes"))
CORVANE_RECORD(NetMapRelayMap, F<&NetMapRelayMap::regions>("regions"))
CORVANE_RECORD(NetMapLine, F2<&NetMapLine::frame, &NetMapFrame::version>("version"),
               F2<&NetMapLine::frame, &NetMapFrame::self>("self"),
               F2<&NetMapLine::frame, &NetMapFrame::peers>("peers"),
               F2<&NetMapLine::frame, &NetMapFrame::relay>("relay"),
               F2<&NetMapLine::frame, &NetMapFrame::stun>("stun"),
               F2<&NetMapLine::frame, &NetMapFrame::dns>("dns"),
               F2<&NetMapLine::frame, &NetMapFrame::secure_dns>("secure_dns"),
               F2<&NetMapLine::frame, &NetMapFrame::exit>("exit"),
               F2<&NetMapLine::frame, &NetMapFrame::exit_node>("exit_node"),
               F2<&NetMapLine::frame, &NetMapFrame::relay_map>("relay_map"),
               F<&NetMapLine::keepalive>("keepalive"))

#undef CORVANE_RECORD

}  // namespace jsond

// The range is checked on the 64-bit value, before the cast: 4294967297 gives 100, where narrowing
// first would turn it into 1.
int NormalizeRelayWeight(std::int64_t weight) {
  return weight >= 1 && weight <= 100 ? static_cast<int>(weight) : 100;
}

// Text that does not parse and an address of the other family both give a default Addr, so a
// caller cannot tell the two cases apart.
base::Addr ParseRelayNodeAddr(std::string_view text, bool want_v4) {
  auto a = base::Addr::Parse(text);
  if (!a) return {};
  return (want_v4 ? a->Is4() : a->Is6()) ? *a : base::Addr();
}

base::Result<NetMapLine> DecodeNetMapLine(std::string_view line) {
  NetMapLine out;
  if (base::Error err = jsond::Decode(line, out)) return err;
  return out;
}

namespace {

using Section = netmap::FrameDigest::Section;

// The four characters JSON allows as white space; std::isspace would also take vertical tab and
// form feed.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string whose opening quote is at i, past its closing quote; npos if none.
std::size_t SkipString(std::string_view s, std::size_t i) {
  // Jumps from quote to quote with memchr instead of stepping through the text. An odd run of
  // backslashes before a quote means that it is escaped: in "a\"b" the quote at index 3 has one in
  // front, so the search goes on from 4 and finds the closing quote at 5, which gives 6.
  for (++i;;) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (q == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - s.data());
    // Counted back no further than i, which keeps anything already passed out of the run. Two
    // backslashes are one escaped backslash, so in "a\\" the last quote does close the string.
    std::size_t slashes = 0;
    while (at - slashes > i && s[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    i = at + 1;
  }
}

// The end of the value that starts at i (no white space in front); npos when it does not
// end. Only its extent is found: the decoder checked every byte of a value the first time it
// came, and a value whose bytes changed is decoded again.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return SkipString(s, i);
  // A number, true, false or null runs up to the next comma, closing bracket or white space. The
  // result is i itself if nothing stands there, as in {"self":,}, and Digest takes that as a
  // failure.
  if (c != '{' && c != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
    return i;
  }
  // What matters inside: quotes and brackets.
  static const auto kMark = [] {
    std::array<bool, 256> m{};
    for (unsigned char x : {'"', '{', '}', '[', ']'}) m[x] = true;
    return m;
  }();
  // One depth serves both kinds of bracket, and the first byte read is an opening one, so depth is
  // at least 1 when a closing one is met. For {"a":[1,"]"]} it goes 1, 2, 1, 0; the bracket within
  // quotes is not counted because SkipString passes the whole string.
  std::size_t depth = 0;
  while (i < s.size()) {
    // Cast before indexing: a UTF-8 byte above 127 is negative where char is signed and would fall
    // outside the table.
    const auto x = static_cast<unsigned char>(s[i]);
    if (!kMark[x]) {
      ++i;
      continue;
    }
    if (x == '"') {
      i = SkipString(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (x == '{' || x == '[') {
      ++depth;
    } else if (--depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// Maps a key to its section's index, or -1; the match is on exact bytes, so "Self" gives -1. A
// section added to the NetMapLine record but not here leaves the digest of a line that carries it
// unknown, and that line is decoded whole each time.
int SectionOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Section> kKeys[] = {
      {"version", netmap::FrameDigest::kVersion},
      {"self", netmap::FrameDigest::kSelf},
      {"peers", netmap::FrameDigest::kPeers},
      {"relay", netmap::FrameDigest::kRelay},
      {"stun", netmap::FrameDigest::kStun},
      {"dns", netmap::FrameDigest::kDNS},
      {"secure_dns", netmap::FrameDigest::kSecureDNS},
      {"exit", netmap::FrameDigest::kExit},
      {"exit_node", netmap::FrameDigest::kExitNode},
      {"relay_map", netmap::FrameDigest::kRelayMap},
  };
  for (const auto& [k, sec] : kKeys)
    if (k == key) return sec;
  return -1;
}

}  // namespace

namespace {

// DigestNetMapLine, with the version's text.
netmap::FrameDigest Digest(std::string_view line, std::string_view* version) {
  netmap::FrameDigest out;
  std::array<bool, netmap::FrameDigest::kSections> seen{};
  std::size_t i = SkipSpace(line, 0);
  if (i >= line.size() || line[i] != '{') return out;
  i = SkipSpace(line, i + 1);
  // A comma is required before every key but the first. After a comma a key must follow, so
  // {"version":1,} fails the quote test below.
  bool first = true;
  for (;;) {
    // Failures in the loop return a fresh digest instead of out, which may already hold hashes of
    // earlier sections.
    if (i >= line.size()) return {};
    if (line[i] == '}') break;
    if (!first) {
      if (line[i] != ',') return {};
      i = SkipSpace(line, i + 1);
    }
    first = false;
    if (i >= line.size() || line[i] != '"') return {};
    const std::size_t key_end = SkipString(line, i);
    if (key_end == std::string_view::npos) return {};
    // Only the sections, each once and spelled plainly: a key with an escape may name one in
    // another spelling, and the decoder checks the value of any other key (a keep-alive among
    // them), which this reading only skips.
    const int sec = SectionOf(line.substr(i + 1, key_end - i - 2));
    // A repeated section is refused because its later hash would overwrite the earlier one, and
    // the digest would no longer stand for the whole line.
    if (sec < 0 || seen[static_cast<std::size_t>(sec)]) return {};
    seen[static_cast<std::size_t>(sec)] = true;
    i = SkipSpace(line, key_end);
    if (i >= line.size() || line[i] != ':') return {};
    i = SkipSpace(line, i + 1);
    const std::size_t end = SkipValue(line, i);
    if (end == std::string_view::npos || end == i) return {};
    // The hash covers the value's raw bytes without the white space around it but with any inside:
    // [1,2] and [1, 2] differ, which costs only another decode. The copy below takes as many bytes
    // as a slot of sections holds, which must not exceed the 32 that SHA-256 yields.
    unsigned char md[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(line.data() + i), end - i, md);
    std::memcpy(out.sections[static_cast<std::size_t>(sec)].data(), md, out.sections[0].size());
    // A view into line, set only when the line has a version; it must not outlive the line's
    // buffer.
    if (sec == netmap::FrameDigest::kVersion && version) *version = line.substr(i, end - i);
    i = SkipSpace(line, end);
  }
  // i is at the closing brace. Anything but white space after it leaves the digest unknown, and
  // the decoder judges the line.
  if (SkipSpace(line, i + 1) != line.size()) return {};
  out.known = true;
  return out;
}

}  // namespace

netmap::FrameDigest DigestNetMapLine(std::string_view line) {
  return Digest(line, nullptr);
}

base::Result<NetMapDecoder::Line> NetMapDecoder::Decode(std::string_view line) {
  std::string_view version_text;
  netmap::FrameDigest digest = Digest(line, &version_text);
  // last_ is null until a first frame was decoded. SameContent leaves the version out of the
  // comparison, which is why it is tested by itself below.
  if (last_ && digest.SameContent(last_->digest)) {
    Line out;
    out.reused = true;
    if (digest.Same(last_->digest, netmap::FrameDigest::kVersion)) {
      out.frame = last_;
      return out;
    }
    // The version alone changed: a number, or the line is decoded as any other.
    std::int64_t version = 0;
    const char* end = version_text.data() + version_text.size();
    const auto [ptr, ec] = std::from_chars(version_text.data(), end, version);
    // The number has to take up the whole text. For 7 it does; for 7.0 from_chars stops early, for
    // "7" in quotes it fails, and for a line without a version the text is empty. Such lines go on
    // to the full decode.
    if (!version_text.empty() && ec == std::errc() && ptr == end) {
      // Copied and not changed in place, because callers may still hold the previous frame and
      // rely on it staying as it was.
      auto copy = std::make_shared<NetMapFrame>(*last_);
      copy->version = version;
      // Without this the copy would keep the old version's hash. With versions 7, 8, 8 the third
      // line would then differ from last_ again and be copied once more instead of being reused.
      copy->digest = digest;
      last_ = std::move(copy);
      out.frame = last_;
      return out;
    }
  }
  auto decoded = DecodeNetMapLine(line);
  // last_ is left alone on an error, so the next line is compared with the last frame that did
  // decode.
  if (!decoded) return decoded.error();
  Line out;
  out.keepalive = decoded->keepalive;
  // A keep-alive returns before last_ is touched and has a null frame. A frame that follows it can
  // still be matched with the one before.
  if (out.keepalive) return out;
  // Stored even when unknown; the next line then matches nothing and is decoded whole too.
  decoded->frame.digest = digest;
  last_ = std::make_shared<const NetMapFrame>(std::move(decoded->frame));
  out.frame = last_;
  return out;
}

}  // namespace corvane::agent
