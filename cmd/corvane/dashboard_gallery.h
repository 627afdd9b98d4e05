#pragma once
// Pictures of the dashboard window for the gallery, drawn from a state of sample values at the
// window's size: a connected member on Home, the Devices page searched, a required update
// being downloaded (the sidebar locked), and the signed-out welcome.

#include <string>

#include "base/error.h"
#include "ui/style.h"

namespace corvane::cmd {

// Writes DIR/dashboard.png, dashboard-devices.png, dashboard-update-required.png and
// dashboard-signed-out.png in the appearance.
base::Error WriteDashboardPictures(const std::string& dir, const ui::Appearance& appearance);

}  // namespace corvane::cmd
