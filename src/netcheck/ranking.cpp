// Scores, the ranking overall and per region, and the stabilizer's hysteresis.

#include <algorithm>
#include <limits>

#include "netcheck/netcheck.h"

namespace corvane::netcheck {
namespace {

// The largest double puts failed nodes behind measured ones and lets ShouldSwitch recognise a
// failed incumbent by its score alone.
constexpr double kFailedScore = std::numeric_limits<double>::max();

}  // namespace

double Score(const NodeLatency& n) {
  if (!n.ok) return kFailedScore;
  const double ms = static_cast<double>(n.rtt.count()) / 1e6;
  // A weight of zero or less counts as the neutral 100, which also avoids dividing by zero. A 20
  // ms round trip scores 10 at weight 200 and 40 at weight 50; lower is better.
  const double w = n.weight > 0 ? n.weight : 100;
  return ms * 100.0 / w;
}

int CompareRankedNode(const RankedNode& a, const RankedNode& b) {
  if (a.score != b.score) return a.score < b.score ? -1 : 1;
  // Failed nodes share one score, so region and then node id decide, which keeps the order
  // independent of the input order.
  if (const int c = a.region.compare(b.region); c != 0) return c < 0 ? -1 : 1;
  if (const int c = a.node_id.compare(b.node_id); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

std::vector<RankedNode> Ranking::Region(std::string_view code) const {
  auto it = by_region_.find(std::string(code));
  if (it == by_region_.end()) return {};
  return it->second;
}

std::string Ranking::Home() const {
  // The front node may have failed, so the first usable one decides. After Apply that is normally
  // the held incumbent rather than the fastest node.
  for (const RankedNode& n : all_)
    if (n.ok) return n.region;
  return "";
}

std::vector<RankedNode> All(const RankingPtr& r) {
  return r ? r->all() : std::vector<RankedNode>{};
}

std::vector<RankedNode> Region(const RankingPtr& r, std::string_view code) {
  return r ? r->Region(code) : std::vector<RankedNode>{};
}

std::string Home(const RankingPtr& r) {
  return r ? r->Home() : "";
}

RankingPtr Rank(const std::vector<NodeLatency>& results) {
  std::vector<RankedNode> all;
  all.reserve(results.size());
  for (const NodeLatency& n : results) {
    RankedNode r;
    static_cast<NodeTarget&>(r) = n;
    r.rtt = n.rtt;
    r.ok = n.ok;
    r.score = Score(n);
    all.push_back(std::move(r));
  }
  std::stable_sort(all.begin(), all.end(), [](const RankedNode& a, const RankedNode& b) {
    return CompareRankedNode(a, b) < 0;
  });
  std::map<std::string, std::vector<RankedNode>> by_region;
  // Walking the sorted list leaves each region's list sorted too, so no second sort is needed.
  for (const RankedNode& n : all) by_region[n.region].push_back(n);
  return std::make_shared<const Ranking>(std::move(all), std::move(by_region));
}

// The explicit length keeps the leading NUL, which sets this key apart from plain region codes in
// the same table.
const std::string Stabilizer::kGlobalKey = std::string("\0global", 7);

Stabilizer NewStabilizer() {
  return Stabilizer();
}

bool ShouldSwitch(double incumbent_score, double challenger_score, int streak) {
  // A failed incumbent gives way at once to a measured node, but two failed nodes do not swap.
  if (incumbent_score >= kFailedScore) return challenger_score < incumbent_score;
  // With an incumbent at 50 the limit is 40: a challenger at 39 wins in its second round in front,
  // one at 41 does not.
  return challenger_score <= 0.8 * incumbent_score && streak >= 2;
}

std::vector<RankedNode> Stabilizer::Stabilize(Table& next, const std::string& key,
                                              const std::vector<RankedNode>& nodes) const {
  if (nodes.empty()) return nodes;
  const RankedNode& top = nodes.front();
  StabilizerEntry entry;
  if (auto it = sel_.find(key); it != sel_.end()) entry = it->second;
  std::optional<std::size_t> at;
  if (!entry.incumbent.empty()) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].node_id == entry.incumbent) {
        at = i;
        break;
      }
    }
  }
  if (at && *at != 0) {
    // The streak counts rounds with the same node in front, whether or not it met the margin; a
    // different front node starts again at 1.
    const int streak = entry.challenger == top.node_id ? entry.streak + 1 : 1;
    if (!ShouldSwitch(nodes[*at].score, top.score, streak)) {
      next[key] = StabilizerEntry{entry.incumbent, top.node_id, streak};
      std::vector<RankedNode> out;
      out.reserve(nodes.size());
      out.push_back(nodes[*at]);
      for (std::size_t i = 0; i < nodes.size(); ++i)
        if (i != *at) out.push_back(nodes[i]);
      return out;
    }
  }
  // Reached when the front node is already the incumbent, wins the switch, or the old incumbent is
  // unknown or gone from the list.
  next[key] = StabilizerEntry{top.node_id, "", 0};
  return nodes;
}

RankingPtr Stabilizer::Apply(const RankingPtr& r) {
  if (!r) {
    sel_.clear();
    return nullptr;
  }
  Table next;
  std::vector<RankedNode> all = Stabilize(next, kGlobalKey, r->all());
  std::map<std::string, std::vector<RankedNode>> by_region;
  for (const auto& [code, nodes] : r->ByRegion()) by_region[code] = Stabilize(next, code, nodes);
  // Replacing the whole table forgets regions absent from this ranking, so they return without an
  // incumbent.
  sel_ = std::move(next);
  return std::make_shared<const Ranking>(std::move(all), std::move(by_region));
}

}  // namespace corvane::netcheck
