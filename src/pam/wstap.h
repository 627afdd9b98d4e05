#pragma once
// A passive WebSocket (RFC 6455) frame parser over a copy of the bytes relayed in one
// direction: it reassembles the data messages it is asked for and hands each to a callback,
// without ever changing, delaying or failing the relayed stream. When the observer decides the
// stream must stop, the tap says where to cut the bytes so that the peer gets whole frames only,
// and CutReader applies that cut.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "http/message.h"

namespace corvane::pam {

inline constexpr std::int64_t kDefaultWSMessageLimit = 1048576;

class WsTap {
 public:
  // Each complete data message that is not skipped; the bytes are valid only during the call.
  std::function<void(std::span<const std::uint8_t>)> on_message;
  // Called once when the tap gives up on framing it cannot follow (not for a cut).
  std::function<void()> on_stop;
  // From the first (unmasked) payload byte: whether a data message is collected. Without a
  // filter every data message is.
  std::function<bool(std::uint8_t)> accept;
  // Largest frame payload and largest message; zero or negative: kDefaultWSMessageLimit.
  std::int64_t max_message = 0;

  // Observes the next bytes of the stream; always takes them all.
  std::size_t Write(std::span<const std::uint8_t> b);

  // From on_message: cut before the frame being parsed (the message is not delivered).
  void CutBefore();
  // From on_message: cut just past the frame being parsed.
  void CutAfter();

  std::int64_t Limit() const { return max_message > 0 ? max_message : kDefaultWSMessageLimit; }
  bool Broken() const { return broken_; }
  bool Cutting() const { return cutting_; }
  // Offset within the bytes of the current Write at which the relayed bytes end.
  std::int64_t CutAt() const { return cut_at_; }
  // The cut falls between whole messages: more frames may follow it.
  bool CutClean() const { return cut_clean_; }

 private:
  std::size_t ParseFrame();
  void AppendMessage(std::span<const std::uint8_t> payload, bool final);
  void Stop();

  std::string buf_;
  std::string message_;
  bool in_message_ = false;
  bool skipping_ = false;
  std::uint64_t discard_ = 0;
  bool broken_ = false;
  std::int64_t frame_start_ = 0;
  std::int64_t frame_end_ = 0;
  bool opens_message_ = false;
  bool cutting_ = false;
  std::int64_t cut_at_ = 0;
  bool cut_clean_ = false;
};

// A source of relayed bytes: a connection's read (at least one byte, or an error).
using ReadFunc = std::function<http::Task<base::Result<std::size_t>>(std::span<std::uint8_t>)>;

// Reads through a tap and ends the stream where the tap asks for a cut.
class CutReader {
 public:
  CutReader(ReadFunc r, WsTap& tap) : r_(std::move(r)), tap_(tap) {}
  // After a cut: http::ErrBodyEOF.
  http::Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  bool Done() const { return done_; }

 private:
  ReadFunc r_;
  WsTap& tap_;
  bool done_ = false;
};

}  // namespace corvane::pam
