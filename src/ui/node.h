#pragma once
// The declarative view tree. A view is a function of state that returns a Node; renderers
// (ui/qt for the desktop, HeadlessRenderer for tests and --headless) turn the tree into
// pixels or JSON and call the nodes' handlers back on the main thread. Every interactive node
// (button, toggle, field, menu and its items) and every row of a list carries an id that stays
// the same from one render to the next: renderers match nodes by kind and id to update their
// widgets in place.
//
//   VStack({
//       Text("Devices").Font(DashboardType::kSheet).Foreground(DashboardPalette::kText),
//       Button("refresh", {Text("Refresh")}, [&] { Refresh(); }).Disabled(busy),
//   }).Spacing(8).Padding(Edges::All(12))
//
// Texts are always shown as plain text: names and messages come from the network.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/style.h"

namespace corvane::ui {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

enum class Kind : std::uint8_t {
  kVStack,
  kHStack,
  kZStack,  // children on top of each other, later ones above
  kSpacer,  // flexible space along its stack's axis
  kText,
  kSymbol,     // a named symbol (SVG), tinted with the foreground colour
  kButton,     // children are its label
  kToggle,     // a switch
  kField,      // a one-line text field
  kProgress,   // a progress indicator, indeterminate when it has no value
  kMenu,       // children are its label; pressing it opens its items
  kSheet,      // a modal panel over the window's content
  kScroll,     // a vertically scrolling area
  kRule,       // a line of the foreground colour, 1 pt thick unless sized
  kMark,       // the product mark
  kBalanced,   // one wrapping text child narrowed until its lines are of similar length;
               // centred, or at the leading edge with Alignment(Align::kLeading)
  kImage,      // an encoded picture (PNG, JPEG, SVG, ...) drawn into its frame
  kSegmented,  // a switch of side-by-side segments, one of them chosen (its items)
  kPicker,     // a pop-up button that chooses one of its items
  kTextArea,   // a multi-line text field
};
std::string_view Name(Kind kind);

enum class Align : std::uint8_t { kLeading, kCenter, kTrailing, kTop, kBottom, kFirstBaseline };
std::string_view Name(Align align);

enum class Shape : std::uint8_t { kRect, kRounded, kCapsule };

enum class Key : std::uint8_t {
  kEscape,
  kReturn,
  kTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kPageUp,
  kPageDown,
  kHome,
  kEnd,
  kSpace,
  kBackspace,
};
std::string_view Name(Key key);
std::optional<Key> KeyFromName(std::string_view name);

enum class MarkPhase : std::uint8_t { kOff, kConnecting, kOn };
std::string_view Name(MarkPhase phase);

struct Edges {
  double top = 0, leading = 0, bottom = 0, trailing = 0;
  static Edges All(double v) { return {v, v, v, v}; }
  static Edges Horizontal(double v) { return {0, v, 0, v}; }
  static Edges Vertical(double v) { return {v, 0, v, 0}; }
  static Edges Symmetric(double horizontal, double vertical) {
    return {vertical, horizontal, vertical, horizontal};
  }
  static Edges Top(double v) { return {v, 0, 0, 0}; }
  static Edges Bottom(double v) { return {0, 0, v, 0}; }
  Edges operator+(const Edges& o) const {
    return {top + o.top, leading + o.leading, bottom + o.bottom, trailing + o.trailing};
  }
  bool operator==(const Edges&) const = default;
};

// A filled shape behind the node, an inner stroke over it, or both.
struct Decoration {
  std::optional<Color> fill;
  std::optional<Color> stroke;
  double stroke_width = 1;
  Shape shape = Shape::kRect;
  double radius = 0;
  // Children are clipped to the shape.
  bool clip = false;
  bool operator==(const Decoration&) const = default;
};

// A menu command's key as the menus declare it: a key with the menus' own modifiers, Command
// being the primary one. ShortcutText turns it into this desktop's keys through one table.
enum ShortcutModifier : std::uint8_t {
  kCommand = 1,
  kShift = 2,
  kControl = 4,
  kOption = 8,
};
struct Shortcut {
  std::string key;  // "k", ",", "1", "?"; empty: no shortcut
  std::uint8_t modifiers = kCommand;
  bool operator==(const Shortcut&) const = default;
};
// "Ctrl+K", "Ctrl+Shift+Z", ...: Command is Ctrl, Control+Command is Ctrl+Shift, Shift is
// Shift, Option is Alt; letters in upper case. Empty for no shortcut.
std::string ShortcutText(const Shortcut& shortcut);

// An item of a menu, a context menu, a menu bar, or a choice of a segmented switch or picker
// (where `checked` marks the one chosen). Titles and subtitles are plain text.
struct MenuItem {
  std::string id;
  std::string title;
  std::string subtitle;  // a second line under the title
  std::string symbol;
  bool enabled = true;
  bool separator = false;
  bool checked = false;
  Shortcut shortcut;
  std::function<void()> action;
  std::vector<MenuItem> submenu;

  static MenuItem Separator() {
    MenuItem m;
    m.separator = true;
    return m;
  }
};

// Fills an interactive node draws from its state: a list row's hover, press and selection
// fills, or the hover fill alone.
enum class Highlight : std::uint8_t { kNone, kRow, kHover };

// States a renderer would otherwise take from the pointer; the gallery pins them to draw
// every state of a component.
struct Preview {
  bool hovered = false;
  bool pressed = false;
  bool operator==(const Preview&) const = default;
};

// One choice of a segmented switch or a picker.
struct Option {
  std::string id;
  std::string title;
};

// The encoded bytes of a picture, shared between the renders that show it.
using ImageData = std::shared_ptr<const std::string>;

struct Node {
  Kind kind = Kind::kVStack;
  std::string id;

  // Content.
  std::string text;                // text, field text, symbol name, image source
  std::string placeholder;         // field, text area
  ImageData image;                 // image: the bytes; none draws nothing
  bool value = false;              // toggle
  std::optional<double> progress;  // progress value 0-1; none: indeterminate
  bool small = false;              // progress: the small control size
  MarkPhase mark_phase = MarkPhase::kOff;
  std::vector<MenuItem> items;         // menu, segmented switch, picker
  std::vector<MenuItem> context_menu;  // opened by a secondary click on the node

  // Style.
  std::optional<DashboardType> type;  // named font
  std::optional<ui::Font> font;       // explicit font (symbols at a fixed size)
  Color foreground = DashboardPalette::kText;
  Decoration decoration;
  Edges padding;
  double spacing = 0;
  Align align = Align::kCenter;        // children across the stack's axis
  Align frame_align = Align::kCenter;  // content inside a frame larger than itself
  Align text_align = Align::kLeading;  // lines of a wrapping text
  int max_lines = 0;                   // 0: no limit
  double opacity = 1;

  // Size: fixed, or a flexible frame between min and max (kInfinity: takes what is offered).
  std::optional<double> width, height;
  std::optional<double> min_width, min_height, max_width, max_height;
  double min_length = 0;  // spacer

  // Interaction style: what pressing, hovering and disabling look like.
  double pressed_opacity = 1;
  double disabled_opacity = 0.5;
  Highlight highlight = Highlight::kNone;
  bool selected = false;
  double pressed_scale = 1;
  Preview preview;

  // Flags.
  bool enabled = true;
  bool hidden = false;
  bool focused = false;          // field: has keyboard focus
  bool focusable = false;        // takes keyboard focus without being a field (scroll areas)
  bool keyboard_scroll = false;  // scroll: arrow, page, home and end keys scroll it
  // scroll: asks for its whole content's height, so that a window sized to its content (a
  // popup) shows it all, up to the screen, and scrolls the rest
  bool fits_content = false;
  // scroll: the id of a node inside it to keep in view; when it changes the area scrolls just
  // enough to show that node
  std::string scroll_to;
  // The node and its content take the dark forms of colours whatever the appearance (a dark
  // panel inside a light window: its switch, spinners and text colours).
  bool dark_scheme = false;
  std::string a11y_label;
  std::string a11y_hint;  // what using the node does, for assistive technology
  bool a11y_hidden = false;
  bool a11y_header = false;
  std::string tooltip;

  // Handlers, called on the main thread.
  std::function<void()> on_press;
  std::function<void(const std::string&)> on_text;
  std::function<void(bool)> on_toggle;
  std::function<void(bool)> on_focus;
  // Keys reach the focused node first, then its ancestors until one handles them.
  std::function<bool(Key)> on_key;

  std::vector<Node> children;

  // Builders; each returns the node itself so calls chain on temporaries.
  Node&& Id(std::string v) && {
    id = std::move(v);
    return std::move(*this);
  }
  Node&& Font(DashboardType t) && {
    type = t;
    font.reset();
    return std::move(*this);
  }
  Node&& Font(ui::Font f) && {
    font = f;
    type.reset();
    return std::move(*this);
  }
  Node&& Foreground(Color c) && {
    foreground = c;
    return std::move(*this);
  }
  Node&& Background(Color c, Shape s = Shape::kRect, double r = 0) && {
    decoration.fill = c;
    decoration.shape = s;
    decoration.radius = r;
    return std::move(*this);
  }
  Node&& Border(Color c, double width, Shape s = Shape::kRect, double r = 0) && {
    decoration.stroke = c;
    decoration.stroke_width = width;
    decoration.shape = s;
    decoration.radius = r;
    return std::move(*this);
  }
  Node&& Clip(Shape s, double r = 0) && {
    decoration.clip = true;
    decoration.shape = s;
    decoration.radius = r;
    return std::move(*this);
  }
  Node&& Padding(Edges e) && {
    padding = padding + e;
    return std::move(*this);
  }
  Node&& Spacing(double v) && {
    spacing = v;
    return std::move(*this);
  }
  Node&& Alignment(Align a) && {
    align = a;
    return std::move(*this);
  }
  Node&& FrameAlignment(Align a) && {
    frame_align = a;
    return std::move(*this);
  }
  Node&& TextAlignment(Align a) && {
    text_align = a;
    return std::move(*this);
  }
  Node&& LineLimit(int n) && {
    max_lines = n;
    return std::move(*this);
  }
  Node&& Opacity(double v) && {
    opacity = v;
    return std::move(*this);
  }
  Node&& Frame(std::optional<double> w, std::optional<double> h) && {
    width = w;
    height = h;
    return std::move(*this);
  }
  Node&& MinHeight(double v) && {
    min_height = v;
    return std::move(*this);
  }
  Node&& MinWidth(double v) && {
    min_width = v;
    return std::move(*this);
  }
  Node&& MaxWidth(double v) && {
    max_width = v;
    return std::move(*this);
  }
  Node&& MaxHeight(double v) && {
    max_height = v;
    return std::move(*this);
  }
  Node&& Disabled(bool v) && {
    enabled = enabled && !v;
    return std::move(*this);
  }
  Node&& Hidden(bool v = true) && {
    hidden = v;
    return std::move(*this);
  }
  Node&& Focused(bool v) && {
    focused = v;
    return std::move(*this);
  }
  Node&& AccessibilityLabel(std::string v) && {
    a11y_label = std::move(v);
    return std::move(*this);
  }
  Node&& AccessibilityHint(std::string v) && {
    a11y_hint = std::move(v);
    return std::move(*this);
  }
  Node&& AccessibilityHidden(bool v = true) && {
    a11y_hidden = v;
    return std::move(*this);
  }
  Node&& AccessibilityHeader(bool v = true) && {
    a11y_header = v;
    return std::move(*this);
  }
  Node&& Tooltip(std::string v) && {
    tooltip = std::move(v);
    return std::move(*this);
  }
  Node&& OnKey(std::function<bool(Key)> f) && {
    on_key = std::move(f);
    return std::move(*this);
  }
  Node&& OnFocus(std::function<void(bool)> f) && {
    on_focus = std::move(f);
    return std::move(*this);
  }
  Node&& WithPreview(Preview p) && {
    preview = p;
    return std::move(*this);
  }
  Node&& Placeholder(std::string v) && {
    placeholder = std::move(v);
    return std::move(*this);
  }
  Node&& Highlighted(Highlight h) && {
    highlight = h;
    return std::move(*this);
  }
  Node&& Selected(bool v) && {
    selected = v;
    return std::move(*this);
  }
  Node&& SmallControl(bool v = true) && {
    small = v;
    return std::move(*this);
  }
  Node&& ScrollTo(std::string v) && {
    scroll_to = std::move(v);
    return std::move(*this);
  }
  Node&& FitsContent(bool v = true) && {
    fits_content = v;
    return std::move(*this);
  }
  Node&& DarkColorScheme(bool v = true) && {
    dark_scheme = v;
    return std::move(*this);
  }
  Node&& ContextMenu(std::vector<MenuItem> v) && {
    context_menu = std::move(v);
    return std::move(*this);
  }
};

Node VStack(std::vector<Node> children);
Node HStack(std::vector<Node> children);
Node ZStack(std::vector<Node> children);
Node Spacer(double min_length = 0);
Node Text(std::string text);
Node Symbol(std::string name);
Node Button(std::string id, std::vector<Node> label, std::function<void()> action);
// A switch; its foreground, when not the default text colour, is the track's colour while on.
Node Toggle(std::string id, bool on, std::function<void(bool)> changed);
Node Field(std::string id, std::string text, std::function<void(const std::string&)> changed);
Node Progress(std::optional<double> value = std::nullopt);
Node Menu(std::string id, std::vector<Node> label, std::vector<MenuItem> items);
Node Sheet(std::string id, std::vector<Node> content);
Node Scroll(std::string id, Node content);
Node Rule();
Node Mark(MarkPhase phase, double size = 44);
Node Balanced(double max_width, Node text);
// A picture of the given size from its encoded bytes; source names where they came from (an
// address, a path), which is what the headless dump shows.
Node Image(std::string source, ImageData data, double width, double height);
// The options side by side, the one whose id is `selected` chosen; choosing another calls
// `changed` with its id. Each option is an item with its own id, pressed like a menu item.
Node Segmented(std::string id, const std::vector<Option>& options, std::string_view selected,
               std::function<void(const std::string&)> changed);
// A pop-up button showing the chosen option; the others are offered when it is pressed.
Node Picker(std::string id, const std::vector<Option>& options, std::string_view selected,
            std::function<void(const std::string&)> changed);
Node TextArea(std::string id, std::string text, std::function<void(const std::string&)> changed);
// Nothing: an empty, zero-sized placeholder for an optional part of a view.
Node Empty();

// The item with this id in a list of items and their submenus, or nullptr.
const MenuItem* FindItem(const std::vector<MenuItem>& items, std::string_view id);

// Depth-first search by id.
const Node* Find(const Node& root, std::string_view id);
// The path from root to the node with this id (root first), empty when there is none.
std::vector<const Node*> PathTo(const Node& root, std::string_view id);
// Problems renderers refuse: interactive nodes without an id, ids used twice.
std::vector<std::string> Validate(const Node& root);

}  // namespace corvane::ui
