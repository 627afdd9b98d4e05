#pragma once
// Bounded HTTP/1.1 message parsing over bytes already read: the one place where bytes from a
// peer are framed into heads and bodies, for the server (requests) and the client transport
// (responses). Every buffer it asks its caller to keep has a maximum; a message that needs more
// fails. No I/O and no coroutines here, so the fuzzer can drive it.
//
//   H1Parser p(H1Parser::Kind::kRequest, limits);
//   auto n = p.ParseHead(buffered, eof);      // bytes consumed; HeadDone() once complete
//   auto step = p.ParseBody(buffered, out, eof);  // {consumed, produced}; Done() at the end

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "http/header.h"

namespace corvane::http {

// A head that is too large, a chunk line or trailer part that is too long, or a body over the
// caller's limit.
extern const base::Error ErrTooLarge;  // "http: message too large"
// Anything else the parser refuses: bad syntax, ambiguous framing.
extern const base::Error ErrMalformed;  // "http: malformed message"

struct MessageHead {
  std::string method;  // requests
  std::string target;  // requests
  int status = 0;      // responses
  std::string reason;  // responses
  int version_major = 1;
  int version_minor = 1;
  Header header;  // names in canonical form
  bool keep_alive = true;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  // Responses: the body runs to the end of the connection.
  bool until_close = false;
};

class H1Parser {
 public:
  enum class Kind { kRequest, kResponse };
  struct Limits {
    std::size_t header_bytes = 1 << 20;
    // A chunk-size line with its extensions.
    std::size_t chunk_line = 4096;
    // The last chunk with the trailer part.
    std::size_t trailer_bytes = 64 << 10;
    // None: no limit.
    std::optional<std::uint64_t> body_bytes;
    // Fields of the head, and tokens of its Connection fields (each names a field that a
    // proxy removes); more fail with ErrTooLarge. None: no limit.
    std::optional<std::size_t> header_fields;
    std::optional<std::size_t> connection_tokens;
  };

  H1Parser(Kind kind, Limits limits);
  ~H1Parser();
  H1Parser(const H1Parser&) = delete;
  H1Parser& operator=(const H1Parser&) = delete;

  // Responses: the request was HEAD, so the response has no body whatever its header says.
  void SetHeadRequest();

  // The most unparsed bytes the caller needs to hold for the current step; the caller stops
  // reading more once it holds that many.
  std::size_t BufferLimit() const;

  // Parses the head from the start of data; returns the bytes consumed. Fewer than all with
  // HeadDone() false means more data is needed (the caller keeps the rest). eof: no more data
  // will come.
  base::Result<std::size_t> ParseHead(std::span<const std::uint8_t> data, bool eof);
  bool HeadDone() const noexcept { return head_done_; }
  const MessageHead& head() const noexcept { return head_; }

  struct BodyStep {
    std::size_t consumed = 0;  // from data
    std::size_t produced = 0;  // into out
  };
  // Decodes body bytes from data into out. Done() once the body (and its trailer part) ended.
  base::Result<BodyStep> ParseBody(std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
                                   bool eof);
  bool Done() const noexcept { return done_; }
  const Header& Trailers() const noexcept { return trailers_; }

 private:
  struct Impl;
  base::Error CheckHead();
  Kind kind_;
  Limits limits_;
  std::unique_ptr<Impl> impl_;
  MessageHead head_;
  Header trailers_;
  bool head_done_ = false;
  bool done_ = false;
  bool head_request_ = false;
};

}  // namespace corvane::http
