/*
 * Writes the bytes of one HTTP/1.1 request and takes a complete answer apart again. ParseResponse
 * drives the reading side: it cuts the answer at the first empty line, reads the status and the
 * transfer coding from the head, undoes chunking, and then either returns the body or turns it
 * into an HTTPStatusError. Broken framing goes through Bad, so it surfaces as a TransportError
 * instead. The functions keep no state between calls, and the string_view helpers return views
 * into the caller's buffer, which must outlive them.
 */
#include "app/daemon/http_reply.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>

namespace corvane::app::daemon {

namespace {

const char* KindText(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::kTimedOut:
      return "The request timed out.";
    case TransportErrorKind::kBadServerResponse:
      return "The daemon sent a bad answer.";
    case TransportErrorKind::kCancelled:
      return "The request was cancelled.";
    case TransportErrorKind::kNetwork:
      return "Could not reach the daemon.";
  }
  // Reached only by a value outside the enumerators, since each listed kind returns from the
  // switch.
  return "Transport error.";
}

// A default-constructed error_code has value 0 and tests false, so failures without a system error
// get the plain sentence and no empty parentheses.
std::string KindMessage(TransportErrorKind kind, std::error_code system) {
  std::string text = KindText(kind);
  if (system) text += " (" + system.message() + ")";
  return text;
}

std::string Description(std::int64_t status, const std::optional<std::string>& message) {
  return message ? *message : "HTTP " + std::to_string(status);
}

// Being [[noreturn]], it lets callers use a value straight after the check that calls it, as
// Dechunk does with *size.
[[noreturn]] void Bad() {
  throw TransportError(TransportErrorKind::kBadServerResponse);
}

// Lines of a head split at CR LF, empty ones dropped.
std::vector<std::string_view> HeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    // At the last line find gives npos, and substr(0, npos) then takes the whole rest, so a head
    // without a closing CR LF still yields its final line. The break must come before
    // remove_prefix, because npos + 2 would wrap round.
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return lines;
}

// Changes ASCII letters only and does not consult the locale, which is enough for header names and
// codings.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s, bool (*is_space)(char)) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A signed integer in base 10 or 16 with an optional sign; nothing on any other text or on
// overflow.
std::optional<std::int64_t> ParseInteger(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // The largest magnitude allowed: 2^63 - 1 for a positive number, 2^63 for a negative one.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, so value never passes limit or wraps. In base 10 with limit
    // 9223372036854775807 and value 922337203685477580, a next digit 7 gives (limit - 7) / 10 =
    // 922337203685477580 and passes, while 8 gives 922337203685477579 and is refused.
    if (value > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  if (negative) {
    // The magnitude 2^63 has no positive int64 form, so one is taken off before the cast and again
    // after the negation: 5 becomes -4 - 1 = -5, and 2^63 becomes the smallest int64.
    return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

TransportError::TransportError(TransportErrorKind kind, std::error_code system)
    : std::runtime_error(KindMessage(kind, system)), kind_(kind), system_(system) {}

// The base class is initialised before the members, so Description reads message while it is still
// whole; only then is it moved into the member of the same name.
HTTPStatusError::HTTPStatusError(std::int64_t status_code, std::optional<std::string> code,
                                 std::optional<std::string> message,
                                 std::optional<std::string> reason)
    : std::runtime_error(Description(status_code, message)),
      status_code(status_code),
      code(std::move(code)),
      message(std::move(message)),
      reason(std::move(reason)) {}

ErrorBodyFields ParseErrorBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return {};
  const auto& object = value.get_object();
  ErrorBodyFields fields;
  // Returns false only for a value of the wrong type. A missing or null key counts as success and
  // leaves out empty.
  auto member = [&](const char* key, std::optional<std::string>& out) {
    const auto* v = object.if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
  };
  if (!member("code", fields.code) || !member("error", fields.message) ||
      !member("reason", fields.reason)) {
    // Returns a fresh, empty result so that fields already filled are dropped:
    // {"code":"x","error":5} yields no code either.
    return {};
  }
  return fields;
}

std::string BuildRequest(std::string_view method, std::string_view path, const HeaderList& headers,
                         const std::optional<std::string>& body) {
  std::string out;
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: localhost\r\n");
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // Tests whether a body was given, not whether it has bytes, so an empty string still sends
  // Content-Length: 0.
  if (body) {
    out.append("Content-Type: application/json\r\n");
    out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  // Asks the server to close after answering. ParseResponse relies on that, as it takes everything
  // after the head as the body and does not look at Content-Length.
  out.append("Connection: close\r\n\r\n");
  if (body) out.append(*body);
  return out;
}

std::string ParseResponse(std::string_view raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) Bad();
  std::string_view head = raw.substr(0, end);
  std::string_view body_bytes = raw.substr(end + 4);
  // An unreadable status becomes 0, which lies outside 200-299 and so ends in the HTTPStatusError
  // below.
  std::int64_t status = ParseStatusCode(head).value_or(0);
  // De-chunking comes before the status check because an error body may be chunked too. As a
  // result, an error answer with broken chunks throws TransportError, not HTTPStatusError.
  std::string body = IsChunked(head) ? Dechunk(body_bytes) : std::string(body_bytes);
  if (status < 200 || status > 299) {
    ErrorBodyFields fields = ParseErrorBody(body);
    throw HTTPStatusError(status, std::move(fields.code), std::move(fields.message),
                          std::move(fields.reason));
  }
  return body;
}

std::optional<std::int64_t> ParseStatusCode(std::string_view head) {
  // The whole head is checked, so one malformed byte in a later header also makes the status
  // unreadable.
  if (!IsValidUtf8(head)) return std::nullopt;
  auto lines = HeadLines(head);
  if (lines.empty()) return std::nullopt;
  std::string_view line = lines.front();
  std::vector<std::string_view> pieces;
  while (!line.empty()) {
    std::size_t space = line.find(' ');
    std::string_view piece = line.substr(0, space);
    // Runs of spaces give empty pieces, which are skipped. "HTTP/1.1 200 OK" yields "HTTP/1.1" and
    // "200", and the loop stops there without splitting the reason phrase.
    if (!piece.empty()) pieces.push_back(piece);
    if (space == std::string_view::npos || pieces.size() == 2) break;
    line.remove_prefix(space + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  return ParseInteger(pieces[1], 10);
}

bool IsChunked(std::string_view head) {
  for (std::string_view line : HeadLines(head)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (name.empty() || value.empty()) continue;
    if (Lower(Trim(name, IsSpace)) != "transfer-encoding") continue;
    // A Transfer-Encoding line without the word does not end the search; a later one can still
    // match.
    if (Lower(value).find("chunked") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::uint64_t> ParseChunkSize(std::string_view line) {
  // Extensions after ";" are dropped; an empty first piece is skipped as the split would.
  std::size_t pos = line.find_first_not_of(';');
  // For "1A;name=x" this leaves "1A", which is 26. Text of only semicolons becomes empty, and
  // ParseInteger refuses that.
  line = pos == std::string_view::npos ? std::string_view{} : line.substr(pos);
  line = line.substr(0, line.find(';'));
  line = Trim(line, [](char c) { return c == ' ' || c == '\t'; });
  auto size = ParseInteger(line, 16);
  if (!size || *size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*size);
}

std::string Dechunk(std::string_view body) {
  std::string out;
  std::size_t cursor = 0;
  for (;;) {
    std::size_t line_end = body.find("\r\n", cursor);
    if (line_end == std::string_view::npos) Bad();
    auto size = ParseChunkSize(body.substr(cursor, line_end - cursor));
    if (!size) Bad();
    // The zero-size chunk ends the body; whatever follows its line is not examined.
    if (*size == 0) return out;
    const std::size_t data = line_end + 2;
    const std::size_t remaining = body.size() - data;
    const std::uint64_t n = *size;
    // The first test must come first, since it keeps remaining - n from wrapping below zero.
    // Comparing this way also avoids adding a huge n to an offset. The 2 is room for the CR LF
    // that closes the data.
    if (n > remaining || remaining - n < 2) Bad();
    if (body.compare(data + n, 2, "\r\n") != 0) Bad();
    out.append(body.substr(data, n));
    // For "3\r\nabc\r\n0\r\n" the size line ends at 1, data starts at 3, and the cursor moves to 3
    // + 3 + 2 = 8, where the "0" stands.
    cursor = data + n + 2;
  }
}

// Decodes each sequence to its code point, because lead and continuation bytes alone do not reveal
// overlong forms or surrogates. Empty input is valid.
bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off at the end and keeps the loop below within the buffer.
    if (bytes.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, ED A0 80
    // to 0xD800, and F4 90 80 80 to 0x110000. Two-byte overlongs are already gone, since C0 and C1
    // are not accepted as lead bytes.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace corvane::app::daemon
