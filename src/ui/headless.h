#pragma once
// A renderer without a display: keeps the tree, dumps it as JSON and acts on it the way a
// user would, for tests and for `corvane --headless`.
//
//   press ID        a button, toggle, menu, picker, segment or item of a menu, context menu,
//                   picker or the menu bar (the rest of the line is the id)
//   type ID TEXT    types TEXT at the end of a field or text area, one character at a time
//                   (focuses it)
//   key NAME        a key (Escape, Return, Up, PageDown, ...) to the focused node, then to its
//                   ancestors until one handles it; a text area takes Return as a line break;
//                   with a sheet shown and the focus behind it, to the sheet's content
//   dump            the tree as one line of JSON
//   menubar         the menu bar as one line of JSON (an array of menus)

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ui/renderer.h"

namespace corvane::ui {

// The tree as JSON: per node its kind, id, content and every property that differs from a
// fresh node's; handlers are left out. Texts appear exactly as given.
std::string DumpJson(const Node& root, const Appearance& appearance = {});
// Menu items as a JSON array, in the form the tree's dump gives them.
std::string DumpMenuJson(const std::vector<MenuItem>& items);

class HeadlessRenderer final : public Renderer {
 public:
  void Render(Node root) override;
  void SetAppearance(const Appearance& appearance) override { appearance_ = appearance; }
  const Appearance& appearance() const override { return appearance_; }
  void SetMenuBar(std::vector<MenuItem> menus) override { menu_bar_ = std::move(menus); }
  const std::vector<MenuItem>& MenuBar() const { return menu_bar_; }

  const Node& tree() const { return tree_; }
  int Renders() const { return renders_; }
  std::string Dump() const { return DumpJson(tree_, appearance_); }
  // Problems Validate found in the last tree.
  const std::vector<std::string>& Problems() const { return problems_; }

  base::Error Press(std::string_view id);
  base::Error Type(std::string_view id, std::string_view text);
  base::Error SendKey(Key key);
  // One command line as above; "dump" writes the JSON to output.
  base::Error Execute(std::string_view line, std::string* output);
  // The node keys go to first: the field whose focused flag is set, else the one last typed
  // into, else none (the root).
  std::string FocusedId() const;

 private:
  const Node* Enabled(std::string_view id, base::Error* err) const;
  base::Error PressItem(const std::vector<const Node*>& path, const MenuItem& item,
                        std::string_view id);
  Node tree_;
  std::vector<MenuItem> menu_bar_;
  Appearance appearance_;
  std::vector<std::string> problems_;
  std::string last_focus_;
  int renders_ = 0;
};

}  // namespace corvane::ui
