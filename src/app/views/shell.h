#pragma once
// The content the dashboard window shows until its pages exist: a page built from the view
// kit with a search over a short list, copy buttons with their "copied" marker and the
// launch-at-login switch. It exercises the whole stack in the running program.

#include <optional>
#include <string>
#include <vector>

#include "app/env.h"
#include "app/observe.h"
#include "app/views/kit.h"
#include "ui/node.h"

namespace corvane::app::views {

class ShellView {
 public:
  explicit ShellView(const Env& env);
  ui::Node Render();

  Tracked<std::string> search;
  Tracked<std::optional<std::string>> copied;
  Tracked<bool> launch_at_login;
  // Names shown in the list; they come from outside in the real pages, so they are shown as
  // plain text whatever they hold.
  Tracked<std::vector<std::string>> names;

 private:
  const Env& env_;
  InlineSearchFieldState search_state_;
  Binding<bool> launch_binding_;
};

}  // namespace corvane::app::views
