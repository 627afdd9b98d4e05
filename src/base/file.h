#pragma once
// Files the daemon owns: written atomically, private files 0600, private folders 0700.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// Writes data to path so that readers see the old or the new content, never a mix: a
// temporary file created 0600 in the same folder, write, fsync, chmod to mode, rename over
// path, fsync the folder. The temporary file is removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Replaces path with data through a temporary file of our own beside it, named temp_prefix
// and 12 random hex digits (created exclusively, never through a symlink): write, fsync,
// chmod to mode, rename over path. For files whose temporary name others can recognise; the
// temporary file is removed on failure.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                  std::string_view temp_prefix);

// A regular file's content and permission bits, for files that are replaced in place.
struct RegularFile {
  std::string content;
  mode_t mode = 0;
};
// Reads path when it is a regular file of at most max_size bytes (also while reading: it may
// grow); none when it does not exist. Never blocks on a FIFO or takes a terminal.
Result<std::optional<RegularFile>> ReadRegularFile(const std::string& path, std::uint64_t max_size);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates path and any missing parents with mode (0700 for private folders); folders that
// exist already are left as they are.
Error MkdirAll(const std::string& path, mode_t mode = 0700);

// The folder part of a path ("/a/b" -> "/a", "b" -> ".", "/b" -> "/").
std::string Dirname(std::string_view path);
// path joined with name by one "/".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace corvane::base
