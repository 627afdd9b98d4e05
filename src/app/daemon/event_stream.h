#pragma once
// The daemon's server-sent events, read from the body of one never-ending GET: the line
// parser, the incremental reader that skips the answer head and undoes chunked coding, and
// the RFC 3339 timestamps every daemon record carries. Pure, so it can be fuzzed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/time_point.h"

namespace corvane::app::daemon {

struct SSEEvent {
  std::string type;  // the last "event:" name, "message" when none was given
  std::string data;  // data lines joined with "\n"
  friend bool operator==(const SSEEvent&, const SSEEvent&) = default;
};

// Assembles events from lines (without their line break). Only "event:" and "data:" count;
// comments, "id:", "retry:", unknown fields and chunk-size lines are ignored.
class SSEParser {
 public:
  std::optional<SSEEvent> Feed(std::string_view line);

 private:
  std::string event_type_;
  std::vector<std::string> data_lines_;
};

// Undoes chunked transfer coding a piece at a time. After the last chunk everything is
// ignored. Throws TransportError(kBadServerResponse) on malformed coding.
class ChunkDecoder {
 public:
  // Appends the data bytes found in input to out.
  void Feed(std::string_view input, std::string& out);
  bool Finished() const { return state_ == State::kDone; }

 private:
  enum class State { kSizeLine, kData, kDataEnd, kDone };
  State state_ = State::kSizeLine;
  std::string line_;
  std::uint64_t remaining_ = 0;
};

// Turns the raw bytes of an event-stream answer into events: waits for the head's empty line,
// then, when the head says chunked, de-chunks the body, splits it into lines (LF or CR LF)
// and parses them. A partial line longer than the answer cap fails as a bad answer.
class EventStreamReader {
 public:
  // Appends the events completed by these bytes to out.
  void Feed(std::string_view bytes, std::deque<SSEEvent>& out);

 private:
  void FeedBody(std::string_view body, std::deque<SSEEvent>& out);
  bool head_done_ = false;
  bool chunked_ = false;
  std::string head_;
  std::string lines_;
  ChunkDecoder chunks_;
  SSEParser parser_;
};

// RFC 3339 date-time: YYYY-MM-DDThh:mm:ss, an optional fraction of 1 to 9 digits (kept to the
// microsecond), and Z or
// +hh:mm / -hh:mm. Upper-case T and Z only. Stateless, so safe from any thread.
class RFC3339Parser {
 public:
  static std::optional<TimePoint> Date(std::string_view text);
};

}  // namespace corvane::app::daemon
