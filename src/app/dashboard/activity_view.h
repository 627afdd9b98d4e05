#pragma once
// The Activity page: the tunnel's live connections by the application on this computer that
// holds them (By App, grouped by far end) or as one list (By Connection), searchable, fetched
// once a second while the page is shown. Applications are found by the sockets' owners (a
// scan of the user's processes), else by the tunnel host's flow records.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/app_lookup.h"
#include "app/dashboard/pages.h"
#include "app/models/activity.h"
#include "app/models/socket_owners.h"
#include "app/task.h"

namespace corvane::app {
class MainLoop;
}  // namespace corvane::app

namespace corvane::app::dashboard {

enum class ActivityViewMode { kByApp, kByConnection };
std::string_view ActivityModeTitle(ActivityViewMode mode);
std::string_view ActivityModeCaption(ActivityViewMode mode);

// The sent and received byte counts of a row, 176 pt wide, muted, in the row's font.
ui::Node TrafficReadout(std::uint64_t tx, std::uint64_t rx,
                        ui::DashboardType font = ui::DashboardType::kMonoBody);

class ActivityView final : public DashboardPage {
 public:
  // loop: where the socket scan's results come back; none: no socket owners.
  ActivityView(DashboardPageContext context, MainLoop* loop);
  ~ActivityView() override;
  ui::Node Render() override;

  // "Incoming", "UDP" or "" for one connection.
  static std::string ConnectionNote(const models::ConnectionEntry& entry);

 private:
  bool Connected() const;
  std::optional<std::string> AppOf(const models::ConnectionEntry& c,
                                   const models::ProxyAttribution& proxy,
                                   const std::set<std::string>& known) const;
  void Copy(const std::string& value, const std::string& marker);
  ui::Node ModeSwitch();
  ui::Node ByApp(const std::vector<models::ActivityAppGroup>& groups, bool connected);
  ui::Node Group(const models::ActivityAppGroup& group, bool connected, TimePoint now);
  ui::Node ByConnection(const models::ProxyAttribution& proxy, const std::set<std::string>& known,
                        bool connected);
  ui::Node AppIcon(const std::string& app);
  ui::Node Placeholder(bool by_app);

  DashboardPageContext c_;
  Tracked<ActivityViewMode> mode_{ActivityViewMode::kByApp};
  Tracked<std::optional<std::string>> copied_id_;
  // Groups collapsed by the user; a group that leaves the list starts expanded again.
  Tracked<std::set<std::string>> collapsed_;
  std::unique_ptr<models::SocketOwners> owners_;
  AppIdentityResolver resolver_;
  std::map<std::string, ui::ImageData> icons_;
  MainTask poll_;
  std::shared_ptr<ActivityView*> alive_;
};

}  // namespace corvane::app::dashboard
