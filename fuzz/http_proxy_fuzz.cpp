// The HTTP proxy's readers of client requests and upstream responses, and what it passes on:
// read piece by piece within the proxy's limits, a message agrees with Beast's reading of the
// same bytes, and once re-framed for the next hop it reads back as that one message with that
// body, whatever Connection named.
//
// Input: one byte of mode (bit 0: a response, bit 1: the answer to a HEAD request, the rest
// sizes the pieces), then the bytes of the message.

#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "http_feed.h"
#include "userspace/proxy_http_framing.h"

namespace {

using namespace fuzzhttp;
using namespace corvane;

std::optional<std::uint64_t> Length(boost::optional<std::uint64_t> n) {
  if (n) return *n;
  return std::nullopt;
}

// Collects what a serializer writes.
struct StringStream {
  std::string out;
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b);
         ++it) {
      const boost::asio::const_buffer piece = *it;
      out.append(static_cast<const char*>(piece.data()), piece.size());
      n += piece.size();
    }
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    error_code ec;
    return write_some(b, ec);
  }
};

// The rest of a message whose head p has read, passed on as the proxy does: out (its head
// already re-framed) written head first, then each piece of body as it is read. Returns
// false when the message cannot be read to its end.
template <bool isRequest>
bool PassOn(Reader& r, Input& in, http::parser<isRequest, http::buffer_body>& p,
            http::message<isRequest, http::buffer_body>& out, std::size_t piece, std::string& body,
            std::string& wire) {
  StringStream next;
  http::serializer<isRequest, http::buffer_body> sr(out);
  error_code ec;
  if (p.is_done()) {
    userspace::SetBodyPiece(out.body(), nullptr, 0, false);
    http::write(next, sr, ec);
    Check(!ec);
  } else {
    out.body().data = nullptr;
    out.body().more = true;
    http::write_header(next, sr, ec);
    Check(!ec);
    std::string buf(piece, '\0');
    while (!sr.is_done()) {
      if (!p.is_done()) {
        p.get().body().data = buf.data();
        p.get().body().size = buf.size();
        ec = Drive(r, in, p, Reader::Until::kDone);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return false;
        const std::size_t got = buf.size() - p.get().body().size;
        body.append(buf.data(), got);
        userspace::SetBodyPiece(out.body(), buf.data(), got, !p.is_done());
      } else {
        userspace::SetBodyPiece(out.body(), nullptr, 0, false);
      }
      http::write(next, sr, ec);
      if (ec == http::error::need_buffer) ec = {};
      Check(!ec);
    }
  }
  wire = std::move(next.out);
  return true;
}

// What the next hop reads: one message, the same body, nothing left over.
template <bool isRequest>
void ReadsBackAs(const std::string& wire, const std::string& body) {
  http::parser<isRequest, http::string_body> back;
  back.header_limit(std::numeric_limits<std::uint32_t>::max());
  back.body_limit(boost::none);
  back.eager(true);
  error_code ec;
  const std::size_t used = back.put(boost::asio::buffer(wire), ec);
  Check(!ec && back.is_done() && used == wire.size());
  Check(back.get().body() == body);
}

void Request(const std::uint8_t* data, std::size_t size, unsigned seed) {
  Reader r(userspace::kProxyClientLimits);
  Input in(data, size, seed);
  http::request_parser<http::buffer_body> p;
  r.Prepare(p);
  if (Drive(r, in, p, Reader::Until::kHead)) return;
  if (userspace::UnsettledRequestBody(p.get(), p.chunked())) return;
  http::request<http::buffer_body> out;
  out.base() = p.get().base();
  out.version(11);
  userspace::RemoveHopByHop(out);
  userspace::FrameRequest(out, p.chunked(), Length(p.content_length()));
  std::string body, wire;
  if (!PassOn(r, in, p, out, 1 + seed % 300, body, wire)) return;
  SameAsWhole<true>({reinterpret_cast<const char*>(data), size}, in.Pos() - r.Buffer().size(), body,
                    false);
  ReadsBackAs<true>(wire, body);
}

void Response(const std::uint8_t* data, std::size_t size, unsigned seed, bool head) {
  Reader r(userspace::kProxyUpstreamLimits);
  Input in(data, size, seed);
  http::response_parser<http::buffer_body> p;
  r.Prepare(p);
  if (head) p.skip(true);
  if (Drive(r, in, p, Reader::Until::kHead)) return;
  const unsigned code = p.get().result_int();
  const bool no_body = head || code == 204 || code == 304 || code / 100 == 1;
  http::response<http::buffer_body> out;
  out.base() = p.get().base();
  out.version(11);
  userspace::RemoveHopByHop(out);
  if (!no_body) Check(userspace::FrameResponse(out, p.chunked(), Length(p.content_length()), 11));
  std::string body, wire;
  if (!PassOn(r, in, p, out, 1 + seed % 300, body, wire)) return;
  SameAsWhole<false>({reinterpret_cast<const char*>(data), size}, in.Pos() - r.Buffer().size(),
                     body, head);
  if (!no_body) ReadsBackAs<false>(wire, body);
}

std::vector<std::uint8_t> Seed(std::uint8_t mode, const std::string& wire) {
  std::vector<std::uint8_t> out = {mode};
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  if (mode & 1) {
    Response(data + 1, size - 1, mode >> 2, (mode & 2) != 0);
  } else {
    Request(data + 1, size - 1, mode >> 2);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  return {
      Seed(0x10,
           "POST http://a.example/x HTTP/1.1\r\nHost: a.example\r\nConnection: keep-alive, "
           "Content-Length\r\nContent-Length: 11\r\n\r\nhello world"),
      Seed(0x24,
           "PUT http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
           "Connection: Transfer-Encoding, X-A\r\nX-A: 1\r\n\r\n5;e=1\r\nhello\r\n"
           "6\r\n world\r\n0\r\nX-T: 1\r\n\r\n"),
      Seed(0x08,
           "GET http://a/ HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
           "Transfer-Encoding: chunked\r\n\r\n"),
      Seed(0x30, "GET http://a/ HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"),
      Seed(0x11, "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nhello"),
      Seed(0x45,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
           "1;x=yyyyyyyy\r\nd\r\n0\r\nX-T: a\r\n\r\n"),
      Seed(0x29, "HTTP/1.0 200 OK\r\nX: y\r\n\r\nto the end of the stream"),
      Seed(0x13, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"),
      Seed(0x15, "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n"),
      Seed(0x17, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
  };
}
