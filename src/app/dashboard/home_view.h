#pragma once
// The Home page: what needs attention, the favourite resources, and the peers busy right now
// ("Active now"), with the ping sheet for one of them. It is drawn again at the start of every
// wall-clock minute (the expiry rules depend on the time). Its two ranking rules are shared
// with the Devices page.

#include <cstddef>
#include <memory>
#include <vector>

#include "app/dashboard/pages.h"
#include "app/dashboard/ping_sheet.h"
#include "app/models/network.h"
#include "app/task.h"

namespace corvane::app::dashboard {

struct HomeRules {
  // The list holds this computer and nothing else (and has loaded).
  static bool AloneOnNetwork(bool loaded, const std::vector<models::DeviceNode>& nodes);
  // At most limit peers: the busiest by combined rate, then those at 256 B/s or more first
  // (busiest first), the idle ones after them; ties by host name.
  static std::vector<models::DeviceNode> TopPeers(const std::vector<models::DeviceNode>& nodes,
                                                  std::size_t limit);
};

class HomeView final : public DashboardPage {
 public:
  explicit HomeView(DashboardPageContext context);
  ~HomeView() override;
  ui::Node Render() override;
  bool HasSheet() const override { return pinging_.Get(); }

 private:
  bool Connected() const;
  ui::Node Attention(TimePoint now);
  ui::Node Favorites(TimePoint now, bool connected);
  ui::Node ActiveNow();
  void OpenPing(const models::DeviceNode& device);
  TimePoint MinuteNow() const;

  DashboardPageContext c_;
  Tracked<TimePoint> minute_;
  Tracked<bool> pinging_{false};
  std::unique_ptr<PingResultSheet> sheet_;
  MainTask minute_task_;
  std::shared_ptr<HomeView*> alive_;
};

}  // namespace corvane::app::dashboard
