#include "userspace/proxy_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/sync.h"

namespace corvane::userspace::proxyio {

namespace {

// One relay direction's buffer when bytes pass through this process, taken only while they
// flow, and offered whole to each write (asio's own conditions offer at most 64 KiB per
// write). Out of the user-space stack into a socket: reading the stack costs no hand-off, but
// each write wakes the socket's reader, so fewer, larger ones carry more.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Into the user-space stack: each write is a hand-off to the stack's thread and back, whose
// wake-up costs the same for any size, so a larger one moves more per round trip (a forwarded
// download ran about twice as fast as in 64 KiB steps). The stack's loss detection copes with
// the bursts a full feed sends (its SACK rule and tail loss probe).
constexpr std::size_t kStackCopyBuffer = 1024 * 1024;
// A splice pipe's capacity: what one direction holds in the kernel between its two sockets.
constexpr int kSplicePipe = 1 << 20;

}  // namespace

int DialQueue::MaxDialThreads() {
  return std::max(2, base::UsableProcessors() / 4);
}

DialQueue::DialQueue(asio::any_io_executor ex, Dialer dial, std::string component)
    : dial_(std::move(dial)),
      component_(std::move(component)),
      threads_(std::move(ex), base::Context::Background(), component_ + ".dial") {}

// The last session may let go of the queue on a loop thread: the group waits for its threads
// only off the loop. Their calls hold nothing of the queue.
DialQueue::~DialQueue() = default;

asio::awaitable<void> DialQueue::Turn() {
  // A named initiation: g++ 12 destroys a capturing lambda written inside the co_await
  // expression twice.
  auto initiation = [this](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> wake = [ex, h] { asio::post(ex, [h] { std::move (*h)(); }); };
    bool first_waiting = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (running_ < MaxDialThreads()) {
        ++running_;
      } else {
        first_waiting = waiting_.empty();
        waiting_.push_back(std::move(wake));
        wake = nullptr;
      }
    }
    if (wake) {
      wake();
    } else if (first_waiting) {
      base::log::Info("proxy.dial.queued",
                      {{"component", component_}, {"running", MaxDialThreads()}});
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation,
                                                                        asio::use_awaitable);
}

void DialQueue::Release() {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next();  // the slot passes on
}

asio::awaitable<DialOutcome> DialQueue::Dial(base::Context ctx, std::string host,
                                             std::uint16_t port) {
  co_await Turn();
  struct Slot {
    DialQueue* q;
    ~Slot() { q->Release(); }
  } slot{this};
  if (ctx.Done()) co_return DialOutcome{nullptr, ctx.Err()};
  std::function<DialOutcome(base::Context)> call = [dial = dial_, ctx, host, port](base::Context) {
    auto c = dial(ctx, "tcp", host, port);
    if (!c) return DialOutcome{nullptr, c.error()};
    return DialOutcome{*c, base::Error()};
  };
  base::Result<DialOutcome> r = co_await threads_.CallOnThread(std::move(call));
  if (!r) {
    base::log::Warn("proxy.dial.refused", {{"component", component_}, {"err", r.error()}});
    co_return DialOutcome{nullptr, r.error()};
  }
  co_return std::move(*r);
}

boost::system::error_code ToErrorCode(const base::Error& err) {
  if (!err) return asio::error::connection_aborted;
  if (err.Is(ErrEOF)) return asio::error::eof;
  if (err.Is(ErrClosed)) return asio::error::operation_aborted;
  if (err.Is(ErrTimeout)) return asio::error::timed_out;
  if (const int e = err.Errno(); e != 0) return {e, boost::system::system_category()};
  return asio::error::connection_aborted;
}

base::Error AcceptLoop(asio::any_io_executor ex, const base::Context& ctx, int listener,
                       std::function<void(tcp::socket)> on_accept, bool retry_temporary,
                       std::string_view component) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &sl);
  const std::string addr = base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl).String();
  auto strand = asio::make_strand(ex);
  auto acc = std::make_shared<tcp::acceptor>(strand);
  boost::system::error_code ec;
  acc->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener, ec);
  if (ec) {
    ::close(listener);
    return base::Errorf("accept tcp %s: %w", addr, base::Error::FromErrno(ec.value()));
  }
  std::promise<base::Error> result;
  auto done = result.get_future();
  const std::string comp(component);
  asio::co_spawn(
      strand,
      [&, acc]() -> asio::awaitable<void> {
        auto pause = std::chrono::milliseconds(0);
        for (;;) {
          auto [aec, sock] = co_await acc->async_accept(asio::make_strand(ex),
                                                        asio::as_tuple(asio::use_awaitable));
          if (!aec) {
            pause = std::chrono::milliseconds(0);
            on_accept(std::move(sock));
            continue;
          }
          if (ctx.Done()) break;
          const int e = aec.value();
          if (aec.category() == boost::system::system_category() && e == ECONNABORTED) continue;
          const bool passing = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
          if (!(retry_temporary && passing)) {
            result.set_value(base::Errorf("accept tcp %s: %w", addr, base::Error::FromErrno(e)));
            co_return;
          }
          pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(pause * 2, std::chrono::milliseconds(1000));
          base::log::Error(
              "http.server.error",
              {{"component", comp},
               {"detail", base::Sprintf("http: Accept error: %v; retrying in %v",
                                        base::Error::FromErrno(e), base::FormatDuration(pause))}});
          asio::steady_timer t(strand, pause);
          boost::system::error_code tec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, tec));
          if (ctx.Done()) break;
        }
        result.set_value(base::Error());
      },
      asio::detached);
  {
    auto reg = ctx.OnDone([strand, acc] {
      asio::post(strand, [acc] {
        boost::system::error_code ignored;
        acc->close(ignored);
      });
    });
    base::Error err = done.get();
    if (err) {
      asio::post(strand, [acc] {
        boost::system::error_code ignored;
        acc->close(ignored);
      });
    }
    return err;
  }
}

tcp::socket AdoptSocket(asio::any_io_executor ex, int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return s;
}

// ---- Stream ----

Stream::Stream(executor_type ex, std::shared_ptr<Conn> conn)
    : ex_(std::move(ex)), shared_(std::make_shared<Shared>()) {
  shared_->conn = std::move(conn);
  int type = 0;
  socklen_t len = sizeof type;
  if (const int fd = shared_->conn->NativeHandle();
      fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
    const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) socket_.emplace(AdoptSocket(ex_, dup));
  }
  if (socket_) {
    boost::system::error_code ec;
    socket_->non_blocking(true, ec);
  } else {
    shared_->conn->SetReadDeadline(kLongPast);
  }
}

Stream::Stream(tcp::socket sock) : ex_(sock.get_executor()), shared_(std::make_shared<Shared>()) {
  socket_.emplace(std::move(sock));
  boost::system::error_code ec;
  socket_->non_blocking(true, ec);
}

Stream::~Stream() {
  Close();
}

asio::awaitable<boost::system::error_code> AwaitNotify(
    std::function<bool(std::function<void()>)> notify) {
  boost::system::error_code ec;
  // A named initiation: g++ 12 destroys a capturing lambda written inside the co_await
  // expression twice.
  auto initiation = [&notify](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    const bool offered =
        notify([ex, h] { asio::post(ex, [h] { std::move (*h)(boost::system::error_code()); }); });
    if (!offered) {
      asio::post(ex, [h] {
        std::move (*h)(boost::system::error_code(asio::error::operation_not_supported));
      });
    }
  };
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation,
                                                                                  token);
  co_return ec;
}

asio::awaitable<boost::system::error_code> Stream::WaitReadable() {
  boost::system::error_code ec;
  if (socket_) {
    co_await socket_->async_wait(tcp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  auto sh = shared_;
  std::function<bool(std::function<void()>)> notify = [sh](std::function<void()> fn) {
    return sh->conn->NotifyReadable(std::move(fn));
  };
  ec = co_await AwaitNotify(std::move(notify));
  if (ec == asio::error::operation_not_supported) {
    sh->SetLast(base::Error::New("connection cannot be used from an event loop"));
  }
  co_return ec;
}

std::size_t Stream::ReadNow(asio::mutable_buffer b, boost::system::error_code& ec) {
  ec = {};
  if (socket_) return socket_->read_some(b, ec);
  auto n =
      shared_->conn->Read(std::span<std::uint8_t>(static_cast<std::uint8_t*>(b.data()), b.size()));
  if (n) return *n;
  if (n.error().Is(ErrTimeout)) {
    ec = asio::error::would_block;
  } else {
    shared_->SetLast(n.error());
    ec = ToErrorCode(n.error());
  }
  return 0;
}

void Stream::StackRead(asio::mutable_buffer b, executor_type ex, Handler handler) {
  if (b.size() == 0) {
    asio::post(ex, [handler = std::move(handler)]() mutable { handler({}, 0); });
    return;
  }
  struct Op : std::enable_shared_from_this<Op> {
    std::shared_ptr<Shared> sh;
    asio::mutable_buffer b;
    executor_type ex;
    Handler handler;
    // Waits for the stack to signal, then reads on ex.
    void Arm() {
      auto self = shared_from_this();
      if (!sh->conn->NotifyReadable([self] { asio::post(self->ex, [self] { self->Read(); }); })) {
        // Without callbacks a connection can only be read by blocking: not on the loop.
        sh->SetLast(base::Error::New("connection cannot be used from an event loop"));
        asio::post(ex, [self] { self->handler(asio::error::operation_not_supported, 0); });
      }
    }
    void Read() {
      auto n =
          sh->conn->Read(std::span<std::uint8_t>(static_cast<std::uint8_t*>(b.data()), b.size()));
      if (n) {
        handler({}, *n);
      } else if (n.error().Is(ErrTimeout)) {
        Arm();  // woken before the data was there
      } else {
        sh->SetLast(n.error());
        handler(ToErrorCode(n.error()), 0);
      }
    }
  };
  auto op = std::make_shared<Op>();
  op->sh = shared_;
  op->b = b;
  op->ex = std::move(ex);
  op->handler = std::move(handler);
  op->Arm();
}

void Stream::StackWrite(asio::const_buffer b, executor_type ex, Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  auto sh = shared_;
  const bool offered = sh->conn->WriteAsync(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b.data()), b.size()),
      [sh, ex, h](base::Result<std::size_t> r) {
        asio::post(ex, [sh, h, r = std::move(r)] {
          if (r) {
            (*h)({}, *r);
          } else {
            sh->SetLast(r.error());
            (*h)(ToErrorCode(r.error()), 0);
          }
        });
      });
  if (!offered) {
    sh->SetLast(base::Error::New("connection cannot be used from an event loop"));
    asio::post(ex, [h] { (*h)(asio::error::operation_not_supported, 0); });
  }
}

base::Error Stream::CloseWrite() {
  if (socket_) {
    boost::system::error_code ec;
    socket_->shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return base::Error::FromErrno(ec.value());
    return {};
  }
  return shared_->conn->CloseWrite();
}

void Stream::Close() {
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
  }
  // Closing on the way out: its error changes nothing.
  if (shared_->conn) (void)shared_->conn->Close();
}

// ---- Pipe ----

namespace {

using namespace asio::experimental::awaitable_operators;

// Offers the stream all that is left at once.
std::size_t WholeBuffer(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// Copies src to dst through a buffer of ours, taken when bytes come and let go of once none
// are waiting.
asio::awaitable<void> Copy(Stream& src, Stream& dst) {
  std::unique_ptr<std::uint8_t[]> buf;
  const std::size_t size = dst.socket() ? kCopyBuffer : kStackCopyBuffer;
  for (;;) {
    if (!buf) {
      if (co_await src.WaitReadable()) co_return;
      buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
    boost::system::error_code ec;
    const std::size_t n = src.ReadNow(asio::buffer(buf.get(), size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      buf.reset();
      continue;
    }
    if (n > 0) {
      boost::system::error_code wec;
      co_await asio::async_write(dst, asio::buffer(buf.get(), n), WholeBuffer,
                                 asio::redirect_error(asio::use_awaitable, wec));
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

// Moves src's bytes to dst inside the kernel: socket to pipe to socket. The pipe exists only
// while bytes flow.
asio::awaitable<void> Splice(Stream& src_stream, Stream& dst_stream) {
  tcp::socket& src = *src_stream.socket();
  tcp::socket& dst = *dst_stream.socket();
  int p[2] = {-1, -1};
  auto close_pipe = [&p] {
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
    p[0] = p[1] = -1;
  };
  std::size_t held = 0;
  bool eof = false;
  while (!eof || held > 0) {
    if (!eof) {
      if (p[0] < 0) {
        boost::system::error_code ec;
        co_await src.async_wait(tcp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
          p[0] = p[1] = -1;
          // Out of descriptors: through a buffer instead (nothing is held in a pipe).
          co_await Copy(src_stream, dst_stream);
          co_return;
        }
        fcntl(p[1], F_SETPIPE_SZ, kSplicePipe);
      }
      const ssize_t n = ::splice(src.native_handle(), nullptr, p[1], nullptr, kSplicePipe,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held += static_cast<std::size_t>(n);
      } else if (n == 0) {
        eof = true;
      } else if (errno == EAGAIN) {
        if (held == 0) {
          close_pipe();  // idle again: wait without holding a pipe
          continue;
        }
      } else if (errno != EINTR) {
        break;
      }
    }
    bool failed = false;
    while (held > 0) {
      const ssize_t n = ::splice(p[0], nullptr, dst.native_handle(), nullptr, held,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        boost::system::error_code ec;
        co_await dst.async_wait(tcp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          failed = true;
          break;
        }
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        failed = true;
        break;
      }
    }
    if (failed) break;
    // A busy direction lets the others on this thread run between its turns.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  close_pipe();
}

// One direction, then its end: dst's write side is closed, or where that is not possible,
// dst is closed a second later, which ends the other direction (it reads from there).
asio::awaitable<void> Direction(Stream& src, Stream& dst) {
  if (src.socket() != nullptr && dst.socket() != nullptr) {
    co_await Splice(src, dst);
  } else {
    co_await Copy(src, dst);
  }
  if (!dst.CloseWrite()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  dst.Close();
}

}  // namespace

asio::awaitable<void> Pipe(Stream& a, Stream& b, std::vector<std::uint8_t> early) {
  if (!early.empty()) {
    boost::system::error_code ec;
    co_await asio::async_write(b, asio::buffer(early),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      a.Close();
      b.Close();
      co_return;
    }
    early = {};
  }
  try {
    co_await (Direction(a, b) && Direction(b, a));
  } catch (const std::exception&) {
  }
  a.Close();
  b.Close();
}

asio::awaitable<void> Pipe(tcp::socket& client, Stream& upstream, std::vector<std::uint8_t> early) {
  Stream a(std::move(client));
  co_await Pipe(a, upstream, std::move(early));
}

}  // namespace corvane::userspace::proxyio
