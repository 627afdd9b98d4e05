#pragma once
// Bounded reading of HTTP/1.x messages with Beast's parser, for the sources that already use
// Beast (include it from .cpp files only: it brings Beast and Asio's coroutines along).
//
// A Reader owns a connection's read buffer. It reads no further than the limits allow: the
// head up to Limits::head, and within a body no more than one read beyond the chunk-size line
// or trailer at hand, whose lengths it checks itself (Beast bounds neither).
//
//   httpio::Reader r(limits);
//   http::response_parser<http::buffer_body> p;
//   r.Prepare(p);
//   error_code ec = co_await r.ReadHeader(stream, p);
//   ... body.data = buf; body.size = n; ec = co_await r.ReadSome(stream, p);

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>

#include "httpio/limits.h"

namespace corvane::httpio {

// The limits as error codes, with the texts of the Err* sentinels.
enum class Errc { kHeadTooLarge = 1, kChunkLineTooLong, kTrailerTooLarge, kBodyTooLarge };

}  // namespace corvane::httpio

namespace boost::system {
template <>
struct is_error_code_enum<corvane::httpio::Errc> : std::true_type {};
}  // namespace boost::system

namespace corvane::httpio {

const boost::system::error_category& Category();
boost::system::error_code make_error_code(Errc e);
// The sentinel for a code of Category(); no error for any other code.
base::Error SentinelOf(const boost::system::error_code& ec);

class Reader {
 public:
  using error_code = boost::system::error_code;
  template <bool isRequest>
  using Parser = boost::beast::http::basic_parser<isRequest>;

  enum class Until {
    kHead,      // the header is complete
    kProgress,  // the parser has taken something (a piece of body, a state change)
    kDone,      // the message is complete, or the body buffer is full (need_buffer)
  };

  explicit Reader(Limits limits);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Limits& limits() const { return limits_; }
  // Bytes read but not parsed yet: what follows a message, or a CONNECT's early bytes.
  boost::beast::flat_buffer& Buffer() { return buf_; }

  // Gives a parser (an http::parser) the head, extension and body limits; call before it
  // sees its first byte. The parser keeps a reference to this reader.
  template <class P>
  void Prepare(P& p) {
    p.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits_.head, std::numeric_limits<std::uint32_t>::max())));
    if (limits_.body) {
      p.body_limit(*limits_.body);
    } else {
      p.body_limit(boost::none);
    }
    p.on_chunk_header(on_chunk_);
  }

  // Puts the buffered bytes into the parser. need_more asks for a read; the limits come back
  // as Errc codes; need_buffer and the parser's other errors as they are.
  error_code Put(Parser<true>& p, Until until);
  error_code Put(Parser<false>& p, Until until);

  // The most the next read may add to the buffer.
  std::size_t ReadSize(bool header_done) const;

  // Reads from s until the parser reaches `until`. The end of the stream gives
  // http::error::end_of_stream before a message, partial_message within one, and completes
  // a message whose body runs to the end.
  template <class Stream, bool isRequest>
  boost::asio::awaitable<error_code> Read(Stream& s, Parser<isRequest>& p, Until until) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    for (;;) {
      error_code ec = Put(p, until);
      if (ec != http::error::need_more) co_return ec;
      const std::size_t want = ReadSize(p.is_header_done());
      if (want == 0) co_return NoRoom(p.is_header_done());
      auto room = buf_.prepare(want);
      auto [rec, n] = co_await s.async_read_some(room, asio::as_tuple(asio::use_awaitable));
      buf_.commit(n);
      if (n > 0) continue;
      if (rec == asio::error::eof) {
        if (!p.got_some()) co_return http::error::end_of_stream;
        error_code eec;
        p.put_eof(eec);
        co_return eec;
      }
      if (rec) co_return rec;
    }
  }

  template <class Stream, bool isRequest>
  boost::asio::awaitable<error_code> ReadHeader(Stream& s, Parser<isRequest>& p) {
    return Read(s, p, Until::kHead);
  }
  template <class Stream, bool isRequest>
  boost::asio::awaitable<error_code> ReadSome(Stream& s, Parser<isRequest>& p) {
    return Read(s, p, Until::kProgress);
  }
  template <class Stream, bool isRequest>
  boost::asio::awaitable<error_code> ReadAll(Stream& s, Parser<isRequest>& p) {
    return Read(s, p, Until::kDone);
  }

 private:
  template <bool isRequest>
  error_code PutImpl(Parser<isRequest>& p, Until until);
  // After need_more: whether the unparsed bytes went past a limit.
  error_code Overflow(bool header_done, bool chunked) const;
  error_code NoRoom(bool header_done) const;

  Limits limits_;
  boost::beast::flat_buffer buf_;
  std::size_t head_seen_ = 0;  // bytes of the current head the parser has taken
  // Checks a whole chunk-size line's extensions, which may arrive in one read.
  std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> on_chunk_;
};

}  // namespace corvane::httpio
