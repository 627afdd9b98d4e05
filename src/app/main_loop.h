#pragma once
// The application's one thread: an io_context for its tasks, driven either on its own
// (--headless) or from Qt's event loop, which wakes when the io_context's reactor has events
// (ReactorFd turns readable) and polls it whenever it is about to wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::app {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  boost::asio::io_context& Io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // The reactor's epoll descriptor: readable while timers have expired or descriptors are
  // ready. -1 when it could not be identified.
  int ReactorFd() const { return reactor_fd_; }
  // Runs every ready handler, and those they make ready, without waiting. A call from inside
  // a handler (a nested event loop) runs nothing.
  std::size_t Poll();
  // Posts fn from any thread and wakes the loop. (Asio's own post from another thread does
  // not reach a reactor that is only ever polled.)
  void PostFromAnyThread(std::function<void()> fn);
  // Runs until Stop (the loop without a display).
  void Run();
  void Stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  void ArmWake();
  int reactor_fd_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> wake_;
  bool polling_ = false;
};

}  // namespace corvane::app
