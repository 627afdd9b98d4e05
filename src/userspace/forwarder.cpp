// The forwarder: TCP connections and UDP flows that peers send through the stack to outside
// addresses are dialled on the host network and relayed.

#include <chrono>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "userspace/core.h"
#include "userspace/hostnet.h"

namespace corvane::userspace {

namespace log = base::log;
using namespace std::chrono_literals;

const base::Prefix kOverlayRange4{base::Addr::From4({100, 64, 0, 0}), 10};
const base::Prefix kOverlayRange6{
    base::Addr::From16({0xfd, 0x48, 0xe0, 0x67, 0x47, 0xb4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 48};

namespace {
constexpr base::Duration kDialTimeout = 15s;
constexpr base::Duration kUDPIdle = 60s;
constexpr std::size_t kUDPBuffer = 16384;
}  // namespace

base::Result<std::shared_ptr<Forwarder>> Stack::EnableForwarding(HostDialer dial) {
  if (forwarder_) return base::Error::New("userspace forwarder: already enabled");
  if (!dial) {
    dial = [](const base::Context& ctx, std::string_view network, std::string_view address) {
      return DialHost(ctx, network, address, kDialTimeout);
    };
  }
  std::shared_ptr<Forwarder> f(new Forwarder(this, std::move(dial)));
  // What makes the interface take packets for any address (and send from them) is the
  // demultiplexer in front of lwIP, which hands such packets to the forwarder once it is set.
  if (!core_->Call([&] { core_->SetForwarder(f); })) {
    return base::Errorf("userspace forwarder: promiscuous: %s", ErrClosed);
  }
  forwarder_ = f;
  return f;
}

Forwarder::Forwarder(Stack* s, HostDialer dial)
    : s_(s),
      dial_(std::move(dial)),
      local_([s](base::Addr a) { return s->isLocal(a); }),
      dial_timeout_ns_(kDialTimeout.count()),
      udp_idle_ns_(kUDPIdle.count()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Forwarder::~Forwarder() { cancel_(); }

void Forwarder::SetAddressTranslator(AddressTranslator translator) {
  if (translator) {
    translate_.store(std::make_shared<const AddressTranslator>(std::move(translator)));
  } else {
    translate_.store(nullptr);
  }
}

void Forwarder::SetInterceptor(std::shared_ptr<TCPInterceptor> interceptor) {
  if (interceptor) {
    interceptor_.store(std::make_shared<const tcpInterceptorBox>(tcpInterceptorBox{interceptor}));
  } else {
    interceptor_.store(nullptr);
  }
}

void Forwarder::SetTimeouts(base::Duration dial, base::Duration udp_idle) {
  dial_timeout_ns_.store(dial.count());
  udp_idle_ns_.store(udp_idle.count());
}

int Forwarder::ActiveUDPFlows() const {
  return static_cast<int>(1024 - udpFlows_.Available());
}

std::optional<std::string> Forwarder::target(base::AddrPort dst) const {
  base::Addr a = dst.Addr();
  if (!a.IsValid()) return std::nullopt;
  a = a.Unmap();
  if (auto translate = translate_.load()) {
    if (std::optional<base::Addr> real = (*translate)(a)) a = real->Unmap();
  }
  if (!a.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast() ||
      a.IsMulticast() || a.IsUnspecified()) {
    return std::nullopt;
  }
  if (kOverlayRange4.Contains(a) || kOverlayRange6.Contains(a) || local_(a)) return std::nullopt;
  return base::AddrPort(a, dst.Port()).String();
}

bool Forwarder::Go(std::function<void()> fn) {
  tasks_.Add(1);
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the group is told
      tasks_.Done();
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the work is dropped (what it held is released, which refuses a TCP
    // attempt and closes a flow's socket).
    tasks_.Done();
    return false;
  }
  return true;
}

void Forwarder::Shutdown() {
  cancel_();
  tasks_.Wait();
}

void Forwarder::handleTCP(std::shared_ptr<internal::TCPAttempt> attempt) {
  const std::optional<std::string> dst = target(attempt->Destination());
  if (!dst || !enabled_.load()) {
    attempt->Refuse();
    return;
  }
  if (auto box = interceptor_.load()) {
    const base::Addr src = attempt->Source().Addr().Unmap();
    auto parsed = base::ParseAddrPort(*dst);
    if (src.IsValid() && parsed.ok() && box->interceptor->Intercepts(*parsed)) {
      auto conn = attempt->Accept();
      if (!conn) {
        attempt->Refuse();
        return;
      }
      // This thread is the interceptor's task; it owns the connection from here on.
      box->interceptor->Handle(base::Context::Background(), *conn,
                               base::AddrPort(src, attempt->Source().Port()), *parsed);
      return;
    }
  }
  auto [ctx, cancel] =
      base::WithTimeout(ctx_, base::Duration(dial_timeout_ns_.load()));
  base::Result<std::shared_ptr<Conn>> host = dial_(ctx, "tcp", *dst);
  cancel();
  if (!host) {
    log::Debug("userspace.forwarder.dial_failed",
               {{"proto", "tcp"}, {"dst", *dst}, {"err", host.error()}});
    attempt->Refuse();
    return;
  }
  auto conn = attempt->Accept();
  if (!conn) {
    (*host)->Close();
    attempt->Refuse();
    return;
  }
  attempt.reset();
  pipe(*conn, *host);
}

void Forwarder::handleUDP(internal::UDPFlowRequest& request) {
  const std::optional<std::string> dst = target(request.Destination());
  if (!dst || !enabled_.load()) return;
  if (!udpFlows_.TryAcquire()) {
    log::Debug("userspace.forwarder.dropped",
               {{"proto", "udp"}, {"reason", "flow_limit"}, {"dst", *dst}});
    return;
  }
  auto conn = request.CreateEndpoint();
  if (!conn) {
    udpFlows_.Release();
    return;
  }
  const bool started = Go([this, stack_side = *conn, dst = *dst] {
    auto [ctx, cancel] = base::WithTimeout(ctx_, base::Duration(dial_timeout_ns_.load()));
    base::Result<std::shared_ptr<Conn>> host = dial_(ctx, "udp", dst);
    cancel();
    if (!host) {
      log::Debug("userspace.forwarder.dial_failed",
                 {{"proto", "udp"}, {"dst", dst}, {"err", host.error()}});
      stack_side->Close();
      udpFlows_.Release();
      return;
    }
    relayUDP(stack_side, *host);
    udpFlows_.Release();
  });
  if (!started) udpFlows_.Release();
}

void Forwarder::relayUDP(const std::shared_ptr<Conn>& stack_side,
                         const std::shared_ptr<Conn>& host_side) {
  const base::Duration idle(udp_idle_ns_.load());
  // Each direction ends the flow after idle without a datagram; closing one side ends the
  // other direction at its next read or write.
  auto direction = [idle](Conn& src, Conn& dst) {
    std::vector<std::uint8_t> buf(kUDPBuffer);
    for (;;) {
      src.SetReadDeadline(base::RealClock().Now() + idle);
      auto n = src.Read(buf);
      if (!n) {
        dst.Close();
        return;
      }
      if (!dst.Write(std::span<const std::uint8_t>(buf.data(), *n))) {
        src.Close();
        return;
      }
    }
  };
  std::thread second([&] { direction(*stack_side, *host_side); });
  direction(*host_side, *stack_side);
  second.join();
  stack_side->Close();
  host_side->Close();
}

}  // namespace corvane::userspace
