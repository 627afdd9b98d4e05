#pragma once
// The gateway's private files: the atomic writer, the strict reader of key files, and the
// free-space guard of the recording directory.

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::pam {

// The largest key file ReadPrivateKeyFile accepts, in bytes.
inline constexpr std::size_t kMaxPrivateKeyFileSize = 65536;

// Writes data to dir/name atomically as a 0600 file, creating dir (0700) where missing.
base::Error WritePrivateFile(const std::string& dir, std::string_view name, std::string_view data);

// A key file's bytes. The file must be a regular file, not readable by group or others, and
// at most kMaxPrivateKeyFileSize bytes. The messages name no path: callers add it.
base::Result<std::string> ReadPrivateKeyFile(const std::string& path);

// True when the file system holding dir has less than 5 % of its size, or less than 64 MiB,
// available to unprivileged users; false when it cannot be asked.
bool LowOnSpace(const std::string& dir);

}  // namespace corvane::pam
