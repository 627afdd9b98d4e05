#pragma once
// The Home page: what needs attention, the favourite resources, and the peers busy right now
// ("Active now"), with the ping sheet for one of them. Its two ranking rules are shared with
// the Devices page.

#include <cstddef>
#include <vector>

#include "app/dashboard/pages.h"
#include "app/models/network.h"

namespace corvane::app::dashboard {

struct HomeRules {
  // The list holds this computer and nothing else (and has loaded).
  static bool AloneOnNetwork(bool loaded, const std::vector<models::DeviceNode>& nodes);
  // At most limit peers: the busiest by combined rate, then those at 256 B/s or more first
  // (busiest first), the idle ones after them; ties by host name.
  static std::vector<models::DeviceNode> TopPeers(const std::vector<models::DeviceNode>& nodes,
                                                  std::size_t limit);
};

}  // namespace corvane::app::dashboard
