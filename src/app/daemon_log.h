#pragma once
// The daemon's output in the application: DaemonLogForwarder cuts the bytes of the daemon's
// standard output and error into lines, logs each one at the level its "level=" marker names
// (category "Daemon") and writes it to the daemon log file, a RotatingLogFile with one backup.
//
//   RotatingLogFile file(folder + "/corvane-sdwan.log");
//   DaemonLogForwarder forwarder(app_log.For("Daemon"), &file);
//   forwarder.Consume(chunk);   // as the pipe delivers
//   forwarder.Flush();          // once the child has ended: the unterminated rest

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "base/error.h"

namespace corvane::app {

// A text file of lines that moves to "<name>.1.<ext>" (replacing the older backup) before a
// line would take it past max_bytes; a single longer line is written whole. The folder is
// 0700 and the files 0600, re-applied whenever the file is opened. A failure to prepare, open
// or write makes it unavailable: lines are dropped until Reopen. Thread-safe.
class RotatingLogFile {
 public:
  static constexpr std::uint64_t kMaxBytes = 5'242'880;

  explicit RotatingLogFile(std::string path, std::uint64_t max_bytes = kMaxBytes);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes the line and a LF.
  void Append(std::string_view line);
  // The same for several lines, with one write where no rotation comes between them.
  void AppendLines(const std::vector<std::string_view>& lines);
  // Closes the file and forgets an earlier failure: the next line opens it again.
  void Reopen();
  bool Unavailable() const;

  const std::string& Path() const { return path_; }
  // "corvane-sdwan.log" -> "corvane-sdwan.1.log".
  std::string RotatedPath() const;

  // Creates the folder (0700, with its parents) and an empty file (0600) when missing, and sets
  // those modes again on both.
  static base::Error PrepareFile(const std::string& path);

 private:
  int OpenedFd();
  void Write(std::string_view data);
  void Rotate();
  void Close();
  void AppendLocked(const std::string_view* lines, std::size_t count);

  const std::string path_;
  const std::uint64_t max_bytes_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool unavailable_ = false;
  ino_t inode_ = 0;
  dev_t dev_ = 0;
  std::string batch_;  // kept between writes: a flood does not map fresh pages every time
};

class DaemonLogForwarder {
 public:
  // A rest without a LF longer than this is taken as one line.
  static constexpr std::size_t kMaxPending = 16384;

  // file may be null: lines are only logged.
  DaemonLogForwarder(Logger logger, RotatingLogFile* file);

  // A chunk as the pipe delivered it. Any thread.
  void Consume(std::string_view chunk);
  // The unterminated rest, once the child has ended. Any thread.
  void Flush();

  // Cuts the complete lines out of buffer (the bytes before each LF) and, when more than
  // max_pending bytes remain, the rest as one line. Lines empty after trimming are dropped.
  static std::vector<std::string> TakeLines(std::string& buffer, std::size_t max_pending);
  // UTF-8 with U+FFFD for invalid sequences, white space trimmed at both ends; none when
  // nothing is left.
  static std::optional<std::string> Decode(std::string_view bytes);
  // " level=ERROR" or " level=WARN" anywhere: error; else " level=DEBUG": debug; else info.
  static LogLevel LogType(std::string_view line);

 private:
  // Lines cut from bytes: views of them, or of `owned` where invalid UTF-8 was replaced.
  struct Lines {
    std::vector<std::string_view> views;
    std::deque<std::string> owned;
  };
  // The line of bytes without its LF, decoded and trimmed, unless nothing is left.
  static void AddLine(std::string_view bytes, Lines& lines);
  // Each line of text, which ends in a LF.
  static void CutComplete(std::string_view text, Lines& lines);
  void Emit(const std::vector<std::string_view>& lines);

  Logger logger_;
  RotatingLogFile* file_;
  std::mutex mu_;
  std::string pending_;
};

}  // namespace corvane::app
