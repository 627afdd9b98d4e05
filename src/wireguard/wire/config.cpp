#include "wireguard/wire/config.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

namespace corvane::wireguard::wire {

const base::Error ErrUnsafeConfigValue = base::Error::New("unsafe configuration value");

namespace {

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
constexpr std::string_view kKeepaliveLine = "persistent_keepalive_interval=25\n";

// Control characters end or split a line of the text (CR, LF) or have no business in an
// address; a leading "-" would turn an allowed IP to add into one to remove.
bool SafeValue(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

base::Error CheckAllowedIPs(std::span<const std::string> allowed_ips) {
  for (const std::string& ip : allowed_ips) {
    if (!SafeValue(ip) || (!ip.empty() && ip[0] == '-'))
      return base::Error::WithCause(base::Sprintf("invalid allowed IP %q", ip),
                                    ErrUnsafeConfigValue);
  }
  return {};
}

base::Error CheckEndpoint(std::string_view endpoint) {
  if (!SafeValue(endpoint))
    return base::Error::WithCause(base::Sprintf("invalid endpoint %q", endpoint),
                                  ErrUnsafeConfigValue);
  return {};
}

void AppendLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  out.append(value);
  out.push_back('\n');
}

void AppendAllowedIPs(std::string& out, std::span<const std::string> allowed_ips) {
  for (const std::string& ip : allowed_ips) AppendLine(out, "allowed_ip", ip);
}

// Splits off the next line (without its "\n").
std::string_view NextLine(std::string_view& text) {
  const std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

std::uint64_t ParseCounter(std::string_view s) {
  std::uint64_t v = 0;
  return ParseDecimal(s, v) ? v : 0;
}

}  // namespace

std::string NewDeviceConfig(const PrivateKey& key, std::uint16_t listen_port) {
  std::string out;
  out.reserve(128);  // no reallocation leaves a copy of the key behind
  std::string hex = key.Hex();
  AppendLine(out, "private_key", hex);
  ::explicit_bzero(hex.data(), hex.size());
  AppendLine(out, "listen_port", std::to_string(listen_port));
  return out;
}

base::Result<std::string> AddPeerConfig(const PublicKey& key, std::string_view endpoint,
                                        std::span<const std::string> allowed_ips) {
  if (base::Error err = CheckAllowedIPs(allowed_ips)) return err;
  if (base::Error err = CheckEndpoint(endpoint)) return err;
  std::string out;
  AppendLine(out, "public_key", key.Hex());
  AppendAllowedIPs(out, allowed_ips);
  if (!endpoint.empty()) AppendLine(out, "endpoint", endpoint);
  out.append(kKeepaliveLine);
  return out;
}

base::Result<std::string> UpdateEndpointConfig(const PublicKey& key, std::string_view endpoint) {
  if (base::Error err = CheckEndpoint(endpoint)) return err;
  std::string out;
  AppendLine(out, "public_key", key.Hex());
  out.append("update_only=true\n");
  // Even when empty: the device then rejects it, and the caller hears why.
  AppendLine(out, "endpoint", endpoint);
  return out;
}

std::string RemovePeerConfig(const PublicKey& key) {
  std::string out;
  AppendLine(out, "public_key", key.Hex());
  out.append("remove=true\n");
  return out;
}

base::Result<std::string> ReplacePeerConfig(const PublicKey& key, std::string_view endpoint,
                                            std::span<const std::string> allowed_ips) {
  if (base::Error err = CheckAllowedIPs(allowed_ips)) return err;
  if (base::Error err = CheckEndpoint(endpoint)) return err;
  std::string out;
  AppendLine(out, "public_key", key.Hex());
  // update_only first: for a key the device does not know, the rest acts on nothing.
  out.append("update_only=true\nreplace_allowed_ips=true\n");
  AppendAllowedIPs(out, allowed_ips);
  // No endpoint keeps the current one (a peer reached through a relay keeps its last path).
  if (!endpoint.empty()) AppendLine(out, "endpoint", endpoint);
  return out;
}

base::Result<std::uint16_t> ParseListenPort(std::string_view text) {
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    if (key == "public_key") break;
    if (key != "listen_port") continue;
    const std::string_view value = line.substr(eq + 1);
    std::uint16_t port = 0;
    if (!ParseDecimal(value, port)) {
      std::uint64_t wide = 0;
      const bool range = ParseDecimal(value, wide);
      return base::Errorf("parse listen_port %q: %w", value,
                          base::Error::New(range ? "value out of range" : "invalid syntax"));
    }
    return port;
  }
  return base::Error::New("listen_port absent from wg ipc output");
}

PeerStatsMap ParsePeerStats(std::string_view text) {
  PeerStatsMap out;
  // A peer block is at least ~300 bytes, so this never reserves less than half of what the
  // blocks need and never rehashes more than once.
  out.reserve(text.size() / 300 + 1);
  PeerStats* cur = nullptr;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      cur = &out.try_emplace(std::string(value)).first->second;
      *cur = PeerStats{};
      continue;
    }
    if (!cur) continue;  // the device section
    if (key == "tx_bytes") {
      cur->tx_bytes = ParseCounter(value);
    } else if (key == "rx_bytes") {
      cur->rx_bytes = ParseCounter(value);
    } else if (key == "endpoint") {
      cur->endpoint.assign(value);
    } else if (key == "last_handshake_time_sec") {
      std::int64_t sec = 0;
      // Beyond ~292 years the nanosecond clock cannot hold it: read it as no handshake.
      if (ParseDecimal(value, sec) && sec > 0 && sec < kMaxSeconds)
        cur->last_handshake = base::SystemTime(std::chrono::seconds(sec));
    } else if (key == "last_handshake_time_nsec") {
      std::int64_t nsec = 0;
      if (ParseDecimal(value, nsec) && nsec > 0 && cur->last_handshake != base::SystemTime{})
        cur->last_handshake +=
            std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::nanoseconds(nsec));
    }
  }
  return out;
}

}  // namespace corvane::wireguard::wire
