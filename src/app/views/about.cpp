/*
 * Builds the about page, a padded column of mark, name and version, from its argument alone,
 * keeping no state between calls.
 */
#include "app/views/about.h"

#include "app/views/kit.h"

namespace corvane::app::views {

using ui::DashboardPalette;
using ui::DashboardType;

// An empty version is not treated specially: the label then reads "Version " with nothing after
// it.
ui::Node AboutView(const std::string& version) {
  return ui::VStack({CorvaneMark(ui::MarkPhase::kOn, 64),
                     ui::Text("Corvane").Id("about.name").Font(DashboardType::kEmptyTitle),
                     ui::Text("Version " + version)
                         .Id("about.version")
                         .Font(DashboardType::kSecondary)
                         .Foreground(DashboardPalette::kMuted)})
      .Id("about")
      .Spacing(10)
      .Padding(ui::Edges::All(24))
      .Background(DashboardPalette::kPage)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::views
