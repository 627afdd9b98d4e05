// DNS on the stack's own addresses: peers send their queries to this device's overlay
// addresses, port 53, over UDP and TCP.

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/sync.h"
#include "userspace/stack.h"

namespace corvane::userspace {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kQueryBuffer = 4096;
constexpr std::int64_t kInFlight = 64;  // UDP queries answered, TCP connections open
constexpr base::Duration kTCPIdle = 10s;

bool ReadFull(Conn& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) return false;
    got += *n;
  }
  return true;
}

base::Addr SourceIP(const base::AddrPort& ap) {
  const base::Addr a = ap.Addr().Unmap();
  return a.IsValid() ? a : base::Addr();
}

}  // namespace

base::Error Stack::ServeDNS(const base::Context& ctx, const DNSAnswer& answer) {
  auto [dctx, cancel] = base::WithCancel(ctx);
  base::Semaphore udp_slots(kInFlight);
  base::Semaphore tcp_slots(kInFlight);
  // Every thread started here, serving loops and the tasks they start: answer is borrowed.
  base::WaitGroup tasks;
  auto go = [&tasks](std::function<void()> fn) {
    tasks.Add(1);
    std::thread([&tasks, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      tasks.Done();
    }).detach();
  };
  std::vector<base::Registration> closers;

  auto udp_loop = [&, dctx = dctx](std::shared_ptr<PacketConn> sock) {
    std::vector<std::uint8_t> buf(kQueryBuffer);
    for (;;) {
      auto got = sock->ReadFrom(buf);
      if (!got) return;
      if (!udp_slots.TryAcquire()) continue;  // too many in flight: dropped, no reply
      std::vector<std::uint8_t> query(buf.begin(), buf.begin() + got->first);
      go([&, dctx, sock, query = std::move(query), from = got->second] {
        if (auto reply = answer(dctx, query, false, SourceIP(from))) {
          (void)sock->WriteTo(*reply, from);
        }
        udp_slots.Release();
      });
    }
  };
  auto serve_conn = [&, dctx = dctx](const std::shared_ptr<Conn>& conn) {
    base::Registration close_on_end = dctx.OnDone([conn] { conn->Close(); });
    const base::Addr source = SourceIP(conn->RemoteAddr());
    for (;;) {
      conn->SetDeadline(base::RealClock().Now() + kTCPIdle);
      std::uint8_t len[2];
      if (!ReadFull(*conn, len)) return;
      std::vector<std::uint8_t> msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
      if (!ReadFull(*conn, msg)) return;
      auto reply = answer(dctx, msg, true, source);
      if (!reply || reply->size() > 0xffff) return;
      std::vector<std::uint8_t> out(2 + reply->size());
      out[0] = static_cast<std::uint8_t>(reply->size() >> 8);
      out[1] = static_cast<std::uint8_t>(reply->size());
      std::copy(reply->begin(), reply->end(), out.begin() + 2);
      if (!conn->Write(out)) return;
    }
  };
  auto tcp_loop = [&](std::shared_ptr<Listener> listener) {
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) return;
      if (!tcp_slots.TryAcquire()) {
        (*conn)->Close();
        continue;
      }
      go([&, conn = *conn] {
        serve_conn(conn);
        conn->Close();
        tcp_slots.Release();
      });
    }
  };

  for (const base::Addr& addr : addrs_) {
    const base::AddrPort at(addr, 53);
    base::Error err;
    auto udp = ListenUDP(addr, 53);
    if (!udp) {
      err = base::Errorf("userspace dns: listen udp %s: %w", at, udp.error());
    } else if (auto tcp = ListenTCP(addr, 53); !tcp) {
      (*udp)->Close();
      err = base::Errorf("userspace dns: listen tcp %s: %w", at, tcp.error());
    } else {
      closers.push_back(dctx.OnDone([u = *udp, l = *tcp] {
        u->Close();
        l->Close();
      }));
      go([&, u = *udp] { udp_loop(u); });
      go([&, l = *tcp] { tcp_loop(l); });
    }
    if (err) {
      cancel();
      tasks.Wait();
      return err;
    }
  }
  dctx.Wait();
  tasks.Wait();
  cancel();
  return {};
}

}  // namespace corvane::userspace
