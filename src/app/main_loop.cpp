/*
 * Wraps an Asio io_context so that another event loop can drive it and other threads can hand it
 * work. The constructor finds the reactor's epoll descriptor by comparing the process's open
 * descriptors before and after a timer is made, then sets up an eventfd. PostFromAnyThread queues
 * a function and writes to that eventfd, which wakes the reactor; the handler set by ArmWake
 * empties the counter and waits again.
 */
#include "app/main_loop.h"

#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>
#include <string>

namespace corvane::app {
namespace {

// Open descriptors that are epoll instances.
std::set<int> EpollFds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[64];
    std::string link = "/proc/self/fd/" + std::string(e->d_name);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target) == "anon_inode:[eventpoll]") fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

MainLoop::MainLoop() : io_(1), work_(boost::asio::make_work_guard(io_)) {
  // Asio does not hand out its reactor's descriptor; it is the epoll instance that appears
  // when the first timer brings the reactor up.
  std::set<int> before = EpollFds();
  { boost::asio::steady_timer bring_up(io_); }
  std::set<int> after = EpollFds();
  int found = -1, count = 0;
  for (int fd : after) {
    if (!before.contains(fd)) {
      found = fd;
      ++count;
    }
  }
  // With no new epoll instance, or several, the right one cannot be told, and the descriptor stays
  // -1.
  if (count == 1) reactor_fd_ = found;
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    wake_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, fd);
    ArmWake();
  }
}

void MainLoop::ArmWake() {
  wake_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [this](const boost::system::error_code& ec) {
                      if (ec) return;
                      std::uint64_t n;
                      while (::read(wake_->native_handle(), &n, sizeof n) > 0) {
                      }
                      ArmWake();
                    });
}

void MainLoop::PostFromAnyThread(std::function<void()> fn) {
  // Queue first, then wake: in the other order the loop could wake, find nothing to run and go
  // back to waiting.
  boost::asio::post(io_, std::move(fn));
  if (wake_) {
    std::uint64_t one = 1;
    (void)!::write(wake_->native_handle(), &one, sizeof one);
  }
}

MainLoop::~MainLoop() {
  if (wake_) wake_->cancel();
}

std::size_t MainLoop::Poll() {
  if (polling_) return 0;
  polling_ = true;
  std::size_t total = 0;
  // Repeats until a pass runs nothing, so a Stop called from a handler ends that pass but not
  // Poll.
  for (;;) {
    if (io_.stopped()) io_.restart();
    std::size_t n = io_.poll();
    total += n;
    if (n == 0) break;
  }
  polling_ = false;
  return total;
}

void MainLoop::Run() {
  if (io_.stopped()) io_.restart();
  io_.run();
}

void MainLoop::Stop() {
  io_.stop();
}

}  // namespace corvane::app
