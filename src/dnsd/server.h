#pragma once
// The daemon's DNS server. It answers the overlay's own names from the network map, refuses
// names that must not leave the device, relays everything else to upstream resolvers with a
// response cache, and tells an observer about every reply.
//
//   auto srv = dnsd::Server::New(base::AddrPort(dnsd::kServerAddr, 53), rt.Io().get_executor());
//   srv->SetConfig(records, resolvers, routes, "corp.example", {}, std::nullopt, fallback);
//   auto reply = co_await srv->AnswerUDPQuery(ctx, query);      // in-process callers
//   srv->AnswerUDPQuery(ctx, query, [](dnsd::Reply r) { ... }); // callers on threads
//   co_await srv->Run(ctx);                                      // own UDP/TCP listeners
//
// Queries run on the shared event loop. Local answers and cache hits are answered on the
// caller's own stack (a callback runs before the call returns); only queries that go upstream
// become tasks. The query path takes no lock but the cache's.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "base/timer.h"
#include "dnsd/cache.h"
#include "dnsd/doh.h"
#include "dnsd/forward.h"
#include "dnsd/message.h"
#include "dnsd/published.h"
#include "dnsd/resolver.h"
#include "dnsd/rewrite.h"

namespace corvane::base {
class TaskGroup;
}  // namespace corvane::base

namespace corvane::dnsd {

// The server's own address inside the tunnel.
inline constexpr base::Addr kServerAddr = base::Addr::From4({100, 127, 53, 53});

struct QueryEvent {
  std::string name;  // lower case, no trailing dot
  std::uint16_t type = 0;
  std::uint16_t rcode = 0;
  std::vector<base::Addr> addrs;  // NOERROR: the addresses on the alias chain
  bool remote = false;
  std::optional<base::Addr> src;  // none for in-process queries from this device
};

struct SecureDNSHealth {
  std::string state;  // "checking", "protected", "plaintext_fallback", "unavailable", "disabled"
  std::string reason;
};

using QueryObserver = std::function<void(const QueryEvent&)>;
using AnswerObserver =
    std::function<void(const std::string& name, const std::vector<base::Addr>& addrs)>;
using SecureDNSObserver = std::function<void(const SecureDNSHealth&)>;

// Whether a name (lower case, no trailing dot) is an app-connector domain or lies in one of
// its zones. Called on query tasks, concurrently.
using NameMatcher = std::function<bool(const std::string& name)>;

// Virtual addresses for connector answers to peers.
struct AddressTranslator {
  std::function<bool(const std::string& name)> translates;
  VirtualFunc virtual_address;
};

using Reply = std::optional<Bytes>;
using ReplyFunc = std::function<void(Reply)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Options {
    // The cache's clock; the real one when null.
    const base::Clock* clock = nullptr;
    // Times upstream races, TCP idle limits and retries; the default queue when null.
    base::TimerQueue* timers = nullptr;
    // UDP sockets per listening address sharing the port (SO_REUSEPORT), each read by a
    // task of its own; 0 means one per processor the process may use.
    int udp_sockets = 0;
    std::chrono::nanoseconds tcp_idle_timeout = std::chrono::seconds(10);
    // The DNS-over-HTTPS client; when null New makes one (trusting dohCAFile beside the
    // system's roots).
    std::shared_ptr<DoHExchanger> doh;
    std::string doh_ca_file;
  };

  struct Stats {
    std::uint64_t dropped = 0;    // not a query (or unreadable): no reply
    std::uint64_t shed = 0;       // over a limit: dropped or closed at once
    std::uint64_t truncated = 0;  // UDP replies cut to TC for the client's size
    std::uint64_t upstream = 0;   // queries that went to an upstream task
    std::uint64_t segmented = 0;  // UDP replies sent with others to their client in one message
    ResponseCache::Stats cache;
  };

  static std::shared_ptr<Server> New(base::AddrPort listen, boost::asio::any_io_executor ex,
                                     Options opts);
  static std::shared_ptr<Server> New(base::AddrPort listen, boost::asio::any_io_executor ex) {
    return New(listen, std::move(ex), Options());
  }
  // Ends what runs; Close() first to wait for it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends every query task and listener and waits for them; not from a loop thread.
  void Close();

  // Installs a configuration. Names and zones may be given with or without a trailing dot.
  // Every call empties the cache.
  void SetConfig(const std::vector<Record>& records, const std::vector<std::string>& resolvers,
                 const std::map<std::string, std::vector<std::string>>& routes,
                 const std::string& local_zone, const std::vector<std::string>& private_zones,
                 const std::optional<SecureDNSConfig>& secure_dns,
                 const std::vector<std::string>& fallback_resolvers);

  void SetQueryObserver(QueryObserver fn);
  void SetAnswerObserver(AnswerObserver fn);
  void SetSecureDNSObserver(SecureDNSObserver fn);
  // None restores HostDial.
  void SetUpstreamDialer(UpstreamDialer fn);
  // App-connector hooks; none clears them.
  void SetConnectorDomains(NameMatcher fn);
  void SetConnectorZones(NameMatcher fn);
  void SetAddressTranslator(std::optional<AddressTranslator> t);

  // Starts a new secure-DNS health generation ("checking") after a network change, keeping
  // the cache; nothing without secure DNS.
  void MarkSecureDNSChecking();
  // Replaces the bearer token of the installed secure-DNS configuration for the next queries.
  void SetSecureDNSAuthorization(const std::string& token);
  // Closes every open DNS-over-HTTPS connection.
  void ResetSecureDNSConnections();

  // Destinations the listeners accept; nullopt accepts every one, an empty list none.
  void SetAllowedDsts(std::optional<std::vector<base::Addr>> dsts);

  // A query from this device (the tunnel's DNS hook, the proxies' resolver). The reply is
  // not fitted to a size: the caller knows its path.
  boost::asio::awaitable<Reply> AnswerUDPQuery(base::Context ctx, Bytes query);
  void AnswerUDPQuery(const base::Context& ctx, std::span<const std::uint8_t> query,
                      ReplyFunc done);
  // A query from a peer (the user-space stack's DNS service). A UDP reply larger than the
  // client's EDNS size (512 without EDNS) comes back truncated with TC set.
  boost::asio::awaitable<Reply> AnswerPeerQuery(base::Context ctx, Bytes query, bool tcp,
                                                base::Addr src);
  void AnswerPeerQuery(const base::Context& ctx, std::span<const std::uint8_t> query, bool tcp,
                       base::Addr src, ReplyFunc done);

  // Serves UDP and TCP on the listen address until ctx ends, binding again every 2 s while
  // the port is not available.
  boost::asio::awaitable<void> Run(base::Context ctx);
  // Where Run's UDP sockets are bound while it serves; invalid otherwise.
  base::AddrPort LocalAddr() const;

  Stats GetStats() const;

  // What AnswerNow decided.
  enum class Step { kReply, kDrop, kUpstream };

 private:
  Server(base::AddrPort listen, boost::asio::any_io_executor ex, Options opts);

  // The synchronous part of the pipeline: parse, reject, local answers, cache hits. out
  // holds the reply for kReply; for kUpstream, req and rs are set for AnswerUpstream.
  Step AnswerNow(std::span<const std::uint8_t> query, bool tcp, bool remote, Request& req,
                 std::shared_ptr<const Resolver>* rs, Bytes& out);
  // The rest, for queries that go upstream. query is owned by the caller's frame.
  boost::asio::awaitable<Reply> AnswerUpstream(base::Context ctx,
                                               std::shared_ptr<const Resolver> rs,
                                               const Bytes& query, bool tcp, bool remote);
  boost::asio::awaitable<Reply> AnswerName(base::Context ctx, std::shared_ptr<const Resolver> rs,
                                           const Request& req);
  boost::asio::awaitable<Reply> AnswerCached(base::Context ctx, std::shared_ptr<const Resolver> rs,
                                             const Request& req);
  boost::asio::awaitable<Reply> AnswerAlias(base::Context ctx, std::shared_ptr<const Resolver> rs,
                                            const Request& req, std::string target);
  boost::asio::awaitable<DoHResponse> ExchangeSecure(base::Context ctx, DoHExchanger& doh,
                                                     std::uint64_t generation,
                                                     const SecureDNSConfig& cfg, Bytes query);
  // The connector and translation views of a reply for req.
  void ApplyViews(const Request& req, bool connector, bool hints, Bytes& reply) const;
  bool IsConnectorDomain(std::string_view key) const;
  bool InConnectorZone(std::string_view key) const;
  boost::asio::awaitable<Bytes> LookupAndStore(base::Context ctx,
                                               std::shared_ptr<const Resolver> rs,
                                               const Request& req, ResponseCacheKey key);
  boost::asio::awaitable<Bytes> ResolveUpstreamQuery(base::Context ctx,
                                                     std::shared_ptr<const Resolver> rs,
                                                     const Request& req);
  boost::asio::awaitable<base::Result<Bytes>> ForwardLimited(base::Context ctx,
                                                             std::vector<std::string> upstreams,
                                                             Bytes query, bool tcp);
  boost::asio::awaitable<Reply> HandleQuery(base::Context ctx, Bytes query, bool tcp, bool remote,
                                            std::optional<base::Addr> src, std::size_t max_udp);
  void HandleQueryAsync(const base::Context& ctx, std::span<const std::uint8_t> query, bool tcp,
                        bool remote, std::optional<base::Addr> src, ReplyFunc done);
  void ObserveQuery(std::span<const std::uint8_t> reply, bool remote,
                    const std::optional<base::Addr>& src);
  void ObserveUpstreamAnswer(const Request& req, std::span<const std::uint8_t> reply);
  void ObserveSecureDNSHealth(std::uint64_t generation, const char* state, const char* reason);
  std::int64_t HealthNow() const;

  friend struct ListenImpl;

  const base::AddrPort listen_;
  boost::asio::any_io_executor ex_;
  Options opts_;
  base::TimerQueue& timers_;

  Published<const Resolver> rs_;
  std::atomic<std::uint64_t> config_generation_{0};
  ResponseCache cache_;
  Published<const UpstreamDialer> upstream_dialer_;
  AsyncSemaphore upstream_sem_{kUpstreamRaces};
  Published<const QueryObserver> query_observer_;
  Published<const AnswerObserver> answer_observer_;
  Published<const SecureDNSObserver> secure_dns_observer_;
  Published<const std::vector<base::Addr>> allowed_dsts_;

  std::shared_ptr<DoHExchanger> doh_;
  Published<const NameMatcher> connector_domains_;
  Published<const NameMatcher> connector_zones_;
  Published<const AddressTranslator> address_translator_;

  std::atomic<std::uint64_t> health_generation_{0};
  std::atomic<std::uint64_t> protected_generation_{0};
  std::atomic<std::int64_t> health_since_{0};

  mutable std::mutex mu_;  // local_addr_, secure_dns_config_
  base::AddrPort local_addr_;
  std::optional<SecureDNSConfig> secure_dns_config_;
  std::mutex config_mu_;

  // Wakes the reconciler of per-destination listeners.
  std::mutex wake_mu_;
  base::CancelFunc wake_;
  std::atomic<std::uint64_t> allowed_dsts_gen_{0};

  // In-process queries that went upstream; ended by Close.
  base::Context life_;
  base::CancelFunc end_life_;
  std::unique_ptr<base::TaskGroup> inproc_;

  std::atomic<std::uint64_t> dropped_{0}, shed_{0}, truncated_{0}, upstream_{0}, segmented_{0};
};

// A destination that makes a query local: a loopback address or kServerAddr.
bool LocalDst(const base::Addr& dst);

}  // namespace corvane::dnsd
