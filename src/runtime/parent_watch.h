#pragma once
// Stops the daemon when the process that started it goes away.

#include <functional>
#include <memory>

#include "base/format.h"

namespace corvane::runtime {

// Owns a running watch; destroying it stops and joins the watch.
class ParentWatch {
 public:
  ParentWatch() = default;
  ParentWatch(ParentWatch&&) noexcept = default;
  ParentWatch& operator=(ParentWatch&&) noexcept;
  ~ParentWatch();
  void Stop();

  struct State;
  explicit ParentWatch(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Reads current once as the reference, then every interval; calls onChange once when the
// value differs and ends. Stopping first means onChange never runs.
ParentWatch watchParent(base::Duration interval, std::function<long()> current,
                        std::function<void()> onChange);

// watchParent with a 1 s interval on the parent process id; on change it logs
// "daemon.parent.stopped" and sends SIGTERM to this process.
ParentWatch exitWithParent();

}  // namespace corvane::runtime
