/*
 * Checks the parsers that turn the daemon's byte stream into events and its time texts into time
 * points. The line parser gets one line at a time; the stream reader gets raw pieces, finds the
 * end of the HTTP head, removes chunk framing if the head announces it and cuts the rest into
 * lines. Both keep state between calls, so the helpers feed a whole input through one instance and
 * compare all the events that come out.
 */
#include "app/daemon/event_stream.h"

#include <gtest/gtest.h>

#include "app/daemon/http_reply.h"

namespace corvane::app::daemon {
namespace {

using namespace std::chrono;

std::vector<SSEEvent> FeedLines(const std::vector<std::string>& lines) {
  // One parser for all the lines: an event's name and data arrive on separate lines and are held
  // until the empty line.
  SSEParser parser;
  std::vector<SSEEvent> events;
  for (const auto& line : lines) {
    if (auto e = parser.Feed(line)) events.push_back(*e);
  }
  return events;
}

// Field names must match exactly: a leading space, a capital or a space before the colon makes the
// line ignored. Spaces around a value are cut but a tab stays, several data lines are joined with
// a newline, and an event without a name is called "message".
TEST(SSEParser, Lines) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<SSEEvent> events;
  } cases[] = {
      {{"event: devices_changed", "data: {}", ""}, {{"devices_changed", "{}"}}},
      {{"data:a", "data:b", ""}, {{"message", "a\nb"}}},
      {{"data:", ""}, {{"message", ""}}},
      {{"data:x", ""}, {{"message", "x"}}},
      {{"data:   x   ", ""}, {{"message", "x"}}},
      {{" data: x", ""}, {}},
      {{"data:\tx", ""}, {{"message", "\tx"}}},
      {{"Data: x", "", "data : y", ""}, {}},
      {{": comment", "id: 7", "retry: 10", "1a", "data: z", ""}, {{"message", "z"}}},
      // A name without data survives the empty line and names the next event.
      {{"event: ping", "", "data: p", ""}, {{"ping", "p"}}},
      {{"event: a", "data: 1", "", "data: 2", ""}, {{"a", "1"}, {"message", "2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FeedLines(c.lines), c.events) << ::testing::PrintToString(c.lines);
  }
}

// Each piece stands for one read from the socket, so the places where a test cuts its text are the
// read boundaries under test. An exception from the reader passes through to the caller.
std::vector<SSEEvent> Read(const std::vector<std::string>& pieces) {
  EventStreamReader reader;
  std::deque<SSEEvent> out;
  for (const auto& p : pieces) reader.Feed(p, out);
  return {out.begin(), out.end()};
}

TEST(EventStreamReader, HeadBodyAndChunks) {
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<SSEEvent> one = {{"connection_state", "{\"a\":1}"}};
  // The head split over two reads, body bytes arriving with the head.
  EXPECT_EQ(Read({"HTTP/1.1 200 OK\r\n", "\r\nevent: connection_state\r\ndata: {\"a\":1}\r\n\r\n"}),
            one);
  // Here the cut falls inside the blank line that ends the head, so the reader must look for it
  // across reads.
  EXPECT_EQ(Read({"HTTP/1.1 200 OK\r\n\r", "\nevent: connection_state\ndata: {\"a\":1}\n\n"}), one);
  // A line split over reads is parsed once, whole.
  EXPECT_EQ(Read({plain + "event: conn", "ection_state\r\nda", "ta: {\"a\":1}\r", "\n\r\n"}), one);
  // Nothing before the head ends.
  EXPECT_EQ(Read({"data: x\n\n"}), std::vector<SSEEvent>{});
  // Chunked, one event per chunk, with an extension and a chunk split inside its data.
  const std::string ev = "event: connection_state\ndata: {\"a\":1}\n\n";
  EXPECT_EQ(Read({chunked + "2b;x=1\r\n" + ev + "\r\n"}), one);
  EXPECT_EQ(Read({chunked + "2b\r\n" + ev.substr(0, 10), ev.substr(10) + "\r", "\n"}), one);
  // An event spread over chunks is still one event once de-chunked.
  EXPECT_EQ(Read({chunked + "a\r\n" + ev.substr(0, 10) + "\r\n21\r\n" + ev.substr(10) + "\r\n"}),
            one);
  // A line that is not UTF-8 counts as empty and completes the event.
  EXPECT_EQ(Read({plain + "data: q\n\xff\xfe\n"}), (std::vector<SSEEvent>{{"message", "q"}}));
  // After the last chunk nothing more is read.
  EXPECT_EQ(Read({chunked + "0\r\n\r\ndata: late\n\n"}), std::vector<SSEEvent>{});
}

TEST(EventStreamReader, MalformedChunksFail) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The cases are a size that is not hex, data not followed by CRLF, a size line ended by a bare
  // LF, a sign, a size of 18 hex digits where 64 bits hold 16, and a size line that never ends,
  // which must fail instead of being buffered without limit.
  for (std::string body :
       std::vector<std::string>{"zz\r\n", "3\r\nabcXY", "3\n", "-1\r\n", "ffffffffffffffffff\r\n",
                                std::string(5000, '1')}) {
    EXPECT_THROW(Read({chunked + body}), TransportError) << body;
  }
}

TEST(RFC3339Parser, Forms) {
  const auto base = sys_days(year(2026) / 12 / 17) + hours(4) + minutes(5) + seconds(6);
  struct Case {
    std::string text;
    // Empty when the text must be refused. An offset is subtracted to get UTC, so 04:05:06+02:00
    // is 02:05:06. Up to nine fraction digits are accepted and cut to microseconds, .123456789
    // giving 123456; ten are refused.
    std::optional<TimePoint> want;
  } cases[] = {
      {"2026-12-17T04:05:06Z", base},
      {"2026-12-17T04:05:06.5Z", base + milliseconds(500)},
      {"2026-12-17T04:05:06.123456789Z", base + microseconds(123456)},
      {"9999-12-31T23:59:59Z",
       sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59)},
      {"0000-01-01T00:00:00+23:59", sys_days(year(0) / 1 / 1) - hours(23) - minutes(59)},
      {"2026-12-17T04:05:06+02:00", base - hours(2)},
      {"2026-12-17T04:05:06.25-01:30", base + hours(1) + minutes(30) + milliseconds(250)},
      {"2024-02-29T00:00:00Z", sys_days(year(2024) / 2 / 29)},
      {"2026-12-17 04:05:06Z", std::nullopt},
      {"2026-12-17T04:05:06", std::nullopt},
      {"2026-12-17t04:05:06Z", std::nullopt},
      {"2026-12-17T04:05:06z", std::nullopt},
      {"2026-12-17T04:05:06.Z", std::nullopt},
      {"2026-12-17T04:05:06.1234567891Z", std::nullopt},
      {"2026-12-17T04:05:06+0200", std::nullopt},
      {"2026-12-17T04:05:06Z ", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RFC3339Parser::Date(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace corvane::app::daemon
