#pragma once
// The windows the application menu opens until their full pages exist: "About Corvane" (the
// mark, the name and the version) and the settings window's first rows.

#include <string>

#include "app/env.h"
#include "app/observe.h"
#include "ui/node.h"

namespace corvane::app::views {

ui::Node AboutView(const std::string& version);

// The settings the application has so far: launch at login, kept in the preferences and
// applied to the login item.
class InterimSettingsView {
 public:
  explicit InterimSettingsView(const Env& env);
  ui::Node Render();

  Tracked<bool> launch_at_login;

 private:
  const Env& env_;
  Binding<bool> launch_binding_;
};

}  // namespace corvane::app::views
