#pragma once
// One thread for blocking jobs of the main loop's tasks: a task awaits Run, the job runs on the
// thread, and its end is handed back to the main loop. Cancelling the awaiting task ends the
// wait at once; the job still runs to its end, and its result is dropped.
//
//   bool ok = false;
//   co_await worker->Run([&ok, path] { ok = InspectPackage(settings, path, log); });
//   // (capture by value what a cancelled wait could leave behind: the job may outlive it)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::app::update {

class Worker {
 public:
  using PostBack = std::function<void(std::function<void()>)>;
  // post_back runs a function on the main loop from the worker (MainLoop::PostFromAnyThread);
  // a plain post to executor when empty.
  Worker(boost::asio::any_io_executor executor, PostBack post_back);
  // Lets the job under way finish, drops those still queued (their waits never end) and joins.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  boost::asio::awaitable<void> Run(std::function<void()> job);

 private:
  void Loop();
  void Push(std::function<void()> item);

  boost::asio::any_io_executor executor_;
  PostBack post_back_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::app::update
