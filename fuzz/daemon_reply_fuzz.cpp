// The application's reading of daemon answers: whole replies (head, status, strict
// de-chunking, error body), the incremental chunk decoder, and the event-stream reader fed in
// pieces. The first byte picks the piece size. Pieces must not change what is read, and the
// incremental decoder must agree with the whole-body one whenever it finishes.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/event_stream.h"
#include "app/daemon/http_reply.h"

using namespace corvane::app::daemon;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Events read from in, fed piece bytes at a time; false when the reader refused the bytes.
bool ReadEvents(std::string_view in, std::size_t piece, std::deque<SSEEvent>& out) {
  EventStreamReader reader;
  try {
    while (!in.empty()) {
      const std::size_t take = std::min(piece, in.size());
      reader.Feed(in.substr(0, take), out);
      in.remove_prefix(take);
    }
  } catch (const TransportError& e) {
    Check(e.kind() == TransportErrorKind::kBadServerResponse);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  try {
    std::string body = ParseResponse(in);
    Check(body.size() <= in.size());
  } catch (const TransportError& e) {
    Check(e.kind() == TransportErrorKind::kBadServerResponse);
  } catch (const HTTPStatusError& e) {
    Check(e.status_code < 200 || e.status_code > 299);
    Check(e.ErrorDescription() ==
          (e.message ? *e.message : "HTTP " + std::to_string(e.status_code)));
  }

  // The same bytes as a chunked body, whole and in pieces.
  ChunkDecoder decoder;
  std::string pieces_out;
  bool pieces_ok = true;
  try {
    for (std::string_view rest = in; !rest.empty();) {
      const std::size_t take = std::min(piece, rest.size());
      decoder.Feed(rest.substr(0, take), pieces_out);
      rest.remove_prefix(take);
    }
  } catch (const TransportError&) {
    pieces_ok = false;
  }
  if (pieces_ok && decoder.Finished()) {
    std::string whole;
    try {
      whole = Dechunk(in);
    } catch (const TransportError&) {
      std::abort();
    }
    Check(whole == pieces_out);
  }

  std::deque<SSEEvent> whole_events, piece_events;
  const bool whole_ok = ReadEvents(in, in.size() + 1, whole_events);
  const bool piece_ok = ReadEvents(in, piece, piece_events);
  Check(whole_ok == piece_ok);
  if (whole_ok) Check(whole_events == piece_events);

  std::string text(in.substr(0, 40));
  if (auto t = RFC3339Parser::Date(text)) Check(text.size() >= 20);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const char* seeds[] = {
      "\x03HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n",
      "\x05HTTP/1.1 404 Not Found\r\n\r\n{\"ok\":false,\"code\":\"not_found\",\"error\":\"gone\"}",
      "\x01HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "26\r\nevent: ping\ndata: {\"t\":\"x\"}\n\nretry: 1\r\n0\r\n",
      "\x07HTTP/1.1 200 OK\r\n\r\nevent: a\r\ndata: 1\r\ndata: 2\r\n\r\n: c\r\ndata:x\r\n\r\n",
      "\x02"
      "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n",
      "\x0b"
      "2026-12-17T04:05:06.123+02:00",
      "\x0b"
      "6268-12-17T04:05:06.123+02:00",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const char* s : seeds) {
    std::string_view v(s);
    out.emplace_back(v.begin(), v.end());
  }
  return out;
}
