#pragma once
// How the HTTP proxy reads the messages it passes on, and how it frames them again. Includes
// Beast's fields: only the proxy's own sources, its tests and fuzz targets include it.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>

#include "httpio/limits.h"

namespace corvane::userspace {

// As much head as a client may send (with room for the request line) and an upstream may
// answer with; bodies stream through in any length, but no chunk-size line or trailer may
// grow without end.
inline constexpr httpio::Limits kProxyClientLimits{
    .head = (1u << 20) + 4096, .chunk_line = 4096, .trailer = 64 << 10, .body = std::nullopt};
inline constexpr httpio::Limits kProxyUpstreamLimits{
    .head = 10u << 20, .chunk_line = 4096, .trailer = 64 << 10, .body = std::nullopt};

// Deletes the headers named in the first Connection value, then the fixed hop-by-hop list.
// The framing (Content-Length, Transfer-Encoding) and Host are never deleted through a
// Connection token: the next hop would read the body as a message of its own.
void RemoveHopByHop(boost::beast::http::fields& h);

// A request whose body length its head does not settle: a Transfer-Encoding without chunked
// as its final coding. It cannot be passed on.
bool UnsettledRequestBody(const boost::beast::http::fields& h, bool chunked);

// The framing of a request passed on, from what its parser found: chunked, a length, or no
// body at all. Call after RemoveHopByHop.
void FrameRequest(boost::beast::http::fields& h, bool chunked, std::optional<std::uint64_t> length);

// The framing of a response with a body passed on to a client speaking client_version (10 or
// 11): its length when it had one, else chunked anew. False when neither can be had (an
// HTTP/1.0 client): the body then ends with the connection.
bool FrameResponse(boost::beast::http::fields& h, bool chunked, std::optional<std::uint64_t> length,
                   unsigned client_version);

// Hands the next hop's serializer a piece of body just read (n bytes at data; more: whether
// more follows). An empty piece is handed over as none at all: chunked, it would be written
// as an empty chunk, which ends the body there.
void SetBodyPiece(boost::beast::http::buffer_body::value_type& body, char* data, std::size_t n,
                  bool more);

}  // namespace corvane::userspace
