/*
 * Runs the two outside programs that examine a stored package and decides from their exit status
 * and output. InspectPackage calls Run for dpkg-deb and, only if that is accepted, for gpgv. Run
 * blocks until the program's output has ended and the program has exited.
 */
#include "app/update/tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/update/package_checks.h"
#include "base/utf8.h"

extern char** environ;

namespace corvane::app::update {

namespace {

std::string ValidText(std::string_view bytes) {
  if (base::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto [rune, size] = base::DecodeRune(bytes);
    // A decoded U+FFFD of size 1 is a broken byte; a real U+FFFD in the text takes three bytes and
    // is copied unchanged.
    if (rune == base::kRuneError && size == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(bytes.substr(0, size));
    }
    bytes.remove_prefix(size);
  }
  return out;
}

}  // namespace

ToolResult Run(const std::string& program, const std::vector<std::string>& args) {
  ToolResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The actions run in this order in the child: the pipe has to be copied to 1 and 2 before
  // everything from 3 up is closed. The copies do not carry the close-on-exec flag and so survive
  // into the program.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask are inherited across exec, so both are reset.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  std::string bytes;
  char buf[64 << 10];
  // End of file comes only once the write ends are closed, the parent's own included. Reading goes
  // on past the limit because a full pipe would stall the program and the wait below. With 1048000
  // bytes held and 4096 read, room is 576 and the rest is dropped.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kMaxToolOutput - std::min(kMaxToolOutput, bytes.size());
    if (static_cast<std::size_t>(n) > room) result.overflowed = true;
    bytes.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  result.output = ValidText(bytes);
  return result;
}

bool InspectPackage(const UpdateSettings& settings, const std::string& path, const Logger& log) {
  auto refused = [&](const std::string& tool, const ToolResult& r) {
    log.Debug("update.package.tool_refused",
              {{"tool", tool}, {"status", r.status}, {"overflowed", r.overflowed}});
    return false;
  };
  // A warning on standard error lands in the same stream and so refuses the package too.
  const ToolResult field = Run(settings.dpkg_deb, {"--field", path, "Package"});
  if (field.status != 0 || field.overflowed || !IsApplicationPackage(field.output)) {
    return refused(settings.dpkg_deb, field);
  }
  const ToolResult signature =
      Run(settings.gpgv, {"--status-fd", "1", "--keyring", settings.keyring,
                          path + std::string(kSignatureSuffix), path});
  // A zero status alone is not enough, as the keyring may hold keys other than the expected
  // signer's.
  if (signature.status != 0 || signature.overflowed ||
      !HasExpectedSignature(signature.output, settings.signer_fingerprint)) {
    return refused(settings.gpgv, signature);
  }
  return true;
}

}  // namespace corvane::app::update
