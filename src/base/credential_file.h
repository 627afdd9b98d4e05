#pragma once
// Secrets kept in files (proxy credentials, signer tokens).

#include <string>

#include "base/error.h"

namespace corvane::base {

// The largest credential file accepted, in bytes.
inline constexpr std::size_t kMaxCredentialFileSize = 65536;

// The file's content with surrounding white space removed. The file must be a regular file
// of at most kMaxCredentialFileSize bytes whose trimmed content is not empty; with
// private_file, no permission bit for group or others may be set. Open and status errors are
// returned as they are.
Result<std::string> ReadCredentialFile(const std::string& path, bool private_file);

}  // namespace corvane::base
