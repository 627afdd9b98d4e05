// The local API under load, beside a static Beast server in the same process and run:
//   - GET /v1/state over keep-alive connections from 1 and 16 clients, requests per second,
//     next to the same request to a server that answers the same bytes from memory;
//   - the time from a state-store change to its event at each of 1 and 100 event-stream
//     subscribers (p50 and p99).
// Prints name=value unit lines.
//
//   bench_local_api [-seconds N] [-rounds N]

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/runtime.h"
#include "daemon/api.h"
#include "daemon/broadcaster.h"
#include "daemon/server.h"
#include "daemon/state_store.h"

using namespace corvane;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Local = asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- the reference: a server that answers every request with fixed bytes ----

asio::awaitable<void> StaticConnection(Local::socket sock, std::string body) {
  beast::flat_buffer buffer(64 * 1024);
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buffer, req, kTuple);
    if (ec) co_return;
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = body;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, kTuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> StaticAccept(Local::acceptor& acceptor, std::string body) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    auto ex = sock.get_executor();
    asio::co_spawn(ex, StaticConnection(std::move(sock), body), asio::detached);
  }
}

// ---- clients ----

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Requests per second of GET /v1/state over one keep-alive connection per client.
double RequestRate(const std::string& path, int clients, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      const int fd = Connect(path);
      static constexpr std::string_view kReq = "GET /v1/state HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string in;
      char buf[8192];
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (::send(fd, kReq.data(), kReq.size(), MSG_NOSIGNAL) != ssize_t(kReq.size())) break;
        // Read one response: the head, then Content-Length bytes.
        std::size_t end, need = 0;
        for (;;) {
          end = in.find("\r\n\r\n");
          if (end != std::string::npos) {
            const auto cl = in.find("Content-Length: ");
            need = end + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
            if (in.size() >= need) break;
          }
          const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r <= 0) {
            ::close(fd);
            done += n;
            return;
          }
          in.append(buf, r);
        }
        in.erase(0, need);
        ++n;
      }
      ::close(fd);
      done += n;
    });
  }
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return done / std::chrono::duration<double>(Clock::now() - began).count();
}

// Latencies in milliseconds from SetConnection to the event at each subscriber. One thread
// reads every subscriber through epoll, so that the figure is the server's fan-out rather
// than the scheduling of a hundred client threads.
std::vector<double> FanOut(const std::string& path, daemon::StateStore& store,
                           daemon::Broadcaster& broadcaster, int subscribers, int rounds) {
  std::vector<int> fds;
  std::vector<std::string> in(subscribers);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int s = 0; s < subscribers; ++s) {
    const int fd = Connect(path);
    static constexpr std::string_view kReq = "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, kReq.data(), kReq.size(), MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(s);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  while (broadcaster.SubscriberCount() < static_cast<std::size_t>(subscribers)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<double> all;
  std::vector<epoll_event> events(subscribers);
  char buf[16384];
  // The first rounds warm the streams up (first writes, allocations) and are not counted.
  constexpr int kWarmUp = 20;
  for (int r = -kWarmUp; r < rounds; ++r) {
    const auto sent = Clock::now();
    store.SetConnection("error", std::nullopt, std::nullopt, "bench", "bench:" + std::to_string(r));
    const std::string mark = "\"error\":\"bench:" + std::to_string(r) + "\"";
    // One event in flight at a time: the figure is the latency, not a queue's backlog.
    int arrived = 0;
    while (arrived < subscribers) {
      const int n = ::epoll_wait(ep, events.data(), subscribers, 10000);
      if (n <= 0) {
        std::fprintf(stderr, "fan-out: events stopped arriving\n");
        std::exit(1);
      }
      const auto now = Clock::now();
      for (int k = 0; k < n; ++k) {
        const int s = static_cast<int>(events[k].data.u32);
        const ssize_t got = ::recv(fds[s], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) continue;
        in[s].append(buf, got);
        if (const auto at = in[s].find(mark); at != std::string::npos) {
          if (r >= 0) all.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
          in[s].erase(0, at + mark.size());
          ++arrived;
        }
      }
    }
  }
  for (int fd : fds) ::close(fd);
  ::close(ep);
  std::sort(all.begin(), all.end());
  return all;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("bench_local_api");
  std::string* seconds_flag = flags.String("seconds", "3", "seconds per request-rate figure");
  std::string* rounds_flag = flags.String("rounds", "500", "store changes per fan-out figure");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Error err = flags.Parse(args)) {
    std::fprintf(stderr, "%s\n%s", err.Message().c_str(), flags.Usage().c_str());
    return 2;
  }
  const double seconds = std::stod(*seconds_flag);
  const int rounds = std::stoi(*rounds_flag);

  char tmpl[] = "/tmp/bench-local-api-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string api_path = dir + "/api/daemon.sock";
  const std::string static_path = dir + "/static.sock";

  auto rt = base::Runtime::Start();
  if (!rt.ok()) return 1;
  auto broadcaster = std::make_shared<daemon::Broadcaster>();
  auto store = std::make_shared<daemon::StateStore>(broadcaster);
  store->SetDaemon(daemon::DaemonState::kRunning);
  auto mux = daemon::NewServeMux(store, broadcaster, daemon::ServeMuxOptions{});
  auto server = daemon::Server::Listen(api_path, (*rt)->Io(), mux);
  if (!server.ok() || (*server)->Start(base::Context::Background())) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }

  // The static server answers with the bytes the API gave for the same request.
  const std::string body = mux->Find("GET", "/v1/state").route->handle(daemon::Request{}).body;
  Local::acceptor acceptor((*rt)->Io(), Local::endpoint(static_path));
  asio::co_spawn((*rt)->Io(), StaticAccept(acceptor, body), asio::detached);

  std::printf("loop_threads=%d\n", (*rt)->Threads());
  for (int clients : {1, 16}) {
    const double api = RequestRate(api_path, clients, seconds);
    const double ref = RequestRate(static_path, clients, seconds);
    std::printf("state_rps_%dc=%.0f req/s\n", clients, api);
    std::printf("static_rps_%dc=%.0f req/s\n", clients, ref);
    std::printf("cost_ratio_%dc=%.2f x\n", clients, ref / api);
    std::fflush(stdout);
  }
  for (int subs : {1, 100}) {
    auto lat = FanOut(api_path, *store, *broadcaster, subs, rounds);
    std::printf("fanout_%dsub_p50=%.3f ms\n", subs, Percentile(lat, 0.50));
    std::printf("fanout_%dsub_p99=%.3f ms\n", subs, Percentile(lat, 0.99));
    std::fflush(stdout);
  }

  asio::post((*rt)->Io(), [&acceptor] { acceptor.close(); });
  (*server)->Shutdown();
  server->reset();
  (*rt)->Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
