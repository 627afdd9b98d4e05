#pragma once
// Shared by the HTTP reader fuzz targets: feeds input to an httpio::Reader in uneven pieces,
// as Reader::Read does with what a socket returns, and checks what it read against Beast's
// parser given the same bytes at once.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "httpio/beast.h"

namespace fuzzhttp {

namespace http = boost::beast::http;
using boost::system::error_code;
using corvane::httpio::Reader;

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The input as a stream: pieces of 1 to 700 bytes, sizes drawn from the seed.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size, unsigned seed)
      : data_(data), size_(size), seed_(seed) {}

  // Moves the next piece into the reader's buffer, no more than it would read; false at the
  // end of the input.
  bool Next(Reader& r, bool header_done) {
    if (pos_ == size_) return false;
    const std::size_t room = r.ReadSize(header_done);
    Check(room > 0);  // Put reports a full buffer before a read would find no room
    const std::size_t piece = 1 + (pos_ * 31 + seed_ * 7) % 700;
    const std::size_t n = std::min({room, size_ - pos_, piece});
    auto mb = r.Buffer().prepare(n);
    std::memcpy(mb.data(), data_ + pos_, n);
    r.Buffer().commit(n);
    pos_ += n;
    return true;
  }
  std::size_t Pos() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  unsigned seed_;
  std::size_t pos_ = 0;
};

// Reader::Read without a socket.
template <bool isRequest>
error_code Drive(Reader& r, Input& in, http::basic_parser<isRequest>& p, Reader::Until until) {
  for (;;) {
    error_code ec = r.Put(p, until);
    // What stays unparsed never outgrows the limits by more than one read.
    const auto& lim = r.limits();
    Check(r.Buffer().size() <= std::max(lim.head, lim.chunk_line + 2 + lim.trailer) + (64 << 10));
    if (ec != http::error::need_more) return ec;
    if (in.Next(r, p.is_header_done())) continue;
    if (!p.got_some()) return http::error::end_of_stream;
    error_code eec;
    p.put_eof(eec);
    return eec;
  }
}

// One message: its head, then its body through a buffer of `piece` bytes. The body read ends
// up in body; an error ends the message.
template <bool isRequest>
error_code ReadMessage(Reader& r, Input& in, http::parser<isRequest, http::buffer_body>& p,
                       std::size_t piece, std::string& body) {
  error_code ec = Drive(r, in, p, Reader::Until::kHead);
  std::string buf(piece, '\0');
  while (!ec && !p.is_done()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    ec = Drive(r, in, p, Reader::Until::kDone);
    if (ec == http::error::need_buffer) ec = {};
    body.append(buf.data(), buf.size() - p.get().body().size);
  }
  return ec;
}

// Beast's parser given the bytes at once, no limits: what a message read piece by piece
// within the limits must agree with.
template <bool isRequest>
void SameAsWhole(std::string_view wire, std::size_t consumed, const std::string& body, bool skip) {
  http::parser<isRequest, http::string_body> whole;
  whole.header_limit(std::numeric_limits<std::uint32_t>::max());
  whole.body_limit(boost::none);
  whole.eager(true);
  if (skip) whole.skip(true);
  error_code ec;
  const std::size_t used = whole.put(boost::asio::buffer(wire.data(), consumed), ec);
  if (!whole.is_done() && !ec) {
    error_code eec;
    whole.put_eof(eec);
    ec = eec;
  }
  Check(!ec && whole.is_done());
  Check(used == consumed);
  Check(whole.get().body() == body);
}

}  // namespace fuzzhttp
