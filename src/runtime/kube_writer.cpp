#include "runtime/kube_writer.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"

namespace corvane::runtime {

namespace {

constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr auto kStreamWait = std::chrono::seconds(1);
constexpr std::size_t kOutputLimit = 1 << 20;
constexpr std::size_t kRequestLimit = 16 * 1024 * 1024;

std::mutex self_mu;
std::string self_path;
base::Error self_err = base::Error::New("cannot find executable path");

base::Result<std::vector<kubeconfig::Cluster>> DecodeClusters(const boost::json::object& o) {
  auto list = base::GetOptionalArray(o, "clusters");
  if (!list.ok()) return list.error();
  std::vector<kubeconfig::Cluster> out;
  if (*list == nullptr) return out;
  for (const boost::json::value& v : **list) {
    auto obj = base::AsObject(v);
    if (!obj.ok()) return obj.error();
    kubeconfig::Cluster c;
    struct Field {
      const char* key;
      std::string* target;
    };
    const Field fields[] = {{"id", &c.id},
                            {"name", &c.name},
                            {"server", &c.server},
                            {"ca_certificate", &c.ca_certificate}};
    for (const Field& f : fields) {
      auto s = base::GetOptionalString(**obj, f.key);
      if (!s.ok()) return s.error();
      if (*s) *f.target = std::move(**s);
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<KubeconfigWriteRequest> DecodeRequest(std::string_view text) {
  auto doc = base::ParseJson(base::TrimSpace(text));
  if (!doc.ok()) return doc.error();
  KubeconfigWriteRequest req;
  if (doc->is_null()) return req;
  auto obj = base::AsObject(*doc);
  if (!obj.ok()) return obj.error();
  auto path = base::GetOptionalString(**obj, "path");
  if (!path.ok()) return path.error();
  if (*path) req.path = std::move(**path);
  auto id = base::GetOptionalString(**obj, "resource_id");
  if (!id.ok()) return id.error();
  if (*id) req.resource_id = std::move(**id);
  auto clusters = DecodeClusters(**obj);
  if (!clusters.ok()) return clusters.error();
  req.clusters = std::move(*clusters);
  return req;
}

std::string ResponseJson(const kubeconfig::Result& result, const std::string& error,
                         const std::string& missing_dir) {
  base::JsonWriter w;
  w.BeginObject().Key("result").BeginObject();
  kubeconfig::WriteResultMembers(w, result);
  w.EndObject();
  w.MemberOmitEmpty("error", error);
  w.MemberOmitEmpty("missing_dir", missing_dir);
  w.EndObject();
  return w.str();
}

struct Response {
  kubeconfig::Result result;
  std::string error;
  std::string missing_dir;
};

base::Result<Response> DecodeResponse(std::string_view text) {
  auto doc = base::ParseJson(base::TrimSpace(text));
  if (!doc.ok()) return doc.error();
  auto obj = base::AsObject(*doc);
  if (!obj.ok()) return obj.error();
  Response r;
  auto result = base::GetObject(**obj, "result");
  if (!result.ok()) return result.error();
  for (auto [key, target] :
       {std::pair{"synced", &r.result.synced}, std::pair{"skipped", &r.result.skipped},
        std::pair{"removed", &r.result.removed}}) {
    auto list = base::GetOptionalStrings(**result, key);
    if (!list.ok()) return list.error();
    if (*list) *target = std::move(**list);
  }
  auto changed = base::GetOptionalBool(**result, "changed");
  if (!changed.ok()) return changed.error();
  r.result.changed = changed->value_or(false);
  for (auto [key, target] :
       {std::pair{"error", &r.error}, std::pair{"missing_dir", &r.missing_dir}}) {
    auto s = base::GetOptionalString(**obj, key);
    if (!s.ok()) return s.error();
    if (*s) *target = std::move(**s);
  }
  return r;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

std::string SignalText(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// Runs the writer process; its standard output and error land in out and err.
base::Error RunChild(const base::Context& ctx, const std::string& exe,
                     const std::vector<std::string>& args, KubeOwner owner,
                     const std::vector<gid_t>& groups, std::string_view input, LimitedBuffer& out,
                     LimitedBuffer& err) {
  // Standard input is a socket so that a child that stops reading gives EPIPE, not SIGPIPE.
  int in_pair[2], out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return base::Error::Wrap("socketpair", base::Error::FromErrno(errno));
  }
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Error::FromErrno(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Error::FromErrno(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return base::Error::FromErrno(errno);
  Fd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return base::Error::FromErrno(errno);

  std::vector<std::string> argv_text = {exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return base::Error::Wrap("fork/exec " + exe, base::Error::FromErrno(errno));
  if (pid == 0) {
    // The child: only async-signal-safe calls from here to exec. Privileges go before exec,
    // never after: the program never runs with root's rights.
    auto fail = [&](int e) {
      (void)!::write(exec_write.fd, &e, sizeof e);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in_child.fd, 0) < 0 || ::dup2(out_write.fd, 1) < 0 || ::dup2(err_write.fd, 2) < 0) {
      fail(errno);
    }
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::setgroups(groups.size(), groups.data()) != 0) fail(errno);
    if (::setresgid(owner.gid, owner.gid, owner.gid) != 0) fail(errno);
    if (::setresuid(owner.uid, owner.uid, owner.uid) != 0) fail(errno);
    if (::chdir("/") != 0) fail(errno);
    ::execve(exe.c_str(), argv.data(), envp);
    fail(errno);
  }
  in_child.Close();
  out_write.Close();
  err_write.Close();
  exec_write.Close();

  auto reap = [pid]() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(exec_read.fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    reap();
    return base::Error::Wrap("fork/exec " + exe, base::Error::FromErrno(exec_errno));
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  base::Registration reg = ctx.OnDone([fd = wake.fd] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  ::fcntl(in_parent.fd, F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  if (input.empty()) in_parent.Close();
  bool killed = false;
  bool exited = false;
  int status = 0;
  std::chrono::steady_clock::time_point stream_deadline;
  char buf[65536];
  while (out_read.fd >= 0 || err_read.fd >= 0 || !exited) {
    if (exited && std::chrono::steady_clock::now() >= stream_deadline) break;
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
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
    add(killed ? -1 : wake.fd, POLLIN);
    int timeout = -1;
    if (exited) {
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     stream_deadline - std::chrono::steady_clock::now())
                                     .count()) +
                1;
    } else if (pidfd.fd < 0) {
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
      const pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        exited = true;
        status = st;
        stream_deadline = std::chrono::steady_clock::now() + kStreamWait;
        in_parent.Close();
      }
    }
  }
  reg.Unregister();
  if (!exited) status = reap();
  if (WIFSIGNALED(status)) return base::Error::New(SignalText(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Error::New(base::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  return {};
}

}  // namespace

base::Result<kubeconfig::Result> KubeconfigWriteRequest::Apply() const {
  if (!resource_id.empty()) return kubeconfig::SyncOne(path, clusters, resource_id);
  return kubeconfig::Sync(path, clusters);
}

std::string KubeconfigWriteRequestJson(const KubeconfigWriteRequest& request) {
  base::JsonWriter w;
  w.BeginObject().Member("path", request.path).Key("clusters").BeginArray();
  for (const kubeconfig::Cluster& c : request.clusters) kubeconfig::WriteJson(w, c);
  w.EndArray();
  w.MemberOmitEmpty("resource_id", request.resource_id);
  w.EndObject();
  return w.str();
}

std::size_t LimitedBuffer::Write(std::string_view bytes) {
  if (buf_.size() < limit_) buf_.append(bytes.substr(0, limit_ - buf_.size()));
  return bytes.size();
}

std::vector<std::uint32_t> SupplementaryGroups(std::uint32_t uid, std::uint32_t gid) {
  std::vector<std::uint32_t> out = {gid};
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> pwbuf(16384);
  if (::getpwuid_r(uid, &pw, pwbuf.data(), pwbuf.size(), &found) != 0 || found == nullptr) {
    return out;
  }
  int n = 64;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.resize(static_cast<std::size_t>(n));
    int count = n;
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      for (gid_t g : groups) {
        if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
      }
      return out;
    }
    n = count > n ? count : n * 2;
  }
  return out;
}

void RecordSelfExecutable() {
  std::lock_guard<std::mutex> lk(self_mu);
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    self_err = base::Error::New("cannot find executable path");
    return;
  }
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      self_err = base::Error::FromErrno(errno);
      return;
    }
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    path = std::string(cwd) + "/" + path;
  }
  self_path = std::move(path);
  self_err = {};
}

base::Result<std::string> SelfExecutable() {
  std::lock_guard<std::mutex> lk(self_mu);
  if (self_err) return self_err;
  return self_path;
}

base::Result<kubeconfig::Result> KubeconfigWriterCommand::Write(
    const base::Context& parent, KubeOwner owner, const KubeconfigWriteRequest& request) const {
  std::vector<gid_t> groups;
  for (std::uint32_t g : SupplementaryGroups(owner.uid, owner.gid)) groups.push_back(g);
  auto exe = executable
                 ? executable()
                 : base::Result<std::string>(base::Error::New("cannot find executable path"));
  if (!exe.ok()) {
    return base::Error::WithCause("locate the corvane-sdwan executable: " + exe.error().Message(),
                                  exe.error());
  }
  const std::string body = KubeconfigWriteRequestJson(request);
  auto [ctx, cancel] = base::WithTimeout(parent, kWriteLimit);
  LimitedBuffer out(kOutputLimit), err(kOutputLimit);
  base::Error run = RunChild(ctx, *exe, args, owner, groups, body, out, err);
  cancel();
  if (run) {
    return base::Error::WithCause(
        base::Sprintf("write %s as uid %d: %s: %s", request.path, owner.uid, run.Message(),
                      base::TrimSpace(err.str())),
        run);
  }
  auto response = DecodeResponse(out.str());
  if (!response.ok()) {
    return base::Error::WithCause(
        "read the kubeconfig writer's output: " + response.error().Message(), response.error());
  }
  if (!response->missing_dir.empty()) {
    return kubeconfig::NewParentMissingError(response->missing_dir);
  }
  if (!response->error.empty()) return base::Error::New(response->error);
  return response->result;
}

int RunKubeconfigWrite(int in, int out, int err) {
  std::string input;
  char buf[65536];
  while (input.size() < kRequestLimit) {
    const ssize_t n = ::read(in, buf, std::min(sizeof buf, kRequestLimit - input.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  auto request = DecodeRequest(input);
  if (!request.ok()) {
    WriteAll(err, base::Sprintf("invalid request: %s\n", request.error().Message()));
    return 2;
  }
  if (request->path.empty() || request->path.front() != '/') {
    WriteAll(err, base::Sprintf("invalid request: path %s is not absolute\n",
                                base::Quote(request->path)));
    return 2;
  }
  auto result = request->Apply();
  std::string error, missing_dir;
  if (!result.ok()) {
    if (const auto* missing = result.error().As<kubeconfig::ParentMissingError>()) {
      missing_dir = missing->dir;
    } else {
      error = result.error().Message();
    }
  }
  const std::string line =
      ResponseJson(result.ok() ? *result : kubeconfig::Result{}, error, missing_dir) + "\n";
  if (!WriteAll(out, line)) {
    WriteAll(err, base::Sprintf("write response: %s\n", base::Error::FromErrno(errno).Message()));
    return 1;
  }
  return 0;
}

}  // namespace corvane::runtime
