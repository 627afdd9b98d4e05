/*
 * Lets a kubeconfig be written by a process that has the file owner's ids instead of the daemon's.
 * KubeconfigWriterCommand::Write sends a JSON request to the child's input and decodes the JSON
 * reply from its output; RunKubeconfigWrite is the other end, which reads the request, applies it
 * and answers. The encoders and decoders on the two sides must agree on the key names.
 * RecordSelfExecutable has to succeed before SelfExecutable can give a path.
 */
#include "runtime/kube_writer.h"

#include <grp.h>
#include <pwd.h>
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
#include "base/process.h"
#include "base/strings.h"

namespace corvane::runtime {

namespace {

// Bounds a whole writer run; the parent context can end it sooner.
constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr auto kStreamWait = std::chrono::seconds(1);
constexpr std::size_t kOutputLimit = 1 << 20;
// 16 MiB. Reading stops there, and JSON cut short by it fails to parse, so the request is refused.
constexpr std::size_t kRequestLimit = 16 * 1024 * 1024;

std::mutex self_mu;
std::string self_path;
// Starts as an error, so SelfExecutable fails until a path has been recorded.
base::Error self_err = base::Error::New("cannot find executable path");

// An absent list gives no clusters and an absent field stays empty, but one value of the wrong
// type fails the whole list.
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
    // Built anew for each element, since the targets point into this round's c.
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
  // A null request has an empty path, which RunKubeconfigWrite then refuses.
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

// The "result" object is written on failure too, because DecodeResponse reads it as a required
// member. The two error members appear only when they have text.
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

// Both strings are empty after a successful write. missing_dir is separate from error so that the
// parent can rebuild the typed error, which plain text would lose.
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

// On failure errno is left as write set it, and RunKubeconfigWrite reads it for its message.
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

// Runs the writer process as the file's owner; its standard output and error land in out
// and err.
base::Error RunChild(const base::Context& ctx, const std::string& exe,
                     const std::vector<std::string>& args, KubeOwner owner,
                     const std::vector<gid_t>& groups, std::string_view input, std::string& out,
                     std::string& err) {
  base::ProcessSpec spec;
  spec.program = exe;
  spec.args = args;
  spec.input = input;
  spec.output_limit = kOutputLimit;
  spec.as = base::ProcessSpec::User{owner.uid, owner.gid, groups};
  spec.stream_wait = kStreamWait;
  base::ProcessResult r = base::RunProcess(ctx, spec);
  // Both streams are handed over even when the run failed, so the caller can put the child's error
  // text in its own error.
  out = std::move(r.output);
  err = std::move(r.error_output);
  return r.err;
}

}  // namespace

// Used on both paths: directly by the daemon for its own user's file, and by the writer process
// for another user's. A resource_id narrows the sync to one cluster of the list.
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

// The primary gid comes first and is there even when the user is unknown or the group lookup keeps
// failing, so the result is never empty.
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
  // getgrouplist fails when the buffer is too small and can report the size needed. With 100
  // groups the first try at 64 fails with count 100 and the second fits. If count didn't grow, the
  // size doubles; the cap on tries keeps the loop finite.
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.resize(static_cast<std::size_t>(n));
    int count = n;
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      for (gid_t g : groups) {
        // getgrouplist also returns the primary gid, which is already in out.
        if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
      }
      return out;
    }
    n = count > n ? count : n * 2;
  }
  return out;
}

// Linux adds " (deleted)" to this link once the running binary has been removed, so the recorded
// path depends on when this is called.
void RecordSelfExecutable() {
  std::lock_guard<std::mutex> lk(self_mu);
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    self_err = base::Error::New("cannot find executable path");
    return;
  }
  // readlink doesn't end the text with a null byte, so the length has to come from n.
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      self_err = base::Error::FromErrno(errno);
      return;
    }
    // A relative target is joined to the working directory: "./bin/tool" in /opt becomes
    // "/opt/bin/tool".
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    path = std::string(cwd) + "/" + path;
  }
  self_path = std::move(path);
  self_err = {};
}

base::Result<std::string> SelfExecutable() {
  std::lock_guard<std::mutex> lk(self_mu);
  // The error is checked first: after a failed recording self_path may be empty or hold an earlier
  // value.
  if (self_err) return self_err;
  return self_path;
}

// Resolves the owner's groups and the program path, runs the child with the request as its input,
// then turns the reply back into a result or an error. A failure to run, an unreadable reply and a
// failure reported in the reply each give a different error.
base::Result<kubeconfig::Result> KubeconfigWriterCommand::Write(
    const base::Context& parent, KubeOwner owner, const KubeconfigWriteRequest& request) const {
  std::vector<gid_t> groups;
  for (std::uint32_t g : SupplementaryGroups(owner.uid, owner.gid)) groups.push_back(g);
  // An unset executable callback becomes an ordinary error, as calling an empty std::function
  // would throw.
  auto exe = executable
                 ? executable()
                 : base::Result<std::string>(base::Error::New("cannot find executable path"));
  if (!exe.ok()) {
    return base::Error::WithCause("locate the corvane-sdwan executable: " + exe.error().Message(),
                                  exe.error());
  }
  const std::string body = KubeconfigWriteRequestJson(request);
  auto [ctx, cancel] = base::WithTimeout(parent, kWriteLimit);
  std::string out, err;
  base::Error run = RunChild(ctx, *exe, args, owner, groups, body, out, err);
  cancel();
  if (run) {
    return base::Error::WithCause(base::Sprintf("write %s as uid %d: %s: %s", request.path,
                                                owner.uid, run.Message(), base::TrimSpace(err)),
                                  run);
  }
  auto response = DecodeResponse(out);
  if (!response.ok()) {
    return base::Error::WithCause(
        "read the kubeconfig writer's output: " + response.error().Message(), response.error());
  }
  // Restores the error type, so that KubeSyncErrorCode gives "kubeconfig_dir_missing" here just as
  // it does for a write in the daemon's own process.
  if (!response->missing_dir.empty()) {
    return kubeconfig::NewParentMissingError(response->missing_dir);
  }
  if (!response->error.empty()) return base::Error::New(response->error);
  return response->result;
}

// The exit status covers only the exchange: 2 for a request that can't be used, 1 when the reply
// can't be written, 0 otherwise. A kubeconfig write that fails still ends with 0 and puts its
// error in the reply.
int RunKubeconfigWrite(int in, int out, int err) {
  std::string input;
  char buf[65536];
  while (input.size() < kRequestLimit) {
    // The size is capped by what is left of the limit, so input never grows past it.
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
  // The empty check must come first, since front() on an empty string is undefined. A relative
  // path would depend on this process's working directory.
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
  // A failed write is sent with an empty result, which keeps the reply in the shape DecodeResponse
  // expects.
  const std::string line =
      ResponseJson(result.ok() ? *result : kubeconfig::Result{}, error, missing_dir) + "\n";
  if (!WriteAll(out, line)) {
    WriteAll(err, base::Sprintf("write response: %s\n", base::Error::FromErrno(errno).Message()));
    return 1;
  }
  return 0;
}

}  // namespace corvane::runtime
