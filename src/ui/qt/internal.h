#pragma once
// The Qt renderer's widgets and state: included only by the renderer's own files and its
// tests.

#include <QAbstractButton>
#include <QComboBox>
#include <QGraphicsEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/node.h"
#include "ui/qt/qt_renderer.h"
#include "ui/scroll.h"
#include "ui/style.h"

class QBoxLayout;
class QLayout;
class QMenu;
class QMenuBar;

namespace corvane::ui::qt {

// What every widget of the renderer reads when it paints.
struct Context {
  Appearance appearance;
  std::function<double()> wall_clock;  // seconds since 2001
  int animation_timers = 0;
};

// The appearance a widget is drawn in: the renderer's, in its dark form inside a node that
// asks for the dark colour scheme.
Appearance Seen(const QWidget* w, const Context& ctx);

QColor ToQColor(const Rgba& c);
QFont ToQFont(const Node& n, const Appearance& a);
QFont ToQFont(const Font& f, const Appearance& a);
double FontPixels(const Node& n, const Appearance& a);
// A text shown as it is in places where Qt would guess at rich text (tooltips) or read '&'
// as a mnemonic (actions).
QString PlainToolTip(const std::string& text);
QString PlainActionText(const std::string& text);
// A symbol's SVG tinted with a colour: black becomes the colour, white and transparent
// become transparent. Cached.
QPixmap SymbolPixmap(const std::string& name, int size, const QColor& colour, qreal dpr);

// The largest picture an image node decodes, per side: larger ones draw nothing.
inline constexpr int kMaxImageSide = 4096;
// Decodes a raster picture; a null image for anything unreadable or too large.
QImage DecodeImage(const std::string& bytes);
// Whether the bytes hold an SVG document (drawn as vectors at the size shown).
bool IsSvg(const std::string& bytes);

// The tray icon's product mark: an open ring with a dot in its gap, filled while connected,
// on a grid of 24 units per side, size points drawn at twice that in pixels, in one colour
// on transparent. A null image for a size that is not a positive finite number.
class TrayIconRenderer {
 public:
  static QImage Render(double size, bool connected, const QColor& colour = Qt::black);
};

// Opacity and a rounded clip for a widget with its children: they are drawn into a picture
// that is then painted through the shape with antialiasing (QPainter clips would be jagged).
class ClipEffect : public QGraphicsEffect {
 public:
  explicit ClipEffect(QObject* parent) : QGraphicsEffect(parent) {}
  double opacity = 1;
  std::optional<Shape> shape;
  double radius = 0;

 protected:
  void draw(QPainter* painter) override;
};
// Sets, changes or removes a widget's effect for this opacity and clip.
void SetEffect(QWidget* w, double opacity, std::optional<Shape> clip, double radius);

// Fill, stroke and clip of a node, drawn behind (fill) and over (stroke) its content.
void PaintDecoration(QPainter& p, const QRectF& rect, const Decoration& d, const Appearance& a,
                     const QColor* extra_fill = nullptr);

// Stacks, spacers, rules, sheets' panels: a plain widget that draws its decoration.
class Box : public QWidget {
 public:
  Box(Context* ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}
  Decoration decoration;
  std::optional<Color> rule;  // a rule draws itself in this colour
 protected:
  void paintEvent(QPaintEvent*) override;
  Context* ctx_;
};

class TextLabel : public QLabel {
 public:
  TextLabel(Context* ctx, QWidget* parent);
  Decoration decoration;
  int max_lines = 0;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  Context* ctx_;
};

class SymbolView : public QWidget {
 public:
  SymbolView(Context* ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}
  std::string name;
  Color colour;
  int side = 16;
  QSize sizeHint() const override { return {side, side}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  Context* ctx_;
};

// A button whose label is made of child widgets; it draws its decoration, the fills of a
// list row and its press and disabled opacity.
class ButtonWidget : public QAbstractButton {
 public:
  ButtonWidget(Context* ctx, QWidget* parent);
  Decoration decoration;
  Highlight highlight = Highlight::kNone;
  bool selected = false;
  double opacity = 1, pressed_opacity = 1, disabled_opacity = 0.5;
  Preview preview;
  void UpdateOpacity();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void changeEvent(QEvent*) override;
  Context* ctx_;
  bool hovered_ = false;
};

class SwitchWidget : public QAbstractButton {
 public:
  SwitchWidget(Context* ctx, QWidget* parent);
  // The track's colour while on, when the node names one.
  std::optional<Color> tint;
  QSize sizeHint() const override { return {32, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  Context* ctx_;
};

class FieldWidget : public QLineEdit {
 public:
  FieldWidget(Context* ctx, QWidget* parent);
  std::function<void(bool)> on_focus;

 protected:
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  Context* ctx_;
};

// The product mark; turns while connecting unless motion is reduced, with a frame timer
// only while it turns and is shown.
class MarkWidget : public QWidget {
 public:
  MarkWidget(Context* ctx, QWidget* parent);
  ~MarkWidget() override;
  void SetPhase(MarkPhase phase);
  void SetColour(Color c) {
    colour_ = c;
    update();
  }
  bool Spins() const;
  void UpdateTimer();
  bool TimerRunning() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  Context* ctx_;
  MarkPhase phase_ = MarkPhase::kOff;
  Color colour_ = DashboardPalette::kWhite;
  QTimer timer_;
};

// A multi-line field. It draws its node's decoration behind the text; padding insets the text.
class TextAreaWidget : public QPlainTextEdit {
 public:
  TextAreaWidget(Context* ctx, QWidget* parent);
  Decoration decoration;
  std::function<void(bool)> on_focus;
  // The text with line breaks as "\n" and nothing else changed.
  std::string Text() const;
  // Replaces the text when it differs, keeping the cursor where it was as far as it can.
  void SetText(const std::string& text);
  bool applying = false;  // the renderer is setting the text
  void SetViewportMargins(const QMargins& m) { setViewportMargins(m); }

 protected:
  bool event(QEvent* e) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  Context* ctx_;
};

// Side-by-side segments on a capsule, the chosen one raised on a capsule of its own.
class SegmentedWidget : public QWidget {
 public:
  SegmentedWidget(Context* ctx, QWidget* parent);
  std::vector<QString> titles;
  int chosen = -1;
  std::function<void(int)> on_choose;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The segments' rectangles, for drawing and for clicks (and tests).
  std::vector<QRectF> Segments() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  int SegmentAt(const QPointF& p) const;
  Context* ctx_;
  int pressed_ = -1;
};

// A pop-up picker: shows the chosen option and offers the others.
class PickerWidget : public QComboBox {
 public:
  PickerWidget(Context* ctx, QWidget* parent);
  // Sets the options and the chosen one, without reporting a choice.
  void SetOptions(const std::vector<MenuItem>& items);

 private:
  Context* ctx_;
};

// A picture drawn into the widget's rectangle, scaled to cover it and cropped at the centre.
class ImageWidget : public QWidget {
 public:
  ImageWidget(Context* ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}
  void SetData(ImageData data);
  bool Decoded() const { return !image_.isNull() || svg_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  Context* ctx_;
  ImageData data_;
  QImage image_;
  bool svg_ = false;
  QPixmap scaled_;
};

// A progress indicator: a spinner without a value (frame timer only while shown), else a bar.
class ProgressWidget : public QWidget {
 public:
  ProgressWidget(Context* ctx, QWidget* parent);
  ~ProgressWidget() override;
  std::optional<double> value;
  bool small = false;
  Color colour = DashboardPalette::kMuted;
  void UpdateTimer();
  bool TimerRunning() const { return timer_.isActive(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  Context* ctx_;
  QTimer timer_;
};

// A vertical scroll area; also the target of keyboard scrolling.
class ScrollWidget : public QScrollArea, public ScrollTarget {
 public:
  ScrollWidget(Context* ctx, QWidget* parent);
  bool HasDocument() const override { return widget() != nullptr; }
  double VisibleHeight() const override { return viewport()->height(); }
  double DocumentHeight() const override { return widget() ? widget()->height() : 0; }
  double Offset() const override;
  void SetOffset(double y) override;
  // With fits_content, the whole document at the area's width: what a window sized to its
  // content (a popup) shows without scrolling. Only a hint: the area still shrinks and
  // scrolls. (Without it, the usual small hint: a long document would otherwise take space
  // from its neighbours.)
  QSize sizeHint() const override;
  bool fits_content = false;
  ScrollDriver driver;
  Context* ctx;

 protected:
  // The document's layout changed: so may the hint.
  bool viewportEvent(QEvent* e) override;
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 public:
  // With fits_content, the scroll bar only where the document at the area's whole width is
  // taller than the area: a bar shown once narrows the document, whose lines then wrap and
  // make it taller, and would otherwise stay on a document that fits.
  void UpdateScrollBar();
};

// A text child laid out at its balanced width.
class BalancedBox : public QWidget {
 public:
  BalancedBox(Context* ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}
  double max_width = 300;
  // The lines at the leading edge of the box instead of its middle.
  bool leading = false;
  QLabel* Child() const;
  double WidthFor(std::optional<double> proposed) const;
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  Context* ctx_;
};

// One node as shown: its widget, the layout its children go into, and the node as it was
// last applied (handlers included; children left out).
struct Mounted {
  Node props;
  QPointer<QWidget> widget;
  QLayout* layout = nullptr;  // children's layout; none for leaves and scroll areas
  Mounted* parent = nullptr;
  std::vector<std::unique_ptr<Mounted>> children;
  // Whether the node takes the space offered along each axis, decided with its children.
  bool fills_h = false, fills_v = false;
  bool context_menu_connected = false;
  std::string scrolled_to;  // scroll: the node last brought into view
  // The arrangement last given to the layout: widget, stretch, alignment.
  struct Slot {
    QWidget* widget;
    int stretch;
    int alignment;
    bool operator==(const Slot&) const = default;
  };
  std::vector<Slot> arrangement;
};

// Menus of items: filled once, patched in place while their shape stays the same; triggering
// an item runs the action it has in `model` at that moment, found by its id.
QMenu* NewMenu(QWidget* parent, const Appearance& a);
void FillMenu(QMenu* menu, const std::vector<MenuItem>& items, const Appearance& a,
              std::function<void(const std::string& id)> trigger);
// A context or pop-up menu of the items, deleted when it closes.
void PopUpMenu(QWidget* anchor, const std::vector<MenuItem>& items, const QPoint& global,
               const Appearance& a);
// What a menu item's text is made of: the title, and the subtitle on a second line.
QString MenuItemText(const MenuItem& item);

struct QtRenderer::Impl {
  Context ctx;
  std::unique_ptr<QWidget> host;
  std::unique_ptr<Mounted> root;
  QMenuBar* menu_bar = nullptr;  // owned by the host
  std::vector<MenuItem> menu_model;
  std::unordered_map<QWidget*, Mounted*> by_widget;
  std::unique_ptr<QObject> key_filter;
  int renders = 0;

  void Reconcile(Mounted& m, const Node& n, QWidget* parent, Kind parent_kind);
  std::unique_ptr<Mounted> Create(const Node& n, QWidget* parent, Kind parent_kind);
  // Applies a node's properties; `layout` false (a change of appearance, where the node has
  // no children at hand) leaves sizes and alignment as they are.
  void Apply(Mounted& m, const Node& n, Kind parent_kind, bool force, bool layout = true);
  void ReconcileChildren(Mounted& m, const std::vector<Node>& kids);
  void Arrange(Mounted& m);
  void Unmount(std::unique_ptr<Mounted> m);
  void Restyle(Mounted& m, Kind parent_kind);
  QWidget* ChildParent(Mounted& m) const;
  Mounted* MountedFor(QWidget* w) const;
  bool HandleKey(QWidget* target, Key key);
  void PlaceSheets();
  void KeepInView(Mounted& m);
  // The last sheet shown, in document order; none when no sheet is shown.
  Mounted* TopSheet() const;
  void UpdateMenuBar(std::vector<MenuItem> menus);
};

}  // namespace corvane::ui::qt
