#pragma once
// Shared pieces of the connection tests: an event loop, TCP socket pairs on loopback, running
// a coroutine to its end from the test thread, and a small exec server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/runtime.h"
#include "doubles/wait.h"
#include "ssh/conn.h"
#include "ssh/keys.h"
#include "ssh/messages.h"

namespace corvane::ssh::testing {

using corvane::testing::WaitFor;

// The loop of the tests. It stops (and its threads are joined) at exit before the libraries'
// own objects go, so nothing left running touches them after they are gone.
inline base::Runtime& Loop() {
  static std::unique_ptr<base::Runtime> rt = [] {
    // OpenSSL first: its exit handler must run after the loop's threads (and their OpenSSL
    // state) are gone.
    (void)Fingerprint("");
    return std::move(base::Runtime::Start(4).value());
  }();
  return *rt;
}

inline asio::any_io_executor Executor() {
  return Loop().Io().get_executor();
}

// A listening TCP socket on 127.0.0.1; its port.
inline int Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// Two connected TCP sockets.
inline std::pair<int, int> SocketPair() {
  int port = 0;
  const int l = Listen(port);
  const int a = Connect(port);
  const int b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {a, b};
}

template <class T>
asio::awaitable<std::optional<T>> Box(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Starts op on the loop; the future gives its result.
template <class T>
std::future<std::optional<T>> Async(asio::awaitable<T> op) {
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(Executor()), Box(std::move(op)),
                 [p](std::exception_ptr e, std::optional<T> v) {
                   if (e) {
                     p->set_exception(e);
                   } else {
                     p->set_value(std::move(v));
                   }
                 });
  return f;
}

// Waits (bounded) for a result of Async.
template <class T>
T Get(std::future<std::optional<T>>& f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return std::move(*f.get());
}

// Starts op on the loop; the future is ready when it ends.
inline std::future<void> Spawn(asio::awaitable<void> op) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(Executor()), std::move(op), [p](std::exception_ptr e) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value();
    }
  });
  return f;
}

// Runs op on the loop and waits (bounded) for its result.
template <class T>
T Await(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto f = Async(std::move(op));
  return Get(f, limit);
}

inline void Await(asio::awaitable<void> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto f = Spawn(std::move(op));
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  f.get();
}

// Waits (bounded) until pred holds.
// One session channel of the exec server: "exec" prints "ran: <command>" (or the bytes of the
// command "count N": N bytes), exits 0.
inline asio::awaitable<void> ServeSession(std::shared_ptr<Channel> ch) {
  while (auto req = co_await ch->NextRequest()) {
    if (req->type != "exec") {
      req->Reply(req->type == "env" || req->type == "pty-req");
      continue;
    }
    StringRequest cmd;
    if (!StringRequest::Parse(req->payload, cmd)) {
      req->Reply(false);
      continue;
    }
    req->Reply(true);
    std::string out;
    if (cmd.value.substr(0, 6) == "count ") {
      out.assign(std::stoul(std::string(cmd.value.substr(6))), 'z');
    } else {
      out = "ran: " + std::string(cmd.value) + "\n";
    }
    (void)co_await ch->Write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    (void)co_await ch->CloseWrite();
    (void)co_await ch->SendRequest("exit-status", false, ExitStatus{0}.Marshal());
    (void)co_await ch->Close();
  }
}

inline asio::awaitable<void> ServeChannel(NewChannel open) {
  if (open.type() != "session") {
    (void)co_await open.Reject(openfail::kUnknownChannelType, "no " + open.type());
    co_return;
  }
  auto ch = co_await open.Accept();
  if (ch.ok()) co_await ServeSession(*ch);
}

// Serves session channels until the connection ends.
inline asio::awaitable<void> ServeExec(std::shared_ptr<Conn> conn) {
  while (auto open = co_await conn->AcceptChannel()) {
    asio::co_spawn(asio::make_strand(Executor()), ServeChannel(std::move(*open)),
                   [](std::exception_ptr) {});
  }
}

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads a channel's data stream to its end.
inline asio::awaitable<std::string> ReadAll(std::shared_ptr<Channel> ch,
                                            bool stderr_stream = false) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
    base::Result<std::size_t> n = ErrEOF;
    if (stderr_stream) {
      n = co_await ch->ReadStderr(buf);
    } else {
      n = co_await ch->Read(buf);
    }
    if (!n.ok()) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

}  // namespace corvane::ssh::testing
