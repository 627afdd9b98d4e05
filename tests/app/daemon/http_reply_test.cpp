/*
 * Checks the text of the requests sent to the daemon and the reading of its complete raw answers.
 * An answer ends in one of three ways: the body is returned, a transport error reports broken
 * framing, or a status error carries the code and the fields of a JSON error body. Framing is
 * judged before the status, so a broken chunked body is a transport error even with status 500.
 */
#include "app/daemon/http_reply.h"

#include <gtest/gtest.h>

namespace corvane::app::daemon {
namespace {

TransportErrorKind KindOf(std::string_view raw) {
  try {
    ParseResponse(raw);
  } catch (const TransportError& e) {
    return e.kind();
  }
  // Reached only if the answer was accepted. The value returned then differs from the kind
  // BadAnswers expects, so the comparison there fails too and prints the raw answer.
  ADD_FAILURE() << "no transport error";
  return TransportErrorKind::kNetwork;
}

TEST(BuildRequest, ExactHeads) {
  EXPECT_EQ(BuildRequest("GET", "/v1/state", {}, std::nullopt),
            "GET /v1/state HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // An empty body is not the same as no body: it still gets a Content-Type and a Content-Length of
  // 0, while nullopt, as above, adds neither. Extra headers go between Host and Content-Type.
  EXPECT_EQ(BuildRequest("POST", "/v1/connect", {}, std::string()),
            "POST /v1/connect HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BuildRequest("PUT", "/x", {{"Accept", "text/event-stream"}}, std::string("{\"a\":1}")),
            "PUT /x HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
            "{\"a\":1}");
}

// Chunk extensions, a space after the size and trailer lines are skipped, and the zero chunk may
// end the answer without a blank line. Header names match in any case and with blanks around them,
// and a status of +201 counts as 201.
TEST(ParseResponse, SuccessBodies) {
  struct Case {
    std::string raw, body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc", "abc"},  // length is not consulted
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
       "0123456789"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 \r\nab\r\n1\r\nc\r\n0\r\nT: x\r\n",
       "abc"},
      {"HTTP/1.1 200 OK\r\n  tRANSFER-encoding :gzip, CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n", "abc"},
      {"HTTP/1.1 +201 Created\r\n\r\nx", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseResponse(c.raw), c.body) << c.raw;
  }
}

TEST(ParseResponse, BadAnswers) {
  // An answer cut off before its zero chunk must fail, or a lost connection would pass for a
  // complete body. As for the large sizes, in 64 bits ffffffffffffffff plus 2 for the CRLF wraps
  // to 1, and 10000000000000000 wraps to 0, which would look like the last chunk.
  const char* cases[] = {
      "",
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n\r\n",
      // Sizes near and past the integer limits must not wrap into a small length.
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n0\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nab\r\n0\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab\r\n",
      // A malformed body fails as such even on an error status.
      "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  for (const char* raw : cases) {
    EXPECT_EQ(KindOf(raw), TransportErrorKind::kBadServerResponse) << raw;
  }
}

TEST(ParseResponse, StatusErrors) {
  struct Case {
    std::string raw;
    std::int64_t status;
    // Taken from the body's "code", "error" and "reason"; empty if the member is absent or null,
    // or the body is not JSON.
    std::optional<std::string> code, message, reason;
    // The error text if there is one, otherwise "HTTP" and the status; the reason is not used, as
    // the 409 case shows. A status that is no number or does not fit counts as 0, and 199 and 300
    // lie just outside the success range.
    std::string description;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"ok\":false,\"code\":\"not_found\",\"error\":\"no such "
       "exit\"}",
       404, "not_found", "no such exit", std::nullopt, "no such exit"},
      {"HTTP/1.1 500 Oops\r\n\r\n<html>", 500, {}, {}, {}, "HTTP 500"},
      {"HTTP/1.1\r\n\r\n", 0, {}, {}, {}, "HTTP 0"},
      {"HTTP/1.1 abc\r\n\r\n", 0, {}, {}, {}, "HTTP 0"},
      {"HTTP/1.1 99999999999999999999 x\r\n\r\n", 0, {}, {}, {}, "HTTP 0"},
      {"HTTP/1.1 \xff\xfe 404\r\n\r\n", 0, {}, {}, {}, "HTTP 0"},
      {"HTTP/1.1 409 C\r\n\r\n{\"code\":\"c\",\"error\":null,\"reason\":\"r\"}",
       409,
       "c",
       {},
       "r",
       "HTTP 409"},
      // One member of the wrong type drops all three.
      {"HTTP/1.1 400 B\r\n\r\n{\"code\":\"c\",\"error\":5}", 400, {}, {}, {}, "HTTP 400"},
      {"HTTP/1.1 403 F\r\nTransfer-Encoding: "
       "chunked\r\n\r\n9\r\n{\"error\":\r\n5\r\n\"no\"}\r\n0\r\n",
       403,
       {},
       "no",
       {},
       "no"},
      {"HTTP/1.1 199 Early\r\n\r\n", 199, {}, {}, {}, "HTTP 199"},
      {"HTTP/1.1 300 M\r\n\r\n", 300, {}, {}, {}, "HTTP 300"},
  };
  for (const auto& c : cases) {
    // A transport error is not caught below, so it would leave the loop and fail the test at that
    // case.
    try {
      ParseResponse(c.raw);
      ADD_FAILURE() << "accepted " << c.raw;
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(e.status_code, c.status) << c.raw;
      EXPECT_EQ(e.code, c.code) << c.raw;
      EXPECT_EQ(e.message, c.message) << c.raw;
      EXPECT_EQ(e.reason, c.reason) << c.raw;
      EXPECT_EQ(e.ErrorDescription(), c.description) << c.raw;
    }
  }
}

// The head comes without its closing blank line. The whole header name must match, so an X- prefix
// does not count, a colon is required, and "chunked" may follow other codings in a comma list.
TEST(IsChunked, HeaderForms) {
  EXPECT_TRUE(IsChunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"));
  EXPECT_TRUE(IsChunked("HTTP/1.1 200 OK\r\n transfer-encoding \t: Gzip,Chunked"));
  EXPECT_FALSE(IsChunked("HTTP/1.1 200 OK\r\nContent-Length: 5"));
  EXPECT_FALSE(IsChunked("HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked"));
  EXPECT_FALSE(IsChunked("HTTP/1.1 200 OK\r\nTransfer-Encoding:"));
  EXPECT_FALSE(IsChunked("HTTP/1.1 200 OK\r\nTransfer-Encoding identity chunked"));
}

}  // namespace
}  // namespace corvane::app::daemon
