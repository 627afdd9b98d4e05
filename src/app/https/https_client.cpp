#include "app/https/https_client.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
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
};

namespace {

// One request as the main loop sees it: the waiting task's handler, completed exactly once.
template <class Handler>
struct Pending : std::enable_shared_from_this<Pending<Handler>> {
  explicit Pending(Handler h) : handler(std::move(h)) {}
  Handler handler;
  base::CancelFunc cancel;
  MainTask timer;
  bool done = false;
  bool timed_out = false;

  void Complete(std::exception_ptr error, Response response) {
    if (done) return;
    done = true;
    timer.Cancel();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(error, std::move(response));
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
  impl_->cancel_root();
  {
    // Cancelled requests end promptly; a stuck one is not waited for forever.
    std::unique_lock lock(impl_->mu);
    impl_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->running == 0; });
  }
  impl_->runtime->Shutdown();
  // Before the runtime whose loop its connections were on.
  impl_->transport.reset();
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

        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Op>(op), main](asio::cancellation_type) {
            auto o = weak.lock();
            if (!o || o->done) return;
            o->cancel();
            // Completed on a later turn: the task that cancelled is still running now.
            asio::post(main, [o] {
              o->Complete(std::make_exception_ptr(
                              boost::system::system_error(asio::error::operation_aborted)),
                          {});
            });
          });
        }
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
        {
          std::lock_guard lock(s.mu);
          ++s.running;
        }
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
                if (out.response) {
                  op->Complete(nullptr, std::move(*out.response));
                } else if (op->timed_out) {
                  op->Complete(std::make_exception_ptr(
                                   Error(Error::Kind::kTimedOut, "The request timed out.")),
                               {});
                } else {
                  op->Complete(std::make_exception_ptr(Error(out.kind, out.error)), {});
                }
              });
              std::lock_guard lock(impl->mu);
              --impl->running;
              impl->idle.notify_all();
            });
      },
      asio::use_awaitable, std::move(request));
}

asio::awaitable<Response> FakeClient::Send(Request request) {
  requests.push_back(request);
  if (!respond) throw Error(Error::Kind::kTransport, "no answer scripted");
  co_return co_await respond(requests.back());
}

}  // namespace corvane::app::https
