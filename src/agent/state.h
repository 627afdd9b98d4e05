#pragma once
// The account state this device keeps in its state directory (folders 0700, files 0600):
//
//   state.json                  the active account (State)
//   profiles/<id>/state.json    parked accounts, id = ProfileID(device id)
//   device_key.json             the WireGuard key used per account (DeviceKeys)
//
// Every file is replaced atomically: a reader, or a crash, sees the whole old or the whole
// new file. Nothing here locks: one task changes a state directory at a time.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::agent {

struct State {
  std::string controlplane_url;
  std::string device_id;
  std::string device_token;
  std::chrono::system_clock::time_point token_expires_at{};
  std::string overlay_ipv4;
  std::string private_key;  // Base64 WireGuard private key
  std::string account;      // the member's subject
  std::string tenant_id;
  std::string tenant_slug;
  std::string tenant_name;
  std::string email;
};

// The file's bytes: one compact JSON object, keys in the order of State's fields, the five
// account members left out when empty.
std::string EncodeState(const State& s);

// dir/state.json; a missing file is no state and no error.
base::Result<std::optional<State>> LoadState(const std::string& dir);
base::Error SaveState(const std::string& dir, const State& s);

// Creates dir (0700, with its parents) and replaces dir/name with data atomically: a new
// temporary file created 0600, written, synced, renamed over the target, and the folder
// synced. A failed write leaves no temporary file behind.
base::Error WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view data);

// Creates path and its parents 0700 and sets path's own mode to 0700 even when it existed.
base::Error EnsurePrivateDir(const std::string& path);

// The first 4 bytes of SHA-256 of the device id, as 8 lower-case hex digits.
std::string ProfileID(std::string_view device_id);
// Exactly 8 lower-case hex digits: a profile id can never name a path outside "profiles".
bool ValidProfileID(std::string_view id);
// dir/profiles/id, or "invalid profile id %q".
base::Result<std::string> ParkedDir(const std::string& dir, std::string_view id);

// Moves the active state into its profile folder and returns the profile id; no active
// state gives "" and no error.
base::Result<std::string> ParkActiveState(const std::string& dir);
// Moves a parked state back over the active one and removes its folder (best effort).
base::Error ActivateParkedState(const std::string& dir, std::string_view id);
base::Result<std::optional<State>> LoadParkedState(const std::string& dir, std::string_view id);
// Every parked state that loads, by profile id; broken or missing ones are skipped.
base::Result<std::map<std::string, State>> LoadParkedStates(const std::string& dir);
base::Error RemoveParkedState(const std::string& dir, std::string_view id);

// The device key remembered per account, so that enrolling the same account again reuses
// the same key.
struct DeviceKeys {
  std::map<std::string, std::string> keys;  // account -> Base64 private key

  std::string KeyFor(std::string_view account) const;
  // Nothing for an empty account or key.
  void Set(std::string_view account, std::string_view key);
  void Remove(std::string_view account);
  base::Error Save(const std::string& dir) const;
};

// dir/device_key.json; a missing file gives no keys.
base::Result<DeviceKeys> LoadDeviceKeys(const std::string& dir);

}  // namespace corvane::agent
