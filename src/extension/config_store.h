#pragma once
// The tunnel configurations users saved with the tunnel host: one file per user,
// <folder>/<uid>.json, root's and 0600 in a 0700 folder, replaced whole at every change. A
// user reaches only their own list. A file that does not parse is moved aside
// (<uid>.json.unreadable-<seconds>) and logged, and that user starts again with none.
//
//   ConfigurationStore store("/var/lib/corvane-extension/configurations");
//   auto saved = store.Save(uid, config);   // a new one gets its identifier here
//   auto all = store.All(uid);
//
// Thread-safe: every call holds the store's lock while it reads or writes.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "extshared/configuration.h"

namespace corvane::extension {

// The error texts clients see after "error:".
inline constexpr const char* kNotFound = "not-found";

class ConfigurationStore {
 public:
  static constexpr std::size_t kMaxPerUser = 16;

  explicit ConfigurationStore(std::string folder);

  const std::string& Folder() const { return folder_; }

  // In the order they were first saved.
  base::Result<std::vector<extshared::TunnelConfiguration>> All(uid_t uid);
  base::Result<extshared::TunnelConfiguration> Load(uid_t uid, const std::string& id);
  // A configuration without an identifier is added with a new one; one with an identifier
  // replaces the stored one of that identifier and kind (kNotFound when there is none).
  base::Result<extshared::TunnelConfiguration> Save(uid_t uid,
                                                    extshared::TunnelConfiguration config);
  // The removed configuration; kNotFound when there is none.
  base::Result<extshared::TunnelConfiguration> Remove(uid_t uid, const std::string& id);

 private:
  std::vector<extshared::TunnelConfiguration>& ListOf(uid_t uid);
  base::Error Write(uid_t uid, const std::vector<extshared::TunnelConfiguration>& list);
  std::string PathOf(uid_t uid) const;

  const std::string folder_;
  std::mutex mu_;
  std::map<uid_t, std::vector<extshared::TunnelConfiguration>> cache_;
};

}  // namespace corvane::extension
