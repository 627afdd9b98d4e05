// The HTTP transport's reader of replies: read piece by piece within its limits, a
// reply agrees with Beast's reading of the same bytes; past the limits it is refused.
//
// Input: one byte that sizes the pieces and the body buffer, then the reply.

#include <cstdint>
#include <string>
#include <vector>

#include "http_feed.h"
#include "transport/transport.h"

namespace {

using namespace fuzzhttp;
using namespace corvane;

std::vector<std::uint8_t> Seed(std::uint8_t mode, const std::string& wire) {
  std::vector<std::uint8_t> out = {mode};
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned seed = data[0];
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  Reader r(transport::ReplyReadLimits());
  Input in(data + 1, size - 1, seed);
  http::response_parser<http::buffer_body> p;
  r.Prepare(p);
  std::string body;
  const error_code ec = ReadMessage(r, in, p, 1 + seed * 61 % 16384, body);
  if (!ec) SameAsWhole<false>(wire, in.Pos() - r.Buffer().size(), body, false);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  return {
      Seed(3,
           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
           "{\"data\":null}"),
      Seed(9,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=value\r\n{\"a\"\r\n"
           "3\r\n:1}\r\n0\r\nX-Trailer: t\r\n\r\n"),
      Seed(200, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"),
      Seed(77, "HTTP/1.0 503 Service Unavailable\r\nRetry-After: 3\r\n\r\nbusy"),
      Seed(1, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n"),
  };
}
