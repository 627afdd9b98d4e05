#pragma once
// The transport's awaitable API, for coroutines on the daemon's event loop: the same
// operations as the blocking calls in transport.h, which are built on these. Include it only
// where coroutines use the transport (it brings in Asio).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "transport/transport.h"

namespace corvane::transport {

// As Transport::RoundTrip.
boost::asio::awaitable<base::Result<HttpResponse>> RoundTripAsync(Transport& transport,
                                                                  base::Context ctx,
                                                                  HttpRequest req);
// As HttpResponse::Read.
boost::asio::awaitable<base::Result<std::size_t>> ReadAsync(HttpResponse& resp, base::Context ctx,
                                                            char* buf, std::size_t n);
// As HttpResponse::ReadAll.
boost::asio::awaitable<base::Result<std::string>> ReadAllAsync(HttpResponse& resp,
                                                               base::Context ctx, std::size_t limit,
                                                               bool* truncated = nullptr);
// As Transport::Dial.
boost::asio::awaitable<base::Error> DialAsync(Transport& transport, base::Context ctx,
                                              std::string host, std::uint16_t port);

}  // namespace corvane::transport
