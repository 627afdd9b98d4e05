// The forwarder: TCP connections and UDP flows that peers send through the stack to outside
// addresses are dialled on the host network and relayed, each as one task on the event loop.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/context_asio.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "userspace/core.h"
#include "userspace/hostnet.h"
#include "userspace/proxy_io.h"

namespace corvane::userspace {

namespace log = base::log;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const base::Prefix kOverlayRange4{base::Addr::From4({100, 64, 0, 0}), 10};
const base::Prefix kOverlayRange6{
    base::Addr::From16({0xfd, 0x48, 0xe0, 0x67, 0x47, 0xb4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 48};

namespace {

constexpr base::Duration kDialTimeout = 15s;
constexpr base::Duration kUDPIdle = 60s;
constexpr std::size_t kUDPBuffer = 16384;
constexpr std::int64_t kUDPFlows = 1024;

using ConnResult = base::Result<std::shared_ptr<Conn>>;

// A TCP connect on the loop, without a thread: ctx (which carries the time-out) ends it. UDP
// sockets connect without waiting.
asio::awaitable<ConnResult> DialOnLoop(base::Context ctx, std::string network,
                                       std::string address) {
  if (network != "tcp") co_return DialHost(ctx, network, address, kDialTimeout);
  const std::string op = base::Sprintf("dial %s %s", network, address);
  auto ap = base::ParseAddrPort(address);
  if (!ap) co_return base::Error::Wrap(op, ap.error());
  if (ctx.Done()) co_return base::Error::Wrap(op, ctx.Err());
  sockaddr_storage ss;
  socklen_t sl;
  base::ToSockaddr(*ap, &ss, &sl);
  tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, sl);
  ep.resize(sl);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return base::Error::Wrap(op, base::Error::FromErrno(ec.value()));
  sock.set_option(tcp::no_delay(true), ec);
  {
    base::CancellationBinding on_end(ctx, ex);
    co_await sock.async_connect(
        ep,
        asio::bind_cancellation_slot(on_end.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  if (ec) {
    base::Error cause;
    if (ctx.Done()) {
      cause = ctx.Err().Is(base::ErrDeadlineExceeded) ? ErrTimeout : ctx.Err();
    } else {
      cause = base::Error::Wrap("connect", base::Error::FromErrno(ec.value()));
    }
    co_return base::Error::Wrap(op, cause);
  }
  co_return NewSocketConn(sock.release());
}

// One end of a forwarded UDP flow, read without blocking: a host socket is watched by the
// loop, a stack socket signals through its callback. Any other connection (a dialer's own)
// can only be read by blocking, on a thread.
class DatagramEnd {
 public:
  DatagramEnd(const asio::any_io_executor& ex, std::shared_ptr<Conn> conn)
      : conn_(std::move(conn)), desc_(ex) {
    if (const int fd = conn_->NativeHandle(); fd >= 0) {
      const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup >= 0) {
        desc_.assign(dup);
        // A full socket buffer drops the datagram instead of waiting.
        conn_->SetWriteDeadline(proxyio::kLongPast);
      }
    }
    conn_->SetReadDeadline(proxyio::kLongPast);
  }
  ~DatagramEnd() { Close(); }
  DatagramEnd(const DatagramEnd&) = delete;
  DatagramEnd& operator=(const DatagramEnd&) = delete;

  // No error once a datagram is there; operation_not_supported when the loop cannot wait
  // for this end.
  asio::awaitable<boost::system::error_code> WaitReadable() {
    boost::system::error_code ec;
    if (desc_.is_open()) {
      co_await desc_.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto conn = conn_;
      std::function<bool(std::function<void()>)> notify = [conn](std::function<void()> fn) {
        return conn->NotifyReadable(std::move(fn));
      };
      ec = co_await proxyio::AwaitNotify(std::move(notify));
    }
    if (!ec && closed_.load()) ec = asio::error::operation_aborted;
    co_return ec;
  }
  // Waits for a datagram up to deadline (off the loop only).
  base::Result<std::size_t> ReadBlocking(std::span<std::uint8_t> buf, base::MonoTime deadline) {
    conn_->SetReadDeadline(deadline);
    return conn_->Read(buf);
  }
  // A datagram if one is there; ErrTimeout when none is.
  base::Result<std::size_t> ReadNow(std::span<std::uint8_t> buf) { return conn_->Read(buf); }
  base::Error Write(std::span<const std::uint8_t> buf) {
    auto n = conn_->Write(buf);
    if (!n && !n.error().Is(ErrTimeout)) return n.error();
    return {};
  }
  // On the flow's strand.
  void Close() {
    closed_.store(true);
    (void)conn_->Close();  // closing on the way out: its error changes nothing
    boost::system::error_code ec;
    desc_.close(ec);
  }
  // From the thread of a blocking read: the connection alone.
  void CloseConn() {
    closed_.store(true);
    (void)conn_->Close();  // closing on the way out: its error changes nothing
  }

 private:
  std::shared_ptr<Conn> conn_;
  asio::posix::stream_descriptor desc_;
  std::atomic<bool> closed_{false};
};

// One direction of a flow: it ends the flow after idle without a datagram, or when a side
// fails. The buffer is held only while datagrams come.
asio::awaitable<void> DatagramDirection(base::TaskGroup& tasks, DatagramEnd& src, DatagramEnd& dst,
                                        base::Duration idle) {
  auto end_flow = [&src, &dst] {
    src.Close();
    dst.Close();
  };
  // A connection that offers no wait on the loop is read on a thread.
  auto read_on_thread = [&tasks, &src, &dst, idle]() -> asio::awaitable<void> {
    std::function<bool(base::Context)> blocking = [&src, &dst, idle](base::Context) {
      std::vector<std::uint8_t> buf(kUDPBuffer);
      for (;;) {
        auto n = src.ReadBlocking(buf, base::RealClock().Now() + idle);
        if (!n || dst.Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      }
      src.CloseConn();
      dst.CloseConn();
      return true;
    };
    (void)co_await tasks.CallOnThread(std::move(blocking));
  };
  proxyio::Deadline quiet(co_await asio::this_coro::executor);
  std::unique_ptr<std::uint8_t[]> buf;
  for (;;) {
    quiet.Arm(idle, end_flow);
    const boost::system::error_code ec = co_await src.WaitReadable();
    if (ec == asio::error::operation_not_supported) {
      quiet.Disarm();
      co_await read_on_thread();
      break;
    }
    if (ec) break;
    if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kUDPBuffer);
    auto n = src.ReadNow(std::span<std::uint8_t>(buf.get(), kUDPBuffer));
    if (!n) {
      if (n.error().Is(ErrTimeout)) {
        buf.reset();
        continue;  // woken before the datagram was there
      }
      break;
    }
    if (dst.Write(std::span<const std::uint8_t>(buf.get(), *n))) break;
  }
  quiet.Disarm();
  end_flow();
}

}  // namespace

struct Forwarder::Relay {
  // The destination for a dial, through a dialer of the forwarder's own on a thread or on
  // the loop.
  static asio::awaitable<ConnResult> Dial(Forwarder* f, base::Context ctx, std::string network,
                                          std::string address) {
    if (!f->dial_) co_return co_await DialOnLoop(std::move(ctx), network, address);
    std::function<ConnResult(base::Context)> call = [dial = f->dial_, ctx, network,
                                                     address](base::Context) {
      return dial(ctx, network, address);
    };
    base::Result<ConnResult> r = co_await f->tasks_->CallOnThread(std::move(call));
    if (!r) co_return base::Error::Wrap("dial " + network + " " + address, r.error());
    co_return std::move(*r);
  }

  static asio::awaitable<void> TCP(Forwarder* f, base::Context ctx,
                                   std::shared_ptr<internal::TCPAttempt> attempt) {
    const std::optional<std::string> dst = f->target(attempt->Destination());
    if (!dst || !f->enabled_.load()) {
      attempt->Refuse();
      co_return;
    }
    if (auto box = f->interceptor_.load()) {
      const base::Addr src = attempt->Source().Addr().Unmap();
      auto parsed = base::ParseAddrPort(*dst);
      if (src.IsValid() && parsed.ok() && box->interceptor->Intercepts(*parsed)) {
        auto conn = attempt->Accept();
        if (!conn) {
          attempt->Refuse();
          co_return;
        }
        // The interceptor blocks: it gets a thread of its own, which owns the connection.
        const base::AddrPort from(src, attempt->Source().Port());
        base::Error err =
            f->tasks_->SpawnThread([box, conn = *conn, from, to = *parsed](base::Context c) {
              box->interceptor->Handle(c, conn, from, to);
            });
        if (err) {
          log::Warn("userspace.forwarder.dropped",
                    {{"proto", "tcp"}, {"reason", "no_thread"}, {"dst", *dst}, {"err", err}});
          (void)(*conn)->Close();  // closing on the way out: its error changes nothing
        }
        co_return;
      }
    }
    auto [dctx, cancel] = base::WithTimeout(ctx, base::Duration(f->dial_timeout_ns_.load()));
    ConnResult host = co_await Dial(f, dctx, "tcp", *dst);
    cancel();
    if (!host) {
      log::Debug("userspace.forwarder.dial_failed",
                 {{"proto", "tcp"}, {"dst", *dst}, {"err", host.error()}});
      attempt->Refuse();
      co_return;
    }
    auto conn = attempt->Accept();
    if (!conn) {
      (void)(*host)->Close();  // closing on the way out: its error changes nothing
      attempt->Refuse();
      co_return;
    }
    attempt.reset();
    auto ex = co_await asio::this_coro::executor;
    proxyio::Stream stack_side(ex, *conn);
    proxyio::Stream host_side(ex, *host);
    base::CancellationBinding on_end(ctx, ex);
    on_end.slot().assign([&stack_side, &host_side](asio::cancellation_type) {
      stack_side.Close();
      host_side.Close();
    });
    co_await proxyio::Pipe(stack_side, host_side);
  }

  static asio::awaitable<void> UDP(Forwarder* f, base::Context ctx,
                                   std::shared_ptr<Conn> stack_conn, std::string dst) {
    struct Slot {
      base::Semaphore& flows;
      ~Slot() { flows.Release(); }
    } slot{f->udp_flows_};
    auto [dctx, cancel] = base::WithTimeout(ctx, base::Duration(f->dial_timeout_ns_.load()));
    ConnResult host = co_await Dial(f, dctx, "udp", dst);
    cancel();
    if (!host) {
      log::Debug("userspace.forwarder.dial_failed",
                 {{"proto", "udp"}, {"dst", dst}, {"err", host.error()}});
      (void)stack_conn->Close();  // closing on the way out: its error changes nothing
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    const base::Duration idle(f->udp_idle_ns_.load());
    auto ex = co_await asio::this_coro::executor;
    DatagramEnd stack_side(ex, std::move(stack_conn));
    DatagramEnd host_side(ex, *host);
    base::CancellationBinding on_end(ctx, ex);
    on_end.slot().assign([&stack_side, &host_side](asio::cancellation_type) {
      stack_side.Close();
      host_side.Close();
    });
    co_await (DatagramDirection(*f->tasks_, stack_side, host_side, idle) &&
              DatagramDirection(*f->tasks_, host_side, stack_side, idle));
  }
};

base::Result<std::shared_ptr<Forwarder>> Stack::EnableForwarding(base::Runtime& rt,
                                                                 HostDialer dial) {
  if (forwarder_) return base::Error::New("userspace forwarder: already enabled");
  std::shared_ptr<Forwarder> f(new Forwarder(this, rt, std::move(dial)));
  // What makes the interface take packets for any address (and send from them) is the
  // demultiplexer in front of lwIP, which hands such packets to the forwarder once it is set.
  if (!core_->Call([&] { core_->SetForwarder(f); })) {
    return base::Errorf("userspace forwarder: promiscuous: %s", ErrClosed);
  }
  forwarder_ = f;
  return f;
}

Forwarder::Forwarder(Stack* s, base::Runtime& rt, HostDialer dial)
    : s_(s),
      dial_(std::move(dial)),
      local_([s](base::Addr a) { return s->IsLocal(a); }),
      dial_timeout_ns_(kDialTimeout.count()),
      udp_idle_ns_(kUDPIdle.count()),
      tasks_(std::make_unique<base::TaskGroup>(rt.Io().get_executor(), base::Context::Background(),
                                               "userspace.forwarder")) {}

Forwarder::~Forwarder() {
  Shutdown();
}

void Forwarder::SetAddressTranslator(AddressTranslator translator) {
  if (translator) {
    translate_.store(std::make_shared<const AddressTranslator>(std::move(translator)));
  } else {
    translate_.store(nullptr);
  }
}

void Forwarder::SetInterceptor(std::shared_ptr<TCPInterceptor> interceptor) {
  if (interceptor) {
    interceptor_.store(std::make_shared<const TcpInterceptorBox>(TcpInterceptorBox{interceptor}));
  } else {
    interceptor_.store(nullptr);
  }
}

void Forwarder::SetTimeouts(base::Duration dial, base::Duration udp_idle) {
  dial_timeout_ns_.store(dial.count());
  udp_idle_ns_.store(udp_idle.count());
}

int Forwarder::ActiveUDPFlows() const {
  return static_cast<int>(kUDPFlows - udp_flows_.Available());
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

void Forwarder::Shutdown() {
  tasks_->Stop();
  tasks_->Wait();
}

void Forwarder::HandleTCP(std::shared_ptr<internal::TCPAttempt> attempt) {
  base::Error err = tasks_->Spawn(
      [this, attempt](base::Context c) { return Relay::TCP(this, std::move(c), attempt); });
  if (err && !err.Is(base::ErrGroupStopped)) {
    // The attempt is refused as it goes.
    log::Warn("userspace.forwarder.dropped",
              {{"proto", "tcp"}, {"reason", "no_task"}, {"err", err}});
  }
}

void Forwarder::HandleUDP(internal::UDPFlowRequest& request) {
  const std::optional<std::string> dst = target(request.Destination());
  if (!dst || !enabled_.load()) return;
  if (!udp_flows_.TryAcquire()) {
    log::Debug("userspace.forwarder.dropped",
               {{"proto", "udp"}, {"reason", "flow_limit"}, {"dst", *dst}});
    return;
  }
  auto conn = request.CreateEndpoint();
  if (!conn) {
    udp_flows_.Release();
    return;
  }
  base::Error err = tasks_->Spawn([this, conn = *conn, dst = *dst](base::Context c) {
    return Relay::UDP(this, std::move(c), conn, dst);
  });
  if (err) {
    udp_flows_.Release();
    (void)(*conn)->Close();  // closing on the way out: its error changes nothing
    if (!err.Is(base::ErrGroupStopped)) {
      log::Warn("userspace.forwarder.dropped",
                {{"proto", "udp"}, {"reason", "no_task"}, {"dst", *dst}, {"err", err}});
    }
  }
}

}  // namespace corvane::userspace
