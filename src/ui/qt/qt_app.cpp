// The application object driven together with the main loop, and the clipboard, windows and
// tray icon.

#include "ui/qt/qt_app.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolTip>
#include <cmath>
#include <map>

#include "ui/qt/internal.h"
#include "ui/qt/qt_platform.h"

namespace corvane::ui::qt {

// Runs the Qt application on one thread together with a second event loop, and provides the
// clipboard, named top-level windows, popups and tray icon on top of it. Qt's loop is the outer
// one: descriptor, timer and dispatcher signals lead into one guarded poll of the other loop.
// Windows are made once per name and kept in a map; an event filter on each turns closing into
// hiding, saves its frame and reports to the service's callbacks. Opening a window or popup first
// closes the other open popups. The QApplication must exist before the window service or tray is
// used, and must outlast them, since both register filters on it.
struct QtApp::Impl {
  std::unique_ptr<QApplication> app;
  QMetaObject::Connection activated;
  LoopHooks hooks;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> fallback;
  bool polling = false;

  // The flag stops re-entry: if work run by the hook spins a nested Qt loop, that loop's signals
  // lead back here and return at once instead of polling inside a poll. The count the hook returns
  // is not needed here; Flush, which does need it, calls the hook directly.
  void Poll() {
    if (polling || !hooks.poll) return;
    polling = true;
    hooks.poll();
    polling = false;
  }
};

namespace {
// The handler that was in place before FilterMessages; messages that are not filtered out go on to
// it.
QtMessageHandler previous_handler = nullptr;
// The offscreen platform complains about every size constraint of a window; nothing to act on.
void FilterMessages(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  // Matched by prefix, so text that follows these words does not matter.
  for (const char* noise :
       {"This plugin does not support propagateSizeHints", "This plugin does not support raise()",
        "This plugin does not support grabbing"}) {
    if (msg.startsWith(QLatin1String(noise))) return;
  }
  if (previous_handler) previous_handler(type, ctx, msg);
}
}  // namespace

QtApp::QtApp(int& argc, char** argv, LoopHooks hooks) : impl_(std::make_unique<Impl>()) {
  // Installed before the QApplication exists, so that messages printed while the platform plugin
  // starts are filtered as well.
  previous_handler = qInstallMessageHandler(FilterMessages);
  impl_->hooks = std::move(hooks);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  impl_->app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setDesktopFileName(QStringLiteral("net.corvane.Corvane"));
  // Closing a window here only hides it, so without this Qt would end the program once the last
  // one is gone from the screen. The program ends through Quit.
  QApplication::setQuitOnLastWindowClosed(false);
  QFont font(QStringLiteral("DejaVu Sans"));
  // A pixel size, unlike a point size, does not change with the screen's reported DPI.
  font.setPixelSize(13);
  QApplication::setFont(font);
  // The main loop's timers and descriptors wake Qt's loop through the reactor's descriptor;
  // its own posts are run whenever Qt is about to wait or has woken.
  auto* dispatcher = QAbstractEventDispatcher::instance();
  // About to sleep: work posted while Qt handled its own events runs now, and does not wait for
  // the next wakeup. The application object is the context, so the connection ends with it.
  QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, impl_->app.get(),
                   [impl = impl_.get()] { impl->Poll(); });
  QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, impl_->app.get(),
                   [impl = impl_.get()] { impl->Poll(); });
  // A negative descriptor means there is none to watch. With neither a descriptor nor a poll hook,
  // Qt simply runs alone.
  if (impl_->hooks.reactor_fd >= 0) {
    impl_->notifier =
        std::make_unique<QSocketNotifier>(impl_->hooks.reactor_fd, QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_->app.get(),
                     [impl = impl_.get()] { impl->Poll(); });
  } else if (impl_->hooks.poll) {
    // Without the descriptor, look at the loop often enough for timers to be on time.
    impl_->fallback = std::make_unique<QTimer>();
    // In milliseconds: a timer of the main loop that falls due just after a look waits about 10 ms
    // at most while Qt is idle.
    impl_->fallback->setInterval(10);
    QObject::connect(impl_->fallback.get(), &QTimer::timeout, impl_->app.get(),
                     [impl = impl_.get()] { impl->Poll(); });
    impl_->fallback->start();
  }
}

// The notifier and timer go first because they are registered with the application's event
// dispatcher. Resetting the application here, and not leaving it to member destruction, keeps the
// hooks alive until it is gone: members die in reverse order, which would destroy the hooks before
// it.
QtApp::~QtApp() {
  impl_->notifier.reset();
  impl_->fallback.reset();
  impl_->app.reset();
}

int QtApp::Exec() {
  return QApplication::exec();
}

void QtApp::Quit(int code) {
  QApplication::exit(code);
}

void QtApp::SetOnActivated(std::function<void()> callback) {
  // Drops the former connection, so at most one callback is attached; an empty callback just
  // detaches. On the first call the connection is still a default one, and disconnecting it does
  // nothing.
  QObject::disconnect(impl_->activated);
  if (!callback) return;
  impl_->activated = QObject::connect(impl_->app.get(), &QGuiApplication::applicationStateChanged,
                                      impl_->app.get(),
                                      [callback = std::move(callback)](Qt::ApplicationState state) {
                                        // The signal comes only when the state of the whole
                                        // application changes, so moving between two of its own
                                        // windows does not normally call back.
                                        if (state == Qt::ApplicationActive) callback();
                                      });
}

void QtApp::Flush() {
  // Bounded, so that work which keeps posting more work cannot hang the caller; after 100 rounds
  // it returns with whatever is left.
  for (int round = 0; round < 100; ++round) {
    QCoreApplication::sendPostedEvents();
    // Deferred deletes are asked for by type, because processEvents called outside a running loop
    // does not deliver them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::size_t ran = impl_->hooks.poll ? impl_->hooks.poll() : 0;
    // An idle first round is not trusted, as its events may have queued more. For example, if poll
    // runs 3 items in round 0 and none in round 1, one more pass over Qt's events follows, and the
    // loop ends only if the poll after it also runs none.
    if (ran == 0 && round > 0) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      if ((impl_->hooks.poll ? impl_->hooks.poll() : 0) == 0) break;
    }
  }
}

void QtApp::SteadyCursor() {
  QApplication::setCursorFlashTime(0);
}

void QtClipboard::SetText(const std::string& text) {
  QApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

std::string QtClipboard::Text() const {
  return QApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
}

namespace {

// A window's content host: closing hides it, and moves, resizes and hides are remembered.
class WindowFilter final : public QObject {
 public:
  // The two callbacks are taken as pointers to the service's own function objects, so one set
  // after the window was made still reaches it. They must outlive the filter. A null frame store
  // turns off saving.
  WindowFilter(std::string name, FrameStore* frames, std::function<bool()> saves_frame,
               std::function<void(std::string_view)>* on_hidden,
               std::function<void(std::string_view)>* on_activated)
      : name_(std::move(name)),
        frames_(frames),
        saves_frame_(std::move(saves_frame)),
        on_hidden_(on_hidden),
        on_activated_(on_activated) {
    // A popup follows its content's height while it is open.
    relayout_.setSingleShot(true);
    // Zero interval: the popup is resized from the event loop after the current event is done, and
    // several layout requests in a row lead to one resize.
    relayout_.setInterval(0);
    QObject::connect(&relayout_, &QTimer::timeout, this, [this] {
      if (on_layout) on_layout();
    });
    // Dragging a window moves it many times a second: its frame is written once it rests.
    settle_.setSingleShot(true);
    // Each move or resize restarts the wait. With moves at 0, 100 and 200 ms, the frame is written
    // once, at about 700 ms.
    settle_.setInterval(500);
    QObject::connect(&settle_, &QTimer::timeout, this, [this] {
      if (window_ != nullptr && window_->isVisible()) Save(window_);
    });
  }
  std::function<void()> on_layout;

  bool eventFilter(QObject* obj, QEvent* ev) override {
    // The cast relies on this filter being installed on host widgets only.
    auto* w = static_cast<QWidget*>(obj);
    switch (ev->type()) {
      case QEvent::Close:
        // Windows are only ever hidden until the application ends.
        ev->ignore();
        // hide() delivers a Hide event back through this filter, so the frame is saved before the
        // hidden callback runs. Returning true keeps the widget's own close handling from seeing
        // the event.
        w->hide();
        if (*on_hidden_) (*on_hidden_)(name_);
        return true;
      case QEvent::LayoutRequest:
        if (on_layout && w->isVisible()) relayout_.start();
        return false;
      case QEvent::WindowActivate:
        if (*on_activated_) (*on_activated_)(name_);
        return false;
      case QEvent::Move:
      case QEvent::Resize:
        // Moves made while the window is hidden, such as its first placement, do not start the
        // timer.
        if (w->isVisible() && frames_ != nullptr) {
          window_ = w;
          settle_.start();
        }
        return false;
      case QEvent::Show:
      case QEvent::Hide:
        // The frame is saved right here, so a pending delayed save is no longer needed.
        settle_.stop();
        Save(w);
        return false;
      default:
        return false;
    }
  }

 private:
  void Save(QWidget* w) {
    // Without a saves_frame predicate the frame is saved; with one, it is asked at each save, so
    // its answer may change over the window's life.
    if (frames_ == nullptr || (saves_frame_ && !saves_frame_())) return;
    const QRect g = w->geometry();
    if (g.width() > 0 && g.height() > 0)
      frames_->Save(name_, {g.x(), g.y(), g.width(), g.height()});
  }
  QTimer settle_;
  QTimer relayout_;
  // Becomes null by itself if the widget is destroyed while the settle timer is running.
  QPointer<QWidget> window_;
  std::string name_;
  FrameStore* frames_;
  std::function<bool()> saves_frame_;
  std::function<void(std::string_view)>* on_hidden_;
  std::function<void(std::string_view)>* on_activated_;
};

// Escape without modifiers closes the open popup it reaches, before its content sees it.
class PopupKeys final : public QObject {
 public:
  explicit PopupKeys(QtWindowService::Impl* impl) : impl_(impl) {}
  bool eventFilter(QObject* obj, QEvent* ev) override;

 private:
  QtWindowService::Impl* impl_;
};

}  // namespace

struct QtWindowService::Impl {
  FrameStore* frames;
  // Declared before the windows, whose filters point at these two functions: members are destroyed
  // in reverse order, so the filters go first.
  std::function<void(std::string_view)> on_hidden;
  std::function<void(std::string_view)> on_activated;
  struct Entry {
    WindowOptions options;
    std::unique_ptr<QtRenderer> renderer;
    // Declared after the renderer and so destroyed before it, which means the host's teardown no
    // longer reaches the filter.
    std::unique_ptr<WindowFilter> filter;
    // Set on the first Show; later ones leave the window where the user put it.
    bool placed = false;
    std::optional<Rect> anchor;  // a popup's, while shown
  };
  // A map keeps its entries at fixed addresses when others are added. The renderer references
  // handed out and the popups' layout callbacks depend on entries staying put. The transparent
  // comparison allows lookup by string_view without building a string.
  std::map<std::string, Entry, std::less<>> windows;
  std::unique_ptr<PopupKeys> popup_keys;

  static QWidget* HostOf(const Entry& e) { return static_cast<QWidget*>(e.renderer->HostWidget()); }
  QWidget* Host(std::string_view name) const {
    auto it = windows.find(name);
    return it == windows.end() ? nullptr : HostOf(it->second);
  }
  // The open popup that holds this widget, if any.
  QWidget* PopupHolding(QWidget* w) const {
    for (const auto& [name, e] : windows) {
      QWidget* host = HostOf(e);
      // isAncestorOf stops at window borders, so a widget in a separate window opened from the
      // popup, such as a drop-down list, does not count as held by it.
      if (e.options.kind == WindowKind::kPopup && host->isVisible() &&
          (host == w || host->isAncestorOf(w)))
        return host;
    }
    return nullptr;
  }
  // Closes the open popups (the user's way: reported as hidden), but for one.
  void ClosePopups(std::string_view except) {
    for (auto& [name, e] : windows) {
      if (name != except && e.options.kind == WindowKind::kPopup && HostOf(e)->isVisible())
        HostOf(e)->close();
    }
  }
  // Places a popup under its anchor, as tall as its content at its width.
  void Place(Entry& e) {
    QWidget* host = HostOf(e);
    const QPoint cursor = QCursor::pos();
    const Rect anchor = e.anchor.value_or(Rect{double(cursor.x()), double(cursor.y()), 0, 0});
    // The anchor's centre decides which screen is used, so one that straddles two screens goes to
    // the one holding its middle. An anchor at x 100 with width 24 is looked up at x 112. Off
    // every screen, the primary one serves.
    const QPoint centre(static_cast<int>(anchor.x + anchor.width / 2),
                        static_cast<int>(anchor.y + anchor.height / 2));
    QScreen* screen = QGuiApplication::screenAt(centre);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect visible = screen->availableGeometry();
    const int width = e.options.width;
    int height = e.options.height;
    if (QLayout* layout = host->layout()) {
      // Brings the layout up to date first, so the height reflects content that has just changed.
      // A host without a layout keeps the height from its options.
      layout->activate();
      height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                           : layout->totalSizeHint().height();
    }
    const Rect f = AnchoredFrame(anchor,
                                 {double(visible.x()), double(visible.y()), double(visible.width()),
                                  double(visible.height())},
                                 width, height);
    const QRect target(static_cast<int>(std::lround(f.x)), static_cast<int>(std::lround(f.y)),
                       static_cast<int>(std::lround(f.width)),
                       static_cast<int>(std::lround(f.height)));
    // Does nothing when the frame is unchanged, as layout requests often lead here without a new
    // height.
    if (host->geometry() != target) host->setGeometry(target);
  }
};

namespace {
bool PopupKeys::eventFilter(QObject* obj, QEvent* ev) {
  if (ev->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(ev);
  if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
  // The filter sits on the application and also sees the key on its way to the native window
  // object, which is not a widget. That pass is let through, and the key is caught when it reaches
  // a widget.
  auto* w = qobject_cast<QWidget*>(obj);
  if (w == nullptr) return false;
  QWidget* popup = impl_->PopupHolding(w);
  if (popup == nullptr) return false;
  popup->close();
  return true;
}
}  // namespace

QtWindowService::QtWindowService(FrameStore* frames) : impl_(std::make_unique<Impl>()) {
  impl_->frames = frames;
}

QtWindowService::~QtWindowService() {
  if (impl_->popup_keys) qApp->removeEventFilter(impl_->popup_keys.get());
}

// The first call for a name builds the window, hidden; later calls return the same renderer and
// ignore the options passed. The service owns the renderer, and the reference lasts as long as the
// service.
Renderer& QtWindowService::Window(const WindowOptions& options) {
  auto it = impl_->windows.find(options.name);
  if (it == impl_->windows.end()) {
    Impl::Entry entry;
    entry.options = options;
    entry.renderer = std::make_unique<QtRenderer>();
    auto* host = static_cast<QWidget*>(entry.renderer->HostWidget());
    host->setWindowTitle(QString::fromStdString(options.title));
    if (!options.identifier.empty()) {
      host->setWindowRole(QString::fromStdString(options.identifier));
      host->setObjectName(QString::fromStdString(options.identifier));
    }
    const bool popup = options.kind == WindowKind::kPopup;
    if (popup) {
      host->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
      host->resize(options.width, options.height);
    } else {
      // CustomizeWindowHint turns off the default title bar buttons, so just those named here and
      // below are asked for.
      Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint;
      if (options.minimizable) flags |= Qt::WindowMinimizeButtonHint;
      if (options.resizable) flags |= Qt::WindowMaximizeButtonHint;
      host->setWindowFlags(flags);
      if (options.resizable) {
        host->setMinimumSize(options.min_width, options.min_height);
        host->resize(options.width, options.height);
      } else {
        host->setFixedSize(options.width, options.height);
      }
    }
    // Popups keep no frame: they open where their anchor is.
    entry.filter = std::make_unique<WindowFilter>(options.name, popup ? nullptr : impl_->frames,
                                                  options.saves_frame, &impl_->on_hidden,
                                                  &impl_->on_activated);
    host->installEventFilter(entry.filter.get());
    if (popup && !impl_->popup_keys) {
      impl_->popup_keys = std::make_unique<PopupKeys>(impl_.get());
      // Installed after the renderers' key filters, so it sees keys first.
      qApp->installEventFilter(impl_->popup_keys.get());
    }
    it = impl_->windows.emplace(options.name, std::move(entry)).first;
    // Done after the entry has moved into the map, because only there is its address final. The
    // callback keeps that pointer.
    if (popup) {
      Impl* impl = impl_.get();
      Impl::Entry* e = &it->second;
      e->filter->on_layout = [impl, e] { impl->Place(*e); };
    }
  }
  return *it->second.renderer;
}

void QtWindowService::Show(std::string_view name) {
  auto it = impl_->windows.find(name);
  if (it == impl_->windows.end()) return;
  auto& entry = it->second;
  if (entry.options.kind == WindowKind::kPopup) return ShowPopup(name, std::nullopt);
  // The focus moves to this window: an open popup closes.
  impl_->ClosePopups(name);
  auto* host = static_cast<QWidget*>(entry.renderer->HostWidget());
  if (!entry.placed) {
    entry.placed = true;
    std::optional<WindowFrame> frame;
    // A window that restores its frame but has none stored is left for the window system to place.
    if (impl_->frames != nullptr && entry.options.restores_frame) frame = impl_->frames->Load(name);
    if (frame) {
      if (entry.options.resizable) {
        // A stored size below the minimum is raised to it: a saved width of 300 with a minimum of
        // 400 opens at 400.
        host->setGeometry(frame->x, frame->y, std::max(frame->width, entry.options.min_width),
                          std::max(frame->height, entry.options.min_height));
      } else {
        host->move(frame->x, frame->y);
      }
    } else if (!entry.options.restores_frame) {
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = host->frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        host->move(r.topLeft());
      }
    }
  }
  // show() alone would leave a minimized window minimized.
  if (host->isMinimized()) {
    host->showNormal();
  } else {
    host->show();
  }
  host->raise();
  host->activateWindow();
}

void QtWindowService::ShowPopup(std::string_view name, std::optional<Rect> anchor) {
  auto it = impl_->windows.find(name);
  if (it == impl_->windows.end()) return;
  auto& entry = it->second;
  impl_->ClosePopups(name);
  // Kept in the entry because Place runs again whenever the popup's content changes its layout
  // while open.
  entry.anchor = anchor;
  QWidget* host = Impl::HostOf(entry);
  // Placed before it is shown, so it does not appear at an old position or size first.
  impl_->Place(entry);
  host->show();
  host->raise();
  host->activateWindow();
}

void QtWindowService::Hide(std::string_view name) {
  // Hiding from code sends no Close event, so the hidden callback is not called; the frame is
  // still saved through the Hide event.
  if (QWidget* host = impl_->Host(name)) host->hide();
}

bool QtWindowService::IsVisible(std::string_view name) const {
  QWidget* host = impl_->Host(name);
  return host != nullptr && host->isVisible();
}

bool QtWindowService::IsKey(std::string_view name) const {
  QWidget* host = impl_->Host(name);
  return host != nullptr && host->isVisible() && host->isActiveWindow();
}

void QtWindowService::SetOnHidden(std::function<void(std::string_view name)> callback) {
  impl_->on_hidden = std::move(callback);
}

void QtWindowService::SetOnActivated(std::function<void(std::string_view name)> callback) {
  impl_->on_activated = std::move(callback);
}

void QtWindowService::Minimize(std::string_view name) {
  if (QWidget* host = impl_->Host(name); host != nullptr && host->isVisible()) {
    host->showMinimized();
  }
}

// Acts on whichever widget has the keyboard focus, if it is a single-line or plain multi-line text
// field. With another widget or none focused, the action is dropped.
void QtWindowService::SendEditAction(EditAction action) {
  QWidget* focus = QApplication::focusWidget();
  if (auto* field = qobject_cast<QLineEdit*>(focus)) {
    switch (action) {
      case EditAction::kUndo:
        field->undo();
        break;
      case EditAction::kRedo:
        field->redo();
        break;
      case EditAction::kCut:
        field->cut();
        break;
      case EditAction::kCopy:
        field->copy();
        break;
      case EditAction::kPaste:
        field->paste();
        break;
      case EditAction::kDelete:
        // Removes the selection or, when there is none, the character after the cursor.
        field->del();
        break;
      case EditAction::kSelectAll:
        field->selectAll();
        break;
    }
  } else if (auto* area = qobject_cast<QPlainTextEdit*>(focus)) {
    switch (action) {
      case EditAction::kUndo:
        area->undo();
        break;
      case EditAction::kRedo:
        area->redo();
        break;
      case EditAction::kCut:
        area->cut();
        break;
      case EditAction::kCopy:
        area->copy();
        break;
      case EditAction::kPaste:
        area->paste();
        break;
      case EditAction::kDelete:
        // textCursor() returns a copy, but removing through it edits the shared document. With
        // nothing selected this changes nothing, unlike in a single-line field.
        area->textCursor().removeSelectedText();
        break;
      case EditAction::kSelectAll:
        area->selectAll();
        break;
    }
  }
}

namespace {
// The X11 tray shows its tooltip as Qt shows any widget's, guessing at rich text: there it is
// shown escaped. (A StatusNotifierItem's tooltip title is plain text already.)
class TrayToolTips final : public QObject {
 public:
  std::string text;
  bool eventFilter(QObject* obj, QEvent* ev) override {
    // This filter sees the events of the whole application, so the cheap type test comes first.
    // With no text set, Qt's own handling goes on.
    if (ev->type() != QEvent::ToolTip || text.empty()) return false;
    // The X11 tray widget's class is private to Qt, so it is recognised by its class name.
    // Returning true below keeps Qt from showing its own version of the tooltip.
    if (qstrcmp(obj->metaObject()->className(), "QSystemTrayIconSys") != 0) return false;
    QToolTip::showText(static_cast<QHelpEvent*>(ev)->globalPos(), PlainToolTip(text),
                       qobject_cast<QWidget*>(obj));
    return true;
  }
};
}  // namespace

struct QtTray::Impl {
  QSystemTrayIcon icon;
  TrayToolTips tooltips;
  std::function<void()> on_activate;
};

QtTray::QtTray() : impl_(std::make_unique<Impl>()) {
  qApp->installEventFilter(&impl_->tooltips);
  QObject::connect(&impl_->icon, &QSystemTrayIcon::activated, &impl_->icon,
                   [impl = impl_.get()](QSystemTrayIcon::ActivationReason reason) {
                     // The primary click only; the others do nothing.
                     if (reason != QSystemTrayIcon::Trigger) return;
                     // Called through a copy, so a callback may replace or clear itself with
                     // SetOnActivate without destroying the function that is running.
                     auto callback = impl->on_activate;
                     if (callback) callback();
                   });
}

QtTray::~QtTray() {
  qApp->removeEventFilter(&impl_->tooltips);
}

bool QtTray::IsAvailable() const {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTray::SetVisible(bool visible) {
  impl_->icon.setVisible(visible);
}

void QtTray::SetIcon(const TrayIcon& icon) {
  const QColor tint = ToQColor(icon.tint);
  QIcon qicon;
  // Drawn at each size trays commonly ask for, so none is scaled.
  for (int pixels : {16, 22, 24, 32, 36, 48, 64}) {
    // Half the pixel count is passed as the size, 11 for 22 pixels, and the ratio is then set to 1
    // so that the icon counts each image at its full pixel size.
    QImage img = TrayIconRenderer::Render(pixels / 2.0, icon.connected, tint);
    if (img.isNull()) continue;
    img.setDevicePixelRatio(1);
    qicon.addPixmap(QPixmap::fromImage(img));
  }
  impl_->icon.setIcon(qicon);
}

void QtTray::SetToolTip(const std::string& text) {
  // Kept in both places: the filter shows this copy for the X11 tray widget, and the icon carries
  // its own for other trays.
  impl_->tooltips.text = text;
  impl_->icon.setToolTip(QString::fromStdString(text));
}

void QtTray::SetOnActivate(std::function<void()> callback) {
  impl_->on_activate = std::move(callback);
}

std::optional<Rect> QtTray::Geometry() const {
  const QRect g = impl_->icon.geometry();
  // An empty or invalid rectangle means the position is not known, so the caller gets no anchor
  // instead of one at the origin.
  if (!g.isValid() || g.isEmpty()) return std::nullopt;
  return Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

void* QtTray::NativeIcon() const {
  // The tray keeps ownership; the pointer is valid only while the tray exists.
  return &impl_->icon;
}

}  // namespace corvane::ui::qt
