#pragma once
// The managed block of "@cert-authority" lines in a user's SSH known-hosts file: built from the
// network map's SSH host certificate authorities, merged around the user's own lines, and
// written atomically only when the content changes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::sshtrust {

// An SSH host certificate authority and the host patterns it may sign for.
struct Authority {
  std::string public_key;          // "public_key": key type, a space, Base64 key data
  std::vector<std::string> hosts;  // "hosts"

  friend bool operator==(const Authority&, const Authority&) = default;
};

inline constexpr std::string_view kBeginLine =
    "# BEGIN Corvane SSH (managed by the Corvane client, do not edit)";
inline constexpr std::string_view kEndLine = "# END Corvane SSH";

// The managed block, or the empty text when no authority is usable. Keys with line breaks or
// the block's begin or end text, and host patterns that are not plain names, addresses or
// "[host]:port" are dropped.
std::string Block(const std::vector<Authority>& authorities);

// content with its first managed block replaced by block (appended when there is none; removed
// when block is empty). Everything outside the block is kept byte for byte.
std::string Merge(std::string_view content, std::string_view block);

// Writes the block for authorities into the file at path (symbolic links resolved). Returns
// whether the file changed; nothing is written when the content would stay the same.
base::Result<bool> Write(const std::string& path, const std::vector<Authority>& authorities);

// Refuses a path that someone other than root or uid could redirect or change: the file (when it
// exists) must not be a symbolic link, must be owned by root or uid and not group- or
// other-writable; every existing ancestor folder must not be a symbolic link, must be owned by
// root or uid and not group- or other-writable. Missing parts are skipped. A daemon running as
// root checks its known-hosts path with this before it writes, so that nobody can point it at a
// system file.
base::Error RequireRootOnlyPath(const std::string& path, std::uint32_t uid);

}  // namespace corvane::sshtrust
