#pragma once
// The daemon's event loop: one io_context that a small pool of threads runs. Control-plane
// clients, the local API, DNS, proxies and every other server or background task run on it as
// coroutines (started through a TaskGroup, base/task_group.h); only the data plane keeps
// threads of its own.
//
//   auto rt = base::Runtime::Start();          // threads sized from the usable processors
//   if (!rt.ok()) return rt.error();
//   base::TaskGroup tasks((*rt)->Executor(), ctx, "api");
//   ...
//   tasks.Stop(); tasks.Wait();                // every task ended
//   (*rt)->Shutdown();                         // the threads return
//
// This header stays light: Asio is only forward-declared. base/task_group.h has the
// coroutine side.

#include <memory>
#include <thread>

#include "base/error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::base {

class Runtime {
 public:
  // The loop's threads: the usable processors, at least 2 (so that one slow handler does not
  // stall the rest) and at most 8 (what the daemon's I/O needs; the data plane has its own).
  static int DefaultThreads();

  // Starts threads loop threads (DefaultThreads() for 0 or less). Fails only when not one
  // thread can be started; fewer than asked is logged and accepted.
  static Result<std::unique_ptr<Runtime>> Start(int threads = 0);

  // Shuts down (see Shutdown).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Io() noexcept;
  int Threads() const noexcept;
  // True on one of this loop's threads: blocking there (on a future of the loop, say) would
  // take a thread away from it or deadlock.
  bool InLoop() const noexcept;
  // True on a thread of any runtime's loop.
  static bool OnLoopThread() noexcept;

  // Stops the loop and joins its threads; work not yet run is dropped. Stop the task groups
  // first so that their tasks end in order. Idempotent; from a loop thread it only stops the
  // loop (the destructor on another thread joins).
  void Shutdown();

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::base
