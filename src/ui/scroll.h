#pragma once
// Keyboard scrolling of a page, independent of the toolkit: the renderer hands a ScrollDriver
// the scroll area it found (as a ScrollTarget) and passes it the keys the page receives.

#include "ui/node.h"

namespace corvane::ui {

// A vertically scrolling area as the driver sees it; y grows downwards, 0 is the top.
class ScrollTarget {
 public:
  virtual ~ScrollTarget() = default;
  virtual bool HasDocument() const = 0;
  virtual double VisibleHeight() const = 0;
  virtual double DocumentHeight() const = 0;
  virtual double Offset() const = 0;
  // Scrolls at once, without animation.
  virtual void SetOffset(double y) = 0;
};

class ScrollDriver {
 public:
  static constexpr double kLineStep = 40;

  // The area to drive, or none until the renderer has found it.
  void Attach(ScrollTarget* target) { target_ = target; }
  ScrollTarget* target() const { return target_; }

  // 0.9 of the visible height; 0 without an area.
  double PageStep() const;
  void ScrollBy(double distance);
  // Clamped to [0, document - visible], and to 0 when the document is the shorter.
  void ScrollTo(double y);
  // Up and down move by a line, Page Up and Page Down by a page, Home and End to the ends.
  // Returns whether the key was the driver's (left and right are not), also when there is no
  // area to scroll yet.
  bool HandleKey(Key key);

 private:
  ScrollTarget* target_ = nullptr;
};

// The width a balanced text is laid out at: the narrowest width, searched to within a point
// and rounded up, at which it takes no more lines than at `limit`. `ideal` is its one-line
// width and `height_at` measures its height at a width.
double BalancedWidth(double limit, double ideal, const std::function<double(double)>& height_at);
// The limit for a proposed width (none: unspecified) and the container's maximum.
double BalancedLimit(std::optional<double> proposed, double max_width);

}  // namespace corvane::ui
