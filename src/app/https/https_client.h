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
#include <cstdint>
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

// A GET whose body is written to a file as it arrives, for large bodies such as packages.
struct DownloadRequest {
  std::string url;
  Headers headers;
  // Where the body goes, from the client's thread (the client writes through its own copy of
  // the descriptor, so the caller may close it whenever it likes).
  int fd = -1;
  // A body longer than this fails the download.
  std::int64_t max_bytes = std::int64_t{1} << 30;
  // On the main loop after each write: the bytes written so far and the total the reply
  // announced (0 when it announced none).
  std::function<void(std::int64_t received, std::int64_t total)> on_progress;
};

struct DownloadResponse {
  int status = 0;
  std::string url;            // the address that answered, after redirects
  std::int64_t received = 0;  // bytes written; only a 200 reply's body is written at all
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
  // The reply's status and, for a 200 reply, its body written to request.fd. Throws like
  // Send; the time limit applies to each wait for more of the body, not to the whole.
  virtual boost::asio::awaitable<DownloadResponse> Download(DownloadRequest request) = 0;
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
  // What the end does, while the main loop still exists: once it returns, the client's thread
  // posts nothing more to the loop. For the program's end: later requests never complete.
  void Shutdown();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  boost::asio::awaitable<Response> Send(Request request) override;
  boost::asio::awaitable<DownloadResponse> Download(DownloadRequest request) override;

  struct Impl;

 private:
  explicit HttpsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::app::https
