/*
 * Keeps one user's kubeconfig in step with the store's cluster list and also serves one-off
 * writes. A change in the store signals wake_, Run picks it up and calls Write, and RecordLocked
 * turns the outcome into the status that KubeConfig reports. SetKubeAutosync changes the saved and
 * in-memory settings, while SyncKubeconfig leaves both alone. Every write happens with mu_ held,
 * so a slow one also holds up status requests.
 */
#include "runtime/kube_runtime.h"

#include <pwd.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <limits>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/task_group.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"

namespace corvane::runtime {

namespace log = base::log;

namespace {

// Gives an empty string when the lookup fails or the uid is unknown; SyncKubeconfig then asks the
// caller for a path.
std::string UserHome(std::uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return pw.pw_dir ? pw.pw_dir : "";
}

// Absent keys and a JSON null leave the defaults in place, which mean autosync off. A key of the
// wrong type fails the whole record, so half-read settings are never used.
base::Result<KubeSettings> DecodeSettings(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  KubeSettings s;
  if (doc->is_null()) return s;
  auto obj = base::AsObject(*doc);
  if (!obj.ok()) return obj.error();
  auto on = base::GetOptionalBool(**obj, "autosync");
  if (!on.ok()) return on.error();
  s.autosync = on->value_or(false);
  for (auto [key, target] : {std::pair{"uid", &s.uid}, std::pair{"gid", &s.gid}}) {
    auto v = base::GetOptionalUint64(**obj, key);
    if (!v.ok()) return v.error();
    // Checked before the cast, which would otherwise wrap: 4294967296 would turn into 0, root's
    // uid.
    if (*v && **v > std::numeric_limits<std::uint32_t>::max()) {
      return base::Error::New(base::Sprintf("field %s: number out of range", base::Quote(key)));
    }
    if (*v) *target = static_cast<std::uint32_t>(**v);
  }
  auto path = base::GetOptionalString(**obj, "path");
  if (!path.ok()) return path.error();
  if (*path) s.path = std::move(**path);
  return s;
}

// Zero ids and an empty path can be left out because DecodeSettings reads their absence as the
// same values.
std::string SettingsJson(const KubeSettings& s) {
  base::JsonWriter w;
  w.BeginObject().Member("autosync", s.autosync);
  if (s.uid != 0) w.Member("uid", s.uid);
  if (s.gid != 0) w.Member("gid", s.gid);
  w.MemberOmitEmpty("path", s.path);
  w.EndObject();
  return w.str();
}

}  // namespace

// A missing parent folder has a code of its own, so a caller can tell it from other failures
// without reading the message.
std::string KubeSyncErrorCode(const base::Error& err) {
  return err.As<kubeconfig::ParentMissingError>() != nullptr ? "kubeconfig_dir_missing"
                                                             : "kubeconfig_sync_failed";
}

KubeSettings LoadKubeSettings(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // No file is the normal state before autosync was first turned on, so it isn't logged.
    if (!text.error().IsErrno(ENOENT)) {
      log::Warn("kubeconfig.settings.read_failed",
                {{"path", path}, {"err", text.error()}, {"fallback", "disabled"}});
    }
    return {};
  }
  auto settings = DecodeSettings(*text);
  if (!settings.ok()) {
    log::Warn("kubeconfig.settings.invalid",
              {{"path", path}, {"err", settings.error()}, {"fallback", "disabled"}});
    return {};
  }
  // The path matters only with autosync on. A relative one would depend on the daemon's working
  // directory, so it turns autosync off here; the file itself isn't changed.
  if (settings->autosync && (settings->path.empty() || settings->path.front() != '/')) {
    log::Warn("kubeconfig.settings.invalid", {{"path", path},
                                              {"kubeconfig", settings->path},
                                              {"reason", "kubeconfig_path_not_absolute"},
                                              {"fallback", "disabled"}});
    return {};
  }
  return *settings;
}

// settings_ is loaded from the member settings_path_, since the parameter has been moved from by
// then. This relies on settings_path_ being declared before settings_ in the class.
KubeConfigRuntime::KubeConfigRuntime(std::shared_ptr<daemon::StateStore> store,
                                     std::string settings_path, std::uint32_t euid,
                                     KubeconfigUserWriter write_as_user,
                                     std::function<std::string(std::uint32_t)> home_dir)
    : store_(std::move(store)),
      settings_path_(std::move(settings_path)),
      euid_(euid),
      write_as_user_(std::move(write_as_user)),
      home_dir_(home_dir ? std::move(home_dir) : UserHome),
      settings_(LoadKubeSettings(settings_path_)) {}

// An absent list counts as an empty one.
std::vector<kubeconfig::Cluster> KubeConfigRuntime::Clusters() const {
  auto list = store_->KubernetesClusters();
  return list ? std::move(*list) : std::vector<kubeconfig::Cluster>{};
}

// Chooses who does the write. A file of the daemon's own user is written in this process, another
// user's file goes through write_as_user_, and that second way is open only to a root daemon. An
// empty cluster list is how callers remove the managed entries. Callers hold mu_.
base::Result<kubeconfig::Result> KubeConfigRuntime::Write(const base::Context& ctx,
                                                          std::uint32_t uid, std::uint32_t gid,
                                                          const std::string& path,
                                                          std::vector<kubeconfig::Cluster> clusters,
                                                          const std::string& resource_id) {
  KubeconfigWriteRequest request{path, std::move(clusters), resource_id};
  if (uid == euid_) {
    if (euid_ == 0) {
      // Running as root, the daemon checks the path first and writes nothing when the check fails.
      if (base::Error err = kubeconfig::RequireRootOnlyPath(path, 0)) return err;
    }
    return request.Apply();
  }
  if (euid_ != 0) return daemon::ErrKubeUnsupportedUser;
  if (!write_as_user_) return base::Error::New("no kubeconfig writer for other users");
  return write_as_user_(ctx, KubeOwner{uid, gid}, request);
}

daemon::KubeConfig KubeConfigRuntime::StatusLocked() const {
  daemon::KubeConfig status;
  // With autosync off the status is the default one, without a path, skipped names or an error.
  if (!settings_.autosync) return status;
  status.autosync = true;
  status.path = settings_.path;
  status.skipped = skipped_;
  status.sync_error = sync_err_;
  return status;
}

// Background passes can repeat the same outcome many times, so warnings are logged only on a
// change: a second pass failing with the same code and message stays quiet. A success clears
// sync_err_, so the same failure is logged again if it comes back later.
void KubeConfigRuntime::RecordLocked(const base::Result<kubeconfig::Result>& outcome) {
  if (!outcome.ok()) {
    daemon::KubeSyncError e{KubeSyncErrorCode(outcome.error()), outcome.error().Message()};
    if (!sync_err_ || *sync_err_ != e) {
      log::Warn("kubeconfig.sync.failed", {{"path", settings_.path},
                                           {"uid", settings_.uid},
                                           {"code", e.code},
                                           {"err", outcome.error()}});
    }
    sync_err_ = std::move(e);
    // skipped_ still holds the names from the last pass that worked.
    return;
  }
  // Compared with the previous pass, so a name that stays taken is reported once and not at every
  // wake-up.
  if (!outcome->skipped.empty() && outcome->skipped != skipped_) {
    log::Warn("kubeconfig.sync.skipped", {{"path", settings_.path},
                                          {"uid", settings_.uid},
                                          {"names", outcome->skipped},
                                          {"reason", "name_taken_by_unmanaged_entry"}});
  }
  if (outcome->changed) {
    log::Info("kubeconfig.sync.applied", {{"path", settings_.path},
                                          {"uid", settings_.uid},
                                          {"synced", outcome->synced.size()},
                                          {"removed", outcome->removed.size()}});
  }
  skipped_ = outcome->skipped;
  sync_err_.reset();
}

// Writes the record to disk only. Callers replace settings_ after this succeeds, so a failed save
// leaves memory at the old choice.
base::Error KubeConfigRuntime::SaveLocked(const KubeSettings& settings) {
  const std::string dir = base::Dirname(settings_path_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // The folder is created only when stat fails; one that exists keeps its mode.
    if (base::Error err = base::MkdirAll(dir, 0755)) return err;
  }
  if (base::Error err = base::WriteFileAtomic(settings_path_, SettingsJson(settings), 0600)) {
    return base::Error::WithCause(base::Sprintf("save %s: %s", settings_path_, err.Message()), err);
  }
  return {};
}

void KubeConfigRuntime::Run(const base::Context& ctx) {
  // Nothing is written until the first signal, even when the loaded settings have autosync on. The
  // wait is outside the lock, so requests get in between passes.
  while (wake_.Wait(ctx)) {
    std::lock_guard<std::mutex> lk(mu_);
    // Read under the lock at each wake-up, so a signal that arrives after autosync was turned off
    // writes nothing.
    if (!settings_.autosync) continue;
    auto outcome = Write(ctx, settings_.uid, settings_.gid, settings_.path, Clusters(), "");
    RecordLocked(outcome);
  }
}

daemon::KubeConfig KubeConfigRuntime::KubeConfig() {
  std::lock_guard<std::mutex> lk(mu_);
  return StatusLocked();
}

// The status in the returned pair is filled in on failure too and shows the settings in force at
// that moment. The lock is held from the permission check to the end, so a background pass can't
// write with settings that are being replaced.
std::pair<daemon::KubeConfig, base::Error> KubeConfigRuntime::SetKubeAutosync(
    const base::Context& ctx, const daemon::KubeAutosyncRequest& req) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only the configured user, root or the daemon's own user change someone's autosync.
  if (settings_.autosync && req.uid != settings_.uid && req.uid != 0 && req.uid != euid_) {
    return {StatusLocked(), daemon::ErrKubeAutosyncOtherUser};
  }
  if (req.on) {
    // Without root the daemon can't write as someone else, so this is refused before the old
    // kubeconfig is touched.
    if (euid_ != 0 && req.uid != euid_) return {StatusLocked(), daemon::ErrKubeUnsupportedUser};
    const bool was_on = settings_.autosync;
    // Turning autosync on again with the same uid and path skips the clean-up and only writes the
    // file afresh.
    if (was_on && (req.uid != settings_.uid || req.path != settings_.path)) {
      // The old kubeconfig loses every managed entry before another one takes over.
      auto cleanup = Write(ctx, settings_.uid, settings_.gid, settings_.path, {}, "");
      if (!cleanup.ok()) {
        // A failed clean-up is only logged, so an old file that can't be written doesn't block the
        // move to a new one.
        log::Warn("kubeconfig.autosync.cleanup_failed",
                  {{"path", settings_.path}, {"uid", settings_.uid}, {"err", cleanup.error()}});
      }
    }
    // The first write comes before the save, so autosync isn't turned on for a kubeconfig that
    // couldn't be written.
    auto written = Write(ctx, req.uid, req.gid, req.path, Clusters(), "");
    if (!written.ok()) {
      // The background pass restores the configured kubeconfig the clean-up emptied.
      if (was_on) wake_.Signal();
      return {StatusLocked(), written.error()};
    }
    const KubeSettings next{true, req.uid, req.gid, req.path};
    if (base::Error err = SaveLocked(next)) return {StatusLocked(), err};
    settings_ = next;
    skipped_ = written->skipped;
    // The first write counts as a successful pass, so an error from the earlier settings must not
    // show in the new status.
    sync_err_.reset();
    log::Info("kubeconfig.autosync.enabled", {{"path", req.path}, {"uid", req.uid}});
    return {StatusLocked(), {}};
  }
  if (!settings_.autosync) return {StatusLocked(), {}};
  // Turning off goes in the order save, memory, file. If the save fails, autosync stays on and the
  // kubeconfig keeps its entries; once it succeeds, a restart finds autosync off even if the
  // removal below fails.
  if (base::Error err = SaveLocked(KubeSettings{})) return {StatusLocked(), err};
  // Copied because the log line and the removal still need the old owner and path after settings_
  // is reset.
  const KubeSettings old = settings_;
  settings_ = KubeSettings{};
  skipped_.clear();
  sync_err_.reset();
  log::Info("kubeconfig.autosync.disabled",
            {{"path", old.path}, {"uid", old.uid}, {"by_uid", req.uid}});
  auto pruned = Write(ctx, old.uid, old.gid, old.path, {}, "");
  // Autosync stays off in this case; the error tells the caller that entries may remain in the
  // file.
  if (!pruned.ok()) {
    return {StatusLocked(),
            base::Error::WithCause(base::Sprintf("remove Corvane entries from %s: %s", old.path,
                                                 pruned.error().Message()),
                                   pruned.error())};
  }
  return {StatusLocked(), {}};
}

// Writes once for the asking user and returns the path used, without touching the autosync
// settings or status. An empty resource_id syncs the whole list, otherwise only that cluster is
// asked for.
base::Result<daemon::KubeSyncResult> KubeConfigRuntime::SyncKubeconfig(
    const base::Context& ctx, const daemon::KubeSyncRequest& req) {
  if (euid_ != 0 && req.uid != euid_) return daemon::ErrKubeUnsupportedUser;
  std::vector<kubeconfig::Cluster> clusters = Clusters();
  // An unknown id is refused here, before the path is worked out or a writer is started.
  if (!req.resource_id.empty()) {
    const bool found =
        std::any_of(clusters.begin(), clusters.end(),
                    [&](const kubeconfig::Cluster& c) { return c.id == req.resource_id; });
    if (!found) {
      return base::Error::WithCause(
          base::Sprintf("%s with id %s", kubeconfig::ErrNoKubernetesCluster.Message(),
                        base::Quote(req.resource_id)),
          kubeconfig::ErrNoKubernetesCluster);
    }
  }
  std::string path = req.path;
  if (path.empty()) {
    const std::string home = home_dir_(req.uid);
    if (home.empty()) return daemon::ErrKubeconfigPathRequired;
    // A home of "/home/dev" gives "/home/dev/.kube/config".
    path = base::JoinPath(base::JoinPath(home, ".kube"), "config");
  }
  // Taken only now because the steps above use no state guarded by mu_; the write itself must not
  // overlap a background pass.
  std::lock_guard<std::mutex> lk(mu_);
  auto written = Write(ctx, req.uid, req.gid, path, std::move(clusters), req.resource_id);
  if (!written.ok()) return written.error();
  return daemon::KubeSyncResult{path, std::move(*written)};
}

base::Result<std::shared_ptr<KubeConfigRuntime>> NewKubeConfigRuntime(
    base::TaskGroup& tasks, std::shared_ptr<daemon::StateStore> store, std::string settings_path,
    std::uint32_t euid, KubeconfigUserWriter writer) {
  auto runtime =
      std::make_shared<KubeConfigRuntime>(store, std::move(settings_path), euid, std::move(writer));
  // The runtime owns a reference to the store, so a strong one in the store's observer would form
  // a cycle and neither would be freed. Once the runtime is gone the observer does nothing. The
  // thread below does hold a strong reference, which keeps the runtime alive while Run is going.
  std::weak_ptr<KubeConfigRuntime> weak = runtime;
  store->SetKubernetesClustersObserver([weak] {
    if (auto r = weak.lock()) r->Notify();
  });
  // Each pass may hold a writer process for up to its limit: a thread of its own.
  if (base::Error err = tasks.SpawnThread([runtime](base::Context c) { runtime->Run(c); })) {
    return err;
  }
  return runtime;
}

}  // namespace corvane::runtime
