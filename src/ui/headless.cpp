/*
 * Turns view trees and menus into JSON, and acts on a stored tree by id the way a user at a window
 * would. Render replaces the stored tree; Press, Type and SendKey then look up their target in it,
 * check whether a user could reach it and call the handlers found there. None of them edits the
 * tree: a changed text or switch shows in a dump only after the handler's owner renders again.
 * Execute is the text front end, which cuts a command line into words and hands them to these
 * methods. Pointers into the tree hold only until the next Render.
 */
#include "ui/headless.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/utf8.h"

namespace corvane::ui {
namespace {

// Writes whole values as integers, so 12.0 comes out as 12 while 0.5 stays a double. The 1e15
// bound keeps the cast well inside 64 bits. JSON has no infinity, so an unbounded size such as
// MaxWidth(kInfinity) becomes the string "inf".
void WriteNumber(base::JsonWriter& w, double v) {
  if (std::isinf(v)) {
    w.String("inf");
  } else if (v == std::floor(v) && std::abs(v) < 1e15) {
    w.Int(static_cast<std::int64_t>(v));
  } else {
    w.Double(v);
  }
}

// Leaves out what equals an item's default: "enabled" appears only when false, "checked" only when
// true. A separator carries just its flag, since it has no id or title to act on. Submenus
// recurse, so nested menus have the same form as the outer list.
void WriteItems(base::JsonWriter& w, const std::vector<MenuItem>& items) {
  w.BeginArray();
  for (const auto& item : items) {
    w.BeginObject();
    if (item.separator) {
      w.Member("separator", true);
    } else {
      w.Member("id", item.id);
      w.Member("title", item.title);
      if (!item.subtitle.empty()) w.Member("subtitle", item.subtitle);
      if (!item.symbol.empty()) w.Member("symbol", item.symbol);
      if (!item.enabled) w.Member("enabled", false);
      if (item.checked) w.Member("checked", true);
      if (!item.shortcut.key.empty()) w.Member("shortcut", ShortcutText(item.shortcut));
      if (!item.submenu.empty()) {
        w.Key("submenu");
        WriteItems(w, item.submenu);
      }
    }
    w.EndObject();
  }
  w.EndArray();
}

void WriteNode(base::JsonWriter& w, const Node& n, const Appearance& appearance) {
  // Supplies the defaults for colour and alignments. The numeric properties below are compared
  // with literals (opacity 1, spacing 0) instead, so changing such a default in Node means
  // changing the literal here as well.
  static const Node kFresh;
  w.BeginObject();
  w.Member("kind", Name(n.kind));
  if (!n.id.empty()) w.Member("id", n.id);
  // One member, text, holds different things by kind, so the key is chosen here. Text, fields and
  // text areas write it even when empty, which lets a reader tell an empty field from a missing
  // one.
  switch (n.kind) {
    case Kind::kText:
    case Kind::kField:
    case Kind::kTextArea:
      w.Member("text", n.text);
      break;
    case Kind::kSymbol:
      w.Member("symbol", n.text);
      break;
    case Kind::kImage:
      w.Member("source", n.text);
      if (!n.image) w.Member("empty", true);
      break;
    default:
      if (!n.text.empty()) w.Member("text", n.text);
  }
  if (!n.placeholder.empty()) w.Member("placeholder", n.placeholder);
  if (n.kind == Kind::kToggle) w.Member("value", n.value);
  if (n.kind == Kind::kProgress) {
    // Tests whether a value is there, not whether it is zero: progress 0 is written as 0, no value
    // as "indeterminate".
    if (n.progress) {
      w.Key("progress");
      WriteNumber(w, *n.progress);
    } else {
      w.Member("progress", "indeterminate");
    }
    if (n.small) w.Member("small", true);
  }
  if (n.kind == Kind::kMark) {
    w.Member("phase", Name(n.mark_phase));
    // Derived, not stored: a connecting mark with reduce_motion set gives phase "connecting" and
    // spins false. This is the one place where the appearance affects the dump.
    w.Member("spins", n.mark_phase == MarkPhase::kConnecting && !appearance.reduce_motion);
  }
  if (!n.items.empty()) {
    w.Key("items");
    WriteItems(w, n.items);
  }
  if (!n.context_menu.empty()) {
    w.Key("contextMenu");
    WriteItems(w, n.context_menu);
  }
  const bool texty = n.kind == Kind::kText || n.kind == Kind::kSymbol || n.kind == Kind::kField ||
                     n.kind == Kind::kTextArea || n.kind == Kind::kPicker;
  // A named font takes precedence over an explicit one, and is shown only for kinds that draw text
  // themselves. The Font builders clear the other member, so both are set only by direct
  // assignment.
  if (n.type) {
    if (texty) w.Member("font", Name(*n.type));
  } else if (n.font) {
    w.Member("font", n.font->Describe());
  }
  // Kinds that draw with the foreground show it even at its default; for other kinds it appears
  // only when changed.
  if (texty || n.kind == Kind::kRule || n.foreground != kFresh.foreground) {
    w.Member("color", n.foreground.Describe());
  }
  const auto& d = n.decoration;
  if (d.fill) w.Member("fill", d.fill->Describe());
  if (d.stroke) {
    w.Member("stroke", d.stroke->Describe());
    w.Key("strokeWidth");
    WriteNumber(w, d.stroke_width);
  }
  if (d.clip) w.Member("clip", true);
  // The shape means something only when a fill, stroke or clip uses it, and the radius only for a
  // rounded one.
  if (d.fill || d.stroke || d.clip) {
    // Indexed by the value of Shape, so the order must follow the enum.
    static constexpr std::string_view kShapes[] = {"rect", "rounded", "capsule"};
    w.Member("shape", kShapes[static_cast<int>(d.shape)]);
    if (d.shape == Shape::kRounded) {
      w.Key("radius");
      WriteNumber(w, d.radius);
    }
  }
  if (n.padding != Edges{}) {
    w.Key("padding").BeginArray();
    // The order is top, leading, bottom, trailing: Symmetric(8, 4) gives [4,8,4,8].
    for (double v : {n.padding.top, n.padding.leading, n.padding.bottom, n.padding.trailing}) {
      WriteNumber(w, v);
    }
    w.EndArray();
  }
  if (n.spacing != 0) {
    w.Key("spacing");
    WriteNumber(w, n.spacing);
  }
  const bool stack = n.kind == Kind::kVStack || n.kind == Kind::kHStack || n.kind == Kind::kZStack;
  if (stack && n.align != kFresh.align) w.Member("align", Name(n.align));
  if (n.frame_align != kFresh.frame_align) w.Member("frameAlign", Name(n.frame_align));
  if (n.text_align != kFresh.text_align) w.Member("textAlign", Name(n.text_align));
  if (n.max_lines != 0) w.Member("maxLines", n.max_lines);
  // Writes a size whenever it is set, so a width of 0 is kept apart from no width at all.
  auto size = [&](std::string_view key, const std::optional<double>& v) {
    if (v) {
      w.Key(key);
      WriteNumber(w, *v);
    }
  };
  size("width", n.width);
  size("height", n.height);
  size("minWidth", n.min_width);
  size("minHeight", n.min_height);
  size("maxWidth", n.max_width);
  size("maxHeight", n.max_height);
  if (n.min_length != 0) {
    w.Key("minLength");
    WriteNumber(w, n.min_length);
  }
  if (n.opacity != 1) {
    w.Key("opacity");
    WriteNumber(w, n.opacity);
  }
  if (n.pressed_opacity != 1) {
    w.Key("pressedOpacity");
    WriteNumber(w, n.pressed_opacity);
  }
  // Written for these kinds even at the default, unlike the other opacities.
  if (n.kind == Kind::kButton || n.kind == Kind::kMenu) {
    w.Key("disabledOpacity");
    WriteNumber(w, n.disabled_opacity);
  }
  if (n.highlight == Highlight::kRow) w.Member("highlight", "row");
  if (n.highlight == Highlight::kHover) w.Member("highlight", "hover");
  if (n.selected) w.Member("selected", true);
  if (n.pressed_scale != 1) {
    w.Key("pressedScale");
    WriteNumber(w, n.pressed_scale);
  }
  if (n.preview.hovered) w.Member("previewHovered", true);
  if (n.preview.pressed) w.Member("previewPressed", true);
  if (!n.enabled) w.Member("enabled", false);
  if (n.hidden) w.Member("hidden", true);
  if (n.focused) w.Member("focused", true);
  if (n.keyboard_scroll) w.Member("keyboardScroll", true);
  if (n.fits_content) w.Member("fitsContent", true);
  if (!n.scroll_to.empty()) w.Member("scrollTo", n.scroll_to);
  if (n.dark_scheme) w.Member("darkScheme", true);
  if (!n.a11y_label.empty()) w.Member("a11yLabel", n.a11y_label);
  if (!n.a11y_hint.empty()) w.Member("a11yHint", n.a11y_hint);
  if (n.a11y_hidden) w.Member("a11yHidden", true);
  if (n.a11y_header) w.Member("a11yHeader", true);
  if (!n.tooltip.empty()) w.Member("tooltip", n.tooltip);
  if (n.on_key) w.Member("handlesKeys", true);
  if (!n.children.empty()) {
    w.Key("children").BeginArray();
    for (const auto& c : n.children) WriteNode(w, c, appearance);
    w.EndArray();
  }
  w.EndObject();
}

// Whether any node on the path (the node itself included) is disabled.
bool DisabledOnPath(const std::vector<const Node*>& path) {
  for (const Node* n : path) {
    if (!n->enabled) return true;
  }
  return false;
}

// The item with this id among the items or the context menu of a node, and the path from the
// root to the node that holds it (filled only when found).
const MenuItem* FindNodeItem(const Node& n, std::string_view id, std::vector<const Node*>& path) {
  // The node is pushed before the search and popped again on failure, so on success the path holds
  // exactly the ancestors and the holder. Hidden and disabled nodes are searched too; PressItem
  // uses the path to reject them with a precise error.
  path.push_back(&n);
  const MenuItem* item = FindItem(n.items, id);
  if (item == nullptr) item = FindItem(n.context_menu, id);
  if (item != nullptr) return item;
  for (const auto& c : n.children) {
    if (const MenuItem* found = FindNodeItem(c, id, path)) return found;
  }
  path.pop_back();
  return nullptr;
}

// The path to the last sheet shown (the one on top), empty when none is.
bool PathToSheet(const Node& n, std::vector<const Node*>& path) {
  // A hidden node hides its whole subtree, so a sheet inside it does not count as shown.
  if (n.hidden) return false;
  path.push_back(&n);
  // Children come before the node itself, last child first, because later ones lie on top. Of two
  // sibling sheets the second wins, and a sheet nested in another wins over the outer one.
  for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
    if (PathToSheet(*it, path)) return true;
  }
  if (n.kind == Kind::kSheet) return true;
  path.pop_back();
  return false;
}

bool IsTextInput(Kind k) {
  return k == Kind::kField || k == Kind::kTextArea;
}

}  // namespace

std::string DumpMenuJson(const std::vector<MenuItem>& items) {
  base::JsonWriter w;
  w.SetEscapeHTML(false);
  WriteItems(w, items);
  return w.Take();
}

std::string DumpJson(const Node& root, const Appearance& appearance) {
  base::JsonWriter w;
  w.SetEscapeHTML(false);
  WriteNode(w, root, appearance);
  return w.Take();
}

// Problems are recorded but do not stop the render: the tree is kept as given. last_focus_ is left
// alone, so the field last typed into stays the focus across renders while its id is still in the
// tree.
void HeadlessRenderer::Render(Node root) {
  tree_ = std::move(root);
  problems_ = Validate(tree_);
  ++renders_;
}

// Resolves an id to a node a user could act on, or returns nullptr and fills err. A disabled or
// hidden ancestor counts as much as the node itself. Disabled is tested first, so a node that is
// both is reported as disabled.
const Node* HeadlessRenderer::Enabled(std::string_view id, base::Error* err) const {
  auto path = PathTo(tree_, id);
  if (path.empty()) {
    *err = base::Error::New("no node with id " + std::string(id));
    return nullptr;
  }
  if (DisabledOnPath(path)) {
    *err = base::Error::New("disabled: " + std::string(id));
    return nullptr;
  }
  for (const Node* n : path) {
    if (n->hidden) {
      *err = base::Error::New("hidden: " + std::string(id));
      return nullptr;
    }
  }
  return path.back();
}

base::Error HeadlessRenderer::PressItem(const std::vector<const Node*>& path, const MenuItem& item,
                                        std::string_view id) {
  // The path is empty for a menu bar item, which has no node around it, so these two path checks
  // pass and the item's own state decides.
  if (DisabledOnPath(path)) return base::Error::New("disabled: " + std::string(id));
  for (const Node* n : path) {
    if (n->hidden) return base::Error::New("hidden: " + std::string(id));
  }
  if (!item.enabled) return base::Error::New("disabled: " + std::string(id));
  // An item with a submenu only opens it; the items inside are pressed by their own ids.
  if (!item.submenu.empty()) return base::Error::New("not pressable: " + std::string(id));
  // A copy: the action may change state that a later render replaces the tree with.
  auto action = item.action;
  if (action) action();
  return {};
}

// Items in the tree are tried first, then the menu bar, then nodes. An id shared by an item and a
// node therefore means the item, and Validate reports such a clash within the tree.
base::Error HeadlessRenderer::Press(std::string_view id) {
  base::Error err;
  std::vector<const Node*> path;
  if (const MenuItem* item = FindNodeItem(tree_, id, path)) return PressItem(path, *item, id);
  if (const MenuItem* item = FindItem(menu_bar_, id)) return PressItem({}, *item, id);
  const Node* n = Enabled(id, &err);
  if (n == nullptr) return err;
  switch (n->kind) {
    case Kind::kButton:
    // Pressing a menu or picker only calls its own handler. Its items need no opening first, as
    // they are found by id above. A node without a handler still counts as pressed.
    case Kind::kMenu:
    case Kind::kPicker:
      if (n->on_press) n->on_press();
      return {};
    case Kind::kToggle:
      // Passes the value the user wants, the opposite of the one shown: a switch that is on calls
      // on_toggle(false).
      if (n->on_toggle) n->on_toggle(!n->value);
      return {};
    default:
      return base::Error::New("not pressable: " + std::string(id));
  }
}

base::Error HeadlessRenderer::Type(std::string_view id, std::string_view text) {
  base::Error err;
  const Node* n = Enabled(id, &err);
  if (n == nullptr) return err;
  if (!IsTextInput(n->kind)) return base::Error::New("not a field: " + std::string(id));
  // Typing goes to the field the user clicked into first.
  if (!n->focused && n->on_focus) n->on_focus(true);
  // Remembered even if the view never sets a focused flag, so that FocusedId can send later keys
  // to this field. With empty text the loop below does not run and the call only focuses.
  last_focus_ = std::string(id);
  std::string current = n->text;
  auto on_text = n->on_text;
  // on_text gets the whole text so far, not just the new part: typing "cd" into "ab" calls it with
  // "abc", then "abcd". Cutting by decoded character keeps a multi-byte one such as "é" in a
  // single call.
  while (!text.empty()) {
    auto [rune, size] = base::DecodeRune(text);
    current.append(text.substr(0, size));
    text.remove_prefix(size);
    if (on_text) on_text(current);
  }
  return {};
}

// A depth-first walk with its own stack. The first focused node in tree order wins; one without an
// id is passed over, since callers look the node up again by id.
std::string HeadlessRenderer::FocusedId() const {
  std::vector<const Node*> stack = {&tree_};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->focused && !n->id.empty()) return n->id;
    // Pushed in reverse so that the first child is popped first.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  // The remembered field counts only while it is still in the tree.
  if (!last_focus_.empty() && Find(tree_, last_focus_) != nullptr) return last_focus_;
  return "";
}

// Picks the path of nodes the key travels, lets a text input keep its own editing keys, then
// offers the key to the handlers from the innermost node up to the root. A key that nobody handles
// is not an error.
base::Error HeadlessRenderer::SendKey(Key key) {
  std::string focus = FocusedId();
  std::vector<const Node*> path =
      focus.empty() ? std::vector<const Node*>{&tree_} : PathTo(tree_, focus);
  if (path.empty()) path = {&tree_};
  // A sheet is modal: keys go to it when the focus is behind it.
  std::vector<const Node*> sheet;
  // (also when the focus is on the sheet itself, which handles nothing)
  if (PathToSheet(tree_, sheet)) {
    // The path is replaced when the sheet is not on it (focus behind the sheet) or is its last
    // node (focus on the sheet itself). A focus deeper inside, as in root, sheet, field, is kept.
    auto at = std::find(path.begin(), path.end(), sheet.back());
    if (at == path.end() || at + 1 == path.end()) {
      path = std::move(sheet);
      // The first child joins the path so that the sheet's content gets the key before the sheet
      // and the nodes around it.
      if (!path.back()->children.empty()) path.push_back(&path.back()->children.front());
    }
  }
  // Keys a text field keeps for itself, as a desktop field does.
  const Node* target = path.back();
  if (target->kind == Kind::kTextArea) {
    // A multi-line field keeps the keys that move its cursor, and Return and Space type.
    switch (key) {
      case Key::kLeft:
      case Key::kRight:
      case Key::kUp:
      case Key::kDown:
      case Key::kHome:
      case Key::kEnd:
      case Key::kPageUp:
      case Key::kPageDown:
        return {};
      case Key::kReturn:
      case Key::kSpace:
        // There is no cursor here, so the character goes to the end of the text: Return after "a"
        // gives "a" and a line break.
        if (target->on_text) target->on_text(target->text + (key == Key::kReturn ? "\n" : " "));
        return {};
      default:
        break;
    }
  }
  if (IsTextInput(target->kind)) {
    // A one-line field leaves Up, Down, Return and Escape to the handlers below, so a surrounding
    // view can use them while the field has the focus.
    switch (key) {
      case Key::kLeft:
      case Key::kRight:
      case Key::kHome:
      case Key::kEnd:
        return {};
      case Key::kBackspace: {
        // Removes one UTF-8 character: trailing continuation bytes first, then the byte that
        // starts it. For "aé" (61 C3 A9), A9 goes in the loop and C3 after it, leaving "a".
        std::string t = target->text;
        while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
        if (!t.empty()) t.pop_back();
        // In an empty field nothing changes, so on_text is not called, yet the key still counts as
        // used.
        if (target->on_text && t != target->text) target->on_text(t);
        return {};
      }
      default:
        break;
    }
  }
  // Copies: a handler may change state that a later render replaces the tree with.
  std::vector<std::function<bool(Key)>> handlers;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // A node's own handler goes ahead of its built-in scrolling and can take the arrow keys first.
    if ((*it)->on_key) handlers.push_back((*it)->on_key);
    // A keyboard-scrolled area takes its keys as the desktop one does; without a display
    // there is nothing to move.
    if ((*it)->keyboard_scroll) {
      handlers.push_back([](Key k) {
        switch (k) {
          case Key::kUp:
          case Key::kDown:
          case Key::kPageUp:
          case Key::kPageDown:
          case Key::kHome:
          case Key::kEnd:
            return true;
          default:
            return false;
        }
      });
    }
  }
  for (auto& h : handlers) {
    if (h(key)) return {};
  }
  return {};
}

base::Error HeadlessRenderer::Execute(std::string_view line, std::string* output) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Takes the next word off the line along with exactly one space. Further spaces stay, so "type
  // name  hi" types " hi" with its leading space.
  auto word = [&line]() {
    auto sp = line.find(' ');
    std::string_view w = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    return w;
  };
  std::string_view verb = word();
  if (verb == "dump") {
    if (output != nullptr) *output = Dump();
    return {};
  }
  if (verb == "menubar") {
    if (output != nullptr) *output = DumpMenuJson(menu_bar_);
    return {};
  }
  if (verb == "press") {
    // The whole rest of the line is the id, so ids with spaces inside work; only trailing spaces
    // are dropped.
    std::string_view id = line;
    while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
    if (id.empty()) return base::Error::New("usage: press ID");
    return Press(id);
  }
  if (verb == "type") {
    std::string_view id = word();
    if (id.empty()) return base::Error::New("usage: type ID TEXT");
    return Type(id, line);
  }
  if (verb == "key") {
    // Names must match exactly, capitals included: "Escape" is known, "escape" is not.
    auto key = KeyFromName(word());
    if (!key) return base::Error::New("unknown key");
    return SendKey(*key);
  }
  return base::Error::New("unknown command: " + std::string(verb));
}

}  // namespace corvane::ui
