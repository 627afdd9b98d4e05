#pragma once
// The pieces the Kubernetes and web-app proxies share around their HTTP servers: a listener
// that yields the one intercepted connection, a writer that remembers the status it sent, the
// upgrade test, and the watch that answers 408 instead of waiting forever on a stalled body.

#include <atomic>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/runtime.h"
#include "base/timer.h"
#include "http/message.h"
#include "http/server.h"
#include "userspace/conn.h"

namespace corvane::pam {

struct Options;

// The HTTP server settings of a Kubernetes or web-app session: the request head within 30 s,
// 90 s idle, 100 HTTP/2 streams; the gateway's options may shorten the limits (tests).
http::ServerOptions SessionServerOptions(const Options& o);

// Yields conn to the first Accept; later Accepts wait for Close and then fail with
// "use of closed network connection". Close does not close conn.
class SingleConnListener final : public http::Listener {
 public:
  explicit SingleConnListener(std::shared_ptr<userspace::Conn> conn);
  http::Task<base::Result<std::shared_ptr<userspace::Conn>>> Accept() override;
  base::Error Close() override;
  base::AddrPort Addr() const override;

 private:
  std::shared_ptr<userspace::Conn> conn_;
  std::once_flag once_;
  std::atomic<bool> taken_{false};
  base::Context done_;
  base::CancelFunc raise_;
};

// Serves the one intercepted connection with server on rt's loop until ctx ends or the member
// closes it (conn_closed ends), then waits until the server has let go; closes conn when ctx
// ended first. The calling thread (the interceptor's) blocks meanwhile.
void ServeUntilClosed(base::Runtime& rt, const base::Context& ctx, userspace::Conn& conn,
                      const base::Context& conn_closed, std::shared_ptr<http::Server> server,
                      std::shared_ptr<SingleConnListener> listener);

// Remembers the final status sent (0 until one is, 200 once a body is written without one);
// informational codes pass through uncaptured.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  http::Header& Trailer() override { return w_.Trailer(); }
  void WriteHeader(int code) override;
  http::Task<base::Result<std::size_t>> Write(std::span<const std::uint8_t> buf) override;
  http::Task<base::Error> Flush() override { return w_.Flush(); }
  void SetReadDeadline(base::MonoTime t) override { w_.SetReadDeadline(t); }
  base::Result<std::unique_ptr<http::HijackedConn>> Hijack() override { return w_.Hijack(); }
  void Abort() override { w_.Abort(); }
  http::ResponseWriter* Unwrap() override { return &w_; }

  int status = 0;

 private:
  http::ResponseWriter& w_;
};

// A request body under the idle watch: each read that brings data a quarter of the idle time
// after the last arming pushes the read deadline out to now plus the idle time.
class IdleBody final : public http::Body {
 public:
  IdleBody(std::shared_ptr<http::Body> inner, http::ResponseWriter& rc, base::Duration idle);
  http::Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  void Close() override { inner_->Close(); }
  const http::Header& Trailers() const override { return inner_->Trailers(); }
  void Arm(base::MonoTime now);
  // The body failed because its deadline passed.
  bool Expired() const { return timed_out_.load(); }

 private:
  std::shared_ptr<http::Body> inner_;
  http::ResponseWriter& rc_;
  base::Duration idle_;
  base::MonoTime renew_at_{};
  std::atomic<bool> timed_out_{false};
};

// Watches r's body (replacing it); none for a request without a body or an upgrade.
std::shared_ptr<IdleBody> WatchRequestBody(http::ResponseWriter& w, http::Request& r,
                                           base::Duration idle);

}  // namespace corvane::pam
