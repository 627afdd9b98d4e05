#pragma once
// What turns a view tree into something a user or a test can see.

#include <vector>

#include "ui/node.h"
#include "ui/style.h"

namespace corvane::ui {

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Shows this tree in place of the previous one, keeping what matches by kind and id.
  virtual void Render(Node root) = 0;
  virtual void SetAppearance(const Appearance& appearance) = 0;
  virtual const Appearance& appearance() const = 0;
  // The menus of the window's menu bar (top-level items with their submenus), replacing the
  // previous ones; the items that match keep their place. Empty: no menu bar. Renderers that
  // show no window ignore it.
  virtual void SetMenuBar(std::vector<MenuItem> menus) { (void)menus; }
};

}  // namespace corvane::ui
