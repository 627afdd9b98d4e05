/*
 * Turns the end of a context into a readable eventfd, so that one poll without a timeout wakes for
 * the descriptor or for the context.
 */
#include "base/fdwait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvane::base {

ContextWaker::ContextWaker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0) {
    reg_ = ctx.OnDone([fd = fd_] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
}

ContextWaker::~ContextWaker() {
  reg_.Unregister();
  if (fd_ >= 0) ::close(fd_);
}

Error WaitFd(const Context& ctx, const ContextWaker& waker, int fd, short events) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    // Tested before fd, so the end of the context wins when both are ready.
    if (p[1].revents) return ctx.Err() ? ctx.Err() : ErrCanceled;
    if (p[0].revents) return {};
  }
}

}  // namespace corvane::base
