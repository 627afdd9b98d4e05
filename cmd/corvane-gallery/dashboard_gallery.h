#pragma once
// Pictures of the dashboard window for the gallery, drawn from a state of sample values at the
// window's size: a connected member on Home, the Devices page searched, the pages' sheets
// (feedback among them), a required update being downloaded (the sidebar locked), the settings
// page with its connectivity check, and the signed-out welcome.

#include <string>

#include "base/error.h"
#include "ui/style.h"

namespace corvane::cmd {

// Writes DIR/dashboard.png, dashboard-devices.png, dashboard-feedback.png,
// dashboard-update-required.png, settings.png, settings-connectivity-check.png,
// dashboard-signed-out.png and the other pages' pictures in the appearance.
base::Error WriteDashboardPictures(const std::string& dir, const ui::Appearance& appearance);

}  // namespace corvane::cmd
