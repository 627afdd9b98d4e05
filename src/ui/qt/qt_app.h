#pragma once
// The Qt application object for the desktop program, tests and the gallery, driven together
// with the main loop on one thread. No Qt type appears in this header.

#include <cstddef>
#include <functional>
#include <memory>

namespace corvane::ui::qt {

// How Qt's event loop drives the application's main loop: it watches reactor_fd and calls
// poll whenever the descriptor turns readable and whenever it is about to wait or has woken.
struct LoopHooks {
  int reactor_fd = -1;
  std::function<std::size_t()> poll;
};

class QtApp {
 public:
  // Creates the QApplication (one per process, on the main thread). The platform comes from
  // QT_QPA_PLATFORM ("offscreen" for tests and screenshots). Fonts are DejaVu, the style
  // Fusion, so that pictures look the same on every machine.
  QtApp(int& argc, char** argv, LoopHooks hooks);
  ~QtApp();
  QtApp(const QtApp&) = delete;
  QtApp& operator=(const QtApp&) = delete;

  int Exec();
  void Quit(int code = 0);
  // Called each time one of the application's windows becomes the desktop's active one
  // after none was.
  void SetOnActivated(std::function<void()> callback);
  // Delivers posted events (deferred deletes included) and runs the main loop's ready work
  // until neither has anything left: before a screenshot, and between steps of a test.
  void Flush();
  // Text cursors stop blinking, so that pictures of focused fields do not depend on timing.
  void SteadyCursor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ui::qt
