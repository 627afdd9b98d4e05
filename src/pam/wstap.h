#pragma once
// A passive WebSocket (RFC 6455) frame parser over a copy of the bytes relayed in one
// direction: it reassembles the data messages it is asked for and hands each to a callback,
// without ever changing, delaying or failing the relayed stream. When the observer decides the
// stream must stop, the tap says where to cut the bytes so that the peer gets whole frames only,
// and cutReader applies that cut.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "http/message.h"

namespace corvane::pam {

inline constexpr std::int64_t kDefaultWSMessageLimit = 1048576;

class wsTap {
 public:
  // Each complete data message that is not skipped; the bytes are valid only during the call.
  std::function<void(std::span<const std::uint8_t>)> onMessage;
  // Called once when the tap gives up on framing it cannot follow (not for a cut).
  std::function<void()> onStop;
  // From the first (unmasked) payload byte: whether a data message is collected. Without a
  // filter every data message is.
  std::function<bool(std::uint8_t)> accept;
  // Largest frame payload and largest message; zero or negative: kDefaultWSMessageLimit.
  std::int64_t maxMessage = 0;

  // Observes the next bytes of the stream; always takes them all.
  std::size_t Write(std::span<const std::uint8_t> b);

  // From onMessage: cut before the frame being parsed (the message is not delivered).
  void cutBefore();
  // From onMessage: cut just past the frame being parsed.
  void cutAfter();

  std::int64_t limit() const { return maxMessage > 0 ? maxMessage : kDefaultWSMessageLimit; }
  bool broken() const { return broken_; }
  bool cutting() const { return cutting_; }
  // Offset within the bytes of the current Write at which the relayed bytes end.
  std::int64_t cutAt() const { return cutAt_; }
  // The cut falls between whole messages: more frames may follow it.
  bool cutClean() const { return cutClean_; }

 private:
  std::size_t parseFrame();
  std::size_t consumeSkipped(std::uint64_t total);
  void appendMessage(std::span<const std::uint8_t> payload, bool final);
  void stop();

  std::string buf_;
  std::string message_;
  bool inMessage_ = false;
  bool skipping_ = false;
  std::uint64_t discard_ = 0;
  bool broken_ = false;
  std::int64_t frameStart_ = 0;
  std::int64_t frameEnd_ = 0;
  bool opensMessage_ = false;
  bool cutting_ = false;
  std::int64_t cutAt_ = 0;
  bool cutClean_ = false;
};

// A source of relayed bytes: a connection's read (at least one byte, or an error).
using ReadFunc = std::function<http::Task<base::Result<std::size_t>>(std::span<std::uint8_t>)>;

// Reads through a tap and ends the stream where the tap asks for a cut.
class cutReader {
 public:
  cutReader(ReadFunc r, wsTap& tap) : r_(std::move(r)), tap_(tap) {}
  // After a cut: http::ErrBodyEOF.
  http::Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  bool done() const { return done_; }

 private:
  ReadFunc r_;
  wsTap& tap_;
  bool done_ = false;
};

}  // namespace corvane::pam
