#pragma once
// Two shared behaviours: copying a text with a short-lived "copied" marker, and applying the
// launch-at-login switch to the login-item service.

#include <optional>
#include <string>

#include "app/env.h"
#include "app/observe.h"

namespace corvane::app::views {

// Puts text on the clipboard as plain text and sets marker_binding to marker; 1.5 s later on
// the boot clock (or when that wait is cancelled) clears it, if it still holds that marker.
// Each copy starts its own wait.
struct PasteboardCopy {
  static constexpr auto kMarkerLifetime = std::chrono::milliseconds(1500);
  static void Copy(const Env& env, const std::string& text, const std::string& marker,
                   Binding<std::optional<std::string>> marker_binding);
};

// The launch-at-login switch's binding: a change to a new value (not a write of the value it
// already holds) asks the login-item service in a main-thread task; when that fails, the
// previous value goes back into `binding` directly, without asking the service again, so one
// refusal costs exactly one call and the switch shows what the system still has.
Binding<bool> AppliesLaunchAtLogin(const Env& env, Binding<bool> binding);

}  // namespace corvane::app::views
