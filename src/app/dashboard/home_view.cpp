#include "app/dashboard/home_view.h"

#include <algorithm>

#include "app/text/text.h"

namespace corvane::app::dashboard {

namespace {

using models::DeviceNode;

double Rate(const DeviceNode& d) {
  return d.tx_rate + d.rx_rate;
}

// Below 256 B/s a peer counts as idle: idle peers share one band.
double Band(const DeviceNode& d) {
  const double r = Rate(d);
  return r < 256 ? 0 : r;
}

template <class Key>
void Ordered(std::vector<DeviceNode>& nodes, Key key) {
  std::stable_sort(nodes.begin(), nodes.end(), [&](const DeviceNode& a, const DeviceNode& b) {
    const double ka = key(a), kb = key(b);
    if (ka != kb) return ka > kb;
    return text::CodePointLess(a.hostname, b.hostname);
  });
}

}  // namespace

bool HomeRules::AloneOnNetwork(bool loaded, const std::vector<DeviceNode>& nodes) {
  if (!loaded || nodes.empty()) return false;
  return std::all_of(nodes.begin(), nodes.end(),
                     [](const DeviceNode& d) { return d.is_local_device; });
}

std::vector<DeviceNode> HomeRules::TopPeers(const std::vector<DeviceNode>& nodes,
                                            std::size_t limit) {
  std::vector<DeviceNode> candidates;
  for (const auto& d : nodes) {
    if (d.is_online && !d.is_local_device) candidates.push_back(d);
  }
  Ordered(candidates, Rate);
  if (candidates.size() > limit) candidates.resize(limit);
  Ordered(candidates, Band);
  return candidates;
}

}  // namespace corvane::app::dashboard
