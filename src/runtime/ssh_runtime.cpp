/*
 * Keeps the known_hosts file in step with the state store's SSH host authorities while autosync is
 * on. The store's observer only wakes Run, which reads the current list on its own thread and
 * writes the file. SetSSHAutosync saves the flag and writes the file directly, in the caller's
 * thread. Both hold mu_ across the flag and the file work, so a sync pass cannot interleave with a
 * switch.
 */
#include "runtime/ssh_runtime.h"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/task_group.h"
#include "daemon/state_store.h"

namespace corvane::runtime {

namespace log = base::log;

namespace {

// The stored autosync flag; a missing, unreadable or invalid file means off (the last two
// logged).
bool LoadSSHSettings(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // No file yet is the normal state before the first save, so it stays silent.
    if (!text.error().IsErrno(ENOENT)) {
      log::Warn("ssh_trust.settings.read_failed",
                {{"path", path}, {"err", text.error()}, {"fallback", "disabled"}});
    }
    return false;
  }
  base::Error err;
  bool on = false;
  auto doc = base::ParseJson(*text);
  if (!doc.ok()) {
    // A document that is just null counts as no setting: off, without a warning.
    err = doc.error();
  } else if (!doc->is_null()) {
    auto obj = base::AsObject(*doc);
    if (!obj.ok()) {
      err = obj.error();
    } else {
      auto value = base::GetOptionalBool(**obj, "autosync");
      if (!value.ok()) {
        err = value.error();
      } else {
        on = value->value_or(false);
      }
    }
  }
  if (err) {
    log::Warn("ssh_trust.settings.invalid",
              {{"path", path}, {"err", err}, {"fallback", "disabled"}});
    return false;
  }
  return on;
}

}  // namespace

std::string DaemonKnownHostsPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == 0) return {};
  return base::JoinPath(base::JoinPath(home, ".ssh"), "known_hosts");
}

// autosync_ loads from the member settings_path_, since the parameter has been moved from by then.
// The member must therefore stay declared before autosync_.
SSHTrustRuntime::SSHTrustRuntime(std::shared_ptr<daemon::StateStore> store,
                                 std::string settings_path, std::string known_hosts_path,
                                 std::uint32_t euid)
    : store_(std::move(store)),
      settings_path_(std::move(settings_path)),
      known_hosts_path_(std::move(known_hosts_path)),
      euid_(euid),
      autosync_(LoadSSHSettings(settings_path_)) {}

std::vector<sshtrust::Authority> SSHTrustRuntime::Authorities() const {
  auto list = store_->SSHHostAuthorities();
  return list ? std::move(*list) : std::vector<sshtrust::Authority>{};
}

// The caller holds mu_.
base::Error SSHTrustRuntime::WriteLocked(const std::vector<sshtrust::Authority>& authorities) {
  // As root, a path some other user could redirect would let them have root rewrite any file.
  if (euid_ == 0) {
    // This check precedes the folder creation and the write, so a refused path is left untouched.
    if (base::Error err = sshtrust::RequireRootOnlyPath(known_hosts_path_, 0)) return err;
  }
  const std::string dir = base::Dirname(known_hosts_path_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  }
  auto changed = sshtrust::Write(known_hosts_path_, authorities);
  return changed.ok() ? base::Error{} : changed.error();
}

void SSHTrustRuntime::Run(const base::Context& ctx) {
  // The wait happens without mu_, so SSHConfig and SetSSHAutosync are held up only during a pass.
  // A failed write is not repeated until the next wake-up or switch.
  while (wake_.Wait(ctx)) {
    std::lock_guard<std::mutex> lk(mu_);
    // A wake-up consumed while off loses nothing, because switching on writes the store's current
    // list itself.
    if (!autosync_) continue;
    if (base::Error err = WriteLocked(Authorities())) {
      log::Warn("ssh_trust.sync_failed", {{"path", known_hosts_path_}, {"err", err}});
    }
  }
}

daemon::SSHConfig SSHTrustRuntime::SSHConfig() {
  std::lock_guard<std::mutex> lk(mu_);
  return {autosync_, known_hosts_path_};
}

std::pair<daemon::SSHConfig, base::Error> SSHTrustRuntime::SetSSHAutosync(const base::Context&,
                                                                          bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  base::JsonWriter w;
  w.BeginObject().Member("autosync", on).EndObject();
  if (!w.ok()) return {{}, w.error()};
  const std::string dir = base::Dirname(settings_path_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (base::Error err = base::MkdirAll(dir, 0755)) return {{}, err};
  }
  // The flag is saved before memory changes: if saving fails, autosync_ and known_hosts keep their
  // earlier state and the caller gets an empty config with the error.
  if (base::Error err = base::WriteFileAtomic(settings_path_, w.str(), 0600)) {
    return {
        {},
        base::Error::WithCause(base::Sprintf("save %s: %s", settings_path_, err.Message()), err)};
  }
  autosync_ = on;
  // Switching off also writes, with an empty list, since Run skips its passes from then on. If
  // this write fails the new flag stays in force, and the error is returned beside the config.
  base::Error err = WriteLocked(on ? Authorities() : std::vector<sshtrust::Authority>{});
  return {{autosync_, known_hosts_path_}, err};
}

base::Result<std::shared_ptr<SSHTrustRuntime>> NewSSHTrustRuntime(
    base::TaskGroup& tasks, std::shared_ptr<daemon::StateStore> store, std::string settings_path,
    std::string known_hosts_path, std::uint32_t euid) {
  auto runtime = std::make_shared<SSHTrustRuntime>(store, std::move(settings_path),
                                                   std::move(known_hosts_path), euid);
  // The runtime owns a reference to the store, and the store holds the observer; a strong capture
  // would form a cycle that keeps both alive.
  std::weak_ptr<SSHTrustRuntime> weak = runtime;
  store->SetSSHHostAuthoritiesObserver([weak] {
    if (auto r = weak.lock()) r->Notify();
  });
  // The first pass runs at once with the store's current list.
  runtime->Notify();
  // File work under the runtime's lock, which the routes also wait for: a thread of its own.
  if (base::Error err = tasks.SpawnThread([runtime](base::Context c) { runtime->Run(c); })) {
    // The observer remains set in the store, but once the runtime is gone its weak pointer no
    // longer locks and a call does nothing.
    return err;
  }
  return runtime;
}

}  // namespace corvane::runtime
