/*
 * Checks how HTTP/1 messages are framed, limited and refused, and how header fields are matched
 * and stripped before forwarding. Most parser cases run a complete message text through one
 * helper, which parses the head, then pulls the body out in small pieces and returns either an
 * error or the collected parts. Cases that depend on an open stream or on a reply to HEAD drive
 * the parser directly. The header cases need no parser: they fill a Header by hand and look at
 * what is left or matched.
 */
#include "http/h1_parse.h"

#include <gtest/gtest.h>

#include "http/reverse_proxy.h"

namespace corvane::http {
namespace {

// The span borrows the string's storage, so the string must outlive each use. A temporary made
// from a literal lasts only to the end of the full expression.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Parses a whole request from text: the head, then the body; the error, if any.
struct Parsed {
  // Unset on success. When it is set during the body, body keeps the pieces decoded before the
  // failure and trailers stays empty.
  base::Error err;
  MessageHead head;
  std::string body;
  Header trailers;
};

// The text stands for the whole stream, so both parse calls are told that no more input follows.
// That is what lets a body delimited by the close of the connection come to an end.
Parsed Parse(H1Parser::Kind kind, const std::string& text, H1Parser::Limits limits = {}) {
  Parsed out;
  H1Parser p(kind, limits);
  auto n = p.ParseHead(Bytes(text), true);
  if (!n) {
    out.err = n.error();
    return out;
  }
  // ParseHead can succeed without having seen the whole head, so a text cut short has to be turned
  // into an error here.
  if (!p.HeadDone()) {
    out.err = base::Error::New("incomplete head");
    return out;
  }
  out.head = p.head();
  // ParseHead returns how many bytes the head took; the body starts right after them.
  std::string rest = text.substr(*n);
  std::uint8_t buf[7];  // small on purpose: bodies come out in pieces
  while (!p.Done()) {
    auto step = p.ParseBody(Bytes(rest), std::span<std::uint8_t>(buf, sizeof buf), true);
    if (!step) {
      out.err = step.error();
      return out;
    }
    out.body.append(reinterpret_cast<const char*>(buf), step->produced);
    rest.erase(0, step->consumed);
    // The next round would pass the same input again and loop forever. The check comes before
    // Done() is asked again, so the step that finishes a body must itself consume or produce
    // something.
    if (step->consumed == 0 && step->produced == 0) {
      out.err = base::Error::New("stuck");
      return out;
    }
  }
  out.trailers = p.Trailers();
  return out;
}

TEST(H1Parse, RefusesAmbiguousFraming) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string h = "POST /x HTTP/1.1\r\nHost: a\r\n";
  // Two equal Content-Length fields leave one reading and pass; 3 against 4, or a length next to
  // chunked, leaves two and fails. The twenty nines are more than 64 bits can hold.
  const std::vector<Case> cases = {
      {h + "Content-Length: 3\r\n\r\nabc", true},
      {h + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", true},
      {h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false},
      {h + "Content-Length: 3, 4\r\n\r\nabcd", false},
      {h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {h + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {h + "Transfer-Encoding: gzip\r\n\r\n", false},
      {h + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"POST /x HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\n\r\n", false},                        // no Host
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false},  // two Hosts
      {"GET /x HTTP/1.0\r\n\r\n", true},
      {"GET /x HTTP/2.0\r\nHost: a\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX : b\r\n\r\n", false},
      {h + "Content-Length: -1\r\n\r\n", false},
      {h + "Content-Length: 99999999999999999999\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(H1Parser::Kind::kRequest, c.text);
    EXPECT_EQ(!p.err, c.ok) << c.text << " -> " << p.err.Message();
  }
}

TEST(H1Parse, ChunkedBodiesAndTrailers) {
  // The chunk sizes count data only: 5 for "hello" and 6 for " world" with its leading space. The
  // extension after the first size must not reach the body, nor the trailer the head's fields.
  const Parsed p = Parse(H1Parser::Kind::kRequest,
                         "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_TRUE(p.head.chunked);
  EXPECT_EQ(p.body, "hello world");
  EXPECT_EQ(p.trailers.Get("X-Sum"), "42");
  EXPECT_FALSE(p.head.header.Has("X-Sum"));
}

TEST(H1Parse, EveryBufferHasALimit) {
  H1Parser::Limits small;
  small.header_bytes = 256;
  small.chunk_line = 64;
  small.trailer_bytes = 512;
  const std::string big_head =
      "GET /x HTTP/1.1\r\nHost: a\r\nX: " + std::string(300, 'a') + "\r\n\r\n";
  EXPECT_TRUE(Parse(H1Parser::Kind::kRequest, big_head, small).err.Is(ErrTooLarge));

  // A head that never ends stops at the limit, even before the end of the stream.
  H1Parser p(H1Parser::Kind::kRequest, small);
  // With false the parser is told that more input may come, so only the 256-byte limit can end
  // this head.
  const std::string endless = "GET /x HTTP/1.1\r\nHost: a\r\nX: " + std::string(400, 'a');
  auto n = p.ParseHead(Bytes(endless), false);
  EXPECT_FALSE(n.ok());

  const std::string chunked = "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk carries one byte, but its size line is 202 bytes against a limit of 64.
  const std::string long_ext = chunked + "1;" + std::string(200, 'e') + "\r\nx\r\n0\r\n\r\n";
  EXPECT_TRUE(Parse(H1Parser::Kind::kRequest, long_ext, small).err.Is(ErrTooLarge));
  std::string trailers = chunked + "0\r\n";
  // Each trailer line is 28 or 29 bytes, under the 64 allowed for a chunk line; only their sum,
  // 1150 bytes, passes the limit of 512.
  for (int i = 0; i < 40; ++i)
    trailers += "X-T" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
  EXPECT_TRUE(Parse(H1Parser::Kind::kRequest, trailers + "\r\n", small).err.Is(ErrTooLarge));

  H1Parser::Limits body_limit;
  body_limit.body_bytes = 4;
  EXPECT_TRUE(Parse(H1Parser::Kind::kRequest,
                    "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", body_limit)
                  .err.Is(ErrTooLarge));
}

TEST(H1Parse, Responses) {
  // With neither a length nor chunked coding, a response body runs to the end of the stream.
  const Parsed eof = Parse(H1Parser::Kind::kResponse, "HTTP/1.1 200 OK\r\n\r\nuntil the end");
  ASSERT_FALSE(eof.err) << eof.err.Message();
  EXPECT_TRUE(eof.head.until_close);
  EXPECT_EQ(eof.body, "until the end");
  const Parsed nobody = Parse(H1Parser::Kind::kResponse, "HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_FALSE(nobody.err);
  EXPECT_EQ(nobody.head.status, 204);
  EXPECT_TRUE(Parse(H1Parser::Kind::kResponse,
                    "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n")
                  .err);
  H1Parser head(H1Parser::Kind::kResponse, {});
  // Must be set before the head is parsed: the length of 10 then describes a body that will not be
  // sent, and the message is done at the blank line though the stream is still open.
  head.SetHeadRequest();
  ASSERT_TRUE(head.ParseHead(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), false).ok());
  EXPECT_TRUE(head.Done());
}

TEST(HopHeaders, ConnectionTokensNeverRemoveFraming) {
  Header h;
  // The tokens name fields to drop along with Connection, but a sender must not be able to strip
  // the message's length or Host this way, so those two survive.
  h.Add("Connection", "close, X-Secret, Content-Length, transfer-encoding, Host");
  h.Add("X-Secret", "1");
  h.Add("Content-Length", "3");
  h.Add("Host", "a");
  h.Add("Keep-Alive", "timeout=5");
  h.Add("Te", "trailers");
  h.Add("Upgrade", "h2c");
  h.Add("X-Kept", "1");
  RemoveHopHeaders(h);
  EXPECT_FALSE(h.Has("X-Secret"));
  EXPECT_FALSE(h.Has("Connection") || h.Has("Keep-Alive") || h.Has("Te") || h.Has("Upgrade"));
  EXPECT_EQ(h.Get("Content-Length"), "3");
  EXPECT_EQ(h.Get("Host"), "a");
  EXPECT_EQ(h.Get("X-Kept"), "1");
}

TEST(HopHeaders, WorkFollowsFieldsPlusTokensNotTheirProduct) {
  // A head of thousands of fields and as many Connection tokens naming them.
  constexpr int kFields = 4000;
  constexpr int kTokens = 4000;
  Header h;
  std::string tokens;
  // The tokens are t0 to t3999. Fields with an odd number are named T1, T3 and so on and match
  // without regard to case; even ones are named X-0, X-2 and match none. So 2000 of the 4000
  // remain.
  for (int i = 0; i < kTokens; ++i) tokens += (i == 0 ? "t" : ", t") + std::to_string(i);
  h.Add("Connection", tokens);
  for (int i = 0; i < kFields; ++i) h.Add((i % 2 == 1 ? "T" : "X-") + std::to_string(i), "v");
  // The counter is static, so only its growth across the call is compared. The bound is 10 * 8000
  // = 80,000, where comparing each field with each token would take 16 million.
  const std::uint64_t before = Header::FieldsExamined();
  RemoveHopHeaders(h);
  EXPECT_LE(Header::FieldsExamined() - before, 10u * (kFields + kTokens));
  EXPECT_EQ(h.size(), static_cast<std::size_t>(kFields / 2));
  EXPECT_TRUE(h.Has("X-0") && !h.Has("T1") && !h.Has("t3999") && !h.Has("Connection"));
}

TEST(Header, CanonicalKeysAndTokens) {
  EXPECT_EQ(CanonicalKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalKey("x-FORWARDED-for"), "X-Forwarded-For");
  // A space is not allowed in a field name, so the key comes back unchanged.
  EXPECT_EQ(CanonicalKey("bad key"), "bad key");
  Header h;
  h.Add("Connection", "keep-alive");
  // The match must look at both Connection fields, whatever the case of their names, and trim the
  // blanks around the token.
  h.Add("connection", " Upgrade ");
  EXPECT_TRUE(HasToken(h, "Connection", "upgrade"));
  EXPECT_FALSE(HasToken(h, "Connection", "close"));
}

}  // namespace
}  // namespace corvane::http
