#pragma once
// Inside the HTTP layer: wake-ups between tasks, the connection under TLS, and TLS contexts.
// Included only by src/http's .cpp files (it pulls in Asio's SSL and OpenSSL).

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "http/message.h"
#include "http/server.h"
#include "http/tls.h"
#include "userspace/conn.h"
#include "userspace/proxy_io.h"

namespace corvane::http::internal {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// Wakes one waiting task; Notify may come from any thread. A Notify with nobody waiting is
// kept (one at most) for the next Wait. Waiters re-check their condition after every wake.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Notify();
  // True on a Notify, false once deadline (MonoTime{}: none) passed.
  asio::awaitable<bool> Wait(base::MonoTime deadline = {});

 private:
  struct State;
  std::shared_ptr<State> st_;
};

using http::ByteCounter;

// A completion handler that counts what its operation moved; everything associated with the
// inner handler (executor, allocator, cancellation slot) stays as it is.
template <class H>
struct CountedHandler {
  ByteCounter* counter;
  bool in;
  H handler;
  void operator()(boost::system::error_code ec, std::size_t n) {
    if (counter != nullptr && n > 0) {
      if (in) {
        counter->CountIn(static_cast<std::int64_t>(n));
      } else {
        counter->CountOut(static_cast<std::int64_t>(n));
      }
    }
    std::move(handler)(ec, n);
  }
};

// The connection under TLS: the user-space stream adapter, counting bytes when the
// connection is driven through its kernel socket (a connection through the user-space stack
// counts its own reads and writes).
class NetStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = NetStream;

  NetStream(executor_type ex, std::shared_ptr<userspace::Conn> conn);
  NetStream(NetStream&&) = default;
  lowest_layer_type& lowest_layer() { return *this; }
  executor_type get_executor() { return stream_->get_executor(); }
  // Ends the connection; pending operations complete with an error.
  void Close() { stream_->Close(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          using H = decltype(handler);
          stream_->async_read_some(b, CountedHandler<H>{counter_, true, std::move(handler)});
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          using H = decltype(handler);
          stream_->async_write_some(b, CountedHandler<H>{counter_, false, std::move(handler)});
        },
        token, buffers);
  }

 private:
  std::unique_ptr<userspace::proxyio::Stream> stream_;
  ByteCounter* counter_ = nullptr;
};

using TlsStream = ssl::stream<NetStream>;

// A server context presenting cert, offering alpn in preference order, TLS 1.2 at least.
base::Result<std::shared_ptr<ssl::context>> ServerContext(const ServerCertificate& cert,
                                                          std::vector<std::string> alpn);
// A server context that asks choose for the certificate of each handshake.
base::Result<std::shared_ptr<ssl::context>> ServerContext(CertificateFunc choose,
                                                          std::vector<std::string> alpn);
// A client context trusting only pool, offering alpn, TLS 1.2 at least; with insecure set it
// checks nothing.
base::Result<std::shared_ptr<ssl::context>> ClientContext(std::shared_ptr<CertPool> pool,
                                                          std::vector<std::string> alpn,
                                                          bool insecure = false);
// The protocol the handshake agreed on; empty for none.
std::string Negotiated(TlsStream& s);

// Runs the handshake; closes the connection when it takes longer than limit.
asio::awaitable<base::Error> Handshake(TlsStream& s, ssl::stream_base::handshake_type type,
                                       base::Duration limit);

// The message of an asio error as a gateway error (EOF as ErrBodyEOF's sibling texts).
base::Error FromCode(const boost::system::error_code& ec, std::string_view op);

}  // namespace corvane::http::internal

namespace boost::asio {
template <template <typename, typename> class Associator, typename H, typename Default>
struct associator<Associator, corvane::http::internal::CountedHandler<H>, Default>
    : Associator<H, Default> {
  static typename Associator<H, Default>::type get(
      const corvane::http::internal::CountedHandler<H>& h) noexcept {
    return Associator<H, Default>::get(h.handler);
  }
  static auto get(const corvane::http::internal::CountedHandler<H>& h, const Default& c) noexcept
      -> decltype(Associator<H, Default>::get(h.handler, c)) {
    return Associator<H, Default>::get(h.handler, c);
  }
};
}  // namespace boost::asio
