#pragma once
// How much of an HTTP/1.x message from outside may sit in memory unparsed: every reader of
// such bytes (proxies, clients, servers) takes one of these, so that no peer can grow a buffer
// past it. Beast-free; the readers themselves are in httpio/beast.h and httpio/head.h.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace corvane::httpio {

struct Limits {
  // The start line and header fields with their line ends.
  std::size_t head = 64 << 10;
  // One chunk-size line with its extensions, without the line end.
  std::size_t chunk_line = 4 << 10;
  // The trailer fields after the last chunk.
  std::size_t trailer = 16 << 10;
  // The body's length as framed (declared or chunked); none: any length.
  std::optional<std::uint64_t> body;
};

// What a reader fails with when a peer goes past a limit.
extern const base::Error ErrHeadTooLarge;
extern const base::Error ErrChunkLineTooLong;
extern const base::Error ErrTrailerTooLarge;
extern const base::Error ErrBodyTooLarge;

}  // namespace corvane::httpio
