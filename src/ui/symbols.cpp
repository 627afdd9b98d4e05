/*
 * Finds a symbol's SVG by binary search in a constant table, so the entries must stay sorted by
 * name and kSymbolCount must equal their number.
 */
#include "ui/symbols.h"

#include <algorithm>
#include <utility>

namespace corvane::ui {
namespace detail {
extern const std::pair<std::string_view, std::string_view> kSymbolTable[];
extern const int kSymbolCount;
}  // namespace detail

std::string_view SymbolSvg(std::string_view name) {
  const auto* begin = detail::kSymbolTable;
  const auto* end = begin + detail::kSymbolCount;
  auto it = std::lower_bound(begin, end, name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  // lower_bound may stop at a later name, so equality decides whether the symbol exists.
  return it != end && it->first == name ? it->second : std::string_view();
}

std::vector<std::string_view> SymbolNames() {
  std::vector<std::string_view> names;
  for (int i = 0; i < detail::kSymbolCount; ++i) names.push_back(detail::kSymbolTable[i].first);
  return names;
}

}  // namespace corvane::ui
