#pragma once
// Pictures of the tray's panel for the gallery: a connected member with every block, and a
// signed-out one with saved accounts, drawn from a state of sample values.

#include <string>

#include "base/error.h"
#include "ui/style.h"

namespace corvane::cmd {

// Writes DIR/panel.png and DIR/panel-signed-out.png in the appearance.
base::Error WritePanelPictures(const std::string& dir, const ui::Appearance& appearance);

}  // namespace corvane::cmd
