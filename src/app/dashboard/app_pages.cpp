// The dashboard's real pages where they exist; the stand-ins for the rest.

#include "app/dashboard/activity_view.h"
#include "app/dashboard/devices_view.h"
#include "app/dashboard/home_view.h"
#include "app/dashboard/pages.h"
#include "app/dashboard/resources_view.h"

namespace corvane::app::dashboard {

DashboardPages AppPages(MainLoop* loop) {
  DashboardPages pages = StandInPages();
  // Copied before pages.page is overwritten, because the default case needs the old factory;
  // calling pages.page there would lead back into the new one.
  auto stand_in = pages.page;
  pages.page = [stand_in, loop](
                   DashboardTab tab,
                   const DashboardPageContext& context) -> std::unique_ptr<DashboardPage> {
    switch (tab) {
      case DashboardTab::kHome:
        return std::make_unique<HomeView>(context);
      case DashboardTab::kResources:
        return std::make_unique<ResourcesView>(context);
      case DashboardTab::kDevices:
        return std::make_unique<DevicesView>(context);
      case DashboardTab::kActivity:
        return std::make_unique<ActivityView>(context, loop);
      default:
        return stand_in(tab, context);
    }
  };
  return pages;
}

}  // namespace corvane::app::dashboard
