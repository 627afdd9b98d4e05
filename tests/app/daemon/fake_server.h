#pragma once
// A scripted stand-in for the daemon's socket in the app's daemon-client tests.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::app::daemon::fakes {

using namespace std::chrono_literals;

// A scripted server on a real Unix socket: for each connection it reads the request head and
// the body its Content-Length announces, then runs the script with the connection's fd.
class FakeServer {
 public:
  using Script = std::function<void(int fd)>;
  // Also given the request's bytes (head and body).
  using RequestScript = std::function<void(int fd, const std::string& request)>;

  explicit FakeServer(Script script)
      : FakeServer(RequestScript([script](int fd, const std::string&) { script(fd); })) {}
  explicit FakeServer(RequestScript script) : script_(std::move(script)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-usc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "daemon.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    std::filesystem::remove_all(dir_);
  }

  const std::string& Path() const { return path_; }
  std::string request() const {
    std::lock_guard lock(mu_);
    return request_;
  }
  bool GotRequest() const { return got_request_.load(); }

  static void Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits (bounded) until the client has read everything sent so far, so that the next write
  // arrives in a read of its own.
  static void WaitDrained(int fd) {
    for (int i = 0; i < 5000; ++i) {
      int pending = 0;
      if (::ioctl(fd, SIOCOUTQ, &pending) != 0 || pending == 0) return;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Blocks until the client closes its end.
  static void WaitClosed(int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string got;
      char buf[4096];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        std::size_t end = got.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          std::size_t at = got.find("Content-Length: ");
          if (at != std::string::npos && at < end)
            length = std::strtoul(&got[at + 16], nullptr, 10);
          want = end + 4 + length;
        }
      }
      {
        std::lock_guard lock(mu_);
        request_ = got;
      }
      got_request_ = true;
      script_(fd, got);
      ::close(fd);
    }
  }

  static inline std::atomic<int> counter{0};
  RequestScript script_;
  std::filesystem::path dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string request_;
  std::atomic<bool> got_request_{false};
};

}  // namespace corvane::app::daemon::fakes
