#include "app/https/https_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "app/task.h"
#include "base/context.h"
#include "base/runtime.h"
#include "transport/transport.h"
#include "transport/transport_async.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::https {

namespace asio = boost::asio;

namespace {

// What the client's thread found: a reply, or why there is none.
struct Outcome {
  std::optional<Response> response;
  Error::Kind kind = Error::Kind::kTransport;
  std::string error;
};

asio::awaitable<Outcome> Fetch(transport::Transport& transport, base::Context ctx,
                               transport::HttpRequest req, std::size_t max_body,
                               std::vector<std::string> read_headers) {
  Outcome out;
  auto resp = co_await transport::RoundTripAsync(transport, ctx, std::move(req));
  if (!resp.ok()) {
    out.error = resp.error().Message();
    co_return out;
  }
  bool truncated = false;
  auto body = co_await transport::ReadAllAsync(*resp, ctx, max_body, &truncated);
  if (!body.ok()) {
    out.error = body.error().Message();
    co_return out;
  }
  if (truncated) {
    resp->Close();
    out.kind = Error::Kind::kTooLarge;
    out.error =
        "The reply of " + resp->Url() + " is larger than " + std::to_string(max_body) + " bytes.";
    co_return out;
  }
  Response r;
  r.status = resp->status();
  r.body = std::move(*body);
  r.url = resp->Url();
  for (const auto& name : read_headers) {
    const std::string_view value = resp->Header(name);
    if (!value.empty()) r.headers.emplace_back(name, std::string(value));
  }
  out.response = std::move(r);
  co_return out;
}

// What a download's fetch found: the reply's status, or why there is none.
struct DownloadOutcome {
  std::optional<DownloadResponse> response;
  Error::Kind kind = Error::Kind::kTransport;
  std::string error;
};

// The reply's Content-Length, or 0 when it has none that reads as a count.
std::int64_t AnnouncedLength(std::string_view text) {
  if (text.empty() || text.size() > 18) return 0;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::string("write: ") + std::strerror(errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Runs on the client's thread. Every read moves *activity on, which the time limit watches,
// and is written at once; progress is reported every 64 KiB and at the end.
asio::awaitable<DownloadOutcome> FetchToFile(
    transport::Transport& transport, base::Context ctx, transport::HttpRequest req, int fd,
    std::int64_t max_bytes, std::shared_ptr<std::atomic<std::uint64_t>> activity,
    std::function<void(std::int64_t, std::int64_t)> progress) {
  DownloadOutcome out;
  auto resp = co_await transport::RoundTripAsync(transport, ctx, std::move(req));
  if (!resp.ok()) {
    out.error = resp.error().Message();
    co_return out;
  }
  DownloadResponse r;
  r.status = resp->status();
  r.url = resp->Url();
  if (r.status != 200) {
    resp->Close();
    out.response = std::move(r);
    co_return out;
  }
  const std::int64_t total = AnnouncedLength(resp->Header("Content-Length"));
  auto too_large = [&] {
    resp->Close();
    out.kind = Error::Kind::kTooLarge;
    out.error =
        "The reply of " + resp->Url() + " is larger than " + std::to_string(max_bytes) + " bytes.";
  };
  if (total > max_bytes) {
    too_large();
    co_return out;
  }
  constexpr std::int64_t kReport = 64 << 10;
  std::int64_t reported = 0;
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = co_await transport::ReadAsync(*resp, ctx, buf.data(), buf.size());
    if (!n.ok()) {
      out.error = n.error().Message();
      co_return out;
    }
    activity->fetch_add(1, std::memory_order_relaxed);
    if (*n == 0) break;
    if (static_cast<std::int64_t>(*n) > max_bytes - r.received) {
      too_large();
      co_return out;
    }
    if (auto err = WriteAll(fd, buf.data(), *n); !err.empty()) {
      resp->Close();
      out.error = err;
      co_return out;
    }
    r.received += static_cast<std::int64_t>(*n);
    if (r.received - reported >= kReport) {
      reported = r.received;
      progress(r.received, total);
    }
  }
  if (reported != r.received) progress(r.received, total);
  out.response = std::move(r);
  co_return out;
}

}  // namespace

struct HttpsClient::Impl {
  Options options;
  std::unique_ptr<base::Runtime> runtime;
  std::unique_ptr<transport::Transport> transport;
  // Every request's context descends from this one, so that the end of the client ends them.
  base::Context root;
  base::CancelFunc cancel_root;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // requests on the client's thread, under mu

  void Started() {
    std::lock_guard lock(mu);
    ++running;
  }
  void Ended() {
    std::lock_guard lock(mu);
    --running;
    idle.notify_all();
  }
};

namespace {

// One request as the main loop sees it: the waiting task's handler, completed exactly once.
template <class Handler, class Result = Response>
struct Pending : std::enable_shared_from_this<Pending<Handler, Result>> {
  explicit Pending(Handler h) : handler(std::move(h)) {}
  Handler handler;
  base::CancelFunc cancel;
  MainTask timer;
  bool done = false;
  bool timed_out = false;
  // The waiting task cancelled: it learns that, even when the request's own end (the error
  // its cancellation caused) reaches the main loop first.
  bool cancelled = false;

  void Complete(std::exception_ptr error, Result response) {
    if (done) return;
    done = true;
    if (cancelled) {
      error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      response = {};
    }
    timer.Cancel();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(error, std::move(response));
  }

  // The waiting task cancelled: the request stops, and the task learns it on a later turn
  // (the task that cancelled is still running now).
  void FollowCancellation(const asio::any_io_executor& main) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([weak = this->weak_from_this(), main](asio::cancellation_type) {
      auto o = weak.lock();
      if (!o || o->done) return;
      o->cancelled = true;
      o->cancel();
      asio::post(main, [o] {
        o->Complete(
            std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
            {});
      });
    });
  }

  // The request's end as the client's thread reported it, on the main loop.
  template <class Outcome>
  void Finish(Outcome out) {
    if (out.response) {
      Complete(nullptr, std::move(*out.response));
    } else if (timed_out) {
      Complete(std::make_exception_ptr(Error(Error::Kind::kTimedOut, "The request timed out.")),
               {});
    } else {
      Complete(std::make_exception_ptr(Error(out.kind, out.error)), {});
    }
  }
};

}  // namespace

base::Result<std::shared_ptr<HttpsClient>> HttpsClient::Create(Options options) {
  auto impl = std::make_shared<Impl>();
  auto rt = base::Runtime::Start(1);
  if (!rt.ok()) return rt.error();
  impl->runtime = std::move(*rt);
  transport::TransportOptions t;
  t.ca_file = options.ca_file;
  // Nothing outlives a request: every request opens its own connection.
  t.max_idle_per_host = 0;
  impl->transport = std::make_unique<transport::Transport>(*impl->runtime, std::move(t));
  if (!options.clock) options.clock = &MonotonicClock();
  if (!options.post_back) {
    options.post_back = [ex = options.executor](std::function<void()> fn) {
      asio::post(ex, std::move(fn));
    };
  }
  impl->options = std::move(options);
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  impl->root = root;
  impl->cancel_root = cancel;
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

HttpsClient::HttpsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsClient::~HttpsClient() {
  Shutdown();
  // Before the runtime whose loop its connections were on.
  impl_->transport.reset();
}

void HttpsClient::Shutdown() {
  impl_->cancel_root();
  {
    // Cancelled requests end promptly; a stuck one is not waited for forever.
    std::unique_lock lock(impl_->mu);
    impl_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->running == 0; });
  }
  impl_->runtime->Shutdown();
}

asio::awaitable<Response> HttpsClient::Send(Request request) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Response)>(
      [impl = impl_.get()](auto handler, Request req) {
        Impl& s = *impl;
        using Op = Pending<decltype(handler)>;
        auto op = std::make_shared<Op>(std::move(handler));
        auto [ctx, cancel] = base::WithCancel(s.root);
        op->cancel = cancel;
        const asio::any_io_executor main = s.options.executor;

        op->FollowCancellation(main);
        op->timer = MainTask::Start(main,
                                    [weak = std::weak_ptr<Op>(op), clock = s.options.clock,
                                     timeout = s.options.timeout]() -> asio::awaitable<void> {
                                      co_await clock->Sleep(timeout);
                                      if (auto o = weak.lock()) {
                                        o->timed_out = true;
                                        o->cancel();
                                      }
                                    });

        transport::HttpRequest treq;
        treq.method = std::move(req.method);
        treq.url = std::move(req.url);
        treq.headers = std::move(req.headers);
        treq.body = std::move(req.body);
        s.Started();
        auto post_back = s.options.post_back;
        asio::co_spawn(
            s.runtime->Io(),
            Fetch(*s.transport, ctx, std::move(treq), req.max_body, std::move(req.read_headers)),
            // On the client's thread. impl outlives this: the client's end waits for it.
            [impl, op, post_back](std::exception_ptr e, Outcome out) mutable {
              if (e) {
                out.error = "request failed";
                out.response.reset();
              }
              post_back([op = std::move(op), out = std::move(out)]() mutable {
                op->Finish(std::move(out));
              });
              impl->Ended();
            });
      },
      asio::use_awaitable, std::move(request));
}

asio::awaitable<DownloadResponse> HttpsClient::Download(DownloadRequest request) {
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(std::exception_ptr, DownloadResponse)>(
      [impl = impl_.get()](auto handler, DownloadRequest req) {
        Impl& s = *impl;
        using Op = Pending<decltype(handler), DownloadResponse>;
        auto op = std::make_shared<Op>(std::move(handler));
        auto [ctx, cancel] = base::WithCancel(s.root);
        op->cancel = cancel;
        const asio::any_io_executor main = s.options.executor;
        auto abort = [](const std::shared_ptr<Op>& o, Error e) {
          o->cancel();
          o->Complete(std::make_exception_ptr(std::move(e)), {});
        };

        // The client's own copy: the caller may close its descriptor once the wait ends.
        const int fd = ::fcntl(req.fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
          asio::post(main, [op, abort] {
            abort(op, Error(Error::Kind::kTransport, "no file to write the download to"));
          });
          return;
        }
        op->FollowCancellation(main);
        // The limit runs between signs of life: any read of the body starts it again. Looked
        // at every quarter of the limit, so a stall ends within 1.25 times the limit.
        auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
        op->timer =
            MainTask::Start(main,
                            [weak = std::weak_ptr<Op>(op), activity, clock = s.options.clock,
                             timeout = s.options.timeout]() -> asio::awaitable<void> {
                              std::uint64_t seen = activity->load();
                              Duration since = clock->Now();
                              for (;;) {
                                co_await clock->Sleep(timeout / 4);
                                if (const std::uint64_t now = activity->load(); now != seen) {
                                  seen = now;
                                  since = clock->Now();
                                  continue;
                                }
                                if (clock->Now() - since < timeout) continue;
                                if (auto o = weak.lock()) {
                                  o->timed_out = true;
                                  o->cancel();
                                }
                                co_return;
                              }
                            });

        transport::HttpRequest treq;
        treq.method = "GET";
        treq.url = std::move(req.url);
        treq.headers = std::move(req.headers);
        s.Started();
        auto post_back = s.options.post_back;
        // On the client's thread: handed to the main loop, and dropped there once the wait
        // has ended.
        auto progress = [post_back, weak = std::weak_ptr<Op>(op),
                         report = std::move(req.on_progress)](std::int64_t got,
                                                              std::int64_t total) {
          if (!report) return;
          post_back([weak, report, got, total] {
            auto o = weak.lock();
            if (o && !o->done) report(got, total);
          });
        };
        asio::co_spawn(
            s.runtime->Io(),
            FetchToFile(*s.transport, ctx, std::move(treq), fd, req.max_bytes, activity,
                        std::move(progress)),
            [impl, op, post_back, fd](std::exception_ptr e, DownloadOutcome out) mutable {
              ::close(fd);
              if (e) {
                out.error = "request failed";
                out.response.reset();
              }
              post_back([op = std::move(op), out = std::move(out)]() mutable {
                op->Finish(std::move(out));
              });
              impl->Ended();
            });
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace corvane::app::https
