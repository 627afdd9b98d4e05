/*
 * Checks a web address or local path, then starts a desktop program with it as the single
 * argument. Both openers run their check first and share one launcher, which returns once the
 * program has started. A later failure of that program can only be logged, from a wait on the main
 * loop.
 */
#include "app/url_opener.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cctype>
#include <cerrno>
#include <memory>

extern char** environ;

namespace corvane::app {

base::Error CheckOpenableUrl(std::string_view url) {
  auto colon = url.find(':');
  // A leading colon means an empty scheme, refused like a missing colon.
  if (colon == std::string_view::npos || colon == 0)
    return base::Error::New("not an absolute address");
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (rest.size() < 3 || rest.substr(0, 2) != "//") return base::Error::New("no host in address");
  } else if (scheme == "mailto") {
    if (rest.empty()) return base::Error::New("no recipient in address");
  } else {
    return base::Error::New("scheme not allowed: " + scheme);
  }
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned value matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a
    // signed char and be refused as control characters.
    if (u <= 0x20 || u == 0x7F) return base::Error::New("control character or space in address");
  }
  return {};
}

namespace {

// program (xdg-open) with arg as its only argument, reaped on the main loop when its pidfd turns
// readable, so no zombie stays behind.
base::Error RunXdgOpen(const boost::asio::any_io_executor& ex, const Logger& log, std::string arg,
                       std::string program = "xdg-open") {
  // argv needs writable pointers, hence the by-value strings, which stay alive until the spawn
  // returns.
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::Error::Wrap("start " + program, base::Error::FromErrno(rc));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd (old kernels) fall back to reaping it whenever it ends, blocking nothing.
    ::waitpid(pid, nullptr, WNOHANG);
    return {};
  }
  auto desc = std::make_shared<boost::asio::posix::stream_descriptor>(ex, pidfd);
  // The handler's copy of desc keeps the pidfd open until the wait ends.
  desc->async_wait(
      boost::asio::posix::stream_descriptor::wait_read,
      [desc, pid, log](const boost::system::error_code&) {
        int status = 0;
        // WNOHANG keeps the main loop from blocking if the wait ended early. Exit status 3 is
        // logged as 3, death by a signal as -1, and status 0 not at all.
        if (::waitpid(pid, &status, WNOHANG) == pid &&
            !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          log.Error("url.open.failed", {{"status", WIFEXITED(status) ? WEXITSTATUS(status) : -1}});
        }
      });
  return {};
}

}  // namespace

XdgUrlOpener::XdgUrlOpener(boost::asio::any_io_executor ex, Logger log)
    : ex_(std::move(ex)), log_(std::move(log)) {}

base::Error XdgUrlOpener::Open(std::string_view url) {
  if (auto err = CheckOpenableUrl(url)) return err;
  return RunXdgOpen(ex_, log_, std::string(url));
}

}  // namespace corvane::app

namespace corvane::app {

base::Error CheckOpenablePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return base::Error::New("not an absolute path");
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    // Unlike in an address, a space is allowed here. Refusing NUL also keeps c_str() below from
    // cutting the path short.
    if (u < 0x20 || u == 0x7F) return base::Error::New("control character in path");
  }
  struct stat st {};
  // stat follows links, so a link to a file passes and a dangling one fails.
  if (::stat(std::string(path).c_str(), &st) != 0) {
    return base::Error::Wrap("stat", base::Error::FromErrno(errno));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return base::Error::New("neither a folder nor a file");
  }
  return {};
}

XdgLocalPathOpener::XdgLocalPathOpener(boost::asio::any_io_executor ex, Logger log,
                                       std::string program)
    : ex_(std::move(ex)), log_(std::move(log)), program_(std::move(program)) {}

base::Error XdgLocalPathOpener::Open(std::string_view path) {
  if (auto err = CheckOpenablePath(path)) return err;
  return RunXdgOpen(ex_, log_, std::string(path), program_);
}

}  // namespace corvane::app
