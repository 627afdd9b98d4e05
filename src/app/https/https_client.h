#pragma once
// The application's client of outside HTTPS services (the sign-in service's token endpoint,
// the console, the update manifest): the system's trusted roots plus an optional CA file, a
// time limit per request on the app's clock, nothing kept between requests (no connection
// pool, no cookies, no cache), and a cap on every reply body.
//
// The requests run on the project's transport on a small runtime of their own (one thread);
// each result comes back to the main loop through post_back, so a task of the main thread
// simply awaits Send. Cancelling that task ends the wait at once with operation_aborted and
// stops the request.
//
//   auto client = HttpsClient::Create({.executor = loop.executor(), .post_back = ...});
//   https::Response r = co_await (*client)->Send({.method = "POST", .url = url, ...});

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/clock.h"
#include "base/error.h"

namespace corvane::app::https {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute https:// (or http://) address
  Headers headers;
  std::string body;
  // A reply body longer than this fails the request.
  std::size_t max_body = 1 << 20;
  // The reply headers to hand back, by name (any letter case).
  std::vector<std::string> read_headers;
};

struct Response {
  int status = 0;
  std::string body;
  std::string url;  // the address that answered, after redirects
  Headers headers;  // those of read_headers the reply had, in that order
};

// A request that did not bring back a reply.
class Error : public std::runtime_error {
 public:
  enum class Kind { kTimedOut, kTooLarge, kTransport };
  Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class Client {
 public:
  virtual ~Client() = default;
  // The reply, whatever its status. Throws Error; cancelling the awaiting task throws
  // boost::system::system_error with operation_aborted.
  virtual boost::asio::awaitable<Response> Send(Request request) = 0;
};

class HttpsClient final : public Client {
 public:
  struct Options {
    boost::asio::any_io_executor executor;  // the main loop, where Send's results arrive
    // Runs fn on the main loop from the client's thread (MainLoop::PostFromAnyThread); a plain
    // post to executor when empty.
    std::function<void(std::function<void()>)> post_back;
    Clock* clock = nullptr;  // what the time limit runs on; the monotonic clock when empty
    std::string ca_file;     // PEM roots trusted beside the system's
    Duration timeout = std::chrono::seconds(60);
  };

  // Fails when its thread cannot be started.
  static base::Result<std::shared_ptr<HttpsClient>> Create(Options options);
  // Stops the requests under way and joins the thread; their tasks never resume.
  ~HttpsClient() override;
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  boost::asio::awaitable<Response> Send(Request request) override;

  struct Impl;

 private:
  explicit HttpsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Records each request and answers with respond (for unit tests).
class FakeClient final : public Client {
 public:
  boost::asio::awaitable<Response> Send(Request request) override;
  std::vector<Request> requests;
  std::function<boost::asio::awaitable<Response>(const Request&)> respond;
};

}  // namespace corvane::app::https
