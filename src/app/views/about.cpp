#include "app/views/about.h"

#include "app/views/behaviours.h"
#include "app/views/kit.h"

namespace corvane::app::views {

using ui::DashboardPalette;
using ui::DashboardType;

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

InterimSettingsView::InterimSettingsView(const Env& env) : env_(env) {
  // Read when the window is made: the launch has written what the login item says by then.
  launch_at_login.Set(env.preferences->GetBool("launchAtLogin").value_or(false));
  Binding<bool> stored{[this] { return launch_at_login.Get(); },
                       [this](bool v) {
                         launch_at_login.Set(v);
                         env_.preferences->Set("launchAtLogin", v);
                       }};
  launch_binding_ = AppliesLaunchAtLogin(env, stored);
}

ui::Node InterimSettingsView::Render() {
  ui::Node general = ContentGroup(
      SettingsRow(ui::HStack({ui::Text("Launch at login"), ui::Spacer(),
                              ui::Toggle("settings.launch_at_login", launch_binding_.Get(),
                                         [b = launch_binding_](bool v) { b.Set(v); })})));
  return ui::VStack({SectionHeader("General"), std::move(general), ui::Spacer()})
      .Id("settings")
      .Spacing(10)
      .Alignment(ui::Align::kLeading)
      .Padding(ui::Edges::All(20))
      .Background(DashboardPalette::kPage)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::views
