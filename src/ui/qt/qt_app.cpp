// The application object driven together with the main loop, and the clipboard and windows.

#include "ui/qt/qt_app.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFont>
#include <QPointer>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <map>

#include "ui/qt/internal.h"
#include "ui/qt/qt_platform.h"

namespace corvane::ui::qt {

struct QtApp::Impl {
  std::unique_ptr<QApplication> app;
  LoopHooks hooks;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> fallback;
  bool polling = false;

  void Poll() {
    if (polling || !hooks.poll) return;
    polling = true;
    hooks.poll();
    polling = false;
  }
};

namespace {
QtMessageHandler previous_handler = nullptr;
// The offscreen platform complains about every size constraint of a window; nothing to act on.
void FilterMessages(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (msg.startsWith(QLatin1String("This plugin does not support propagateSizeHints"))) return;
  if (previous_handler) previous_handler(type, ctx, msg);
}
}  // namespace

QtApp::QtApp(int& argc, char** argv, LoopHooks hooks) : impl_(std::make_unique<Impl>()) {
  previous_handler = qInstallMessageHandler(FilterMessages);
  impl_->hooks = std::move(hooks);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  impl_->app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setDesktopFileName(QStringLiteral("net.corvane.Corvane"));
  QApplication::setQuitOnLastWindowClosed(false);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  QApplication::setFont(font);
  // The main loop's timers and descriptors wake Qt's loop through the reactor's descriptor;
  // its own posts are run whenever Qt is about to wait or has woken.
  auto* dispatcher = QAbstractEventDispatcher::instance();
  QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, impl_->app.get(),
                   [impl = impl_.get()] { impl->Poll(); });
  QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, impl_->app.get(),
                   [impl = impl_.get()] { impl->Poll(); });
  if (impl_->hooks.reactor_fd >= 0) {
    impl_->notifier =
        std::make_unique<QSocketNotifier>(impl_->hooks.reactor_fd, QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_->app.get(),
                     [impl = impl_.get()] { impl->Poll(); });
  } else if (impl_->hooks.poll) {
    // Without the descriptor, look at the loop often enough for timers to be on time.
    impl_->fallback = std::make_unique<QTimer>();
    impl_->fallback->setInterval(10);
    QObject::connect(impl_->fallback.get(), &QTimer::timeout, impl_->app.get(),
                     [impl = impl_.get()] { impl->Poll(); });
    impl_->fallback->start();
  }
}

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

void QtApp::Flush() {
  for (int round = 0; round < 100; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::size_t ran = impl_->hooks.poll ? impl_->hooks.poll() : 0;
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
  WindowFilter(std::string name, FrameStore* frames,
               std::function<void(std::string_view)>* on_hidden)
      : name_(std::move(name)), frames_(frames), on_hidden_(on_hidden) {
    // Dragging a window moves it many times a second: its frame is written once it rests.
    settle_.setSingleShot(true);
    settle_.setInterval(500);
    QObject::connect(&settle_, &QTimer::timeout, this, [this] {
      if (window_ != nullptr && window_->isVisible()) Save(window_);
    });
  }
  bool eventFilter(QObject* obj, QEvent* ev) override {
    auto* w = static_cast<QWidget*>(obj);
    switch (ev->type()) {
      case QEvent::Close:
        // Windows are only ever hidden until the application ends.
        ev->ignore();
        w->hide();
        if (*on_hidden_) (*on_hidden_)(name_);
        return true;
      case QEvent::Move:
      case QEvent::Resize:
        if (w->isVisible()) {
          window_ = w;
          settle_.start();
        }
        return false;
      case QEvent::Show:
      case QEvent::Hide:
        settle_.stop();
        Save(w);
        return false;
      default:
        return false;
    }
  }

 private:
  void Save(QWidget* w) {
    if (frames_ == nullptr) return;
    const QRect g = w->geometry();
    if (g.width() > 0 && g.height() > 0)
      frames_->Save(name_, {g.x(), g.y(), g.width(), g.height()});
  }
  QTimer settle_;
  QPointer<QWidget> window_;
  std::string name_;
  FrameStore* frames_;
  std::function<void(std::string_view)>* on_hidden_;
};

}  // namespace

struct QtWindowService::Impl {
  FrameStore* frames;
  std::function<void(std::string_view)> on_hidden;
  struct Entry {
    WindowOptions options;
    std::unique_ptr<QtRenderer> renderer;
    std::unique_ptr<WindowFilter> filter;
    bool placed = false;
  };
  std::map<std::string, Entry, std::less<>> windows;

  QWidget* Host(std::string_view name) const {
    auto it = windows.find(name);
    return it == windows.end() ? nullptr : static_cast<QWidget*>(it->second.renderer->HostWidget());
  }
};

QtWindowService::QtWindowService(FrameStore* frames) : impl_(std::make_unique<Impl>()) {
  impl_->frames = frames;
}

QtWindowService::~QtWindowService() = default;

Renderer& QtWindowService::Window(const WindowOptions& options) {
  auto it = impl_->windows.find(options.name);
  if (it == impl_->windows.end()) {
    Impl::Entry entry;
    entry.options = options;
    entry.renderer = std::make_unique<QtRenderer>();
    auto* host = static_cast<QWidget*>(entry.renderer->HostWidget());
    host->setWindowTitle(QString::fromStdString(options.title));
    host->setMinimumSize(options.min_width, options.min_height);
    host->resize(options.width, options.height);
    entry.filter = std::make_unique<WindowFilter>(options.name, impl_->frames, &impl_->on_hidden);
    host->installEventFilter(entry.filter.get());
    it = impl_->windows.emplace(options.name, std::move(entry)).first;
  }
  return *it->second.renderer;
}

void QtWindowService::Show(std::string_view name) {
  auto it = impl_->windows.find(name);
  if (it == impl_->windows.end()) return;
  auto& entry = it->second;
  auto* host = static_cast<QWidget*>(entry.renderer->HostWidget());
  if (!entry.placed) {
    entry.placed = true;
    if (impl_->frames != nullptr) {
      if (auto frame = impl_->frames->Load(name)) {
        host->setGeometry(frame->x, frame->y, std::max(frame->width, entry.options.min_width),
                          std::max(frame->height, entry.options.min_height));
      }
    }
  }
  host->show();
  host->raise();
  host->activateWindow();
}

void QtWindowService::ShowPopup(std::string_view name, std::optional<Rect>) {
  Show(name);
}

void QtWindowService::Hide(std::string_view name) {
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

}  // namespace corvane::ui::qt
