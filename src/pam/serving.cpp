/*
 * Runs an HTTP server over one already accepted connection and supplies the wrappers its handlers
 * need for status and body timeouts. ServeUntilClosed starts the server on the runtime's loop and
 * blocks its own thread until the context or the connection ends, then closes the listener and
 * waits for the server to finish. Separately, WatchRequestBody swaps a request's body for one that
 * moves the read deadline forward as data arrives.
 */
#include "pam/serving.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "base/context_asio.h"
#include "pam/kube_rules.h"
#include "pam/proxy.h"

namespace corvane::pam {

http::ServerOptions SessionServerOptions(const Options& o) {
  http::ServerOptions so;
  so.read_header_timeout = std::chrono::seconds(30);
  so.idle_timeout = std::chrono::seconds(90);
  so.max_concurrent_streams = 100;
  // Only positive options override. write_stall_timeout gets no value here, so without the option
  // it keeps the default of ServerOptions.
  const auto zero = base::Duration::zero();
  if (o.http_header_timeout > zero) so.read_header_timeout = o.http_header_timeout;
  if (o.http_idle_timeout > zero) so.idle_timeout = o.http_idle_timeout;
  if (o.http_write_stall > zero) so.write_stall_timeout = o.http_write_stall;
  return so;
}

SingleConnListener::SingleConnListener(std::shared_ptr<userspace::Conn> conn)
    : conn_(std::move(conn)) {
  std::tie(done_, raise_) = base::WithCancel(base::Context::Background());
}

http::Task<base::Result<std::shared_ptr<userspace::Conn>>> SingleConnListener::Accept() {
  bool first = false;
  // call_once lets exactly one caller see first as true, even when Accepts run concurrently. The
  // others suspend until Close cancels done_.
  std::call_once(once_, [&] { first = true; });
  if (first) co_return conn_;
  co_await base::WaitDone(done_);
  co_return userspace::ErrClosed;
}

base::Error SingleConnListener::Close() {
  raise_();  // once: later calls do nothing
  return {};
}

base::AddrPort SingleConnListener::Addr() const {
  return conn_->LocalAddr();
}

namespace {

http::Task<void> RunServer(std::shared_ptr<http::Server> server,
                           std::shared_ptr<SingleConnListener> listener) {
  co_await server->Serve(*listener);
}

}  // namespace

void ServeUntilClosed(base::Runtime& rt, const base::Context& ctx, userspace::Conn& conn,
                      const base::Context& conn_closed, std::shared_ptr<http::Server> server,
                      std::shared_ptr<SingleConnListener> listener) {
  // The promise is shared with the completion handler. It is fulfilled even if Serve throws, so
  // the wait at the end cannot hang on an exception. Another thread must be running the loop,
  // since this one blocks.
  auto done = std::make_shared<std::promise<void>>();
  auto served = done->get_future();
  boost::asio::co_spawn(boost::asio::make_strand(rt.Io()), RunServer(std::move(server), listener),
                        [done](std::exception_ptr) { done->set_value(); });
  {
    // Merges the two reasons to stop: either ends with ctx, or when conn_closed calls cancel.
    auto [either, cancel] = base::WithCancel(ctx);
    base::Registration on_close = conn_closed.OnDone(cancel);
    either.Wait();
    cancel();
  }
  // Closing on the way out: its error changes nothing.
  if (ctx.Done()) (void)conn.Close();
  (void)listener->Close();  // closing on the way out: its error changes nothing
  // The listener must be closed before this wait, because an Accept still pending resumes only
  // then.
  served.wait();
}

void StatusRecorder::WriteHeader(int code) {
  // The first final code wins: 103 followed by 404 records 404, and a later 500 is forwarded
  // without changing status.
  if (status == 0 && (code < 100 || code >= 200)) status = code;
  w_.WriteHeader(code);
}

http::Task<base::Result<std::size_t>> StatusRecorder::Write(std::span<const std::uint8_t> buf) {
  if (status == 0) status = 200;
  co_return co_await w_.Write(buf);
}

IdleBody::IdleBody(std::shared_ptr<http::Body> inner, http::ResponseWriter& rc, base::Duration idle)
    : inner_(std::move(inner)), rc_(rc), idle_(idle) {}

// With an idle time of 60 s the deadline is 60 s away and renewal is possible after 15 s. Data at
// 10 s changes nothing, while data at 20 s moves the deadline to 80 s. This saves resetting it on
// every small read.
void IdleBody::Arm(base::MonoTime now) {
  rc_.SetReadDeadline(now + idle_);
  renew_at_ = now + idle_ / 4;
}

http::Task<base::Result<std::size_t>> IdleBody::Read(std::span<std::uint8_t> buf) {
  auto n = co_await inner_->Read(buf);
  if (!n) {
    if (n.error().Is(http::ErrBodyEOF)) {
      // The body is complete, so the deadline last armed for it is replaced with the zero time.
      rc_.SetReadDeadline(base::MonoTime{});
    } else if (n.error().Is(http::ErrReadDeadline)) {
      timed_out_.store(true);
    }
    co_return n;
  }
  if (*n > 0) {
    const base::MonoTime now = std::chrono::steady_clock::now();
    if (now > renew_at_) Arm(now);
  }
  co_return n;
}

std::shared_ptr<IdleBody> WatchRequestBody(http::ResponseWriter& w, http::Request& r,
                                           base::Duration idle) {
  // Only a length of exactly 0 counts as no body; other values are watched.
  if (!r.body || r.content_length == 0 || IsUpgrade(r)) return nullptr;
  auto watched = std::make_shared<IdleBody>(r.body, w, idle);
  // Armed before the first read, so a client that never sends a byte of the body runs into the
  // deadline too. The body keeps a reference to w, which must outlive it.
  watched->Arm(std::chrono::steady_clock::now());
  r.body = watched;
  return watched;
}

}  // namespace corvane::pam
