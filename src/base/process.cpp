/*
 * Starts a program and collects its output, all from the calling thread. RunProcess finds the
 * path, makes the pipes and the argument list, and forks; Exec then sets up the child's signals,
 * descriptors and user before execve. A failed start comes back as an errno through a
 * close-on-exec pipe, read before anything else. After that one poll loop feeds the input, drains
 * the output and watches for the child's exit and the context's end, and the wait status is turned
 * into a result last.
 */
#include "base/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

extern char** environ;

namespace corvane::base {

namespace {

// Sole owner of one descriptor, not copyable because two owners would close the same number twice.
// -1 stands for closed or absent.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Only the first letter is lowered: "Killed" becomes "signal: killed".
std::string SignalText(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// The child, between fork and exec: only async-signal-safe calls. A failure sends its errno
// to the parent and ends the child.
[[noreturn]] void Exec(const char* path, char* const argv[], char* const envp[], int in, int out,
                       int err, int report, const ProcessSpec::User* as) {
  auto fail = [report](int e) {
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  // Its own process group: ending it ends what it started too.
  if (::setpgid(0, 0) != 0) fail(errno);
  // The mask and ignored signals survive execve. Started from a Runtime loop thread, which blocks
  // SIGPIPE, the program would otherwise inherit that block.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (in < 0) in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno);
  // The copies dup2 makes lack close-on-exec, so the standard streams survive while the next call
  // marks descriptors from 3 up.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(errno);
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (as != nullptr) {
    // The groups and gid go before the uid: once the uid is given up, the right to change them is
    // normally gone too.
    if (::setgroups(as->groups.size(), as->groups.data()) != 0) fail(errno);
    if (::setresgid(as->gid, as->gid, as->gid) != 0) fail(errno);
    if (::setresuid(as->uid, as->uid, as->uid) != 0) fail(errno);
    if (::chdir("/") != 0) fail(errno);
  }
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::size_t LimitedBuffer::Write(std::string_view bytes) {
  // With a limit of 10 and 8 bytes held, a 5-byte write appends 2 and still returns 5.
  if (buf_.size() < limit_) buf_.append(bytes.substr(0, limit_ - buf_.size()));
  return bytes.size();
}

std::string LookPath(const std::string& program, const std::vector<std::string>& more_dirs) {
  if (program.find('/') != std::string::npos) return Executable(program) ? program : "";
  const char* env = std::getenv("PATH");
  std::vector<std::string> dirs = Split(env ? env : "/usr/local/bin:/usr/bin:/bin", ":");
  dirs.insert(dirs.end(), more_dirs.begin(), more_dirs.end());
  for (std::string dir : dirs) {
    // An empty PATH entry means the current directory: "/bin::/sbin" splits into "/bin", "" and
    // "/sbin".
    if (dir.empty()) dir = ".";
    const std::string path = JoinPath(dir, program);
    if (Executable(path)) return path;
  }
  return "";
}

ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec) {
  ProcessResult res;
  const std::string path = LookPath(spec.program, spec.more_dirs);
  if (path.empty()) {
    res.err = spec.program.find('/') != std::string::npos
                  ? Errorf("fork/exec %s: %w", spec.program, Error::FromErrno(ENOENT))
                  : Errorf("exec: %q: executable file not found in $PATH", spec.program);
    return res;
  }

  Fd in_parent, in_child;
  if (spec.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      res.err = Error::Wrap("socketpair", Error::FromErrno(errno));
      return res;
    }
    in_parent.fd = pair[0];
    in_child.fd = pair[1];
  }
  // Each pipe is owned as soon as it exists: short of descriptors, a later one fails after
  // the first ones were made.
  Fd out_read, out_write, err_read, err_write, exec_read, exec_write;
  for (auto [r, w] : {std::pair{&out_read, &out_write}, std::pair{&err_read, &err_write},
                      std::pair{&exec_read, &exec_write}}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.err = Error::Wrap("pipe", Error::FromErrno(errno));
      return res;
    }
    r->fd = p[0];
    w->fd = p[1];
  }
  if (spec.combined) err_read.Close();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) {
    res.err = Error::Wrap("eventfd", Error::FromErrno(errno));
    return res;
  }

  // Everything the child needs is made before fork: it may not allocate.
  std::vector<std::string> argv_text = {spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  // These pointers aim into argv_text, which must be complete by now: growing it could move the
  // strings.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* empty_env[] = {nullptr};
  char* const* envp = spec.as ? empty_env : environ;

  const pid_t pid = ::fork();
  if (pid < 0) {
    res.err = Errorf("fork/exec %s: %w", path, Error::FromErrno(errno));
    return res;
  }
  if (pid == 0) {
    Exec(path.c_str(), argv.data(), const_cast<char* const*>(envp), in_child.fd, out_write.fd,
         spec.combined ? out_write.fd : err_write.fd, exec_write.fd, spec.as ? &*spec.as : nullptr);
  }
  // Both sides set the group, so that a kill right away finds it.
  ::setpgid(pid, pid);
  // The parent must drop its copies of the child's ends. Holding out_write, it would never see the
  // output end; holding exec_write, the read below would block after a successful exec.
  in_child.Close();
  out_write.Close();
  err_write.Close();
  exec_write.Close();

  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(exec_read.fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  // A whole errno means that execve or a step before it failed; a successful exec closes the pipe
  // and gives 0 bytes. The failed child is reaped so that no zombie stays.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    reap();
    res.err = Errorf("fork/exec %s: %w", path, Error::FromErrno(exec_errno));
    return res;
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Registration reg = ctx.OnDone([fd = wake.fd] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  const std::string_view input = spec.input.value_or(std::string_view());
  std::size_t sent = 0;
  // Closing gives a program with empty input its end-of-file at once. Otherwise the socket is
  // nonblocking, so a slow reader cannot hold up the draining of its output.
  if (input.empty())
    in_parent.Close();
  else
    ::fcntl(in_parent.fd, F_SETFL, O_NONBLOCK);
  // Past the limit the loop still reads and the buffers drop the bytes, so the cap does not leave
  // the program blocked on a full pipe.
  LimitedBuffer out(spec.output_limit), err(spec.output_limit);
  bool exited = false;
  int status = 0;
  std::chrono::steady_clock::time_point stream_deadline;
  char buf[65536];
  while (out_read.fd >= 0 || err_read.fd >= 0 || !exited) {
    // Once it is gone, what it left holding the streams is waited for no longer than asked,
    // and not at all after a kill.
    if (exited &&
        (res.killed || (spec.stream_wait && std::chrono::steady_clock::now() >= stream_deadline))) {
      break;
    }
    // Tested before the first poll, so a context that has already ended kills without waiting.
    if (!res.killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      res.killed = true;
    }
    pollfd fds[5];
    int n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = {fd, events, 0};
    };
    add(in_parent.fd, POLLOUT);
    add(out_read.fd, POLLIN);
    add(err_read.fd, POLLIN);
    add(exited ? -1 : pidfd.fd, POLLIN);
    // The eventfd is not read, so after the kill it would stay readable and make poll return at
    // once each time.
    add(res.killed ? -1 : wake.fd, POLLIN);
    int timeout = -1;
    if (exited && spec.stream_wait) {
      // The cast cuts to whole milliseconds, hence the 1 added: with 0.4 ms left poll waits 1 ms
      // instead of spinning on 0.
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     stream_deadline - std::chrono::steady_clock::now())
                                     .count()) +
                1;
    } else if (!exited && pidfd.fd < 0) {
      timeout = 50;  // no pidfd on this kernel: look for the child's end now and then
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == in_parent.fd) {
        const ssize_t w =
            ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent += static_cast<std::size_t>(w);
        // EAGAIN and EINTR are retried in a later round; another error, such as EPIPE, gives up
        // the rest. Closing after the last byte is the program's end-of-file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
          in_parent.Close();
        }
      } else if (fd == out_read.fd || fd == err_read.fd) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          (fd == out_read.fd ? out : err).Write(std::string_view(buf, static_cast<std::size_t>(r)));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          (fd == out_read.fd ? out_read : err_read).Close();
        }
      }
    }
    if (!exited) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        exited = true;
        status = st;
        if (spec.stream_wait)
          stream_deadline = std::chrono::steady_clock::now() + *spec.stream_wait;
        in_parent.Close();
      }
    }
  }
  // The callback writes to wake's descriptor, so it is unregistered while that is still open.
  reg.Unregister();
  // Only a failed poll leaves the loop with the child not reaped; without this the initial 0 would
  // read as a successful exit.
  if (!exited) status = reap();
  res.output = out.Take();
  res.error_output = err.Take();
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  // A program that exited by itself before the kill keeps its own outcome: with exit status 0,
  // killed is true and err stays unset.
  if (res.killed && ctx.Done() && res.signal == SIGKILL) {
    res.err = Error::WithCause("signal: killed", ctx.Err());
  } else if (res.signal != 0) {
    res.err = Error::New(SignalText(res.signal));
  } else if (res.exit_code != 0) {
    res.err = Error::New(Sprintf("exit status %d", res.exit_code));
  }
  return res;
}

}  // namespace corvane::base
