// DNS on the stack's own addresses: peers send their queries to this device's overlay
// addresses, port 53, over UDP and TCP. Every listener, connection and query is a task on the
// event loop; the in-flight limits bound the queries, not threads.

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "base/format.h"
#include "base/runtime.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "userspace/proxy_io.h"
#include "userspace/stack.h"

namespace corvane::userspace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kQueryBuffer = 4096;
constexpr std::int64_t kInFlight = 64;  // UDP queries answered, TCP connections open
constexpr base::Duration kTCPIdle = 10s;

base::Addr SourceIP(const base::AddrPort& ap) {
  const base::Addr a = ap.Addr().Unmap();
  return a.IsValid() ? a : base::Addr();
}

struct Server {
  explicit Server(DNSAnswer a, base::TaskGroup& t) : answer(std::move(a)), tasks(t) {}
  const DNSAnswer answer;
  base::TaskGroup& tasks;
  base::Semaphore udp_slots{kInFlight};
  base::Semaphore tcp_slots{kInFlight};
};

asio::awaitable<void> AnswerUDP(base::Context ctx, std::shared_ptr<Server> srv,
                                std::shared_ptr<PacketConn> sock, std::vector<std::uint8_t> query,
                                base::AddrPort from) {
  struct Slot {
    base::Semaphore& slots;
    ~Slot() { slots.Release(); }
  } slot{srv->udp_slots};
  if (auto reply = co_await srv->answer(ctx, query, false, SourceIP(from))) {
    (void)sock->WriteTo(*reply, from);
  }
  co_return;
}

// Ends when the socket closes (the server closes its sockets when its context ends).
asio::awaitable<void> ServeUDP(std::shared_ptr<Server> srv, std::shared_ptr<PacketConn> sock) {
  sock->SetReadDeadline(proxyio::kLongPast);
  std::function<bool(std::function<void()>)> notify = [sock](std::function<void()> fn) {
    return sock->NotifyReadable(std::move(fn));
  };
  std::vector<std::uint8_t> buf(kQueryBuffer);
  for (;;) {
    if (co_await proxyio::AwaitNotify(notify)) co_return;
    for (;;) {
      auto got = sock->ReadFrom(buf);
      if (!got) {
        if (got.error().Is(ErrTimeout)) break;  // drained
        co_return;
      }
      if (!srv->udp_slots.TryAcquire()) continue;  // too many in flight: dropped, no reply
      std::vector<std::uint8_t> query(buf.begin(), buf.begin() + got->first);
      base::Error err = srv->tasks.Spawn(
          [srv, sock, query = std::move(query), from = got->second](base::Context c) mutable {
            return AnswerUDP(std::move(c), srv, sock, std::move(query), from);
          });
      if (err) srv->udp_slots.Release();
    }
  }
}

asio::awaitable<void> ServeTCPConn(base::Context ctx, std::shared_ptr<Server> srv,
                                   std::shared_ptr<Conn> conn) {
  struct Slot {
    base::Semaphore& slots;
    ~Slot() { slots.Release(); }
  } slot{srv->tcp_slots};
  const base::Addr source = SourceIP(conn->RemoteAddr());
  auto ex = co_await asio::this_coro::executor;
  proxyio::Stream stream(ex, conn);
  // Closing ends pending I/O; its error changes nothing.
  base::Registration close_on_end = ctx.OnDone([conn] { (void)conn->Close(); });
  proxyio::Deadline idle(ex);
  for (;;) {
    // Closing ends pending I/O; its error changes nothing.
    idle.Arm(kTCPIdle, [conn] { (void)conn->Close(); });
    boost::system::error_code ec;
    std::uint8_t len[2];
    co_await asio::async_read(stream, asio::buffer(len),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    co_await asio::async_read(stream, asio::buffer(msg),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto reply = co_await srv->answer(ctx, std::move(msg), true, source);
    if (!reply || reply->size() > 0xffff) break;
    std::vector<std::uint8_t> out(2 + reply->size());
    out[0] = static_cast<std::uint8_t>(reply->size() >> 8);
    out[1] = static_cast<std::uint8_t>(reply->size());
    std::copy(reply->begin(), reply->end(), out.begin() + 2);
    co_await asio::async_write(stream, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  idle.Disarm();
  stream.Close();
}

// Ends when the listener closes, as ServeUDP.
asio::awaitable<void> ServeTCP(std::shared_ptr<Server> srv, std::shared_ptr<Listener> listener) {
  std::function<bool(std::function<void()>)> notify = [listener](std::function<void()> fn) {
    return listener->NotifyAcceptable(std::move(fn));
  };
  for (;;) {
    if (co_await proxyio::AwaitNotify(notify)) co_return;
    auto conn = listener->Accept();  // one is queued, or the listener closed
    if (!conn) co_return;
    if (!srv->tcp_slots.TryAcquire()) {
      (void)(*conn)->Close();  // closing on the way out: its error changes nothing
      continue;
    }
    base::Error err = srv->tasks.Spawn(
        [srv, conn = *conn](base::Context c) { return ServeTCPConn(std::move(c), srv, conn); });
    if (err) {
      srv->tcp_slots.Release();
      (void)(*conn)->Close();  // closing on the way out: its error changes nothing
    }
  }
}

}  // namespace

namespace {

asio::awaitable<std::optional<std::vector<std::uint8_t>>> AnswerAtOnce(
    std::shared_ptr<const DNSAnswerNow> answer, base::Context ctx, std::vector<std::uint8_t> query,
    bool tcp, base::Addr source) {
  co_return (*answer)(ctx, query, tcp, source);
}

}  // namespace

DNSAnswer AnswerNow(DNSAnswerNow answer) {
  if (!answer) return nullptr;
  auto shared = std::make_shared<const DNSAnswerNow>(std::move(answer));
  return [shared](base::Context ctx, std::vector<std::uint8_t> query, bool tcp, base::Addr source) {
    return AnswerAtOnce(shared, std::move(ctx), std::move(query), tcp, source);
  };
}

base::Error Stack::ServeDNS(base::Runtime& rt, const base::Context& ctx, const DNSAnswer& answer) {
  std::vector<std::pair<std::shared_ptr<PacketConn>, std::shared_ptr<Listener>>> socks;
  auto close_all = [&socks] {
    for (auto& [u, l] : socks) {
      (void)u->Close();  // closing on the way out: its error changes nothing
      (void)l->Close();  // closing on the way out: its error changes nothing
    }
  };
  for (const base::Addr& addr : addrs_) {
    const base::AddrPort at(addr, 53);
    auto udp = ListenUDP(addr, 53);
    if (!udp) {
      close_all();
      return base::Errorf("userspace dns: listen udp %s: %w", at, udp.error());
    }
    auto tcp = ListenTCP(addr, 53);
    if (!tcp) {
      (void)(*udp)->Close();  // closing on the way out: its error changes nothing
      close_all();
      return base::Errorf("userspace dns: listen tcp %s: %w", at, tcp.error());
    }
    socks.emplace_back(*udp, *tcp);
  }
  base::TaskGroup tasks(rt.Io().get_executor(), ctx, "userspace.dns");
  auto srv = std::make_shared<Server>(answer, tasks);
  // The listeners' waits end only when they close.
  base::Registration closer = ctx.OnDone(close_all);
  for (auto& [u, l] : socks) {
    (void)tasks.Spawn([srv, u = u](base::Context) { return ServeUDP(srv, u); });
    (void)tasks.Spawn([srv, l = l](base::Context) { return ServeTCP(srv, l); });
  }
  ctx.Wait();
  closer.Unregister();
  close_all();
  tasks.Stop();
  tasks.Wait();
  return {};
}

}  // namespace corvane::userspace
