#pragma once
// What turns a view tree into something a user or a test can see.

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
};

}  // namespace corvane::ui
