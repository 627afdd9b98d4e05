// The Qt renderer: mounting a view tree as widgets and patching them in place.

#include <QApplication>
#include <QBoxLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <cmath>
#include <map>

#include "ui/qt/internal.h"

namespace corvane::ui::qt {
namespace {

// Keeps a tree of Mounted nodes in step with the view tree handed to Render. Create and Reconcile
// both run Apply on the node itself, then ReconcileChildren, which pairs, creates and unmounts
// children and ends in Arrange for the layout. Signal handlers read the node's current props, so a
// render need not reconnect them. by_widget leads from a widget back to its node for key routing,
// lookup by id and teardown. Keys come through an application-wide filter and climb from node to
// parent; sheets lie outside the layouts and are placed separately.
int Px(double v) {
  return static_cast<int>(std::lround(v));
}

bool IsStack(Kind k) {
  return k == Kind::kVStack || k == Kind::kHStack || k == Kind::kZStack;
}

// Whether a node takes the space offered to it along an axis: a flexible frame, a spacer
// along its stack, a rule across it, fields and scroll areas, or a container holding such a
// node. Everything else keeps its natural size and is placed by alignment.
bool Fills(const Node& n, Kind parent, bool horizontal) {
  if (n.hidden) return false;
  const auto& fixed = horizontal ? n.width : n.height;
  const auto& max = horizontal ? n.max_width : n.max_height;
  // The order decides conflicts: a fixed size wins over a maximum, and a maximum wins over the
  // kind. A text with max_width 200 therefore fills horizontally up to 200, while one that also
  // has width 80 does not fill at all.
  if (fixed) return false;
  if (max) return true;
  switch (n.kind) {
    case Kind::kSpacer:
      return horizontal ? parent == Kind::kHStack : parent == Kind::kVStack;
    case Kind::kRule:
      return horizontal ? parent != Kind::kHStack : parent == Kind::kHStack;
    case Kind::kScroll:
      return true;
    case Kind::kField:
    case Kind::kTextArea:
      return horizontal;
    case Kind::kProgress:
      return horizontal && n.progress.has_value();
    case Kind::kVStack:
    case Kind::kHStack:
    case Kind::kZStack:
    case Kind::kButton:
    case Kind::kMenu: {
      // Buttons and menus lay their children out in a row, so a child is judged as if it stood in
      // an HStack. Sheets are left out of the search because they lie over the content and take no
      // room in their parent.
      const Kind as = (n.kind == Kind::kButton || n.kind == Kind::kMenu) ? Kind::kHStack : n.kind;
      for (const auto& c : n.children) {
        if (c.kind != Kind::kSheet && Fills(c, as, horizontal)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

Qt::Alignment HorizontalFlag(Align a) {
  switch (a) {
    case Align::kLeading:
      return Qt::AlignLeft;
    case Align::kTrailing:
      return Qt::AlignRight;
    default:
      return Qt::AlignHCenter;
  }
}

// Leading counts as top and trailing as bottom, so a single Align value can be read along either
// axis. HorizontalFlag has no such counterpart: there kTop and kBottom fall through to the centre.
Qt::Alignment VerticalFlag(Align a) {
  switch (a) {
    case Align::kTop:
    case Align::kLeading:
      return Qt::AlignTop;
    case Align::kBottom:
    case Align::kTrailing:
      return Qt::AlignBottom;
    default:
      return Qt::AlignVCenter;
  }
}

// The name under which ReconcileChildren finds a child again: the kind's name with the id, or with
// '#' and a running number for a child without one. Since the kind is part of the key, two
// children of different kinds never match, even with equal ids.
std::string Key(const Node& n, int ordinal) {
  return std::string(Name(n.kind)) + ":" + (n.id.empty() ? "#" + std::to_string(ordinal) : n.id);
}

// Only the key code is looked at, not the modifiers. A key outside this table yields nullopt,
// which makes KeyFilter leave the event to Qt; Key_Backtab is one of those.
std::optional<ui::Key> MapKey(int qt_key) {
  switch (qt_key) {
    case Qt::Key_Escape:
      return ui::Key::kEscape;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return ui::Key::kReturn;
    case Qt::Key_Tab:
      return ui::Key::kTab;
    case Qt::Key_Up:
      return ui::Key::kUp;
    case Qt::Key_Down:
      return ui::Key::kDown;
    case Qt::Key_Left:
      return ui::Key::kLeft;
    case Qt::Key_Right:
      return ui::Key::kRight;
    case Qt::Key_PageUp:
      return ui::Key::kPageUp;
    case Qt::Key_PageDown:
      return ui::Key::kPageDown;
    case Qt::Key_Home:
      return ui::Key::kHome;
    case Qt::Key_End:
      return ui::Key::kEnd;
    case Qt::Key_Space:
      return ui::Key::kSpace;
    case Qt::Key_Backspace:
      return ui::Key::kBackspace;
    default:
      return std::nullopt;
  }
}

// Sends the keys of the renderer's widgets through the nodes' handlers first.
class KeyFilter final : public QObject {
 public:
  explicit KeyFilter(QtRenderer::Impl* impl) : impl_(impl) {}
  bool eventFilter(QObject* obj, QEvent* ev) override {
    // The filter is installed on the application and so sees the events of all its objects.
    // Everything but key presses for the host or a widget inside it must pass through untouched,
    // or other windows would lose their events.
    if (ev->type() != QEvent::KeyPress) return false;
    auto* w = qobject_cast<QWidget*>(obj);
    if (w == nullptr || !(w == impl_->host.get() || impl_->host->isAncestorOf(w))) return false;
    // A key that nobody takes travels up the parents, through this filter each time: it is
    // the nodes' once, where it was delivered first (the focused widget, or the window when
    // nothing in it has focus).
    QWidget* focus = QApplication::focusWidget();
    const bool first = w == focus || (w == impl_->host.get() &&
                                      (focus == nullptr || !impl_->host->isAncestorOf(focus)));
    if (!first) return false;
    auto key = MapKey(static_cast<QKeyEvent*>(ev)->key());
    if (!key) return false;
    // True stops the event here, so the focused widget never gets a key that a handler took. False
    // lets Qt deliver it as usual.
    return impl_->HandleKey(w, *key);
  }

 private:
  QtRenderer::Impl* impl_;
};

// Keeps the sheets over the content when the window changes size.
class HostFilter final : public QObject {
 public:
  // The parent owns the filter: it is created with the host as parent and goes when the host is
  // destroyed.
  HostFilter(QtRenderer::Impl* impl, QObject* parent) : QObject(parent), impl_(impl) {}
  bool eventFilter(QObject*, QEvent* ev) override {
    // LayoutRequest matters as well as Resize: content that changes its wishes can change a
    // panel's size hint without the window changing size.
    if (ev->type() == QEvent::Resize || ev->type() == QEvent::LayoutRequest) impl_->PlaceSheets();
    return false;
  }

 private:
  QtRenderer::Impl* impl_;
};

}  // namespace

// The appearance a widget has to draw with: the renderer's own, turned dark when Apply has marked
// the widget as part of a dark subtree. The mark can only darken; without it the context's setting
// stands.
Appearance Seen(const QWidget* w, const Context& ctx) {
  Appearance a = ctx.appearance;
  if (w != nullptr && w->property("corvaneDark").toBool()) a.dark = true;
  return a;
}

namespace {

// Starts from the host's present palette and replaces only the roles listed, so roles not named
// here keep their values. Widgets without a palette of their own inherit these colours from the
// host.
void SetHostPalette(QWidget* host, const Appearance& a) {
  QPalette pal = host->palette();
  auto c = [&](DashboardPalette t) { return ToQColor(Resolve(t, a)); };
  pal.setColor(QPalette::Window, c(DashboardPalette::kWindowBackground));
  pal.setColor(QPalette::WindowText, c(DashboardPalette::kText));
  pal.setColor(QPalette::Base, c(DashboardPalette::kSurface));
  pal.setColor(QPalette::AlternateBase, c(DashboardPalette::kPage));
  pal.setColor(QPalette::Text, c(DashboardPalette::kText));
  pal.setColor(QPalette::Button, c(DashboardPalette::kSurface));
  pal.setColor(QPalette::ButtonText, c(DashboardPalette::kText));
  pal.setColor(QPalette::PlaceholderText, c(DashboardPalette::kFaint));
  pal.setColor(QPalette::ToolTipBase, c(DashboardPalette::kSurface));
  pal.setColor(QPalette::ToolTipText, c(DashboardPalette::kText));
  pal.setColor(QPalette::Highlight, c(DashboardPalette::kTeal));
  host->setPalette(pal);
}

// Draws menu items that have a subtitle on two lines: the title line as the style draws any
// item, the subtitle beneath it in a smaller, quieter font. Their text is "title\nsubtitle",
// with the shortcut after a tab as usual.
class MenuStyle final : public QProxyStyle {
 public:
  struct Parts {
    QString title, subtitle, shortcut;
  };
  // Cuts the shortcut off at the first tab, then the label at its first newline; nullopt means a
  // one-line item that the base style handles alone. The shortcut part keeps its tab, so title
  // plus shortcut is again valid menu text. "Open", newline, "Last file", tab, "Ctrl+O" gives the
  // title "Open", the subtitle "Last file" and a shortcut part of tab and "Ctrl+O".
  static std::optional<Parts> Split(const QString& text) {
    const qsizetype tab = text.indexOf(QLatin1Char('\t'));
    const QString label = tab < 0 ? text : text.left(tab);
    const qsizetype nl = label.indexOf(QLatin1Char('\n'));
    if (nl < 0) return std::nullopt;
    return Parts{label.left(nl), label.mid(nl + 1), tab < 0 ? QString() : text.mid(tab)};
  }
  static QFont SubtitleFont(const QFont& f) {
    QFont small = f;
    // A QFont is sized either in pixels or in points, and pixelSize is -1 for the latter, so the
    // scaling has to use the unit the font was set in. A 13 pixel font becomes 11 (11.05 rounded).
    if (f.pixelSize() > 0) {
      small.setPixelSize(std::max(1, static_cast<int>(std::lround(f.pixelSize() * 0.85))));
    } else {
      small.setPointSizeF(f.pointSizeF() * 0.85);
    }
    return small;
  }
  // The item's first line alone, as the style sizes and draws a one-line item.
  QStyleOptionMenuItem TitleLine(const QStyleOptionMenuItem& item, const Parts& parts,
                                 const QWidget* w) const {
    QStyleOptionMenuItem top = item;
    top.text = parts.title + parts.shortcut;
    const QFontMetrics fm(item.font);
    // Asks the base style how high a one-line item would be, so the title keeps the padding it has
    // in ordinary items. What is left of the item's height goes to the subtitle in drawControl.
    const int h =
        baseStyle()->sizeFromContents(CT_MenuItem, &top, QSize(0, fm.height()), w).height();
    top.rect.setHeight(h);
    return top;
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* opt, const QSize& size,
                         const QWidget* w) const override {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(opt);
    std::optional<Parts> parts;
    if (type == CT_MenuItem && item != nullptr) parts = Split(item->text);
    if (!parts) return QProxyStyle::sizeFromContents(type, opt, size, w);
    QStyleOptionMenuItem top = *item;
    top.text = parts->title + parts->shortcut;
    const QFontMetrics fm(item->font), small(SubtitleFont(item->font));
    // The item must be as wide as the wider of its two lines, each measured in its own font; the
    // height is that of a one-line item plus one line of the small font.
    const int text_width =
        std::max(fm.horizontalAdvance(parts->title), small.horizontalAdvance(parts->subtitle));
    QSize s = baseStyle()->sizeFromContents(CT_MenuItem, &top, QSize(text_width, fm.height()), w);
    s.setHeight(s.height() + small.height());
    return s;
  }

  void drawControl(ControlElement element, const QStyleOption* opt, QPainter* p,
                   const QWidget* w) const override {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(opt);
    std::optional<Parts> parts;
    if (element == CE_MenuItem && item != nullptr) parts = Split(item->text);
    if (!parts) return QProxyStyle::drawControl(element, opt, p, w);
    const bool selected = (item->state & State_Selected) && (item->state & State_Enabled);
    QStyleOptionMenuItem top = TitleLine(*item, *parts, w);
    QStyleOptionMenuItem bottom = *item;
    bottom.text = parts->subtitle;
    // The second line is drawn as an item of its own, so the icon, the check mark and the submenu
    // arrow are taken off it; otherwise they would appear twice.
    bottom.icon = QIcon();
    bottom.checkType = QStyleOptionMenuItem::NotCheckable;
    bottom.menuItemType = QStyleOptionMenuItem::Normal;
    bottom.font = SubtitleFont(item->font);
    // The subtitle starts 3 pixels above the last row of the title's area, which closes the gap
    // left by the style's padding. With an item 40 high at y 0 and a title area of 24, the title
    // ends at row 23 and the subtitle's rectangle starts at row 20 and is 19 high.
    bottom.rect = QRect(item->rect.x(), top.rect.bottom() - 3, item->rect.width(),
                        item->rect.bottom() - top.rect.bottom() + 3);
    const QColor ink = selected ? item->palette.color(QPalette::HighlightedText)
                                : item->palette.color(QPalette::Text);
    QColor quiet = ink;
    // Scales the alpha the ink already has instead of setting a fixed one, so a translucent text
    // colour stays in proportion.
    quiet.setAlphaF(quiet.alphaF() * 0.7);
    if (selected) {
      // One highlight under both lines; the lines are then drawn as unselected ones in the
      // highlighted text colour.
      p->fillRect(item->rect, item->palette.highlight());
      top.state &= ~State_Selected;
      bottom.state &= ~State_Selected;
      for (auto role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText}) {
        top.palette.setColor(role, ink);
      }
    }
    // The base style may take its text colour from any of these three roles, so all of them are
    // set.
    for (auto role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText}) {
      bottom.palette.setColor(role, quiet);
    }
    baseStyle()->drawControl(CE_MenuItem, &top, p, w);
    baseStyle()->drawControl(CE_MenuItem, &bottom, p, w);
  }
};

QStyle* SharedMenuStyle() {
  // One per application, deleted with it.
  static QPointer<MenuStyle> style;
  // The QPointer turns null when the application deletes the style, so a later QApplication in the
  // same process gets a new one instead of a dangling pointer.
  if (!style) {
    style = new MenuStyle;
    style->setParent(qApp);
  }
  return style;
}

// A title or subtitle from outside as menu text: on one line, '&' shown as it is.
QString MenuLine(const std::string& text) {
  QString t = QString::fromStdString(text);
  for (auto& c : t) {
    // Newline and tab separate title, subtitle and shortcut in a menu text, so one inside a title
    // would make MenuStyle::Split cut it in the wrong place. "Cut & paste" comes out as "Cut &&
    // paste", which Qt shows with a single ampersand and no mnemonic.
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) c = u' ';
  }
  return t.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The shape of a list of items: what must match for patching in place.
std::string ItemsShape(const std::vector<MenuItem>& items) {
  // Ids, separators and nesting count; titles, enabled states and check marks do not, since
  // ApplyItem can change those in place. A menu "file" holding "open", a separator and "quit"
  // gives "file[open;-;quit;];".
  std::string s;
  for (const auto& item : items) {
    s += item.separator ? "-" : item.id;
    if (!item.submenu.empty()) s += "[" + ItemsShape(item.submenu) + "]";
    s += ";";
  }
  return s;
}

void ApplyItem(QAction* a, const MenuItem& item, const QPalette& palette, qreal dpr) {
  a->setText(MenuItemText(item));
  a->setEnabled(item.enabled);
  // An item is checkable only while it is checked, so an unchecked one takes no check box.
  // Checkable has to come first, because setChecked has no effect on an action that is not
  // checkable.
  a->setCheckable(item.checked);
  a->setChecked(item.checked);
  a->setShortcut(QKeySequence::fromString(QString::fromStdString(ShortcutText(item.shortcut)),
                                          QKeySequence::PortableText));
  if (item.symbol.empty()) {
    a->setIcon(QIcon());
  } else {
    QIcon icon;
    // Two pixmaps in one icon: the plain one in the text colour, and one for the Active mode in
    // the highlighted text colour, so the symbol stays readable on the highlight.
    icon.addPixmap(SymbolPixmap(item.symbol, 16, palette.color(QPalette::Text), dpr));
    icon.addPixmap(SymbolPixmap(item.symbol, 16, palette.color(QPalette::HighlightedText), dpr),
                   QIcon::Active);
    a->setIcon(icon);
  }
}

void PatchMenu(QMenu* menu, const std::vector<MenuItem>& items) {
  const auto actions = menu->actions();
  // Pairs actions and items by position, which is right only if both lists have the same shape;
  // UpdateMenuBar compares the shapes before it gets here. Separators take up a position too, so
  // they are skipped, not left out.
  for (qsizetype i = 0; i < actions.size() && i < static_cast<qsizetype>(items.size()); ++i) {
    const MenuItem& item = items[static_cast<std::size_t>(i)];
    if (item.separator) continue;
    ApplyItem(actions[i], item, menu->palette(), menu->devicePixelRatioF());
    if (QMenu* sub = actions[i]->menu()) PatchMenu(sub, item.submenu);
  }
}

}  // namespace

QString MenuItemText(const MenuItem& item) {
  QString text = MenuLine(item.title);
  if (!item.subtitle.empty()) text += QLatin1Char('\n') + MenuLine(item.subtitle);
  return text;
}

QMenu* NewMenu(QWidget* parent, const Appearance& a) {
  auto* menu = new QMenu(parent);
  // QWidget::setStyle does not take ownership, so all menus can share the one style object that
  // belongs to the application.
  menu->setStyle(SharedMenuStyle());
  // Menus are windows of their own: they take the colours of the content they belong to.
  QPalette pal = parent != nullptr ? parent->palette() : QApplication::palette();
  pal.setColor(QPalette::Window, ToQColor(Resolve(DashboardPalette::kSurface, a)));
  pal.setColor(QPalette::Text, ToQColor(Resolve(DashboardPalette::kText, a)));
  pal.setColor(QPalette::WindowText, ToQColor(Resolve(DashboardPalette::kText, a)));
  pal.setColor(QPalette::ButtonText, ToQColor(Resolve(DashboardPalette::kText, a)));
  menu->setPalette(pal);
  return menu;
}

void FillMenu(QMenu* menu, const std::vector<MenuItem>& items, const Appearance& a,
              std::function<void(const std::string& id)> trigger) {
  for (const auto& item : items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    if (!item.submenu.empty()) {
      QMenu* sub = NewMenu(menu, a);
      menu->addMenu(sub);
      // A submenu's title, icon and enabled state belong to the action that opens it in the parent
      // menu, so that action is filled in like any other item. The submenu itself gets no trigger;
      // its own items are connected by the recursive call.
      ApplyItem(sub->menuAction(), item, menu->palette(), menu->devicePixelRatioF());
      FillMenu(sub, item.submenu, a, trigger);
      continue;
    }
    QAction* action = menu->addAction(QString());
    ApplyItem(action, item, menu->palette(), menu->devicePixelRatioF());
    // Captures the id, not the item: the items passed in need not outlive this call, and the
    // trigger looks the id up in its own model when the action fires. Using the action as context
    // ends the connection with it.
    QObject::connect(action, &QAction::triggered, action, [trigger, id = item.id] { trigger(id); });
  }
}

void PopUpMenu(QWidget* anchor, const std::vector<MenuItem>& items, const QPoint& global,
               const Appearance& a) {
  QMenu* menu = NewMenu(anchor, a);
  // popup returns at once and nobody keeps the pointer, so the menu has to delete itself when it
  // closes. If the anchor is destroyed first, the menu goes with it as its child.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The items as they were when the menu opened: a render while it is open changes nothing.
  auto model = std::make_shared<std::vector<MenuItem>>(items);
  FillMenu(menu, items, a, [model](const std::string& id) {
    const MenuItem* item = FindItem(*model, id);
    if (item == nullptr || !item->enabled) return;
    // Runs a copy, so the function being executed stays alive whatever it does to the model or the
    // tree.
    auto action = item->action;
    if (action) action();
  });
  menu->popup(global);
}

// Patches the bar in place when the new menus have the same shape, which leaves an open menu open,
// and otherwise deletes and rebuilds it. An empty list removes the bar. The actions look their
// item up in menu_model by id, so that member must hold the new items before either path goes on.
void QtRenderer::Impl::UpdateMenuBar(std::vector<MenuItem> menus) {
  const bool same = menu_bar != nullptr && ItemsShape(menus) == ItemsShape(menu_model);
  menu_model = std::move(menus);
  if (same) {
    const auto actions = menu_bar->actions();
    for (qsizetype i = 0; i < actions.size(); ++i) {
      // The index is within range because equal shapes mean equal counts: the bar got one action
      // for each top-level item when it was built.
      const MenuItem& top = menu_model[static_cast<std::size_t>(i)];
      actions[i]->setText(MenuLine(top.title));
      actions[i]->setEnabled(top.enabled);
      if (QMenu* m = actions[i]->menu()) PatchMenu(m, top.submenu);
    }
    return;
  }
  delete menu_bar;
  menu_bar = nullptr;
  if (menu_model.empty()) return;
  menu_bar = new QMenuBar(host.get());
  menu_bar->setNativeMenuBar(false);
  auto trigger = [this](const std::string& id) {
    const MenuItem* item = FindItem(menu_model, id);
    if (item == nullptr || !item->enabled) return;
    // Copied before the call because the action may well set a new menu bar, which replaces
    // menu_model and would destroy the function while it runs.
    auto action = item->action;
    if (action) action();
  };
  for (const auto& top : menu_model) {
    QMenu* m = NewMenu(menu_bar, ctx.appearance);
    m->setTitle(MenuLine(top.title));
    m->setEnabled(top.enabled);
    FillMenu(m, top.submenu, ctx.appearance, trigger);
    menu_bar->addMenu(m);
  }
  static_cast<QVBoxLayout*>(host->layout())->setMenuBar(menu_bar);
}

// Climbs from an inner widget, such as the viewport of a scroll area, to the nearest one that a
// node was mounted as. Returns nullptr when the climb leaves the top without a match, as it does
// for the host itself.
Mounted* QtRenderer::Impl::MountedFor(QWidget* w) const {
  for (; w != nullptr; w = w->parentWidget()) {
    if (auto it = by_widget.find(w); it != by_widget.end()) return it->second;
  }
  return nullptr;
}

// Works out which node the key is for, lets that node's control keep its editing keys, then asks
// handlers from the node up to the root until one returns true. False means that nobody took the
// key and Qt should deliver it.
bool QtRenderer::Impl::HandleKey(QWidget* target, ui::Key key) {
  Mounted* m = MountedFor(target);
  // Keys of a window where nothing has focus go to its content.
  if (m == nullptr && target == host.get()) m = root.get();
  if (m == nullptr) return false;
  // A sheet is modal: keys whose focus stayed behind it go to its content.
  if (Mounted* sheet = TopSheet(); sheet != nullptr) {
    bool inside = false;
    // Climbs from the node towards the root to see whether the sheet is among its ancestors. If
    // not, the key moves to the sheet's first child, or to the sheet itself when it is empty;
    // handlers above the sheet are still asked after those inside it.
    for (Mounted* at = m; at != nullptr && !inside; at = at->parent) inside = at == sheet;
    if (!inside) m = sheet->children.empty() ? sheet : sheet->children.front().get();
  }
  // Keys that move the cursor, edit or choose stay with the control that has focus.
  const auto keeps = [](Kind kind, ui::Key k) {
    // A key listed here skips the handlers of every node, ancestors included. Up and Down in a
    // field are not listed, so a list around a search field can move its selection while the user
    // types; a text area gives up only Escape and Tab.
    switch (kind) {
      case Kind::kField:
        return k == ui::Key::kLeft || k == ui::Key::kRight || k == ui::Key::kHome ||
               k == ui::Key::kEnd || k == ui::Key::kBackspace || k == ui::Key::kSpace;
      case Kind::kTextArea:
        return k != ui::Key::kEscape && k != ui::Key::kTab;
      case Kind::kPicker:
        return k == ui::Key::kUp || k == ui::Key::kDown || k == ui::Key::kSpace ||
               k == ui::Key::kHome || k == ui::Key::kEnd || k == ui::Key::kPageUp ||
               k == ui::Key::kPageDown;
      case Kind::kSegmented:
        return k == ui::Key::kLeft || k == ui::Key::kRight;
      default:
        return false;
    }
  };
  // The kind tested is that of the node after the move into a sheet, so a field left behind the
  // sheet no longer holds on to its keys.
  if (keeps(m->props.kind, key)) return false;
  // Handlers are copied into a list before the first one runs: a handler may cause a render that
  // replaces props or removes nodes, and climbing the tree after that would follow dead pointers.
  // Within one node, on_key comes before keyboard scrolling.
  std::vector<std::function<bool(ui::Key)>> handlers;
  for (Mounted* at = m; at != nullptr; at = at->parent) {
    if (at->props.on_key) handlers.push_back(at->props.on_key);
    if (at->props.keyboard_scroll) {
      if (auto* scroll = dynamic_cast<ScrollWidget*>(at->widget.data())) {
        handlers.push_back([scroll](ui::Key k) { return scroll->driver.HandleKey(k); });
      }
    }
  }
  for (auto& h : handlers) {
    if (h(key)) return true;
  }
  return false;
}

// The widget that children of m are created in. A sheet's children belong in its panel, which is
// the parent of its layout, not in the overlay stored as the node's widget.
QWidget* QtRenderer::Impl::ChildParent(Mounted& m) const {
  if (m.props.kind == Kind::kSheet && m.layout != nullptr) return m.layout->parentWidget();
  if (m.props.kind == Kind::kScroll) return nullptr;  // adopted by the scroll area
  return m.widget;
}

// Builds the widget for a node, connects its signals, then fills it through Apply and
// ReconcileChildren. The lambdas hold the raw Mounted pointer, which stays valid because nodes
// live in unique_ptrs and never move; Unmount and the destructor cut the connections before the
// node is freed.
std::unique_ptr<Mounted> QtRenderer::Impl::Create(const Node& n, QWidget* parent,
                                                  Kind parent_kind) {
  auto m = std::make_unique<Mounted>();
  Mounted* raw = m.get();
  QWidget* w = nullptr;
  switch (n.kind) {
    case Kind::kVStack:
    case Kind::kHStack:
    case Kind::kZStack: {
      auto* box = new Box(&ctx, parent);
      QLayout* layout = nullptr;
      if (n.kind == Kind::kVStack) layout = new QVBoxLayout(box);
      if (n.kind == Kind::kHStack) layout = new QHBoxLayout(box);
      if (n.kind == Kind::kZStack) layout = new QGridLayout(box);
      // Qt layouts start with margins and spacing from the style. They are cleared so that only
      // the node's own padding and spacing count.
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
      m->layout = layout;
      w = box;
      break;
    }
    case Kind::kSpacer:
    case Kind::kRule:
      w = new Box(&ctx, parent);
      break;
    case Kind::kText:
      w = new TextLabel(&ctx, parent);
      break;
    case Kind::kSymbol:
      w = new SymbolView(&ctx, parent);
      break;
    case Kind::kButton:
    case Kind::kMenu: {
      auto* button = new ButtonWidget(&ctx, parent);
      auto* layout = new QHBoxLayout(button);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
      m->layout = layout;
      QObject::connect(button, &QAbstractButton::clicked, button, [this, raw, button] {
        if (raw->props.kind == Kind::kMenu) {
          if (raw->props.on_press) raw->props.on_press();
          // The menu opens 4 pixels below the button's lower edge, aligned with its left side.
          PopUpMenu(button, raw->props.items, button->mapToGlobal(QPoint(0, button->height() + 4)),
                    ctx.appearance);
        } else if (raw->props.on_press) {
          raw->props.on_press();
        }
      });
      w = button;
      break;
    }
    case Kind::kToggle: {
      auto* sw = new SwitchWidget(&ctx, parent);
      // Qt has already flipped the switch when this runs. With the value false, a click arrives
      // with checked true; the switch is put back to false and on_toggle gets true. The next
      // render then sets the new value, or leaves the switch as it is if the state refused.
      // setChecked emits no clicked signal, so this does not loop.
      QObject::connect(sw, &QAbstractButton::clicked, sw, [raw, sw](bool checked) {
        // The switch shows the state's value: it moves when the state does.
        sw->setChecked(raw->props.value);
        if (raw->props.on_toggle) raw->props.on_toggle(checked);
      });
      w = sw;
      break;
    }
    case Kind::kField: {
      auto* field = new FieldWidget(&ctx, parent);
      // textEdited comes only from the user's edits, not from setText, so the text that Apply sets
      // is never reported back as input.
      QObject::connect(field, &QLineEdit::textEdited, field, [raw](const QString& text) {
        if (raw->props.on_text) raw->props.on_text(text.toStdString());
      });
      field->on_focus = [raw](bool focused) {
        // Reports only a change the state does not know of yet. When Apply moves the focus because
        // the props ask for it, both sides already agree and nothing is called.
        if (raw->props.on_focus && raw->props.focused != focused) raw->props.on_focus(focused);
      };
      w = field;
      break;
    }
    case Kind::kTextArea: {
      auto* area = new TextAreaWidget(&ctx, parent);
      QObject::connect(area, &QPlainTextEdit::textChanged, area, [raw, area] {
        // Unlike a line edit's textEdited, textChanged also fires when the program sets the text.
        // The applying flag and the comparison with the props keep such changes from coming back
        // as user input.
        if (area->applying) return;
        std::string text = area->Text();
        if (text != raw->props.text && raw->props.on_text) raw->props.on_text(text);
      });
      area->on_focus = [raw](bool focused) {
        if (raw->props.on_focus && raw->props.focused != focused) raw->props.on_focus(focused);
      };
      w = area;
      break;
    }
    case Kind::kSegmented: {
      auto* seg = new SegmentedWidget(&ctx, parent);
      seg->on_choose = [raw](int i) {
        const auto& items = raw->props.items;
        if (i < 0 || i >= static_cast<int>(items.size()) || !items[i].enabled) return;
        auto action = items[i].action;
        if (action) action();
      };
      w = seg;
      break;
    }
    case Kind::kPicker: {
      auto* picker = new PickerWidget(&ctx, parent);
      QObject::connect(picker, &QComboBox::activated, picker, [raw, picker](int i) {
        // Copied first, because an action can trigger a render that replaces the node's items
        // while they are still in use here. activated fires only on a choice by the user, so
        // SetOptions does not come back to this handler.
        const std::vector<MenuItem> items = raw->props.items;
        // The picker shows the state's choice: it moves when the state does.
        picker->SetOptions(items);
        if (i < 0 || i >= static_cast<int>(items.size()) || !items[i].enabled) return;
        if (items[i].action) items[i].action();
      });
      w = picker;
      break;
    }
    case Kind::kImage:
      w = new ImageWidget(&ctx, parent);
      break;
    case Kind::kProgress:
      w = new ProgressWidget(&ctx, parent);
      break;
    case Kind::kScroll:
      w = new ScrollWidget(&ctx, parent);
      break;
    case Kind::kMark:
      w = new MarkWidget(&ctx, parent);
      break;
    case Kind::kBalanced:
      w = new BalancedBox(&ctx, parent);
      break;
    case Kind::kSheet: {
      // Over the whole content, outside every layout, with the panel in its middle.
      auto* overlay = new Box(&ctx, host.get());
      overlay->decoration.fill = Color::Hex(0x000000, 0.25f);
      auto* panel = new Box(&ctx, overlay);
      auto* layout = new QVBoxLayout(panel);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
      m->layout = layout;
      w = overlay;
      break;
    }
  }
  m->widget = w;
  // Registered before Apply and before the children are made, since both can move the focus or set
  // off signals that look for the node.
  by_widget[w] = raw;
  Apply(*m, n, parent_kind, true);
  ReconcileChildren(*m, n.children);
  KeepInView(*m);
  return m;
}

// Brings the node's widget in line with n, for new and existing nodes alike. force is true on
// creation, when there are no earlier props to compare with. layout is false when only colours
// change: sizes, policies and margins then stay as they were.
void QtRenderer::Impl::Apply(Mounted& m, const Node& n, Kind parent_kind, bool force, bool layout) {
  // The new props go in before the widget is touched, so signals that fire during the changes
  // below are compared with the new state. The children are dropped from the copy because the
  // Mounted children stand for them; whatever depends on n.children must be worked out from n
  // here.
  const Node old = std::exchange(m.props, n);
  m.props.children.clear();
  QWidget* w = m.widget;
  if (w == nullptr) return;
  // Parents are applied before their children, so the parent's mark is already in place.
  const QWidget* up = w->parentWidget();
  // A node is dark when it says so itself or when its parent widget carries the mark. This is how
  // one dark_scheme node darkens the widgets below it.
  const bool dark = n.dark_scheme || (up != nullptr && up->property("corvaneDark").toBool());
  if (w->property("corvaneDark").toBool() != dark) w->setProperty("corvaneDark", dark);
  const Appearance a = Seen(w, ctx);

  const QMargins margins(Px(n.padding.leading), Px(n.padding.top), Px(n.padding.trailing),
                         Px(n.padding.bottom));
  if (layout) {
    // Size: a fixed frame, or a flexible one between its minimum and maximum.
    const bool fills_h = Fills(n, parent_kind, true);
    const bool fills_v = Fills(n, parent_kind, false);
    // Kept for Arrange, which cannot work them out again from the props: Fills looks at a stack's
    // children, and those are no longer in the stored copy.
    m.fills_h = fills_h;
    m.fills_v = fills_v;
    // Expanding takes the space offered, Fixed holds the size set below, and Maximum lets a widget
    // shrink below its natural size but not grow past it, which leaves the alignment something to
    // place.
    auto policy = [&](bool fills, const std::optional<double>& fixed) {
      if (fills) return QSizePolicy::Expanding;
      if (fixed) return QSizePolicy::Fixed;
      return QSizePolicy::Maximum;
    };
    QSizePolicy sp(policy(fills_h, n.width), policy(fills_v, n.height));
    if (n.kind == Kind::kText || n.kind == Kind::kBalanced) {
      // Wrapped text needs more height the narrower it gets, so its height has to follow the
      // width. A text limited to one line has a constant height and leaves this out.
      sp.setVerticalPolicy(QSizePolicy::Preferred);
      sp.setHeightForWidth(n.kind == Kind::kBalanced || n.max_lines != 1);
    }
    if (n.kind == Kind::kSpacer) {
      if (parent_kind == Kind::kHStack)
        sp = QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
      if (parent_kind == Kind::kVStack)
        sp = QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    }
    if (n.kind != Kind::kSheet) w->setSizePolicy(sp);
    if (n.width) {
      // setFixedWidth sets both minimum and maximum. The other branch therefore always writes
      // both, or a node that loses its fixed width would keep the old limits.
      w->setFixedWidth(Px(*n.width));
    } else {
      int min_w = Px(n.min_width.value_or(0));
      if (n.kind == Kind::kSpacer && parent_kind == Kind::kHStack)
        min_w = std::max(min_w, Px(n.min_length));
      w->setMinimumWidth(min_w);
      // An infinite maximum means filling without a limit. It has to become QWIDGETSIZE_MAX, since
      // infinity cannot be rounded to an int.
      w->setMaximumWidth(n.max_width && !std::isinf(*n.max_width) ? Px(*n.max_width)
                                                                  : QWIDGETSIZE_MAX);
    }
    if (n.height) {
      w->setFixedHeight(Px(*n.height));
    } else {
      int min_h = Px(n.min_height.value_or(0));
      if (n.kind == Kind::kSpacer && parent_kind == Kind::kVStack)
        min_h = std::max(min_h, Px(n.min_length));
      w->setMinimumHeight(min_h);
      w->setMaximumHeight(n.max_height && !std::isinf(*n.max_height) ? Px(*n.max_height)
                                                                     : QWIDGETSIZE_MAX);
    }

    if (m.layout != nullptr) {
      m.layout->setContentsMargins(margins);
      if (auto* box = qobject_cast<QBoxLayout*>(m.layout)) box->setSpacing(Px(n.spacing));
      // A stack larger than its content places it by its frame alignment along the axes where
      // nothing inside takes the space.
      if (IsStack(n.kind)) {
        Qt::Alignment align;
        const bool inner_h = [&] {
          for (const auto& c : n.children) {
            if (c.kind != Kind::kSheet && Fills(c, n.kind, true)) return true;
          }
          return false;
        }();
        const bool inner_v = [&] {
          for (const auto& c : n.children) {
            if (c.kind != Kind::kSheet && Fills(c, n.kind, false)) return true;
          }
          return false;
        }();
        // Aligning a layout makes it shrink to its natural size, which would leave a filling child
        // no space to take; so this happens only when no child fills that axis. With no flag set,
        // the layout covers the whole stack.
        if (!inner_h && n.kind == Kind::kHStack) align |= HorizontalFlag(n.frame_align);
        if (!inner_v && n.kind == Kind::kVStack) align |= VerticalFlag(n.frame_align);
        m.layout->setAlignment(align);
      }
    } else if (n.kind == Kind::kTextArea) {
      static_cast<TextAreaWidget*>(w)->SetViewportMargins(margins);
    } else if (n.kind != Kind::kScroll) {
      w->setContentsMargins(margins);
    }
  }

  w->setEnabled(n.enabled);
  w->setToolTip(PlainToolTip(n.tooltip));
  // Without a label of its own, a node is announced by its text.
  w->setAccessibleName(QString::fromStdString(!n.a11y_label.empty() ? n.a11y_label : n.text));
  w->setAccessibleDescription(QString::fromStdString(n.a11y_hint));
  w->setProperty("corvaneId", QString::fromStdString(n.id));

  QPalette pal = w->palette();
  const QColor fg = ToQColor(n.foreground.Resolve(a));

  switch (n.kind) {
    case Kind::kVStack:
    case Kind::kHStack:
    case Kind::kZStack:
    case Kind::kSpacer: {
      auto* box = static_cast<Box*>(w);
      box->decoration = n.decoration;
      box->update();
      break;
    }
    case Kind::kRule: {
      auto* box = static_cast<Box*>(w);
      box->rule = n.foreground;
      // One point thick, across the stack; padding insets the line.
      if (!n.height && parent_kind != Kind::kHStack)
        w->setFixedHeight(1 + margins.top() + margins.bottom());
      if (!n.width && parent_kind == Kind::kHStack)
        w->setFixedWidth(1 + margins.left() + margins.right());
      box->update();
      break;
    }
    case Kind::kText: {
      auto* label = static_cast<TextLabel*>(w);
      label->decoration = n.decoration;
      label->max_lines = n.max_lines;
      label->setWordWrap(n.max_lines != 1);
      label->setFont(ToQFont(n, a));
      pal.setColor(QPalette::WindowText, fg);
      label->setPalette(pal);
      label->setAlignment(HorizontalFlag(n.text_align) | Qt::AlignVCenter);
      const QString text = QString::fromStdString(n.text);
      // Setting a text invalidates the layout, so an unchanged one is left alone.
      if (label->text() != text) label->setText(text);
      label->update();
      break;
    }
    case Kind::kSymbol: {
      auto* sym = static_cast<SymbolView*>(w);
      sym->name = n.text;
      sym->colour = n.foreground;
      // The square is 1.15 times the font's pixel size and at least 1: for 13 pixels that is
      // 14.95, rounded to 15. It applies only if the node fixes neither width nor height.
      sym->side = std::max(1, Px(FontPixels(n, a) * 1.15));
      if (!n.width && !n.height) sym->setFixedSize(sym->side, sym->side);
      sym->update();
      break;
    }
    case Kind::kButton:
    case Kind::kMenu: {
      auto* button = static_cast<ButtonWidget*>(w);
      button->decoration = n.decoration;
      button->highlight = n.highlight;
      button->selected = n.selected;
      button->opacity = n.opacity;
      button->pressed_opacity = n.pressed_opacity;
      button->disabled_opacity = n.disabled_opacity;
      button->preview = n.preview;
      button->UpdateOpacity();
      break;
    }
    case Kind::kToggle: {
      auto* sw = static_cast<SwitchWidget*>(w);
      sw->setChecked(n.value);
      // A foreground other than the default text colour tints the track.
      sw->tint = n.foreground == Color(DashboardPalette::kText)
                     ? std::nullopt
                     : std::optional<Color>(n.foreground);
      sw->update();
      break;
    }
    case Kind::kField: {
      auto* field = static_cast<FieldWidget*>(w);
      field->setFont(ToQFont(n, a));
      pal.setColor(QPalette::Text, fg);
      pal.setColor(QPalette::Base, Qt::transparent);
      pal.setColor(QPalette::PlaceholderText, ToQColor(Resolve(DashboardPalette::kFaint, a)));
      field->setPalette(pal);
      const QString placeholder = QString::fromStdString(n.placeholder);
      if (field->placeholderText() != placeholder) field->setPlaceholderText(placeholder);
      // Only a text that differs is set, so the cursor stays where the user put it.
      const QString text = QString::fromStdString(n.text);
      if (field->text() != text) field->setText(text);
      // Focus follows the change, not the value: it is taken when focused turns true or the field
      // is new. A field that stays focused in the props does not pull the focus back on each
      // render after the user has moved on.
      if (n.focused && (force || !old.focused) && !field->hasFocus()) {
        field->setFocus(Qt::OtherFocusReason);
      } else if (!n.focused && old.focused && field->hasFocus()) {
        field->clearFocus();
      }
      break;
    }
    case Kind::kTextArea: {
      auto* area = static_cast<TextAreaWidget*>(w);
      area->decoration = n.decoration;
      area->setFont(ToQFont(n, a));
      pal.setColor(QPalette::Text, fg);
      pal.setColor(QPalette::Base, Qt::transparent);
      pal.setColor(QPalette::PlaceholderText, ToQColor(Resolve(DashboardPalette::kFaint, a)));
      area->setPalette(pal);
      const QString placeholder = QString::fromStdString(n.placeholder);
      if (area->placeholderText() != placeholder) area->setPlaceholderText(placeholder);
      area->SetText(n.text);
      if (n.focused && (force || !old.focused) && !area->hasFocus()) {
        area->setFocus(Qt::OtherFocusReason);
      } else if (!n.focused && old.focused && area->hasFocus()) {
        area->clearFocus();
      }
      area->viewport()->update();
      break;
    }
    case Kind::kSegmented: {
      auto* seg = static_cast<SegmentedWidget*>(w);
      std::vector<QString> titles;
      int chosen = -1;
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        titles.push_back(QString::fromStdString(n.items[i].title));
        // The last checked item wins if there are several; -1 stands for no choice.
        if (n.items[i].checked) chosen = static_cast<int>(i);
      }
      if (titles != seg->titles) {
        seg->titles = std::move(titles);
        seg->updateGeometry();
      }
      seg->chosen = chosen;
      if (!n.width && !n.height) seg->setFixedSize(seg->sizeHint());
      seg->update();
      break;
    }
    case Kind::kPicker: {
      auto* picker = static_cast<PickerWidget*>(w);
      picker->setFont(ToQFont(n, a));
      // Starts from the host's palette, which SetAppearance renews before it restyles the nodes,
      // so a picker follows a change of appearance. Only the disabled text roles differ.
      QPalette pp = host->palette();
      for (auto role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText}) {
        pp.setColor(QPalette::Disabled, role, ToQColor(Resolve(DashboardPalette::kFaint, a)));
      }
      picker->setPalette(pp);
      picker->SetOptions(n.items);
      break;
    }
    case Kind::kImage:
      static_cast<ImageWidget*>(w)->SetData(n.image);
      break;
    case Kind::kProgress: {
      auto* p = static_cast<ProgressWidget*>(w);
      p->value = n.progress;
      p->small = n.small;
      p->colour = n.foreground;
      // Without a value this is a spinner, which gets its own fixed size; with one it is a bar 4
      // pixels high that takes the width offered. The value and size must be set before the size
      // hint and the timer are asked for.
      if (!n.progress && !n.width) p->setFixedSize(p->sizeHint());
      if (n.progress && !n.height) p->setFixedHeight(4);
      p->UpdateTimer();
      p->update();
      break;
    }
    case Kind::kScroll: {
      auto* scroll = static_cast<ScrollWidget*>(w);
      scroll->setFocusPolicy(n.keyboard_scroll || n.focusable ? Qt::StrongFocus : Qt::NoFocus);
      // A list that asks for focus takes it when it starts asking (its arrow keys then work).
      if (n.focused && (n.keyboard_scroll || n.focusable) && (force || !old.focused) &&
          !scroll->hasFocus()) {
        scroll->setFocus(Qt::OtherFocusReason);
      }
      if (scroll->fits_content != n.fits_content) {
        scroll->fits_content = n.fits_content;
        scroll->updateGeometry();
        scroll->UpdateScrollBar();
      }
      break;
    }
    case Kind::kMark: {
      auto* mark = static_cast<MarkWidget*>(w);
      mark->SetColour(n.foreground);
      mark->SetPhase(n.mark_phase);
      break;
    }
    case Kind::kBalanced: {
      auto* b = static_cast<BalancedBox*>(w);
      b->max_width = n.max_width.value_or(300);
      b->leading = n.frame_align == Align::kLeading;
      // The general code above has already put max_width on the widget. Here the limit belongs to
      // the box, which gets it through its own field, so the widget's cap is lifted again.
      w->setMaximumWidth(QWIDGETSIZE_MAX);
      b->updateGeometry();
      break;
    }
    case Kind::kSheet: {
      auto* panel = static_cast<Box*>(m.layout->parentWidget());
      // The sheet's own frame sizes its panel; the overlay always covers the content.
      panel->decoration = n.decoration;
      // A fixed width serves as both minimum and maximum; otherwise the minimum is min_width or 0
      // and the maximum is open. The same goes for the height.
      panel->setMinimumSize(Px(n.width.value_or(n.min_width.value_or(0))),
                            Px(n.height.value_or(n.min_height.value_or(0))));
      panel->setMaximumSize(n.width ? Px(*n.width) : QWIDGETSIZE_MAX,
                            n.height ? Px(*n.height) : QWIDGETSIZE_MAX);
      // Undoes the frame that the general size code put on the overlay, since a sheet 400 wide
      // would otherwise cover only 400 pixels of the content.
      w->setMinimumSize(0, 0);
      w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      break;
    }
  }

  // A secondary click (or the menu key) opens the node's context menu.
  if (!n.context_menu.empty() && !m.context_menu_connected) {
    // Connected once and kept for the widget's life, as a second connection would open two menus.
    // The handler reads the items from the props when the click comes, so later renders need not
    // touch it.
    m.context_menu_connected = true;
    QObject::connect(w, &QWidget::customContextMenuRequested, w, [this, &m](const QPoint& at) {
      if (m.props.context_menu.empty() || !m.widget) return;
      PopUpMenu(m.widget, m.props.context_menu, m.widget->mapToGlobal(at), ctx.appearance);
    });
  }
  w->setContextMenuPolicy(n.context_menu.empty() ? Qt::DefaultContextMenu : Qt::CustomContextMenu);

  // Buttons and menus manage their opacity themselves through UpdateOpacity, because it also
  // depends on being pressed or disabled. An effect here would apply the opacity a second time.
  if (n.kind != Kind::kButton && n.kind != Kind::kMenu) {
    SetEffect(w, n.opacity,
              n.decoration.clip ? std::optional<Shape>(n.decoration.shape) : std::nullopt,
              n.decoration.radius);
  }
  w->setVisible(!n.hidden);
}

// Patches a node that has been matched already. The order matters: children read the dark mark
// that Apply sets on the parent, and KeepInView can only find a target once the children exist.
void QtRenderer::Impl::Reconcile(Mounted& m, const Node& n, QWidget*, Kind parent_kind) {
  Apply(m, n, parent_kind, false);
  ReconcileChildren(m, n.children);
  KeepInView(m);
}

// A scroll area whose node names another node to keep in view scrolls to it once laid out,
// each time the name changes.
void QtRenderer::Impl::KeepInView(Mounted& m) {
  if (m.props.kind != Kind::kScroll || m.props.scroll_to == m.scrolled_to) return;
  // Remembered before the search, so later renders with the same name leave the user's own
  // scrolling alone. A name that is not found is not tried again until scroll_to changes, and
  // clearing it allows the same name to scroll again later.
  m.scrolled_to = m.props.scroll_to;
  if (m.scrolled_to.empty()) return;
  auto* scroll = dynamic_cast<ScrollWidget*>(m.widget.data());
  if (scroll == nullptr) return;
  std::vector<Mounted*> stack = {&m};
  QWidget* target = nullptr;
  while (!stack.empty() && target == nullptr) {
    Mounted* at = stack.back();
    stack.pop_back();
    if (at->props.id == m.scrolled_to) target = at->widget;
    for (auto& c : at->children) stack.push_back(c.get());
  }
  if (target == nullptr) return;
  // Positions are known only after the layout has run, so the scrolling waits for the event loop.
  // Either widget may be gone by then, which is why both are held in QPointers.
  QTimer::singleShot(0, scroll,
                     [scroll = QPointer<ScrollWidget>(scroll), target = QPointer<QWidget>(target)] {
                       if (scroll && target && scroll->widget() != nullptr) {
                         if (QLayout* layout = scroll->widget()->layout()) layout->activate();
                         scroll->ensureWidgetVisible(target, 0, 0);
                       }
                     });
}

// Matches new children with the old ones by key, patches the matches, creates the rest and
// unmounts what is left over. Children without an id are numbered per kind, so inserting a text
// before two others without ids patches both existing widgets in order and creates a new one for
// the last. Ids keep a widget with its content when siblings come or go.
void QtRenderer::Impl::ReconcileChildren(Mounted& m, const std::vector<Node>& kids) {
  std::map<std::string, std::unique_ptr<Mounted>> old;
  {
    std::map<Kind, int> ordinal;
    for (auto& c : m.children) {
      const int ord = c->props.id.empty() ? ordinal[c->props.kind]++ : 0;
      old[Key(c->props, ord)] = std::move(c);
    }
  }
  m.children.clear();
  auto* scroll =
      m.props.kind == Kind::kScroll ? static_cast<ScrollWidget*>(m.widget.data()) : nullptr;
  std::map<Kind, int> ordinal;
  for (const auto& kid : kids) {
    const int ord = kid.id.empty() ? ordinal[kid.kind]++ : 0;
    auto it = old.find(Key(kid, ord));
    std::unique_ptr<Mounted> child;
    if (it != old.end() && it->second->props.kind == kid.kind) {
      child = std::move(it->second);
      old.erase(it);
      Reconcile(*child, kid, ChildParent(m), m.props.kind);
    } else {
      child = Create(kid, ChildParent(m), m.props.kind);
    }
    // A child's whole subtree is built before its own parent link is set, so the way up to the
    // root is complete only when the outermost call returns.
    child->parent = &m;
    m.children.push_back(std::move(child));
  }
  if (scroll != nullptr) {
    QWidget* content = m.children.empty() ? nullptr : m.children.front()->widget.data();
    if (scroll->widget() != content) {
      // The scroll area would delete the widget it gives up; the one leaving is unmounted below.
      scroll->takeWidget();
      if (content != nullptr) scroll->setWidget(content);
    }
  }
  // Unmatched nodes leave only after the new children are in place and the scroll area has let go
  // of its old content.
  for (auto& [key, gone] : old) Unmount(std::move(gone));
  Arrange(m);
}

// Puts the children's widgets into the node's layout with the stretch and alignment that follow
// from fills_h and fills_v. A text, a spacer and a symbol in an HStack get stretches 0, 1 and 0,
// so the spacer takes all the spare width. No alignment flag on an axis means that the child fills
// it.
void QtRenderer::Impl::Arrange(Mounted& m) {
  if (m.layout == nullptr) return;
  const Kind kind = (m.props.kind == Kind::kButton || m.props.kind == Kind::kMenu) ? Kind::kHStack
                    : m.props.kind == Kind::kSheet                                 ? Kind::kVStack
                                                                                   : m.props.kind;
  std::vector<Mounted::Slot> arrangement;
  for (const auto& c : m.children) {
    if (c->props.kind == Kind::kSheet || c->widget == nullptr) continue;
    const bool fh = c->fills_h;
    const bool fv = c->fills_v;
    int stretch = 0;
    Qt::Alignment align;
    if (kind == Kind::kVStack) {
      if (!fh) align |= HorizontalFlag(m.props.align);
      if (fv) stretch = 1;
    } else if (kind == Kind::kHStack) {
      if (!fv) align |= VerticalFlag(m.props.align);
      if (fh) stretch = 1;
    } else {
      // All children of a ZStack share cell 0,0 and are aligned on both axes by the one Align
      // value: kLeading gives the top left corner, kTop the middle of the upper edge.
      if (!fh) align |= HorizontalFlag(m.props.align);
      if (!fv) align |= VerticalFlag(m.props.align);
    }
    arrangement.push_back({c->widget.data(), stretch, static_cast<int>(align)});
  }
  // Most renders change no slot, and leaving the layout alone then saves a full new layout pass.
  // Otherwise all items are taken out and added again; deleting a layout item does not delete its
  // widget.
  if (arrangement == m.arrangement) return;
  while (QLayoutItem* item = m.layout->takeAt(0)) delete item;
  for (const auto& s : arrangement) {
    if (auto* box = qobject_cast<QBoxLayout*>(m.layout)) {
      box->addWidget(s.widget, s.stretch, Qt::Alignment(s.alignment));
    } else if (auto* grid = qobject_cast<QGridLayout*>(m.layout)) {
      grid->addWidget(s.widget, 0, 0, Qt::Alignment(s.alignment));
    }
  }
  m.arrangement = std::move(arrangement);
}

// Cuts a subtree off from its widgets. The nodes are freed when this returns, but the widget lives
// on until the event loop deletes it, so every callback holding a node pointer has to be gone
// first.
void QtRenderer::Impl::Unmount(std::unique_ptr<Mounted> m) {
  std::vector<Mounted*> stack = {m.get()};
  while (!stack.empty()) {
    Mounted* at = stack.back();
    stack.pop_back();
    by_widget.erase(at->widget.data());
    if (at->widget) {
      at->widget->disconnect();
      // These callbacks are plain functions, which disconnect does not reach. Hiding a focused
      // field below makes it lose its focus, and that would call on_focus.
      if (auto* field = dynamic_cast<FieldWidget*>(at->widget.data())) field->on_focus = nullptr;
      if (auto* area = dynamic_cast<TextAreaWidget*>(at->widget.data())) area->on_focus = nullptr;
      if (auto* seg = dynamic_cast<SegmentedWidget*>(at->widget.data())) seg->on_choose = nullptr;
    }
    for (auto& c : at->children) stack.push_back(c.get());
  }
  if (QWidget* w = m->widget) {
    // Hidden at once so that it does not stay visible until deletion. The deletion is deferred
    // because the render may have come from one of this widget's own signals, which is then still
    // running.
    w->hide();
    w->deleteLater();
  }
}

void QtRenderer::Impl::Restyle(Mounted& m, Kind parent_kind) {
  // The copy is needed: Apply moves m.props out before it reads its argument, so passing m.props
  // itself would hand it an emptied node. The stored props have no children, so Fills would
  // misjudge a stack; layout=false keeps the sizes from the last render instead.
  Node props = m.props;
  Apply(m, props, parent_kind, false, /*layout=*/false);
  for (auto& c : m.children) Restyle(*c, m.props.kind);
}

Mounted* QtRenderer::Impl::TopSheet() const {
  Mounted* found = nullptr;
  std::vector<Mounted*> stack;
  if (root) stack.push_back(root.get());
  while (!stack.empty()) {
    Mounted* at = stack.back();
    stack.pop_back();
    // Skipping a hidden node skips everything below it, so a sheet inside hidden content does not
    // capture keys.
    if (at->props.hidden) continue;
    if (at->props.kind == Kind::kSheet && at->widget) found = at;
    // In document order: the last sheet found is the one on top.
    for (auto it = at->children.rbegin(); it != at->children.rend(); ++it)
      stack.push_back(it->get());
  }
  return found;
}

void QtRenderer::Impl::PlaceSheets() {
  if (!root) return;
  std::vector<Mounted*> stack = {root.get()};
  while (!stack.empty()) {
    Mounted* at = stack.back();
    stack.pop_back();
    if (at->props.kind == Kind::kSheet && at->widget && !at->props.hidden) {
      QWidget* overlay = at->widget;
      QWidget* panel = at->layout->parentWidget();
      overlay->setGeometry(host->rect());
      // The panel gets its natural size, cut to the window but never below its minimum, and is
      // centred. In an 800 by 600 window, a hint of 500 by 700 without a minimum gives 500 by 600
      // at x 150, y 0.
      QSize size = panel->sizeHint().boundedTo(host->size());
      size = size.expandedTo(panel->minimumSize());
      panel->setGeometry((host->width() - size.width()) / 2, (host->height() - size.height()) / 2,
                         size.width(), size.height());
      overlay->raise();
    }
    for (auto& c : at->children) stack.push_back(c.get());
  }
}

QtRenderer::QtRenderer() : impl_(std::make_unique<Impl>()) {
  impl_->host = std::make_unique<QWidget>();
  impl_->host->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(impl_->host.get());
  layout->setContentsMargins(0, 0, 0, 0);
  SetHostPalette(impl_->host.get(), impl_->ctx.appearance);
  impl_->key_filter = std::make_unique<KeyFilter>(impl_.get());
  // Installed on the application, not the host, since key events go to the focused widget and a
  // filter on the host would not see them first. A QApplication must exist before a renderer is
  // made.
  qApp->installEventFilter(impl_->key_filter.get());
  impl_->host->installEventFilter(new HostFilter(impl_.get(), impl_->host.get()));
}

QtRenderer::~QtRenderer() {
  // Comes first, so that no key press can reach HandleKey while the widgets and nodes are being
  // taken apart.
  qApp->removeEventFilter(impl_->key_filter.get());
  // A field that has focus hears of losing it while it is destroyed: by then it must call
  // nothing. The widgets go before the nodes their signals refer to.
  for (auto& [w, m] : impl_->by_widget) {
    if (auto* field = dynamic_cast<FieldWidget*>(w)) field->on_focus = nullptr;
    if (auto* area = dynamic_cast<TextAreaWidget*>(w)) area->on_focus = nullptr;
    w->disconnect();
  }
  impl_->by_widget.clear();
  impl_->host.reset();
  impl_->root.reset();
}

void QtRenderer::Render(Node root) {
  ++impl_->renders;
  auto& current = impl_->root;
  // A root of the same kind and id is patched; any other replaces the whole content, and with it
  // focus, cursor and scroll positions. The root is treated as the child of a VStack in both cases
  // and in SetAppearance, so its sizing rules stay the same.
  if (current && current->props.kind == root.kind && current->props.id == root.id) {
    impl_->Reconcile(*current, root, impl_->host.get(), Kind::kVStack);
  } else {
    if (current) impl_->Unmount(std::move(current));
    current = impl_->Create(root, impl_->host.get(), Kind::kVStack);
    impl_->host->layout()->addWidget(current->widget);
  }
  impl_->PlaceSheets();
}

void QtRenderer::SetAppearance(const Appearance& appearance) {
  if (impl_->ctx.appearance == appearance) return;
  impl_->ctx.appearance = appearance;
  // The host's palette has to change before Restyle, because pickers copy it and other widgets
  // start from the colours they inherit.
  SetHostPalette(impl_->host.get(), appearance);
  if (impl_->root) impl_->Restyle(*impl_->root, Kind::kVStack);
  impl_->host->update();
}

void QtRenderer::SetMenuBar(std::vector<MenuItem> menus) {
  impl_->UpdateMenuBar(std::move(menus));
}

const Appearance& QtRenderer::appearance() const {
  return impl_->ctx.appearance;
}

void QtRenderer::Resize(int width, int height) {
  impl_->host->resize(width, height);
}

void QtRenderer::Show() {
  impl_->host->show();
}

void QtRenderer::SetWallClock(std::function<double()> seconds) {
  impl_->ctx.wall_clock = std::move(seconds);
}

int QtRenderer::AnimationTimersRunning() const {
  return impl_->ctx.animation_timers;
}

int QtRenderer::Renders() const {
  return impl_->renders;
}

void* QtRenderer::HostWidget() const {
  return impl_->host.get();
}

void* QtRenderer::WidgetFor(const std::string& id) const {
  // Walks all mounted widgets, so the cost grows with the tree. An empty id would match some node
  // without one.
  for (const auto& [w, m] : impl_->by_widget) {
    if (m->props.id == id) return w;
  }
  return nullptr;
}

base::Error QtRenderer::SavePng(const std::string& path) {
  // Pending layout requests and the changes they lead to have to be handled before the grab, or
  // the picture would show an earlier state. The grab itself works on a host that was never shown.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  if (impl_->host->layout()) impl_->host->layout()->activate();
  QPixmap pm = impl_->host->grab();
  if (!pm.save(QString::fromStdString(path), "PNG")) {
    return base::Error::New("save " + path + ": cannot write the image");
  }
  return {};
}

base::Error RenderToPng(const Node& root, const Appearance& appearance, int width,
                        const std::string& path, std::function<double()> wall_clock) {
  QtRenderer r;
  r.SetAppearance(appearance);
  // The clock is set before the first render so that marks start from the given time.
  if (wall_clock) r.SetWallClock(std::move(wall_clock));
  r.Render(root);
  auto* host = static_cast<QWidget*>(r.HostWidget());
  // The host has to be shown for Qt to polish and lay out its widgets; this attribute lets that
  // happen without a window on the screen.
  host->setAttribute(Qt::WA_DontShowOnScreen);
  host->show();
  QCoreApplication::sendPostedEvents();
  host->layout()->activate();
  // Wrapped text makes the height depend on the width, so the layout is asked for the height at
  // exactly this width; a layout without such content gives its size hint. At least one row is
  // kept, as an empty pixmap cannot be saved.
  int height = host->layout()->hasHeightForWidth() ? host->layout()->heightForWidth(width)
                                                   : host->sizeHint().height();
  r.Resize(width, std::max(1, height));
  return r.SavePng(path);
}

base::Error SaveTrayIconPng(const std::string& path, double size, bool connected) {
  const QImage img = TrayIconRenderer::Render(size, connected);
  // No image for this size is reported as an error of its own, separate from a failure to write
  // the file.
  if (img.isNull()) return base::Error::New("tray icon: no image at size " + std::to_string(size));
  if (!img.save(QString::fromStdString(path), "PNG")) {
    return base::Error::New("save " + path + ": cannot write the image");
  }
  return {};
}

base::Result<ImageDiff> CompareImages(const std::string& a, const std::string& b, int tolerance) {
  QImage ia(QString::fromStdString(a)), ib(QString::fromStdString(b));
  if (ia.isNull()) return base::Error::New("read " + a);
  if (ib.isNull()) return base::Error::New("read " + b);
  ImageDiff d;
  d.width = ia.width();
  d.height = ia.height();
  d.same_size = ia.size() == ib.size();
  // With different sizes nothing is compared: differing and max_channel_diff stay 0, and width and
  // height are those of a. Callers must look at same_size before they take the zeros for a match.
  if (!d.same_size) return d;
  // Both images are brought to 32 bits per pixel, so the rows can be read as QRgb whatever format
  // the files had.
  ia = ia.convertToFormat(QImage::Format_ARGB32);
  ib = ib.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < ia.height(); ++y) {
    const auto* la = reinterpret_cast<const QRgb*>(ia.constScanLine(y));
    const auto* lb = reinterpret_cast<const QRgb*>(ib.constScanLine(y));
    for (int x = 0; x < ia.width(); ++x) {
      // The largest difference of the four channels, alpha included, stands for the pixel. Red 10
      // against 12 and blue 30 against 37, with the rest equal, gives 7: it counts as differing at
      // tolerance 6 but not at 7, while the maximum records it either way.
      const int diff = std::max(
          {std::abs(qRed(la[x]) - qRed(lb[x])), std::abs(qGreen(la[x]) - qGreen(lb[x])),
           std::abs(qBlue(la[x]) - qBlue(lb[x])), std::abs(qAlpha(la[x]) - qAlpha(lb[x]))});
      d.max_channel_diff = std::max(d.max_channel_diff, diff);
      if (diff > tolerance) ++d.differing;
    }
  }
  return d;
}

}  // namespace corvane::ui::qt
