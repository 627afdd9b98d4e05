#pragma once
// DNS over HTTPS (POST, application/dns-message) to one resolver at a time. The client
// connects only to the addresses it is given (an IP-literal URL host, else the bootstrap
// addresses), so the resolver's name is never looked up; it keeps its connections open
// between exchanges (one HTTP/2 connection shared by all when the resolver offers "h2" by ALPN,
// else kept-alive HTTP/1.1 ones) and can close all of them at once.
//
//   auto doh = dnsd::DoHClient::New(ex, {});
//   auto r = co_await doh->Exchange(ctx, "https://dns.example/dns-query", {addr}, query, token);
//   if (r.result == dnsd::DoHResult::kDoHOK) { ... r.reply ... }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "dnsd/wire.h"

namespace corvane::dnsd {

enum class DoHResult : std::uint8_t {
  kDoHOK = 0,
  kDoHNetworkFailure = 1,   // connecting or the transfer failed, or no usable address
  kDoHTLSFailure = 2,       // the server's certificate failed verification
  kDoHHTTPFailure = 3,      // a status other than 200 (redirects are not followed)
  kDoHTimeout = 4,          // the exchange's deadline or the caller's context ended
  kDoHProtocolFailure = 5,  // anything else
};

// Whether a failure of this class may be answered by plain DNS instead.
bool AllowsPlaintextFallback(DoHResult r);
// The health reason of a failure class ("network_failure", ...).
const char* DoHFailureReason(DoHResult r);

struct DoHResponse {
  Bytes reply;  // empty unless result is kDoHOK
  DoHResult result = DoHResult::kDoHOK;
  base::Error err;
};

// What the DNS server holds of a DoH client.
class DoHExchanger {
 public:
  virtual ~DoHExchanger() = default;
  // Only the first non-blank authorization value is sent, as a bearer token.
  virtual boost::asio::awaitable<DoHResponse> Exchange(base::Context ctx, std::string url,
                                                       std::vector<base::Addr> bootstrap,
                                                       Bytes query, std::string authorization) = 0;
  // Closes every open connection; the next exchange dials anew.
  virtual void CloseConnections() {}
};

class DoHClient : public DoHExchanger, public std::enable_shared_from_this<DoHClient> {
 public:
  struct Options {
    // PEM roots trusted beside the system's (tests, private resolvers).
    std::string ca_file;
    // Per exchange; zero or less means 5 s.
    base::Duration timeout{};
    // Largest accepted response body; zero or less means 65,536.
    std::int64_t max_response_bytes = 0;
  };

  struct Stats {
    std::uint64_t dials = 0;  // connections opened
    std::uint64_t open = 0;   // tracked now
  };

  // Fails only when the TLS context cannot be set up (an unreadable CA file).
  static base::Result<std::shared_ptr<DoHClient>> New(boost::asio::any_io_executor ex,
                                                      Options opts);
  ~DoHClient() override;

  boost::asio::awaitable<DoHResponse> Exchange(base::Context ctx, std::string url,
                                               std::vector<base::Addr> bootstrap, Bytes query,
                                               std::string authorization) override;
  void CloseConnections() override;
  Stats GetStats() const;

  struct Impl;

 private:
  explicit DoHClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::dnsd
