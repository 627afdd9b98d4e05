#pragma once
// Session recordings in the asciicast v2 format: a JSON header line, then one JSON event line
// [time, code, data] per piece of output ("o") or terminal resize ("r"). Recordings go to
// files in the recording directory, or, wrapped, to the daemon's standard error. Every
// session has one byte budget shared by all of its recordings.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace corvane::pam {

// "file" (the default), "stderr" or "off".
using RecordingMode = std::string;
inline constexpr std::string_view kRecordingFile = "file";
inline constexpr std::string_view kRecordingStderr = "stderr";
inline constexpr std::string_view kRecordingOff = "off";

// "" and "file" give "file"; "stderr" and "off" themselves; anything else fails.
base::Result<RecordingMode> ParseRecordingMode(std::string_view text);

inline constexpr std::int64_t kDefaultRecordingBudget = 268435456;  // 256 MiB

struct RecordingOptions {
  RecordingMode mode;
  std::string dir;
  std::int64_t max_bytes = 0;  // zero or negative: kDefaultRecordingBudget
  // Where stderr-mode lines go; empty: the daemon's standard error.
  std::function<base::Error(std::string_view)> stderr_sink;
};

// The bytes all recordings of one session may still write; may go below zero.
struct RecordingBudget {
  explicit RecordingBudget(std::int64_t bytes) : remaining(bytes) {}
  std::atomic<std::int64_t> remaining;
};
// A budget of max_bytes, or of kDefaultRecordingBudget when that is zero or negative.
std::shared_ptr<RecordingBudget> NewRecordingBudget(std::int64_t max_bytes);

extern const base::Error kErrRecordingUnavailable;  // "the gateway can't write recordings"
extern const base::Error kErrRecordingLimit;        // "the session reached its recording limit"
extern const base::Error kErrOutputNotRecorded;     // "the output was not recorded"

// The caller's part of the header; version and timestamp are the recording's own.
struct CastHeader {
  int width = 0;
  int height = 0;
  std::string title;
  std::map<std::string, std::string> env;
};

using RecordingClock = std::function<base::SystemTime()>;

class Recording {
 public:
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Opens the output; writes nothing. Fails with kErrRecordingLimit when the budget is used
  // up, and with kErrRecordingUnavailable when the directory or file cannot be made or the disk
  // is almost full. The file is created exclusively.
  static base::Result<std::unique_ptr<Recording>> CreateRecording(
      const RecordingOptions& opts, std::shared_ptr<RecordingBudget> budget, std::string name,
      bool onlcr, RecordingClock now);
  // CreateRecording and WriteHeader; a recording whose header fails is discarded.
  static base::Result<std::unique_ptr<Recording>> OpenRecording(
      const RecordingOptions& opts, std::shared_ptr<RecordingBudget> budget, std::string name,
      bool onlcr, const CastHeader& header, RecordingClock now);

  base::Error WriteHeader(const CastHeader& header);
  // Records output of stream 0 (stdout) or 1 (stderr). An incomplete UTF-8 character at the
  // end is held back for the next call. Returns the recording's failure, none while healthy.
  base::Error Output(int stream, std::string_view bytes);
  // A line of text as output, with CR LF.
  void Note(std::string_view text);
  void resize(std::uint32_t columns, std::uint32_t rows);
  base::Error Err() const;
  // Writes what is held back and the note (when not empty), then closes.
  void CloseWithNote(std::string_view text);
  // Closes and, in file mode, deletes the file: for a recording never used.
  void Discard();

  const std::string& name() const noexcept { return name_; }

  // The longest prefix of b that does not end inside a UTF-8 character.
  static std::size_t CompleteUTF8Prefix(std::string_view b);

 private:
  Recording() = default;
  void EventLocked(std::string_view code, std::string_view data);
  void WriteLineLocked(const std::string& line);
  void FailLocked(const base::Error& err, double time);
  std::size_t StderrPartLocked(std::string_view code, std::string_view data, double time);
  std::string OnlcrLocked(int stream, std::string_view b);
  double EventTimeLocked() const;
  void CloseOutputLocked();

  std::string name_;
  RecordingMode mode_;
  int fd_ = -1;  // file mode
  std::function<base::Error(std::string_view)> stderr_;
  std::string dir_;
  base::SystemTime started_{};
  RecordingClock now_;
  std::shared_ptr<RecordingBudget> budget_;
  std::int64_t since_stat_ = 0;
  bool stopped_ = false;
  bool closed_ = false;
  base::Error failure_;
  std::string partial_[2];
  bool onlcr_ = false;
  bool last_cr_[2] = {false, false};
  mutable std::mutex mu_;
};

}  // namespace corvane::pam
