// Report bodies and the subnet reachability probe.

#include "agent/reports.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "agent/client.h"
#include "agent/inventory.h"
#include "agent/reports_internal.h"
#include "base/fdwait.h"
#include "base/json.h"
#include "base/log.h"

namespace corvane::agent {
namespace {

namespace log = base::log;

constexpr std::size_t kMaxRelayProbes = 32;
constexpr std::int64_t kMaxRelayRTTMs = 10000;
constexpr base::Duration kConnectLimit = std::chrono::seconds(2);
constexpr base::Duration kPingLimit = std::chrono::seconds(2);
constexpr std::uint16_t kProbePorts[] = {22, 80, 443};

// Ends every body built here. The writer's state is checked once, at this point, so the Marshal
// functions can write member after member without testing each.
base::Result<std::string> Done(base::JsonWriter& w) {
  if (!w.ok()) return base::Errorf("marshal request: %w", w.error());
  return w.Take();
}

// Writes one complete object, so the caller must have an array open. The field proto goes out
// under the key "protocol".
void WriteEvent(base::JsonWriter& w, const ConnectionEvent& e) {
  w.BeginObject();
  w.Member("protocol", e.proto);
  w.Member("direction", e.direction);
  w.Member("remote_addr", e.remote_addr);
  w.Member("remote_port", e.remote_port);
  w.MemberOmitEmpty("local_addr", e.local_addr);
  w.Member("local_port", e.local_port);
  w.Member("tx_bytes", e.tx_bytes);
  w.Member("rx_bytes", e.rx_bytes);
  w.Member("started_at", e.started_at);
  w.Member("ended_at", e.ended_at);
  w.MemberOmitEmpty("status", e.status);
  w.MemberOmitEmpty("reason", e.reason);
  w.MemberOmitEmpty("reason_detail", e.reason_detail);
  w.MemberOmitEmpty("resource_id", e.resource_id);
  w.MemberOmitEmpty("peer_device_id", e.peer_device_id);
  w.MemberOmitEmpty("path", e.path);
  w.MemberOmitEmpty("relay_region", e.relay_region);
  w.MemberOmitEmpty("peer_public_ip", e.peer_public_ip);
  w.MemberOmitEmpty("domain", e.domain);
  w.MemberOmitEmpty("packets", e.packets);
  w.MemberOmitEmpty("resource_attribution", e.resource_attribution);
  w.EndObject();
}

// Whether a TCP connection to ap opens before ctx ends.
bool Connects(const base::Context& ctx, base::AddrPort ap) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (!base::ToSockaddr(ap, &sa, &len)) return false;
  // The socket is non-blocking so that connect returns at once and the wait below can end with ctx
  // instead of lasting as long as the kernel keeps trying.
  const int fd =
      ::socket(ap.Addr().Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
  // errno is still the one from connect here; no other call may come between the two.
  if (!open && errno == EINPROGRESS) {
    base::ContextWaker waker(ctx);
    if (waker.fd() >= 0 && !base::WaitFd(ctx, waker, fd, POLLOUT)) {
      // A socket also turns writable when its connection attempt fails, so readiness alone proves
      // nothing. SO_ERROR holds the outcome, and 0 means connected.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr == 0;
    }
  }
  // The descriptor is closed exactly once on either path: in this condition when the connection
  // opened, in the branch below when it did not. A failed close is only logged, since the
  // connection had already been made.
  if (open && ::close(fd) != 0) {
    log::Debug("subnet_probe.close_failed", {{"addr", ap.Addr().String()},
                                             {"port", ap.Port()},
                                             {"err", base::Error::FromErrno(errno)}});
  } else if (!open) {
    ::close(fd);
  }
  return open;
}

// The number just before position at in s (digits and one decimal point), if any.
std::optional<double> NumberBefore(std::string_view s, std::size_t at) {
  // Walks back over the whole number, so "100% packet loss" is read as 100 and not as a trailing
  // 0.
  std::size_t start = at;
  while (start > 0 &&
         (std::isdigit(static_cast<unsigned char>(s[start - 1])) || s[start - 1] == '.'))
    --start;
  if (start == at) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + at, v);
  // The number must use up all the characters found; "1.2.3" stops at the second point and counts
  // as no number.
  if (ec != std::errc() || p != s.data() + at) return std::nullopt;
  return v;
}

}  // namespace

std::string NatTypeOrUnknown(std::string_view nat_type) {
  return nat_type.empty() ? "unknown" : std::string(nat_type);
}

std::vector<RelayProbe> SanitizeRelayProbes(const std::vector<RelayProbe>& probes) {
  // The end is capped by the list's own size, so a list shorter than the limit is copied whole.
  std::vector<RelayProbe> out(
      probes.begin(),
      probes.begin() + static_cast<std::ptrdiff_t>(std::min(probes.size(), kMaxRelayProbes)));
  // A good probe of 0 ms becomes 1 and one of 12500 ms becomes 10000, while a failed probe that
  // carries 40 becomes 0. A figure of 0 therefore stands only for a failed probe.
  for (RelayProbe& p : out)
    p.rtt_ms = p.ok ? std::clamp<std::int64_t>(p.rtt_ms, 1, kMaxRelayRTTMs) : 0;
  return out;
}

base::Result<std::string> MarshalTrafficReport(const TrafficReport& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("schema_version", 4);
  w.Member("report_id", r.report_id);
  w.Member("window_start", r.window_start);
  w.Member("window_end", r.window_end);
  w.Member("tx_bytes", r.tx_bytes);
  w.Member("rx_bytes", r.rx_bytes);
  w.Member("outbound_sessions_started", r.sessions_started);
  // With no peers the key is left out altogether rather than written as an empty array; the events
  // below are treated alike.
  if (!r.peers.empty()) {
    w.Key("peers").BeginArray();
    for (const PeerTraffic& p : r.peers) {
      w.BeginObject()
          .Member("peer_device_id", p.peer_device_id)
          .Member("tx_bytes", p.tx_bytes)
          .Member("rx_bytes", p.rx_bytes)
          .EndObject();
    }
    w.EndArray();
  }
  if (!r.events.empty()) {
    w.Key("connection_events").BeginArray();
    for (const ConnectionEvent& e : r.events) WriteEvent(w, e);
    w.EndArray();
  }
  w.MemberOmitEmpty("connection_events_truncated", r.events_truncated);
  w.MemberOmitEmpty("blocked_packets_truncated", r.blocked_packets_truncated);
  w.EndObject();
  return Done(w);
}

base::Result<std::string> MarshalNetworkReport(const NetworkReport& r,
                                               std::string_view client_version) {
  base::JsonWriter w;
  w.BeginObject();
  w.MemberOmitEmpty("udp_endpoint", r.udp_endpoint);
  w.MemberOmitEmpty("public_ipv4", r.public_ipv4);
  w.MemberOmitEmpty("private_ipv4", r.private_ipv4);
  w.MemberOmitEmpty("public_ipv6", r.public_ipv6);
  w.Member("nat_type", NatTypeOrUnknown(r.nat_type));
  // Derived from the endpoint, so the two members cannot contradict each other.
  w.Member("udp_available", !r.udp_endpoint.empty());
  w.Member("client_version", client_version);
  // Written even when there are no routes, unlike the optional lists below.
  w.Key("advertised_routes").Strings(r.advertised_routes);
  // Tests whether a list is present, not whether it has entries: an empty list is still sent as
  // [], which differs from leaving the key out.
  if (r.domain_routes) {
    w.Key("domain_routes").BeginArray();
    for (const DomainRoute& d : *r.domain_routes) {
      w.BeginObject();
      w.Member("domain", d.domain);
      w.Key("prefixes").Strings(d.prefixes);
      w.EndObject();
    }
    w.EndArray();
  }
  w.MemberOmitEmpty("relay_home_region", r.relay_home_region);
  w.MemberOmitEmpty("relay_selected_node_id", r.relay_selected_node_id);
  // The probes are cut and clamped here, so callers may pass their raw measurements.
  if (const auto probes = SanitizeRelayProbes(r.relay_probes); !probes.empty()) {
    w.Key("relay_probes").BeginArray();
    for (const RelayProbe& p : probes) {
      w.BeginObject()
          .Member("node_id", p.node_id)
          .Member("region_code", p.region_code)
          .Member("rtt_ms", p.rtt_ms)
          .Member("ok", p.ok)
          .EndObject();
    }
    w.EndArray();
  }
  w.Member("wireguard_port", r.wire_guard_port);
  w.Member("cpu_percent", r.cpu_percent);
  w.Member("ram_percent", r.ram_percent);
  w.Member("active_tunnels", r.active_tunnels);
  // The three gateway figures go out together or not at all, as top-level members and not as a
  // nested object.
  if (r.gateway) {
    w.Member("throughput_rx_kbps", r.gateway->throughput_rx_kbps);
    w.Member("throughput_tx_kbps", r.gateway->throughput_tx_kbps);
    w.Member("latency_ms", r.gateway->latency_ms);
  }
  if (!r.probe_results.empty()) {
    w.Key("probe_results").BeginArray();
    for (const ProbeResult& p : r.probe_results)
      w.BeginObject().Member("subnet", p.subnet).Member("reachable", p.reachable).EndObject();
    w.EndArray();
  }
  w.EndObject();
  return Done(w);
}

base::Result<std::string> MarshalPrivilegedSessions(
    const std::vector<PrivilegedSession>& sessions) {
  base::JsonWriter w;
  // Without sessions the body is still a full document, {"sessions":[]}.
  w.BeginObject().Key("sessions").BeginArray();
  for (const PrivilegedSession& s : sessions) {
    w.BeginObject();
    w.Member("id", s.id);
    w.Member("resource_id", s.resource_id);
    w.Member("protocol", s.protocol);
    w.Member("source_addr", s.source_addr);
    w.Member("username", s.username);
    w.Member("outcome", s.outcome);
    w.MemberOmitEmpty("reason", s.reason);
    w.Member("started_at", s.started_at);
    w.OptionalMember("ended_at", s.ended_at);
    w.Member("bytes_in", s.bytes_in);
    w.Member("bytes_out", s.bytes_out);
    w.MemberOmitEmpty("recording", s.recording);
    w.Member("requests", s.requests);
    w.Member("denied_requests", s.denied_requests);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return Done(w);
}

base::Result<std::string> MarshalWebAppSigningKeys(const std::vector<WebAppSigningKey>& keys) {
  return netmap::WebAppJWKS(keys);
}

// Like the other Report methods, builds the whole body first, so a report that cannot be
// marshalled returns its error and no request is made.
base::Error Client::ReportTraffic(const base::Context& ctx, const TrafficReport& report) {
  auto body = MarshalTrafficReport(report);
  if (!body) return body.error();
  return DeviceJSON(ctx, "POST", DevicePath("traffic"), *body, nullptr);
}

base::Error Client::ReportNetwork(const base::Context& ctx, NetworkReport report) {
  auto body = MarshalNetworkReport(report, client_version_);
  if (!body) return body.error();
  return DeviceJSON(ctx, "POST", DevicePath("network"), *body, nullptr);
}

base::Error Client::ReportPrivilegedSessions(const base::Context& ctx,
                                             const std::vector<PrivilegedSession>& sessions) {
  auto body = MarshalPrivilegedSessions(sessions);
  if (!body) return body.error();
  return DeviceJSON(ctx, "POST", DevicePath("privileged-sessions"), *body, nullptr);
}

base::Error Client::ReportWebAppSigningKeys(const base::Context& ctx,
                                            const std::vector<WebAppSigningKey>& keys) {
  auto body = MarshalWebAppSigningKeys(keys);
  if (!body) return body.error();
  return DeviceJSON(ctx, "PUT", DevicePath("web-app-signing-keys"), *body, nullptr);
}

// --- subnet probes ---

std::optional<base::Addr> ProbeTarget(const base::Prefix& prefix) {
  // Having no target makes ProbeSubnet answer false without touching the network.
  if (!prefix.Addr().Is4()) return std::nullopt;
  const base::Addr masked = prefix.Masked().Addr();
  // A /32 has a single address, and a /31 has no separate network address, so the masked address
  // is itself a host.
  if (prefix.Bits() >= 31) return masked;
  auto b = masked.As4();
  b[3] = static_cast<std::uint8_t>(b[3] + 1);
  return base::Addr::From4(b);
}

// Accepts either of two summary styles. In "1 packets transmitted, 1 received" the count stands
// right before " received". In "1 packets received, 0.0% packet loss" a word stands there instead,
// so the loss figure decides.
bool PingOutputReachable(std::string_view out) {
  for (std::size_t at = out.find(" received"); at != std::string_view::npos;
       at = out.find(" received", at + 1)) {
    if (auto n = NumberBefore(out, at); n && *n >= 1) return true;
  }
  for (std::size_t at = out.find("% packet loss"); at != std::string_view::npos;
       at = out.find("% packet loss", at + 1)) {
    if (auto loss = NumberBefore(out, at); loss && *loss == 0) return true;
  }
  return false;
}

namespace {

bool PingCmd(const base::Context& ctx, const std::string& addr) {
  auto [limited, cancel] = base::WithTimeout(ctx, kPingLimit);
  CommandResult r = RunCommand(limited, "ping", {"-c", "1", "-W", "2", addr}, /*combined=*/true);
  // Must be read before cancel, which ends the limited context itself and would make every ping
  // look timed out.
  const bool timed_out = limited.Done();
  cancel();
  // Both a clean run and a good summary are needed; output from a failed or timed-out ping is not
  // looked at.
  if (r.err || timed_out) return false;
  return PingOutputReachable(r.output);
}

// Tries the ports in order and stops at the first that opens. A silent host costs up to 2 s for
// each of the three ports and 2 s for the ping, 8 s in all.
bool Ping(const base::Context& ctx, base::Addr addr) {
  for (std::uint16_t port : kProbePorts) {
    if (ctx.Done()) return false;
    // The limit is derived from ctx, so the attempt ends at whichever comes first.
    auto [limited, cancel] = base::WithTimeout(ctx, kConnectLimit);
    const bool open = Connects(limited, base::AddrPort(addr, port));
    cancel();
    if (open) return true;
  }
  // Keeps an ended context from starting a ping process for nothing.
  if (ctx.Done()) return false;
  return PingCmd(ctx, addr.String());
}

}  // namespace

// False covers a bad subnet, a silent host and an ended ctx alike; a caller that must tell the
// last apart has to check ctx itself, as ProbeSubnets does.
bool ProbeSubnet(const base::Context& ctx, const std::string& subnet) {
  auto prefix = base::ParsePrefix(subnet);
  if (!prefix) return false;
  auto target = ProbeTarget(*prefix);
  if (!target) return false;
  return Ping(ctx, *target);
}

std::vector<ProbeResult> ProbeSubnets(const base::Context& ctx,
                                      const std::vector<std::string>& subnets,
                                      const ProbeSubnetFunc& probe) {
  if (subnets.empty() || ctx.Done()) return {};
  std::vector<ProbeResult> out;
  out.reserve(subnets.size());
  // The subnets are probed one after another, so with the default probe ten silent ones can take
  // about 80 s; ctx is the only overall limit.
  for (const std::string& subnet : subnets) {
    if (ctx.Done()) return {};
    const bool reachable = probe(ctx, subnet);
    // Checked again after the probe, because a false answer may only mean that ctx ended midway
    // and must not be reported as an unreachable subnet.
    if (ctx.Done()) return {};
    out.push_back({subnet, reachable});
  }
  return out;
}

}  // namespace corvane::agent
