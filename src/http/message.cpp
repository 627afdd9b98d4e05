/*
 * Holds the error values that bodies and writers report, and the shared helpers for reading a
 * whole body, query strings, path escapes and status texts. Query lookups walk the raw query on
 * each call and decode it as they go, so nothing is cached in the request. The two decoders differ
 * on bad input: the query one keeps a malformed escape as text, while the path one rejects the
 * whole path.
 */
#include "http/message.h"

#include "base/format.h"

namespace corvane::http {

// Callers tell these apart with Is, so an error that wraps one through "%w" still matches.
const base::Error ErrBodyEOF = base::Error::New("EOF");
const base::Error ErrReadDeadline = base::Error::New("i/o timeout");
const base::Error ErrConnClosed = base::Error::New("http: connection closed");
const base::Error ErrBodyFraming = base::Error::New("http: malformed body");
const base::Error ErrNotHijackable = base::Error::New("http: connection can't be taken over");

// The default for bodies without trailers: one empty header shared by them, which lives until the
// program ends, so the returned reference stays valid.
const Header& Body::Trailers() const {
  static const Header kNone;
  return kNone;
}

// Collects chunks of up to 16 KiB until the body reports its end. Any other error is passed on and
// the bytes gathered so far are dropped.
Task<base::Result<std::string>> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  std::uint8_t buf[16 << 10];
  for (;;) {
    auto n = co_await body.Read(std::span<std::uint8_t>(buf, sizeof buf));
    if (!n) {
      if (n.error().Is(ErrBodyEOF)) co_return out;
      co_return n.error();
    }
    // Checked before appending, so out never grows past limit. With limit 10 and 8 bytes held, a
    // read of 2 is accepted and a read of 3 fails.
    if (out.size() + *n > limit)
      co_return base::Errorf("%w: body over %d bytes", ErrBodyFraming, limit);
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

namespace {

// Value of one hex digit in either case, or -1, which callers use to detect a malformed escape.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a space, escapes are decoded; a malformed escape is kept as it is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && Unhex(s[i + 1]) >= 0 && Unhex(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, which is "A". An escape such as "%2G" fails the test above
      // and is copied one character at a time.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Calls f with each decoded key and its raw value until f returns false. Values stay encoded so
// that a lookup decodes just those it wants. "a=1&&b" yields ("a", "1") and then ("b", ""), the
// empty part being skipped.
template <class F>
void ForEachQuery(std::string_view q, F&& f) {
  while (!q.empty()) {
    std::string_view part = q;
    const auto amp = q.find('&');
    if (amp != std::string_view::npos) {
      part = q.substr(0, amp);
      q = q.substr(amp + 1);
    } else {
      q = {};
    }
    if (part.empty()) continue;
    std::string_view k = part;
    std::string_view v;
    // Splits at the first "=", so "k=a=b" has the value "a=b".
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    if (!f(QueryUnescape(k), v)) return;
  }
}

}  // namespace

// The flag separates a key that is present without a value from one that is absent, as both give
// an empty string. The walk stops at the first match.
std::pair<std::string, bool> Request::QueryValue(std::string_view key) const {
  std::pair<std::string, bool> out{"", false};
  ForEachQuery(raw_query, [&](const std::string& k, std::string_view v) {
    if (k != key) return true;
    out = {QueryUnescape(v), true};
    return false;
  });
  return out;
}

// Returns values in query order with duplicates kept, and an empty vector when the key is absent.
std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  ForEachQuery(raw_query, [&](const std::string& k, std::string_view v) {
    if (k == key) out.push_back(QueryUnescape(v));
    return true;
  });
  return out;
}

// Decodes one level of escapes: "%2541" becomes "%41". A "+" stays a plus here, unlike in a query.
std::optional<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must be there: "%4" at the end of the path is malformed.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = Unhex(raw[i + 1]);
    const int lo = Unhex(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The returned views point at string literals, so they may be kept for any length of time.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace corvane::http
