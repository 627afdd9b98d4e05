#pragma once
// The Devices page: this computer, then the peers online and offline, searchable by name and
// address; rows are selected with the mouse or the arrow keys, their addresses and names are
// copied from the row or its context menu, a peer online is pinged ("Ping…" or Return) in the
// ping sheet, and "Show in Activity" opens Activity searched for the device's address.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/pages.h"
#include "app/dashboard/ping_sheet.h"
#include "app/models/network.h"

namespace corvane::app::dashboard {

class DevicesView final : public DashboardPage {
 public:
  explicit DevicesView(DashboardPageContext context);
  ~DevicesView() override;
  ui::Node Render() override;
  bool HasSheet() const override { return pinging_.Get(); }

  // The devices the search keeps, in display order (tracked).
  std::vector<models::DeviceNode> Devices() const;
  // Whether a device passes the search text (as typed; empty keeps all).
  static bool Matches(const models::DeviceNode& device, const std::string& search);

 private:
  bool Connected() const;
  bool HandleKey(ui::Key key);
  void OpenPing(const models::DeviceNode& device);
  void Copy(const std::string& value, const std::string& marker);
  ui::Node List(const std::vector<models::DeviceNode>& devices, bool connected);
  ui::Node Row(const models::DeviceNode& device, bool first, bool connected);
  ui::Node Group(std::string id, const std::vector<const models::DeviceNode*>& devices,
                 bool connected);

  DashboardPageContext c_;
  bool took_initial_focus_ = false;
  Tracked<std::optional<std::string>> selected_id_;
  Tracked<std::optional<std::string>> copied_id_;
  Tracked<bool> list_focused_{false};
  Tracked<bool> pinging_{false};
  std::unique_ptr<PingResultSheet> sheet_;
  std::shared_ptr<DevicesView*> alive_;
};

}  // namespace corvane::app::dashboard
