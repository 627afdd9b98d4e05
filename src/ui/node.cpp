/*
 * Builds nodes, names their enums and searches or checks finished trees. The builder functions all
 * start from a default node and fill in what their kind needs; handlers are only stored here, for
 * a renderer to call. Searches go depth first, a parent before its children, and return pointers
 * into the tree or list they were given, so these last only as long as it stays unchanged.
 * Validate walks the same tree and reports missing and repeated ids as messages instead of
 * failing.
 */
#include "ui/node.h"

#include <array>
#include <map>

namespace corvane::ui {

// Indexed by the enum's value without a range check, so the names must keep the order of Kind and
// the array must grow with it.
std::string_view Name(Kind kind) {
  static constexpr std::array<std::string_view, 20> kNames = {
      "vstack", "hstack",   "zstack",   "spacer",    "text",   "symbol",  "button",
      "toggle", "field",    "progress", "menu",      "sheet",  "scroll",  "rule",
      "mark",   "balanced", "image",    "segmented", "picker", "textArea"};
  return kNames[static_cast<int>(kind)];
}

// The order must follow Align, as the value is the index.
std::string_view Name(Align align) {
  static constexpr std::array<std::string_view, 6> kNames = {"leading", "center", "trailing",
                                                             "top",     "bottom", "firstBaseline"};
  return kNames[static_cast<int>(align)];
}

namespace {
// Serves both directions, so each name that Name(Key) gives is read back by KeyFromName as the
// same key. The order must follow Key.
constexpr std::array<std::string_view, 13> kKeyNames = {
    "Escape", "Return",   "Tab",  "Up",  "Down",  "Left",     "Right",
    "PageUp", "PageDown", "Home", "End", "Space", "Backspace"};
}  // namespace

std::string_view Name(Key key) {
  return kKeyNames[static_cast<int>(key)];
}

std::optional<Key> KeyFromName(std::string_view name) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    // The position is the key's value: "Up" is found at 3, which is Key::kUp.
    if (kKeyNames[i] == name) return static_cast<Key>(i);
  }
  return std::nullopt;
}

std::string_view Name(MarkPhase phase) {
  // Without a default case, compilers can warn when a new phase is not handled; the return after
  // the switch covers values outside the enum.
  switch (phase) {
    case MarkPhase::kOff:
      return "off";
    case MarkPhase::kConnecting:
      return "connecting";
    case MarkPhase::kOn:
      return "on";
  }
  return "off";
}

std::string ShortcutText(const Shortcut& shortcut) {
  if (shortcut.key.empty()) return "";
  const std::uint8_t m = shortcut.modifiers;
  // The one table from the menus' modifiers to this desktop's. Control with Command would be
  // Ctrl twice: it becomes Shift.
  const bool command = (m & kCommand) != 0;
  // Command and Control both turn into Ctrl. With both set (1 + 4 = 5) and key "k" the result is
  // "Ctrl+Shift+K"; with either one alone it is "Ctrl+K". Adding Shift to both changes nothing, as
  // Shift is already there.
  const bool ctrl = command || (m & kControl) != 0;
  const bool alt = (m & kOption) != 0;
  const bool shift = (m & kShift) != 0 || (command && (m & kControl) != 0);
  std::string text;
  if (ctrl) text += "Ctrl+";
  if (alt) text += "Alt+";
  if (shift) text += "Shift+";
  // Only a single letter a to z is raised; keys such as "," or longer names pass through
  // unchanged.
  if (shortcut.key.size() == 1 && shortcut.key[0] >= 'a' && shortcut.key[0] <= 'z') {
    text += static_cast<char>(shortcut.key[0] - 'a' + 'A');
  } else {
    text += shortcut.key;
  }
  return text;
}

namespace {
// Members not set by the caller keep the defaults of Node, which is also what lets the dump leave
// them out.
Node Make(Kind kind, std::vector<Node> children = {}) {
  Node n;
  n.kind = kind;
  n.children = std::move(children);
  return n;
}
}  // namespace

Node VStack(std::vector<Node> children) {
  return Make(Kind::kVStack, std::move(children));
}
Node HStack(std::vector<Node> children) {
  return Make(Kind::kHStack, std::move(children));
}
Node ZStack(std::vector<Node> children) {
  return Make(Kind::kZStack, std::move(children));
}

Node Spacer(double min_length) {
  Node n = Make(Kind::kSpacer);
  n.min_length = min_length;
  return n;
}

Node Text(std::string text) {
  Node n = Make(Kind::kText);
  n.text = std::move(text);
  // A starting font, which a later Font call on the node replaces.
  n.type = DashboardType::kBody;
  return n;
}

Node Symbol(std::string name) {
  Node n = Make(Kind::kSymbol);
  // The symbol's name travels in text; the node's kind tells a reader what it means.
  n.text = std::move(name);
  n.type = DashboardType::kBody;
  return n;
}

Node Button(std::string id, std::vector<Node> label, std::function<void()> action) {
  Node n = Make(Kind::kButton, std::move(label));
  n.id = std::move(id);
  n.on_press = std::move(action);
  n.disabled_opacity = 0.5;
  return n;
}

Node Toggle(std::string id, bool on, std::function<void(bool)> changed) {
  Node n = Make(Kind::kToggle);
  n.id = std::move(id);
  n.value = on;
  n.on_toggle = std::move(changed);
  return n;
}

Node Field(std::string id, std::string text, std::function<void(const std::string&)> changed) {
  Node n = Make(Kind::kField);
  n.id = std::move(id);
  n.text = std::move(text);
  n.on_text = std::move(changed);
  n.type = DashboardType::kBody;
  return n;
}

// No value means indeterminate, whereas 0 is a real value at the start of the range.
Node Progress(std::optional<double> value) {
  Node n = Make(Kind::kProgress);
  n.progress = value;
  return n;
}

Node Menu(std::string id, std::vector<Node> label, std::vector<MenuItem> items) {
  Node n = Make(Kind::kMenu, std::move(label));
  n.id = std::move(id);
  n.items = std::move(items);
  return n;
}

Node Sheet(std::string id, std::vector<Node> content) {
  Node n = Make(Kind::kSheet, std::move(content));
  n.id = std::move(id);
  return n;
}

Node Scroll(std::string id, Node content) {
  Node n = Make(Kind::kScroll);
  n.id = std::move(id);
  n.children.push_back(std::move(content));
  return n;
}

Node Rule() {
  Node n = Make(Kind::kRule);
  // A rule is drawn in its foreground, so it starts with the line colour instead of the text
  // colour.
  n.foreground = DashboardPalette::kLine;
  return n;
}

Node Mark(MarkPhase phase, double size) {
  Node n = Make(Kind::kMark);
  n.mark_phase = phase;
  n.width = size;
  n.height = size;
  // Keeps the mark out of what assistive technology reads; a view that needs it announced has to
  // undo this.
  n.a11y_hidden = true;
  return n;
}

Node Balanced(double max_width, Node text) {
  Node n = Make(Kind::kBalanced);
  n.max_width = max_width;
  n.children.push_back(std::move(text));
  return n;
}

// The source only labels the picture and is not loaded here. The data may be null, which the dump
// marks as empty.
Node Image(std::string source, ImageData data, double width, double height) {
  Node n = Make(Kind::kImage);
  n.text = std::move(source);
  n.image = std::move(data);
  n.width = width;
  n.height = height;
  return n;
}

namespace {
// Turns options into menu items, so that segments and picker choices are found and pressed by id
// like those of a menu.
std::vector<MenuItem> Choices(const std::vector<Option>& options, std::string_view selected,
                              const std::function<void(const std::string&)>& changed) {
  std::vector<MenuItem> items;
  items.reserve(options.size());
  for (const auto& o : options) {
    // With options a and b and selected "b", only b is checked. A selected id that matches no
    // option leaves them all unchecked.
    MenuItem item{.id = o.id, .title = o.title, .checked = o.id == selected};
    // The action holds its own copies of the callback and the id, because it runs long after the
    // referenced options and callback may be gone. Without a callback the action stays empty.
    if (changed) item.action = [changed, id = o.id] { changed(id); };
    items.push_back(std::move(item));
  }
  return items;
}
}  // namespace

Node Segmented(std::string id, const std::vector<Option>& options, std::string_view selected,
               std::function<void(const std::string&)> changed) {
  Node n = Make(Kind::kSegmented);
  n.id = std::move(id);
  n.items = Choices(options, selected, changed);
  return n;
}

Node Picker(std::string id, const std::vector<Option>& options, std::string_view selected,
            std::function<void(const std::string&)> changed) {
  Node n = Make(Kind::kPicker);
  n.id = std::move(id);
  n.items = Choices(options, selected, changed);
  n.type = DashboardType::kBody;
  return n;
}

Node TextArea(std::string id, std::string text, std::function<void(const std::string&)> changed) {
  Node n = Make(Kind::kTextArea);
  n.id = std::move(id);
  n.text = std::move(text);
  n.on_text = std::move(changed);
  n.type = DashboardType::kBody;
  return n;
}

// A hidden stack, so an optional part can keep its place in a list of children without showing
// anything.
Node Empty() {
  Node n = Make(Kind::kVStack);
  n.hidden = true;
  return n;
}

// An item is tested before its submenu, and the submenu before the next item, so the first match
// in reading order wins. Separators never match.
const MenuItem* FindItem(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (!item.separator && item.id == id) return &item;
    if (const MenuItem* sub = FindItem(item.submenu, id)) return sub;
  }
  return nullptr;
}

const Node* Find(const Node& root, std::string_view id) {
  // Many nodes have no id, so an empty one must not match the first of them.
  if (!id.empty() && root.id == id) return &root;
  for (const auto& c : root.children) {
    if (const Node* n = Find(c, id)) return n;
  }
  return nullptr;
}

namespace {
bool FindPath(const Node& node, std::string_view id, std::vector<const Node*>& path) {
  // Pushed on the way down and popped when the subtree has no match, so on success only the
  // ancestors and the node remain.
  path.push_back(&node);
  if (node.id == id) return true;
  for (const auto& c : node.children) {
    if (FindPath(c, id, path)) return true;
  }
  path.pop_back();
  return false;
}

// The kinds that must carry an id, because users act on them or renderers keep state for them
// between renders.
bool Interactive(Kind kind) {
  return kind == Kind::kButton || kind == Kind::kToggle || kind == Kind::kField ||
         kind == Kind::kMenu || kind == Kind::kSheet || kind == Kind::kScroll ||
         kind == Kind::kSegmented || kind == Kind::kPicker || kind == Kind::kTextArea;
}

void CheckItems(const std::vector<MenuItem>& items, std::map<std::string, int>& ids,
                std::vector<std::string>& problems) {
  for (const auto& item : items) {
    if (!item.separator && item.id.empty())
      problems.push_back("menu item without an id: " + item.title);
    // Comparing with exactly 2 reports a repeated id once, however often it occurs: three uses
    // count 1, 2, 3 and give one message.
    if (!item.id.empty() && ++ids[item.id] == 2) problems.push_back("id used twice: " + item.id);
    CheckItems(item.submenu, ids, problems);
  }
}

// Nodes, their items and their context menus all count in the same map. A button and a menu item
// sharing an id are therefore reported, which matters since both are addressed by id alone.
void Check(const Node& n, std::map<std::string, int>& ids, std::vector<std::string>& problems) {
  if (Interactive(n.kind) && n.id.empty()) {
    problems.push_back(std::string(Name(n.kind)) + " without an id" +
                       (n.text.empty() ? "" : " (\"" + n.text + "\")"));
  }
  if (!n.id.empty() && ++ids[n.id] == 2) problems.push_back("id used twice: " + n.id);
  CheckItems(n.items, ids, problems);
  CheckItems(n.context_menu, ids, problems);
  for (const auto& c : n.children) Check(c, ids, problems);
}
}  // namespace

std::vector<const Node*> PathTo(const Node& root, std::string_view id) {
  std::vector<const Node*> path;
  // The empty id is refused here because FindPath compares without that check and would stop at
  // the first node lacking an id.
  if (id.empty() || !FindPath(root, id, path)) path.clear();
  return path;
}

// The map lives for one call, so ids must be unique within a tree but may recur in the next one.
// An empty result means no problem was found.
std::vector<std::string> Validate(const Node& root) {
  std::map<std::string, int> ids;
  std::vector<std::string> problems;
  Check(root, ids, problems);
  return problems;
}

}  // namespace corvane::ui
