// The dashboard's real pages where they exist; the stand-ins for the rest.

#include "app/dashboard/devices_view.h"
#include "app/dashboard/pages.h"
#include "app/dashboard/resources_view.h"

namespace corvane::app::dashboard {

DashboardPages AppPages() {
  DashboardPages pages = StandInPages();
  auto stand_in = pages.page;
  pages.page = [stand_in](DashboardTab tab,
                          const DashboardPageContext& context) -> std::unique_ptr<DashboardPage> {
    switch (tab) {
      case DashboardTab::kResources:
        return std::make_unique<ResourcesView>(context);
      case DashboardTab::kDevices:
        return std::make_unique<DevicesView>(context);
      default:
        return stand_in(tab, context);
    }
  };
  return pages;
}

}  // namespace corvane::app::dashboard
