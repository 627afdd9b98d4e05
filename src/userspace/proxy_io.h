#pragma once
// Connections on the daemon's event loop: the proxies' and the forwarder's streams, their
// relay, and the proxies' dials. Included only by .cpp files that run coroutines (it pulls in
// Asio).
//
// Every client connection is one coroutine on a strand of the runtime; a relay adds a
// coroutine per direction, not a thread. Upstream connections come from the connector as
// Conn values: a host socket is driven by the loop directly (and two kernel sockets are
// joined with splice(2), so their bytes never enter this process), a connection through the
// user-space stack signals readability and takes writes through callbacks from the stack's
// own thread. Only a proxy's dial, which may block on DNS and on the stack, runs on a thread
// of its own for its duration, and only a few at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "userspace/conn.h"
#include "userspace/connector.h"

namespace corvane::userspace::proxyio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The connector's dials for one proxy. A dial may block (the resolver, the user-space stack),
// so each runs on a thread of its own, at most MaxDialThreads() at once: later dials wait their
// turn in order, and a dial whose thread cannot start fails with that error. Both are logged.
struct DialOutcome {
  std::shared_ptr<Conn> conn;
  base::Error err;
};
class DialQueue {
 public:
  DialQueue(asio::any_io_executor ex, Dialer dial, std::string component);
  ~DialQueue();
  DialQueue(const DialQueue&) = delete;
  DialQueue& operator=(const DialQueue&) = delete;

  static int MaxDialThreads();

  // From a coroutine: a TCP connection to host:port. ctx bounds the dial, not its wait.
  asio::awaitable<DialOutcome> Dial(base::Context ctx, std::string host, std::uint16_t port);

 private:
  asio::awaitable<void> Turn();
  void Release();

  const Dialer dial_;
  const std::string component_;
  base::TaskGroup threads_;
  std::mutex mu_;
  int running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

// Completes once notify has called the function it was given (a connection's NotifyReadable,
// a listener's NotifyAcceptable), resuming on the awaiting coroutine's executor;
// operation_not_supported at once when notify returns false. Not cancellable: closing the
// connection or listener ends the wait.
asio::awaitable<boost::system::error_code> AwaitNotify(
    std::function<bool(std::function<void()>)> notify);

// A read deadline long past: a read through the stack (or of a host socket) then returns at
// once, with data or ErrTimeout, and never blocks a thread of the loop.
inline const base::MonoTime kLongPast{std::chrono::nanoseconds(1)};

// The error code for a connection error (the end of a stream is asio's eof).
boost::system::error_code ToErrorCode(const base::Error& err);

// A connection as an Asio/Beast stream: a kernel socket of ours, or a Conn from the
// connector, the stack or the host network. A Conn's kernel socket is duplicated into an Asio
// socket; a stack connection is driven through its callbacks. All calls on one executor.
class Stream {
 public:
  using executor_type = asio::any_io_executor;
  // For layers above it (TLS).
  using lowest_layer_type = Stream;
  lowest_layer_type& lowest_layer() { return *this; }

  Stream(executor_type ex, std::shared_ptr<Conn> conn);
  // A connected socket of ours (a proxy's client), taken over.
  explicit Stream(tcp::socket sock);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() { return ex_; }
  // The Asio socket for a kernel socket, else nullptr.
  tcp::socket* socket() { return socket_ ? &*socket_ : nullptr; }
  // The last error of the connection, with its own text (none for a kernel socket).
  base::Error LastError() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    return shared_->last;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (socket_) {
            socket_->async_read_some(buffers, std::move(handler));
            return;
          }
          asio::mutable_buffer b;
          for (auto it = asio::buffer_sequence_begin(buffers);
               it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer candidate = *it;
            if (candidate.size() > 0) {
              b = candidate;
              break;
            }
          }
          auto hex = asio::get_associated_executor(handler, ex_);
          StackRead(b, hex, Wrap(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (socket_) {
            socket_->async_write_some(buffers, std::move(handler));
            return;
          }
          asio::const_buffer b;
          for (auto it = asio::buffer_sequence_begin(buffers);
               it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer candidate = *it;
            if (candidate.size() > 0) {
              b = candidate;
              break;
            }
          }
          auto hex = asio::get_associated_executor(handler, ex_);
          StackWrite(b, hex, Wrap(std::move(handler)));
        },
        token, buffers);
  }

  // Completes once a read would not wait (data, the end of the stream, an error, Close).
  asio::awaitable<boost::system::error_code> WaitReadable();
  // Reads what is there without waiting: would_block when nothing is, eof at the end.
  std::size_t ReadNow(asio::mutable_buffer b, boost::system::error_code& ec);

  // Ends the write direction (a FIN after what was written).
  base::Error CloseWrite();
  // Closes the connection; pending operations complete with an error.
  void Close();

 private:
  using Handler = std::function<void(boost::system::error_code, std::size_t)>;
  // What the stack's callbacks may touch after the Stream is gone.
  struct Shared {
    std::shared_ptr<Conn> conn;
    std::mutex mu;
    base::Error last;
    void SetLast(base::Error e) {
      std::lock_guard<std::mutex> lk(mu);
      last = std::move(e);
    }
  };
  template <class H>
  Handler Wrap(H handler) {
    auto h = std::make_shared<H>(std::move(handler));
    return [h](boost::system::error_code ec, std::size_t n) { std::move (*h)(ec, n); };
  }
  // The handler runs on ex, the executor the caller's handler is bound to.
  void StackRead(asio::mutable_buffer b, executor_type ex, Handler handler);
  void StackWrite(asio::const_buffer b, executor_type ex, Handler handler);

  executor_type ex_;
  std::shared_ptr<Shared> shared_;
  std::optional<tcp::socket> socket_;
};

// The one relay of the process: copies both ways between a and b until both directions have
// ended, then closes both. Between two kernel sockets the bytes move inside the kernel
// (splice(2)); otherwise through a buffer of this process, held only while bytes flow, so an
// idle relay holds no buffer (nor pipe). A direction that ends (the end of its stream or an
// error) closes its destination's write side; where that fails, the destination is closed a
// second later. early is sent to b first (bytes the client sent along with its request).
asio::awaitable<void> Pipe(Stream& a, Stream& b, std::vector<std::uint8_t> early = {});
// The same with a proxy's client socket as a (taken over).
asio::awaitable<void> Pipe(tcp::socket& client, Stream& upstream,
                           std::vector<std::uint8_t> early = {});

// A time limit on a connection's next steps, on the connection's executor: when it passes
// before Disarm (or another Arm), on_expiry runs there. Destroying it disarms it.
class Deadline {
 public:
  explicit Deadline(asio::any_io_executor ex)
      : timer_(std::move(ex)), generation_(std::make_shared<std::uint64_t>(0)) {}
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(std::chrono::steady_clock::duration d, std::function<void()> on_expiry) {
    const std::uint64_t mine = ++*generation_;
    timer_.expires_after(d);
    timer_.async_wait(
        [gen = generation_, mine, fn = std::move(on_expiry)](const boost::system::error_code& ec) {
          if (!ec && *gen == mine) fn();
        });
  }
  void Disarm() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<std::uint64_t> generation_;
};

// Accepts on a listening descriptor (taken over) on ex's loop until ctx ends or accepting
// fails, handing each connection, on a strand of its own, to on_accept on the loop. Blocks
// the calling thread (never one of the loop's). Returns no error when ended through ctx, else
// "accept tcp ADDR: cause". With retry_temporary, failures that pass (out of descriptors or memory)
// are logged as "http.server.error" with component and retried after a growing pause instead.
base::Error AcceptLoop(asio::any_io_executor ex, const base::Context& ctx, int listener,
                       std::function<void(tcp::socket)> on_accept, bool retry_temporary,
                       std::string_view component);

// A connected socket's descriptor as an Asio socket of the same family (the descriptor is
// taken over).
tcp::socket AdoptSocket(asio::any_io_executor ex, int fd);

}  // namespace corvane::userspace::proxyio
