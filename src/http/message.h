#pragma once
// HTTP requests, responses and bodies as the server, the client transport and the reverse
// proxy pass them around. Bodies and writers are asynchronous: every call on them runs on the
// executor of the connection (or the task) that owns them.
//
//   boost::asio::awaitable<void> Serve(http::ResponseWriter& w, http::Request& r) {
//     w.header().Set("Content-Type", "text/plain");
//     w.WriteHeader(200);
//     co_await w.Write(http::AsBytes("hello"));
//   }

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "http/header.h"

namespace corvane::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// The end of a body.
extern const base::Error ErrBodyEOF;  // "EOF"
// A read passed the deadline set through the response writer.
extern const base::Error ErrReadDeadline;  // "i/o timeout"
// The connection or stream ended under a request.
extern const base::Error ErrConnClosed;  // "http: connection closed"
// A body was longer or shorter than its declared length, or its framing was broken.
extern const base::Error ErrBodyFraming;  // "http: malformed body"
// Hijack on a connection that cannot be taken over (HTTP/2, or already written to).
extern const base::Error ErrNotHijackable;  // "http: connection can't be taken over"

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A request or response body. Read returns at least one byte, or an error: ErrBodyEOF at the
// end. Close ends it early (the rest is discarded or the stream reset).
class Body {
 public:
  virtual ~Body() = default;
  virtual Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
  virtual void Close() {}
  // Trailer fields; complete once Read has returned ErrBodyEOF.
  virtual const Header& Trailers() const;
};

// Reads the whole body up to limit bytes; more than limit fails with ErrBodyFraming.
Task<base::Result<std::string>> ReadAll(Body& body, std::size_t limit);

struct Request {
  std::string method;
  // The request target as received: the path and query, "*", or an authority for CONNECT.
  std::string target;
  std::string path;       // percent-decoded
  std::string raw_path;   // as received, before decoding
  std::string raw_query;  // without "?"
  int proto_major = 1;
  int proto_minor = 1;
  std::string scheme;  // "https" for client requests
  std::string host;    // Host header or :authority
  Header header;
  Header trailer;
  // Absent for no body.
  std::shared_ptr<Body> body;
  // Bytes of body, or -1 when unknown (chunked or HTTP/2 without a length).
  std::int64_t content_length = 0;
  // Ends when the client went away or the stream was reset.
  base::Context ctx;
  base::AddrPort remote_addr;
  // Client side: called once the request head was written to the server.
  std::function<void()> wrote_headers;
  // The client asked to wait for 100 Continue before its body (Expect: 100-continue, which the
  // server answers when the body is first read). Client side: Expect goes out and the body
  // waits for the server's 100, its final answer, or the transport's expect-continue time-out.
  bool expect_continue = false;

  // The request's URL query: the first value of key (decoded) and whether it is present.
  std::pair<std::string, bool> QueryValue(std::string_view key) const;
  // Every value of key, decoded.
  std::vector<std::string> QueryValues(std::string_view key) const;
};

class HijackedConn;

struct Response {
  int status = 0;
  int proto_major = 1;
  Header header;
  std::shared_ptr<Body> body;  // never absent: an empty body at least
  std::int64_t content_length = -1;
  // 101 to a request that asked to upgrade: the connection, now in the new protocol.
  std::shared_ptr<HijackedConn> upgraded;
};

// A connection taken over from the HTTP/1.1 server, with the bytes it had read ahead.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
  virtual Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
  virtual Task<base::Error> Write(std::span<const std::uint8_t> buf) = 0;
  virtual void Close() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sent after the body: HTTP/2 trailers or the trailer part of a chunked HTTP/1.1 body.
  virtual Header& Trailer() = 0;
  // A final code is sent with the first Write or Flush (or at the end); 1xx codes go out
  // at once. Later final codes are ignored.
  virtual void WriteHeader(int code) = 0;
  virtual Task<base::Result<std::size_t>> Write(std::span<const std::uint8_t> buf) = 0;
  virtual Task<base::Error> Flush() = 0;
  // The response controller: read deadline of the request (its body), MonoTime{} for none.
  virtual void SetReadDeadline(base::MonoTime t) = 0;
  // Takes the HTTP/1.1 connection over; the writer is unusable afterwards.
  virtual base::Result<std::unique_ptr<HijackedConn>> Hijack() { return ErrNotHijackable; }
  // Ends the response abnormally: the HTTP/1.1 connection is closed, the HTTP/2 stream reset.
  virtual void Abort() = 0;
  // The writer this one wraps, if any.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// Status line text of a code ("Not Found"); empty for unknown codes.
std::string_view StatusText(int code);

// Percent-decodes a path; nullopt when an escape is malformed.
std::optional<std::string> UnescapePath(std::string_view raw);

}  // namespace corvane::http
