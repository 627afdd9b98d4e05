#pragma once
// Relay latency: how fast each relay node answers an HTTPS probe, a weighted ranking overall
// and per region, and a stabilizer that lets the preferred node change only on a failure or
// on a clear win that repeats.
//
//   auto results = netcheck::ProbeNodes(ctx, targets, [](std::string_view name) {
//     return netcheck::TLSConfig{.server_name = std::string(name)};
//   });
//   auto ranking = netcheck::Rank(results);           // never null
//   auto stable = stabilizer.Apply(ranking);          // the preferred node damped
//   std::string home = netcheck::Home(stable);        // region of the best working node
//
// A probe is "GET https://<endpoint>/generate_204" on a fresh connection each time; a 204
// within 5 s counts, and its time covers name lookup, connect, TLS handshake and the
// request's round trip.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"

namespace corvane::netcheck {

// One relay node to probe.
struct NodeTarget {
  std::string region;
  std::string node_id;   // the stabilizer knows nodes by this alone
  std::string hostname;  // TLS server name; may be empty (then the endpoint's host)
  std::string endpoint;  // host[:port] of the node's HTTPS service
  int weight = 0;        // 100 is neutral; 0 or less counts as 100
  base::Addr ipv4;       // literal addresses for when the endpoint's name does not resolve;
  base::Addr ipv6;       // invalid when unset
};

struct NodeLatency : NodeTarget {
  base::Duration rtt{};  // 0 when the probe failed
  bool ok = false;
};

struct RankedNode : NodeTarget {
  base::Duration rtt{};
  double score = 0;  // lower is better
  bool ok = false;
};

// The TLS client settings of one probe.
enum class TLSVersion { kTLS12, kTLS13 };
struct TLSConfig {
  std::string server_name;  // the name the certificate must carry (and the SNI, for a name)
  TLSVersion min_version = TLSVersion::kTLS12;
  std::string ca_file;  // PEM roots trusted beside the system's; empty: the system's only
};
using TLSConfigFunc = std::function<TLSConfig(std::string_view server_name)>;

// Name resolution of probes: the addresses of host in the order to try them.
using ResolveFunc = std::function<base::Result<std::vector<base::Addr>>(const base::Context&,
                                                                        std::string_view host)>;

struct ProbeOptions {
  ResolveFunc resolve{};                             // empty: the process resolver (dnsos)
  base::Duration timeout = std::chrono::seconds(5);  // each attempt
};

// Probes every target at once and returns one result per target, in the targets' order.
// Sockets carry the daemon's mark (sockmark). A failure never escapes: it is OK false, RTT 0.
std::vector<NodeLatency> ProbeNodes(const base::Context& ctx,
                                    const std::vector<NodeTarget>& targets,
                                    const TLSConfigFunc& tls_config,
                                    const ProbeOptions& options = {});

class Ranking;
using RankingPtr = std::shared_ptr<const Ranking>;

// RTT in milliseconds scaled by 100 / weight; a failed probe scores the largest finite double.
double Score(const NodeLatency& n);
// -1, 0 or +1: by score, then region, then node id (byte-wise).
int CompareRankedNode(const RankedNode& a, const RankedNode& b);

// Every node in rank order, and each region's nodes in rank order. Not changed once built.
class Ranking {
 public:
  Ranking() = default;
  Ranking(std::vector<RankedNode> all, std::map<std::string, std::vector<RankedNode>> by_region)
      : all_(std::move(all)), by_region_(std::move(by_region)) {}

  std::vector<RankedNode> All() const { return all_; }
  // Empty for an unknown region.
  std::vector<RankedNode> Region(std::string_view code) const;
  // The region of the first working node, or empty text.
  std::string Home() const;
  const std::map<std::string, std::vector<RankedNode>>& ByRegion() const { return by_region_; }
  const std::vector<RankedNode>& all() const { return all_; }

 private:
  std::vector<RankedNode> all_;
  std::map<std::string, std::vector<RankedNode>> by_region_;
};

// The accessors for a ranking that may be absent (null reads as empty).
std::vector<RankedNode> All(const RankingPtr& r);
std::vector<RankedNode> Region(const RankingPtr& r, std::string_view code);
std::string Home(const RankingPtr& r);

RankingPtr Rank(const std::vector<NodeLatency>& results);

// Damps changes of the first node, overall and per region. No lock: one caller at a time.
class Stabilizer {
 public:
  // A ranking with each list's incumbent kept in front unless a challenger should replace it;
  // null for null (which also forgets everything). Keys missing from r are forgotten.
  RankingPtr Apply(const RankingPtr& r);

  // The key of the overall list: a zero byte and "global", which no region code can be.
  static const std::string kGlobalKey;

 private:
  struct StabilizerEntry {
    std::string incumbent;
    std::string challenger;
    int streak = 0;
  };
  using Table = std::map<std::string, StabilizerEntry>;
  std::vector<RankedNode> Stabilize(Table& next, const std::string& key,
                                    const std::vector<RankedNode>& nodes) const;

  Table sel_;
};

Stabilizer NewStabilizer();

// Whether the challenger replaces the incumbent: at once when the incumbent failed and the
// challenger did not; otherwise when the challenger scores at most 0.8 of the incumbent's
// (20 % better) and has led streak >= 2 rankings in a row.
bool ShouldSwitch(double incumbent_score, double challenger_score, int streak);

}  // namespace corvane::netcheck
