// HTTP/1.1 framing of outside bytes: request and response heads and bodies through the bounded
// parser, fed in pieces as a connection would deliver them. The first byte picks the kind and
// the size of the pieces.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "http/h1_parse.h"

using namespace corvane::http;

namespace {

// Aborting ends the process, so a broken rule counts as a crash on that input, while a parse error
// merely returns.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Each round adds one piece, lets the parser take what it can from the front of buffered, and
// drops what it consumed. A parser error is a normal end.
void Drive(H1Parser::Kind kind, std::span<const std::uint8_t> in, std::size_t piece, bool head) {
  H1Parser::Limits limits;
  limits.header_bytes = 4096;
  limits.chunk_line = 64;
  limits.trailer_bytes = 512;
  H1Parser p(kind, limits);
  if (head) p.SetHeadRequest();
  std::vector<std::uint8_t> buffered;
  std::size_t fed = 0;
  // Kept smaller than many pieces, so one piece of body can need several ParseBody calls.
  std::uint8_t out[13];
  // The cap ends a run that keeps going, without counting it as a failure.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    // Once the input is used up this is 0, and later rounds only drain buffered with eof set.
    const std::size_t take = std::min(piece, in.size() - fed);
    buffered.insert(buffered.end(), in.begin() + fed, in.begin() + fed + take);
    fed += take;
    const bool eof = fed == in.size();
    if (!p.HeadDone()) {
      auto n = p.ParseHead(buffered, eof);
      if (!n) return;
      Check(*n <= buffered.size());
      // Body bytes that came in with the end of the head stay in buffered for ParseBody in this
      // same round.
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(*n));
      if (!p.HeadDone()) {
        // The newest piece is already counted here, so a longer unfinished head must have been
        // refused by ParseHead.
        Check(buffered.size() <= limits.header_bytes);
        if (eof) return;
        continue;
      }
      const MessageHead& h = p.head();
      // Framing is never ambiguous once a head is accepted.
      Check(!(h.chunked && h.content_length));
    }
    if (p.Done()) return;
    auto step = p.ParseBody(buffered, std::span<std::uint8_t>(out, sizeof out), eof);
    if (!step) return;
    Check(step->consumed <= buffered.size() && step->produced <= sizeof out);
    buffered.erase(buffered.begin(),
                   buffered.begin() + static_cast<std::ptrdiff_t>(step->consumed));
    // What waits unparsed stays within the parser's own bound.
    if (step->consumed == 0 && step->produced == 0) {
      // Only a round without progress is measured, since pieces of up to 64 bytes can pile up
      // faster than 13 output bytes drain them.
      Check(buffered.size() <= p.BufferLimit() + piece);
      if (eof) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t ctl = data[0];
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const auto kind = (ctl & 1) ? H1Parser::Kind::kResponse : H1Parser::Kind::kRequest;
  // Bits 1 to 6 give 1 to 64 bytes: 0x06 gives 4, and 0x81 gives 1 because bit 7 is masked off.
  const std::size_t piece = 1 + ((ctl >> 1) & 0x3f);
  Drive(kind, in, piece, (ctl & 0x80) != 0);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  // Each text starts with its control byte, so '\x81' is a response with the HEAD flag, fed byte
  // by byte.
  const std::vector<std::string> texts = {
      std::string(1, '\x10') +
          "GET /api/v1/pods?watch=1 HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: "
          "websocket\r\n\r\n",
      std::string(1, '\x06') + "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
      std::string(1, '\x02') +
          "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
          "chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
      std::string(1, '\x03') +
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      std::string(1, '\x05') + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd",
      std::string(1, '\x07') + "HTTP/1.0 200 OK\r\n\r\nuntil close",
      std::string(1, '\x81') + "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
      std::string(1, '\x02') +
          "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}
