#pragma once
// The named symbols views use (the names of the platform's symbol set the design speaks in),
// drawn for this project as single-colour SVGs in src/ui/symbols/: black is ink, white cuts
// holes, and renderers tint the ink with the node's colour.

#include <string_view>
#include <vector>

namespace corvane::ui {

// The SVG text of a symbol, empty for an unknown name.
std::string_view SymbolSvg(std::string_view name);
// Every name, sorted.
std::vector<std::string_view> SymbolNames();

}  // namespace corvane::ui
