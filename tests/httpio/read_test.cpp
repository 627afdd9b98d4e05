// Bounded HTTP reading: a peer that never ends a head, a chunk-size line or a trailer gets an
// error after a bounded number of bytes, while well-formed messages read as before.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <functional>
#include <string>

#include "httpio/beast.h"
#include "httpio/head.h"

namespace corvane::httpio {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// A stream that serves a prefix, then a unit repeated until `cap` bytes in all, then the end;
// in uneven pieces, so that every boundary falls somewhere. Counts what it served.
class Source {
 public:
  using executor_type = asio::any_io_executor;

  // With an empty unit, cap_ is the prefix length whatever cap was passed, so the source ends
  // right after the prefix. Fill depends on this: served_ then never passes the prefix, and the
  // modulo by unit_.size() is never reached with a size of zero. With a unit, cap counts the
  // prefix bytes too.
  Source(asio::io_context& io, std::string prefix, std::string unit = "", std::size_t cap = 0)
      : ex_(io.get_executor()),
        prefix_(std::move(prefix)),
        unit_(std::move(unit)),
        cap_(unit_.empty() ? prefix_.size() : cap) {}

  executor_type get_executor() { return ex_; }
  std::size_t Served() const { return served_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // The bytes are copied while the read is being started; only the completion is posted.
          // The handler therefore never runs inside the initiating call, as Asio requires of
          // asynchronous operations.
          const std::size_t n = Fill(b);
          asio::post(ex_, [h = std::move(handler), n]() mutable {
            // Zero bytes stand for the end of the stream, so a read into buffers without room
            // would also complete with eof.
            std::move(h)(n ? error_code() : error_code(asio::error::eof), n);
          });
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  std::size_t Fill(const Buffers& buffers) {
    std::size_t n = 0;
    // The piece size lies between 1 and 9000 and depends only on served_, so a run is repeatable.
    // At 0 bytes served the piece is 1 byte; at 1 byte served it is 1 + 7919 = 7920, if the
    // buffers have room for it.
    const std::size_t piece = 1 + (served_ * 7919) % 9000;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      auto* out = static_cast<char*>(it->data());
      // i restarts with each buffer while n runs across the sequence, so the piece limit covers
      // the whole read. After the prefix, the offset wraps in the unit: with a 5-byte prefix and
      // unit "ab", byte 7 is (7 - 5) % 2 = 0, an 'a'.
      for (std::size_t i = 0; i < it->size() && n < piece && served_ < cap_; ++i, ++n, ++served_)
        out[i] = served_ < prefix_.size() ? prefix_[served_]
                                          : unit_[(served_ - prefix_.size()) % unit_.size()];
    }
    return n;
  }

  asio::any_io_executor ex_;
  std::string prefix_, unit_;
  std::size_t cap_;
  std::size_t served_ = 0;
};

template <class T>
T RunCo(asio::io_context& io, std::function<asio::awaitable<T>()> f) {
  // The coroutine writes to out and calls f by reference. Both outlive it because run() returns
  // only when the context has no work left.
  T out{};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await f(); }, asio::detached);
  // A context that has run out of work stays stopped, and run() would return at once; restart()
  // lets one context serve several RunCo calls.
  io.restart();
  io.run();
  return out;
}

// Tests below build input to the exact byte from these numbers: HeadOf(1024) and the 64-byte chunk
// line sit on the limit, one byte more is over it. With body unset, the 300000-byte bodies have to
// pass.
constexpr Limits kSmall{.head = 1024, .chunk_line = 64, .trailer = 256, .body = std::nullopt};
// Finite on purpose: a reader that ignores its limit reaches eof after 67108864 bytes and fails
// the check, where a truly endless source would hang the test.
constexpr std::size_t kEndless = 64 << 20;
// What a reader may pull beyond its limits: one read.
constexpr std::size_t kSlack = 2 * (64 << 10);

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Reads a whole response, the body through a small buffer; returns the error and the body.
asio::awaitable<std::pair<error_code, std::string>> ReadResponse(Reader& r, Source& s) {
  http::response_parser<http::buffer_body> p;
  // The parser is prepared before its first read, and each new parser needs this again.
  r.Prepare(p);
  error_code ec = co_await r.ReadHeader(s, p);
  std::string body;
  char buf[100];
  while (!ec && !p.is_done()) {
    // buffer_body moves data forward and shrinks size as it fills, so both are set again before
    // each read.
    p.get().body().data = buf;
    p.get().body().size = sizeof buf;
    ec = co_await r.ReadSome(s, p);
    // need_buffer only says that buf is full while more body follows, so it is cleared to keep the
    // loop going.
    if (ec == http::error::need_buffer) ec = {};
    // size now holds the room left over: after "hello" it is 95, and 100 - 95 = 5 bytes are
    // appended. This runs before the error is looked at, so a failing read still hands over what
    // it delivered.
    body.append(buf, sizeof buf - p.get().body().size);
  }
  co_return std::pair{ec, body};
}

TEST(Reader, EndlessInputStopsAtItsLimit) {
  struct Case {
    const char* name;
    bool request;
    std::string prefix, unit;
    Errc want;
  };
  const Case cases[] = {
      {"one endless header", true, "GET / HTTP/1.1\r\nX-A: ", "a", Errc::kHeadTooLarge},
      {"endless fields", true, "GET / HTTP/1.1\r\n", "X-A: b\r\n", Errc::kHeadTooLarge},
      {"endless request line", true, "GET /", "a", Errc::kHeadTooLarge},
      {"response head", false, "HTTP/1.1 200 OK\r\n", "X-A: b\r\n", Errc::kHeadTooLarge},
      {"chunk extension", false, kChunkedHead + "1;x=", "a", Errc::kChunkLineTooLong},
      {"later chunk extension", false, kChunkedHead + "3\r\nabc\r\n1;x=", "a",
       Errc::kChunkLineTooLong},
      {"extension list", false, kChunkedHead + "1", ";x", Errc::kChunkLineTooLong},
      {"chunk-size digits", false, kChunkedHead, "0", Errc::kChunkLineTooLong},
      {"request chunk extension", true,
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", "a",
       Errc::kChunkLineTooLong},
      {"trailer value", false, kChunkedHead + "1\r\na\r\n0\r\nX-T: ", "a", Errc::kTrailerTooLarge},
      {"trailer fields", false, kChunkedHead + "0\r\n", "X-T: b\r\n", Errc::kTrailerTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Source src(io, c.prefix, c.unit, kEndless);
    Reader r(kSmall);
    error_code ec;
    if (c.request) {
      // The request side reads the body with ReadAll, where ReadResponse uses ReadSome, so both
      // calls are held to the chunk-line limit. For requests whose head never ends, ReadHeader
      // already fails and the loop is skipped.
      ec = RunCo<error_code>(io, [&]() -> asio::awaitable<error_code> {
        http::request_parser<http::buffer_body> p;
        r.Prepare(p);
        error_code e = co_await r.ReadHeader(src, p);
        char buf[512];
        while (!e && !p.is_done()) {
          p.get().body().data = buf;
          p.get().body().size = sizeof buf;
          e = co_await r.ReadAll(src, p);
          if (e == http::error::need_buffer) e = {};
        }
        co_return e;
      });
    } else {
      ec =
          RunCo<std::pair<error_code, std::string>>(io, [&] { return ReadResponse(r, src); }).first;
    }
    EXPECT_EQ(ec, make_error_code(c.want)) << ec.message();
    // The bound is 1024 + 131072 = 132096 bytes, so a reader that gave the right error only after
    // draining the source would still fail here.
    EXPECT_LT(src.Served(), kSmall.head + kSlack);
    EXPECT_LE(r.Buffer().size(), r.Buffer().max_size());
    EXPECT_EQ(SentinelOf(ec).Message(), ec.message());
  }
}

// A response head of exactly n bytes with a one-byte body.
std::string HeadOf(std::size_t n) {
  // The frame without padding is 43 bytes, so n = 1024 gives 981 'h' characters. n must be at
  // least 43, or the unsigned subtraction wraps to a huge length.
  const std::string frame = "HTTP/1.1 200 OK\r\nX: \r\nContent-Length: 1\r\n\r\n";
  return "HTTP/1.1 200 OK\r\nX: " + std::string(n - frame.size(), 'h') +
         "\r\nContent-Length: 1\r\n\r\n";
}

TEST(Reader, MessagesWithinTheLimitsRead) {
  const std::string line64 = "1;" + std::string(62, 'e');  // a chunk line of exactly 64 bytes
  struct Case {
    const char* name;
    std::string wire;
    std::string body;  // expected; "!" + text: expected error text
  };
  // The chunk size 493e0 is hexadecimal for 300000. That body and the one read to the end are far
  // larger than the 100-byte buffer of ReadResponse, so they arrive over many reads.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunks", kChunkedHead + "5\r\nhello\r\n6;a=b\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       "hello world"},
      {"chunk line at the limit", kChunkedHead + line64 + "\r\nx\r\n0\r\n\r\n", "x"},
      {"chunk line over the limit", kChunkedHead + line64 + "e\r\nx\r\n0\r\n\r\n",
       "!http: chunk line too long"},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\n" + std::string(300000, 'z'),
       std::string(300000, 'z')},
      {"large chunk", kChunkedHead + "493e0\r\n" + std::string(300000, 'y') + "\r\n0\r\n\r\n",
       std::string(300000, 'y')},
      {"head at the limit", HeadOf(1024) + "!", "!"},
      {"head over the limit", HeadOf(1025) + "!", "!http: message head too large"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "!partial message"},
      {"no head", "", "!end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Source src(io, c.wire);
    Reader r(kSmall);
    auto [ec, body] =
        RunCo<std::pair<error_code, std::string>>(io, [&] { return ReadResponse(r, src); });
    // The size check is needed because "head at the limit" expects a body of exactly "!", which
    // must not be taken for an error marker.
    if (c.body.starts_with("!") && c.body.size() > 1) {
      EXPECT_EQ(ec.message(), c.body.substr(1));
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(Reader, LimitsOnTheBodyAndPipelinedMessages) {
  Limits lim = kSmall;
  lim.body = 10;
  // Both bodies are 11 bytes against a limit of 10. The first announces that in Content-Length;
  // the second comes as chunks of 6 and 5, neither over the limit alone, so the reader has to add
  // them up.
  for (const std::string& wire :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n01234567890"),
        kChunkedHead + "6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n"}) {
    asio::io_context io;
    Source src(io, wire);
    Reader r(lim);
    auto [ec, body] =
        RunCo<std::pair<error_code, std::string>>(io, [&] { return ReadResponse(r, src); });
    EXPECT_EQ(ec, make_error_code(Errc::kBodyTooLarge)) << wire;
  }

  // Two requests in one stream: the second comes from what the first left in the buffer.
  asio::io_context io;
  Source src(io,
             "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
             "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  // One Reader serves both messages, since its buffer carries the start of the second; the parser
  // is new for each.
  Reader r(kSmall);
  auto targets = RunCo<std::string>(io, [&]() -> asio::awaitable<std::string> {
    std::string out;
    for (int i = 0; i < 2; ++i) {
      http::request_parser<http::string_body> p;
      r.Prepare(p);
      error_code ec = co_await r.ReadAll(src, p);
      // The error text takes the place of the targets, so a failed read shows its cause in the
      // comparison below.
      if (ec) co_return ec.message();
      out += std::string(p.get().target()) + "=" + p.get().body() + ";";
    }
    co_return out;
  });
  EXPECT_EQ(targets, "/a=abc;/b=;");
}

TEST(ResponseHead, FedInAnyPiecesTellsWhereTheHeadEnds) {
  const std::string head = "HTTP/1.1 204 No Content\r\nX-Probe: yes\r\nDate: now\r\n\r\n";
  const std::string wire = head + "trailing body";
  // The cuts include an empty first part, an empty second part and a split inside the closing
  // blank line. When the cut falls in the body, the first Feed takes the whole head and the second
  // must report 0 bytes used for the sum to match.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    ResponseHead h(4096);
    std::size_t in_head = 0;
    for (std::string_view part :
         {std::string_view(wire).substr(0, cut), std::string_view(wire).substr(cut)}) {
      auto used = h.Feed(part);
      ASSERT_TRUE(used.ok()) << used.error().Message();
      in_head += *used;
    }
    ASSERT_TRUE(h.Done());
    EXPECT_EQ(in_head, head.size()) << cut;
    EXPECT_EQ(h.Status(), 204);
    EXPECT_EQ(h.Version(), 11u);
    EXPECT_EQ(h.Header("x-probe"), "yes");
    EXPECT_EQ(h.Header("Missing"), "");
  }
}

TEST(ResponseHead, RefusesLongAndMalformedHeads) {
  ResponseHead endless(1024);
  base::Error err;
  std::size_t fed = 0;
  (void)endless.Feed("HTTP/1.1 200 OK\r\n");
  // The byte cap ends the loop if no error ever comes, and the empty err then fails the check
  // below. Each field line is 19 bytes, and the refused one is counted as well.
  while (!err && fed < (1 << 20)) {
    auto used = endless.Feed("X-Pad: 0123456789\r\n");
    if (!used.ok()) err = used.error();
    fed += 19;
  }
  EXPECT_TRUE(err.Is(ErrHeadTooLarge)) << err.Message();
  EXPECT_LT(fed, 2048u);

  ResponseHead bad;
  // The blank line is there, so the head is complete in form; the broken status code alone must
  // keep Done() false.
  auto used = bad.Feed("HTTP/1.1 2x0 OK\r\n\r\n");
  EXPECT_FALSE(used.ok());
  EXPECT_FALSE(bad.Done());
}

}  // namespace
}  // namespace corvane::httpio
