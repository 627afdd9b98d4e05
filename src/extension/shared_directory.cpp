/*
 * Finds the home directory and uid of whoever is at the console and turns them into the shared
 * folder's path. ForConsoleUser first copies the override; when one is set the named account
 * decides, otherwise the active session of seat0 does. Both ways end in LookUp, which reads the
 * passwd database.
 */
#include "extension/shared_directory.h"

#include <pwd.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "paths/paths.h"

namespace corvane::extension {
namespace {

std::mutex override_mu;
std::optional<DaemonSharedDirectory::Override> override_value;

struct Account {
  uid_t uid;
  std::string home;
};

// A non-null name wins; with a null name, uid must hold a value, since it is dereferenced. pw_dir
// points into buf, so the home is copied into the Account before buf goes away.
std::optional<Account> LookUp(const char* name, std::optional<uid_t> uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = name ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                      : ::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return Account{found->pw_uid, found->pw_dir};
}

}  // namespace

void DaemonSharedDirectory::SetOverride(std::optional<Override> o) {
  std::lock_guard lk(override_mu);
  override_value = std::move(o);
}

std::string DaemonSharedDirectory::Directory(std::string_view home) {
  return paths::SharedFolderFor(home);
}

std::optional<SharedDirectory> DaemonSharedDirectory::ForConsoleUser() {
  std::optional<Override> o;
  {
    // Copied out so that the passwd lookup below runs without the lock.
    std::lock_guard lk(override_mu);
    o = override_value;
  }
  if (o) {
    auto account = LookUp(o->user.c_str(), std::nullopt);
    if (!account) return std::nullopt;
    // The account is needed even when the path is given, because the uid comes from it.
    return SharedDirectory{o->path.empty() ? Directory(account->home) : o->path, account->uid};
  }
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) return std::nullopt;
  // The display manager's own session (a greeter) is nobody at the console.
  char* cls = nullptr;
  // A class that cannot be read counts as an ordinary session, not as a greeter.
  const bool greeter = sd_session_get_class(session, &cls) >= 0 && cls != nullptr &&
                       std::strcmp(cls, "greeter") == 0;
  std::free(cls);
  std::free(session);
  if (greeter) return std::nullopt;
  auto account = LookUp(nullptr, uid);
  if (!account) return std::nullopt;
  return SharedDirectory{Directory(account->home), uid};
}

}  // namespace corvane::extension
