/*
 * Each text of a page comes from a switch over the enum, and the reverse lookup searches those
 * same texts instead of keeping a second table.
 */
#include "app/models/dashboard_tab.h"

namespace corvane::app::models {

std::string_view DashboardTabName(DashboardTab tab) {
  switch (tab) {
    case DashboardTab::kHome:
      return "home";
    case DashboardTab::kResources:
      return "resources";
    case DashboardTab::kDevices:
      return "devices";
    case DashboardTab::kActivity:
      return "activity";
  }
  // Reached only by a value outside the four enumerators, which then reads as Home here and in the
  // title and symbol below.
  return "home";
}

std::optional<DashboardTab> DashboardTabFromName(std::string_view name) {
  for (DashboardTab tab : kAllDashboardTabs) {
    // Comparing against DashboardTabName keeps both directions in step: a name changed there is at
    // once the one accepted here.
    if (DashboardTabName(tab) == name) return tab;
  }
  return std::nullopt;
}

std::string_view DashboardTabTitle(DashboardTab tab) {
  switch (tab) {
    case DashboardTab::kHome:
      return "Home";
    case DashboardTab::kResources:
      return "Resources";
    case DashboardTab::kDevices:
      return "Devices";
    case DashboardTab::kActivity:
      return "Activity";
  }
  return "Home";
}

std::string_view DashboardTabSymbol(DashboardTab tab) {
  switch (tab) {
    case DashboardTab::kHome:
      return "house";
    case DashboardTab::kResources:
      return "rectangle.stack";
    case DashboardTab::kDevices:
      return "server.rack";
    case DashboardTab::kActivity:
      return "point.3.filled.connected.trianglepath.dotted";
  }
  return "house";
}

bool DashboardTabHasSearch(DashboardTab tab) {
  return tab != DashboardTab::kHome;
}

}  // namespace corvane::app::models
