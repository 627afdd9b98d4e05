#pragma once
// The dashboard's four pages in their fixed order (the sidebar's rows, the page commands), each
// with its stable raw text, the one that names it in navigation requests, its sidebar title
// and symbol, and whether it offers a search field.

#include <array>
#include <optional>
#include <string_view>

namespace corvane::app::models {

enum class DashboardTab { kHome, kResources, kDevices, kActivity };

inline constexpr std::array<DashboardTab, 4> kAllDashboardTabs{
    DashboardTab::kHome, DashboardTab::kResources, DashboardTab::kDevices, DashboardTab::kActivity};

// "home", "resources", "devices", "activity".
std::string_view DashboardTabName(DashboardTab tab);
// Exactly one of the four raw texts (case-sensitive), else none.
std::optional<DashboardTab> DashboardTabFromName(std::string_view name);
std::string_view DashboardTabTitle(DashboardTab tab);
std::string_view DashboardTabSymbol(DashboardTab tab);
// Every page but Home has a search field.
bool DashboardTabHasSearch(DashboardTab tab);

// Asks the dashboard of the state posted as the sender to show a page: info "tab" holds the
// page's raw text, "search" (optional) a text for its search field. Only that state's
// dashboard obeys it.
inline constexpr const char* kDashboardNavigate = "net.corvane.dashboardNavigate";

}  // namespace corvane::app::models
