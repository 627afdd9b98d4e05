/*
 * Keeps the accounts of this device as JSON files and moves them between the active place and the
 * parked folders. Saves pass through WriteFileAtomic, which makes the folder private before it
 * writes. Parking and activating rename state.json instead of copying it, so the token and key in
 * it are not left behind in a second file. Each function that takes a profile id gets its path
 * from ParkedDir, which checks the id first. A missing file loads as empty, while other read or
 * decode failures are returned.
 */
#include "agent/state.h"

#include <dirent.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/json_decode.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"

namespace corvane::agent {

namespace jsond {
// These names are the keys Decode looks for, so they must stay equal to the ones EncodeState and
// DeviceKeys::Save write. A key renamed on one side only would not be read back.
CORVANE_RECORD(State, F<&State::controlplane_url>("controlplane_url"),
               F<&State::device_id>("device_id"), F<&State::device_token>("device_token"),
               F<&State::token_expires_at>("token_expires_at"),
               F<&State::overlay_ipv4>("overlay_ipv4"), F<&State::private_key>("private_key"),
               F<&State::account>("account"), F<&State::tenant_id>("tenant_id"),
               F<&State::tenant_slug>("tenant_slug"), F<&State::tenant_name>("tenant_name"),
               F<&State::email>("email"))
CORVANE_RECORD(DeviceKeys, F<&DeviceKeys::keys>("keys"))
}  // namespace jsond

namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kKeyFile = "device_key.json";

// The error number is a parameter because its source differs: errno after chmod or opendir, the
// error_code's value after remove_all.
base::Error PathErr(std::string_view op, const std::string& path, int err) {
  return base::Errorf("%s %s: %w", op, path, base::Error::FromErrno(err));
}

base::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Errorf("rename %s %s: %w", from, to, base::Error::FromErrno(errno));
  return {};
}

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return PathErr("remove", path, ec.value());
  return {};
}

}  // namespace

std::string EncodeState(const State& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("controlplane_url", s.controlplane_url);
  w.Member("device_id", s.device_id);
  w.Member("device_token", s.device_token);
  // The time is written as a key and then a value because it needs WireTime's format rather than a
  // plain member.
  w.Key("token_expires_at");
  w.WireTime(s.token_expires_at);
  w.Member("overlay_ipv4", s.overlay_ipv4);
  w.Member("private_key", s.private_key);
  w.MemberOmitEmpty("account", s.account);
  w.MemberOmitEmpty("tenant_id", s.tenant_id);
  w.MemberOmitEmpty("tenant_slug", s.tenant_slug);
  w.MemberOmitEmpty("tenant_name", s.tenant_name);
  w.MemberOmitEmpty("email", s.email);
  w.EndObject();
  return w.Take();
}

base::Error EnsurePrivateDir(const std::string& path) {
  if (base::Error err = base::MkdirAll(path, 0700)) return err;
  // mkdir's mode is cut by the umask and does nothing to a folder that already exists, so the mode
  // is set again here. Parents do not get this second step.
  if (::chmod(path.c_str(), 0700) != 0) return PathErr("chmod", path, errno);
  return {};
}

base::Error WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view data) {
  if (base::Error err = EnsurePrivateDir(dir)) return err;
  return base::WriteFileAtomic(base::JoinPath(dir, name), data, 0600);
}

base::Result<std::optional<State>> LoadState(const std::string& dir) {
  const std::string path = base::JoinPath(dir, kStateFile);
  auto data = base::ReadFile(path);
  if (!data) {
    // Only ENOENT means that no account is stored. A permission or I/O error is passed on, so a
    // caller does not take an unreadable account for an absent one.
    if (data.error().IsErrno(ENOENT)) return std::optional<State>();
    return data.error();
  }
  State s;
  if (base::Error err = jsond::Decode(*data, s)) return err;
  return std::optional<State>(std::move(s));
}

base::Error SaveState(const std::string& dir, const State& s) {
  return WriteFileAtomic(dir, kStateFile, EncodeState(s));
}

std::string ProfileID(std::string_view device_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(device_id.data()), device_id.size(), digest);
  // Four digest bytes give eight hex digits, the exact form ValidProfileID accepts.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

bool ValidProfileID(std::string_view id) {
  if (id.size() != 8) return false;
  // "0a1b2c3d" passes; "0A1B2C3D" fails on its capitals and "../state", also eight characters
  // long, fails on its first dot.
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<std::string> ParkedDir(const std::string& dir, std::string_view id) {
  if (!ValidProfileID(id)) return base::Errorf("invalid profile id %q", id);
  return base::JoinPath(base::JoinPath(dir, "profiles"), id);
}

base::Result<std::string> ParkActiveState(const std::string& dir) {
  auto state = LoadState(dir);
  if (!state) return state.error();
  // The outer Result tells whether loading worked, the inner optional whether there was a state at
  // all.
  if (!*state) return std::string();
  // States without a device id would all hash to one profile id and replace each other in the same
  // folder, so parking stops before a folder is made.
  if ((*state)->device_id.empty()) return base::Error::New("active state has no device id");
  const std::string id = ProfileID((*state)->device_id);
  auto parked = ParkedDir(dir, id);
  if (!parked) return parked.error();
  // EnsurePrivateDir sets the mode of the last folder only, hence one call for "profiles" and one
  // for the profile's own folder.
  if (base::Error err = EnsurePrivateDir(base::JoinPath(dir, "profiles"))) return err;
  if (base::Error err = EnsurePrivateDir(*parked)) return err;
  // The rename replaces a state parked earlier under the same id. If it fails, the active state
  // stays where it was.
  if (base::Error err =
          Rename(base::JoinPath(dir, kStateFile), base::JoinPath(*parked, kStateFile)))
    return err;
  return id;
}

base::Error ActivateParkedState(const std::string& dir, std::string_view id) {
  auto parked = ParkedDir(dir, id);
  if (!parked) return parked.error();
  // This replaces the active state.json, so an account that is to be kept must be parked first.
  // The parked folder goes only after the rename has worked; a failure, such as nothing parked
  // under this id, leaves both places as they were.
  if (base::Error err =
          Rename(base::JoinPath(*parked, kStateFile), base::JoinPath(dir, kStateFile)))
    return err;
  (void)RemoveAll(*parked);
  return {};
}

base::Result<std::optional<State>> LoadParkedState(const std::string& dir, std::string_view id) {
  auto parked = ParkedDir(dir, id);
  if (!parked) return parked.error();
  return LoadState(*parked);
}

base::Result<std::map<std::string, State>> LoadParkedStates(const std::string& dir) {
  std::map<std::string, State> out;
  const std::string profiles = base::JoinPath(dir, "profiles");
  DIR* d = ::opendir(profiles.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return PathErr("open", profiles, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    // Also drops "." and "..", which readdir lists.
    if (!ValidProfileID(name)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a valid name is skipped even when it
    // points to a folder.
    if (::lstat(base::JoinPath(profiles, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto state = LoadParkedState(dir, name);
    if (state && *state) out.emplace(name, std::move(**state));
  }
  return out;
}

base::Error RemoveParkedState(const std::string& dir, std::string_view id) {
  auto parked = ParkedDir(dir, id);
  if (!parked) return parked.error();
  // remove_all does not count a missing folder as an error, so removing the same profile twice
  // succeeds.
  return RemoveAll(*parked);
}

std::string DeviceKeys::KeyFor(std::string_view account) const {
  if (account.empty()) return "";
  auto it = keys.find(std::string(account));
  // An empty string means that no key is remembered; Set refuses empty keys, so it does not store
  // one that looks like this.
  return it == keys.end() ? "" : it->second;
}

void DeviceKeys::Set(std::string_view account, std::string_view key) {
  if (account.empty() || key.empty()) return;
  keys[std::string(account)] = std::string(key);
}

void DeviceKeys::Remove(std::string_view account) {
  keys.erase(std::string(account));
}

base::Error DeviceKeys::Save(const std::string& dir) const {
  base::JsonWriter w;
  w.BeginObject().Member("keys", keys).EndObject();
  return WriteFileAtomic(dir, kKeyFile, w.Take());
}

base::Result<DeviceKeys> LoadDeviceKeys(const std::string& dir) {
  DeviceKeys keys;
  auto data = base::ReadFile(base::JoinPath(dir, kKeyFile));
  if (!data) {
    // Other failures are errors, not an empty set: a caller that went on with an empty set and
    // saved it would wipe the remembered keys.
    if (data.error().IsErrno(ENOENT)) return keys;
    return data.error();
  }
  if (base::Error err = jsond::Decode(*data, keys)) return err;
  return keys;
}

}  // namespace corvane::agent
