/*
 * Turns keys and distances into offsets on the attached target, and searches for a text's balanced
 * width. HandleKey and ScrollBy end in ScrollTo, which alone clamps and sets the offset.
 */
#include "ui/scroll.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::ui {

double ScrollDriver::PageStep() const {
  return target_ ? 0.9 * target_->VisibleHeight() : 0;
}

void ScrollDriver::ScrollBy(double distance) {
  if (target_ == nullptr) return;
  ScrollTo(target_->Offset() + distance);
}

void ScrollDriver::ScrollTo(double y) {
  if (target_ == nullptr || !target_->HasDocument()) return;
  const double max_y = target_->DocumentHeight() - target_->VisibleHeight();
  target_->SetOffset(std::min(std::max(y, 0.0), std::max(max_y, 0.0)));
}

bool ScrollDriver::HandleKey(Key key) {
  switch (key) {
    case Key::kUp:
      ScrollBy(-kLineStep);
      return true;
    case Key::kDown:
      ScrollBy(kLineStep);
      return true;
    case Key::kPageDown:
      ScrollBy(PageStep());
      return true;
    case Key::kPageUp:
      ScrollBy(-PageStep());
      return true;
    case Key::kHome:
      ScrollTo(0);
      return true;
    case Key::kEnd:
      // Stands for "as far as possible": ScrollTo cuts it down to the document height less the
      // visible height.
      ScrollTo(std::numeric_limits<double>::max());
      return true;
    default:
      return false;
  }
}

double BalancedLimit(std::optional<double> proposed, double max_width) {
  return std::min(proposed.value_or(max_width), max_width);
}

double BalancedWidth(double limit, double ideal, const std::function<double(double)>& height_at) {
  if (limit <= 0) return limit;
  if (ideal <= limit) return ideal;
  const double target = height_at(limit);
  // With ideal 250 and limit 100 the text needs at least 3 lines, so the search starts at 250 / 3
  // = 83.3. Throughout, hi stays a width that keeps the target height.
  double lo = ideal / std::ceil(ideal / limit);
  double hi = limit;
  while (hi - lo > 1) {
    const double mid = (lo + hi) * 0.5;
    if (height_at(mid) > target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // Rounding up could pass a fractional limit.
  return std::min(std::ceil(hi), limit);
}

}  // namespace corvane::ui
