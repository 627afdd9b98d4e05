#pragma once
// The "About Corvane" window's content: the mark, the name and the version.

#include <string>

#include "ui/node.h"

namespace corvane::app::views {

ui::Node AboutView(const std::string& version);

}  // namespace corvane::app::views
