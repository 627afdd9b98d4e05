// Waiting on a descriptor and a context at once, for code that polls its own sockets.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace corvane::base {

// An eventfd that becomes readable when ctx ends, so one poll can wait on both. fd() is -1
// when no eventfd could be made.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx);
  ~ContextWaker();
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  Registration reg_;
};

// Waits until fd is ready for one of events (poll's flags) or ctx ends: no error, ctx's
// error, or the poll's errno.
Error WaitFd(const Context& ctx, const ContextWaker& waker, int fd, short events);

}  // namespace corvane::base
