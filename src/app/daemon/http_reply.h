#pragma once
// The daemon's HTTP/1.1 answers as the application reads them: one request per connection,
// the answer read until the server closes, then split into head and body here. Everything in
// this file is pure, so the parser can be fuzzed and tested without a socket.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::app::daemon {

// Failures of the transport other than a non-2xx status.
enum class TransportErrorKind {
  kTimedOut,           // a deadline passed
  kBadServerResponse,  // no head, a malformed chunked body, an answer over the size cap
  kCancelled,          // the request was cancelled before it could finish
  kNetwork,            // the socket's own error (missing socket, refused, reset)
};

class TransportError : public std::runtime_error {
 public:
  explicit TransportError(TransportErrorKind kind, std::error_code system = {});
  TransportErrorKind kind() const { return kind_; }
  // The system error of a kNetwork failure; empty otherwise.
  std::error_code SystemError() const { return system_; }

 private:
  TransportErrorKind kind_;
  std::error_code system_;
};

// A reply whose status is outside 200-299; the fields come from the daemon's JSON error body
// ({"ok":false,"code":...,"error":...,"reason":...}) when it has one.
class HTTPStatusError : public std::runtime_error {
 public:
  HTTPStatusError(std::int64_t status_code, std::optional<std::string> code,
                  std::optional<std::string> message, std::optional<std::string> reason);
  std::int64_t status_code;  // 0 when the status line could not be read
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> reason;
  // message when present, else "HTTP <status>"; also what what() returns.
  std::string ErrorDescription() const { return what(); }
};

struct ErrorBodyFields {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> reason;
};
// All three absent unless the body is a JSON object whose "code", "error" and "reason" are
// each absent, null or a string.
ErrorBodyFields ParseErrorBody(std::string_view body);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request bytes: request line, Host, caller headers, the JSON content headers when a body
// is given (an empty one included), Connection: close, the empty line, then the body.
std::string BuildRequest(std::string_view method, std::string_view path, const HeaderList& headers,
                         const std::optional<std::string>& body);

// Splits a whole answer (read to close); returns the body of a 2xx answer, throws
// TransportError(kBadServerResponse) or HTTPStatusError.
std::string ParseResponse(std::string_view raw);
// The second space-separated piece of the first line as a decimal integer.
std::optional<std::int64_t> ParseStatusCode(std::string_view head);
// A Transfer-Encoding header (any case) whose value names "chunked" anywhere.
bool IsChunked(std::string_view head);
// The size of a chunk-size line (without its CR LF): extensions after ";" dropped, spaces and
// tabs trimmed, hexadecimal with an optional sign; nothing when malformed, negative or too big.
std::optional<std::uint64_t> ParseChunkSize(std::string_view line);
// Strict chunked decoding; throws TransportError(kBadServerResponse).
std::string Dechunk(std::string_view body);

// Whether bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

}  // namespace corvane::app::daemon
