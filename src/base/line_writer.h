#pragma once
// Whole lines onto a shared output: the audit log and the connection log both write JSON lines
// to standard output, and one process-wide lock keeps their lines from interleaving.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::base {

// Writes bytes in one call (all of them, or an error).
using WriteFunc = std::function<Error(std::string_view)>;

// A WriteFunc onto a file descriptor (standard output: 1).
WriteFunc FdWriter(int fd);
// The same, except that it waits for room before each write and gives up with give_up's error
// once give_up ends: a reader that stopped reading cannot hold the writer for ever. It writes
// whole lines in pieces of at most PIPE_BUF bytes, which a pipe with room takes whole without
// blocking, so giving up leaves no torn line (unless a line is longer than that).
WriteFunc FdWriter(int fd, Context give_up);

// The lock every lineWriter holds around its write.
std::mutex& LineLock();

// Passes only whole lines on: bytes after the last line feed wait for a later Write. One
// writer per lineWriter; several lineWriters may share one output.
class LineWriter {
 public:
  explicit LineWriter(WriteFunc out) : out_(std::move(out)) {}
  // Takes all of bytes; returns the error of the write it caused, if any (the lines it held
  // are gone either way).
  Error Write(std::string_view bytes);

 private:
  WriteFunc out_;
  std::string pending_;
};

}  // namespace corvane::base
