#pragma once
// The daemon's DNS server as the rest of the daemon reaches it: the tunnel's DNS hook, the
// user-space stack's DNS service, the proxies' resolver, and the network map's DNS sections
// turned into the server's configuration and the published DNS settings.

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/netmap.h"
#include "base/context.h"
#include "base/timer.h"
#include "daemon/network_settings.h"
#include "dnsd/resolver.h"
#include "managed/frame_hooks.h"
#include "tunnel/dns_tun.h"
#include "userspace/connector.h"
#include "userspace/stack.h"

namespace corvane::base {
class Runtime;
}
namespace corvane::dnsd {
class Server;
}
namespace corvane::dnsos {
class DnsApplier;
}

namespace corvane::runtime {

// In-tunnel queries answered as this device's own: the query's task awaits the answer.
tunnel::DNSResponder TunnelDNSResponder(std::shared_ptr<dnsd::Server> server);
// Queries that peers send to this device's overlay addresses (user-space mode).
userspace::DNSAnswer PeerDNSAnswer(std::shared_ptr<dnsd::Server> server);
// The proxies' resolver asks from their dial threads, which may wait: at most limit (and no
// longer than ctx). On a loop thread it takes only an answer at hand (a local name or a cache
// hit) and never waits. It does not keep the server: the server's upstream dialer may hold
// the connector that holds this resolver (DialUpstreamsThroughConnector). No answer once the
// server is gone.
userspace::Answer ResolverDNSAnswer(base::Runtime& rt, std::weak_ptr<dnsd::Server> server,
                                    base::Duration limit);

// User-space mode: server's upstreams go through the connector's DialUpstream, so a resolver
// that only the tunnel reaches (behind a subnet router) answers through the user-space stack;
// any other upstream is dialed on the loop as before. The tunnel's dials, which may wait for a
// handshake, run on threads that end with ctx.
void DialUpstreamsThroughConnector(dnsd::Server& server,
                                   std::shared_ptr<userspace::Connector> connector,
                                   boost::asio::any_io_executor ex, const base::Context& ctx);

// The server configuration one frame gives (the arguments of Server::SetConfig).
struct DNSServerConfig {
  std::vector<dnsd::Record> records;
  std::vector<std::string> resolvers;
  std::map<std::string, std::vector<std::string>> routes;
  std::string local_zone;
  std::vector<std::string> private_zones;
  std::optional<dnsd::SecureDNSConfig> secure_dns;
  std::vector<std::string> fallback_resolvers;
};

DNSServerConfig DnsdConfigFromFrame(const agent::NetMapFrame& frame);
DNSServerConfig DnsdConfigFromManagedFrame(const std::vector<std::string>& fallback,
                                           const std::vector<base::Addr>& bootstrap,
                                           const agent::NetMapFrame& frame);
std::optional<dnsd::Record> HostRecord(const std::string& name, const std::string& addr,
                                       const std::string& zone);
std::optional<dnsd::Record> HostRecord6(const std::string& name, const std::string& addr,
                                        const std::string& zone);
std::optional<base::Addr> ParseOverlayIPv6(const std::string& text);
std::vector<dnsd::Record> HostRecordsFromExtra(const std::vector<agent::NetMapDNSRecord>& records);
bool ValidDNSName(const std::string& name);
std::optional<std::vector<std::string>> MatchDomains(const agent::NetMapFrame& frame);
std::optional<daemon::DNSSettings> DesiredDNSSettings(const agent::NetMapFrame& frame);

// The orchestrator's frame hook for DNS: configures server (and the system-DNS applier, when
// there is one) from every frame.
std::shared_ptr<managed::FrameDNS> NewFrameDNS(std::shared_ptr<dnsd::Server> server,
                                               std::shared_ptr<dnsos::DnsApplier> applier);

}  // namespace corvane::runtime
