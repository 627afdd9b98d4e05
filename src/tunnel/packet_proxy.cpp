// The daemon's side of the tunnel-mode hand-over: the control socket, the received packet
// channel as a tunnel device, and one engine (or the DNS-only loop) per session.

#include "tunnel/packet_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "base/context_asio.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"

namespace corvane::tunnel {

namespace log = base::log;
namespace wgtun = wireguard::tun;
namespace asio = boost::asio;

namespace {

base::Error ErrnoError(int e) {
  return base::Error::FromErrno(e);
}

constexpr auto kReceiveTimeout = std::chrono::seconds(10);

}  // namespace

// ---- ExtTUN ----

ExtTUN::ExtTUN(int fd) : fd_(fd) {
  // Non-blocking, so that a call waits in poll() beside the wake descriptor and Close can end
  // it without touching the socket.
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  events_.TrySend(wgtun::kEventInterfaceUp);
}

ExtTUN::~ExtTUN() {
  (void)Close();  // closing on the way out: its error changes nothing
  if (wake_ >= 0) ::close(wake_);
}

std::shared_ptr<ExtTUN> NewExtTUN(int fd) {
  return std::make_shared<ExtTUN>(fd);
}

int ExtTUN::Enter() {
  in_flight_.fetch_add(1);
  const int fd = fd_.load();
  if (fd < 0) Leave();
  return fd;
}

void ExtTUN::Leave() {
  if (in_flight_.fetch_sub(1) == 1) in_flight_.notify_all();
}

bool ExtTUN::Await(int fd, short ev) {
  pollfd fds[2] = {{fd, ev, 0}, {wake_, POLLIN, 0}};
  const nfds_t n = wake_ >= 0 ? 2 : 1;
  for (;;) {
    if (fd_.load() < 0) return false;
    const int r = ::poll(fds, n, -1);
    if (r < 0 && errno == EINTR) continue;
    if (n == 2 && (fds[1].revents & POLLIN)) return false;
    return fd_.load() >= 0;
  }
}

wgtun::IOResult ExtTUN::Read(wgtun::Buffers bufs, std::span<int> sizes, std::size_t offset) {
  const std::size_t want =
      std::min({bufs.size(), sizes.size(), static_cast<std::size_t>(kBatchSize)});
  if (want == 0) return {0, {}};
  const int fd = Enter();
  if (fd < 0) return {0, wgtun::ErrDeviceClosed};
  iovec iov[kBatchSize];
  mmsghdr msgs[kBatchSize];
  for (std::size_t i = 0; i < want; ++i) {
    const std::size_t room = bufs[i].size() > offset ? bufs[i].size() - offset : 0;
    iov[i] = {room ? bufs[i].data() + offset : nullptr, room};
  }
  wgtun::IOResult out;
  for (;;) {
    for (std::size_t i = 0; i < want; ++i) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      // Empty datagrams carry no packet: the others move down so that the first out.n
      // buffers all hold one.
      int kept = 0;
      for (int j = 0; j < n; ++j) {
        const std::size_t len = msgs[j].msg_len;
        if (len == 0) continue;
        if (kept != j) {
          std::memmove(bufs[kept].data() + offset, bufs[j].data() + offset, len);
        }
        sizes[kept++] = static_cast<int>(len);
      }
      if (kept > 0) {
        out.n = kept;
        break;
      }
      // A stream of empty datagrams must not hold off Close.
      if (fd_.load() < 0) {
        out.err = wgtun::ErrDeviceClosed;
        break;
      }
      continue;
    }
    if (n == 0) continue;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!Await(fd, POLLIN)) {
        out.err = wgtun::ErrDeviceClosed;
        break;
      }
      continue;
    }
    out.err = ErrnoError(errno);
    break;
  }
  Leave();
  return out;
}

wgtun::IOResult ExtTUN::Write(wgtun::Buffers bufs, std::size_t offset) {
  const int fd = Enter();
  if (fd < 0) return {0, wgtun::ErrDeviceClosed};
  wgtun::IOResult out;
  iovec iov[kBatchSize];
  mmsghdr msgs[kBatchSize];
  for (std::size_t i = 0; i < bufs.size();) {
    const std::size_t count = std::min(bufs.size() - i, static_cast<std::size_t>(kBatchSize));
    for (std::size_t k = 0; k < count; ++k) {
      std::span<const std::uint8_t> pkt = bufs[i + k].size() > offset
                                              ? bufs[i + k].subspan(offset)
                                              : std::span<const std::uint8_t>{};
      iov[k] = {const_cast<std::uint8_t*>(pkt.data()), pkt.size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n > 0) {
      out.n += n;
      i += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Await(fd, POLLOUT)) {
        out.err = wgtun::ErrDeviceClosed;
        break;
      }
      continue;
    }
    out.err = ErrnoError(n < 0 ? errno : EIO);
    break;
  }
  Leave();
  return out;
}

base::Error ExtTUN::Close() {
  base::Error result;
  std::call_once(close_once_, [&] {
    events_.Close();
    const int old = fd_.exchange(-1);
    if (old < 0) return;
    // Wake the calls that hold the number, wait for them, and only then release it.
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
    }
    ::shutdown(old, SHUT_RDWR);
    for (int n = in_flight_.load(); n != 0; n = in_flight_.load()) in_flight_.wait(n);
    if (::close(old) != 0) result = ErrnoError(errno);
  });
  return result;
}

// ---- DataPlaneArbiter ----

bool DataPlaneArbiter::Acquire(const std::string& owner) {
  std::lock_guard lock(mu_);
  if (!owner_.empty() && owner_ != owner) return false;
  owner_ = owner;
  ++count_;
  return true;
}

void DataPlaneArbiter::Release(const std::string& owner) {
  std::lock_guard lock(mu_);
  if (owner_.empty() || owner_ != owner) return;
  if (--count_ <= 0) {
    count_ = 0;
    owner_.clear();
  }
}

std::string DataPlaneArbiter::Owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

std::shared_ptr<DataPlaneArbiter> NewDataPlaneArbiter() {
  return std::make_shared<DataPlaneArbiter>();
}

// ---- the private Unix listener ----

base::Result<LocalListener> ListenLocalUnixSocket(const base::Context& ctx,
                                                  const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return base::Errorf("listen: socket path %q too long", path);
  if (base::Error err = base::MkdirAll(base::Dirname(path), 0755))
    return base::Errorf("mkdir: %w", err);
  ::unlink(path.c_str());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen: %w", ErrnoError(errno));
  // The socket file takes the socket's own mode at bind: 0600 from its first moment, with no
  // window in which another user could connect.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Errorf("chmod: %w", ErrnoError(e));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Errorf("listen: %w", ErrnoError(e));
  }
  // A umask can only take rights away; make sure of the exact mode all the same.
  if (::chmod(path.c_str(), 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Errorf("chmod: %w", ErrnoError(e));
  }

  // shutdown() wakes a blocked accept(); the descriptor itself is closed by the cleanup only,
  // once nobody can be using it.
  struct State {
    std::mutex mu;
    bool shut = false;
    bool closed = false;
    base::Registration reg;
  };
  auto st = std::make_shared<State>();
  auto shut_once = [st, fd] {
    std::lock_guard lock(st->mu);
    if (st->shut) return;
    st->shut = true;
    ::shutdown(fd, SHUT_RDWR);
  };
  st->reg = ctx.OnDone(shut_once);
  LocalListener out;
  out.fd = fd;
  out.cleanup = [st, fd, shut_once] {
    st->reg.Unregister();
    shut_once();
    std::lock_guard lock(st->mu);
    if (st->closed) return;
    st->closed = true;
    ::close(fd);
  };
  return out;
}

base::Result<int> AcceptLocal(int listen_fd) {
  for (;;) {
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    const int e = errno;
    // A connection that went away before it was taken is not the listener's failure.
    if (e == EINTR || e == ECONNABORTED) continue;
    // shutdown() on a listening socket makes accept fail with EINVAL.
    return ErrnoError(e);
  }
}

base::Result<PeerCred> PeerCredentials(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::Errorf("peer credentials: %w", ErrnoError(errno));
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

base::Error CheckPacketSocket(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
    return base::Errorf("not a socket: %w", ErrnoError(errno));
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    return base::Errorf("socket type: %w", ErrnoError(errno));
  if (domain != AF_UNIX) return base::Errorf("socket of family %d, want a unix socket", domain);
  if (type != SOCK_DGRAM) return base::Errorf("socket of type %d, want a datagram socket", type);
  return {};
}

base::Result<int> ReceiveFD(int conn) {
  char byte = 0;
  iovec iov{&byte, 1};
  // Room for exactly one descriptor on this platform.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Errorf("recvmsg: %w", ErrnoError(errno));
  if (n == 0 && msg.msg_controllen == 0) return base::Error::New("recvmsg: connection closed");

  // Every descriptor that arrived is ours to close unless it is the one we return.
  std::vector<int> received;
  const auto* end = reinterpret_cast<const unsigned char*>(control) + msg.msg_controllen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // A truncated message claims more than arrived: count only what is there.
    const auto* data = CMSG_DATA(c);
    const std::size_t bytes =
        std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), static_cast<std::size_t>(end - data));
    for (std::size_t i = 0; i + sizeof(int) <= bytes; i += sizeof(int)) {
      int fd;
      std::memcpy(&fd, data + i, sizeof fd);
      received.push_back(fd);
    }
  }
  auto refuse = [&](base::Error err) -> base::Result<int> {
    for (int fd : received) ::close(fd);
    return err;
  };
  const cmsghdr* first = CMSG_FIRSTHDR(&msg);
  if (first == nullptr) {
    if (msg.msg_flags & MSG_CTRUNC) return base::Error::New("recvmsg: control data truncated");
    return base::Error::New("recvmsg: no control messages received");
  }
  if (first->cmsg_level != SOL_SOCKET || first->cmsg_type != SCM_RIGHTS)
    return refuse(base::Errorf("parse unix rights: %w", ErrnoError(EINVAL)));
  if (msg.msg_flags & MSG_CTRUNC)
    return refuse(base::Error::New("recvmsg: control data truncated"));
  if (received.empty()) return base::Error::New("recvmsg: no file descriptors in control message");
  if (received.size() > 1)
    return refuse(base::Error::New("recvmsg: more than one file descriptor"));
  return received.front();
}

// ---- DNS-only loop ----

base::Error RunDNSOnlyTUN(base::Runtime& rt, const base::Context& ctx,
                          std::shared_ptr<wgtun::Device> dev, DNSResponder responder) {
  auto hook = std::make_shared<DNSTUN>(rt, dev, ctx, std::move(responder), kDNSInFlightLimit);
  // The device is closed when the session ends, which wakes the blocked read.
  // Closing ends pending I/O; its error changes nothing.
  base::Registration on_done = ctx.OnDone([dev] { (void)dev->Close(); });
  std::vector<std::uint8_t> buf(65539);
  std::span<std::uint8_t> one[1] = {buf};
  int sizes[1] = {0};
  base::Error result;
  while (!ctx.Done()) {
    wgtun::IOResult r = hook->Read(one, sizes, 4);
    if (r.err) {
      if (!ctx.Done() && !r.err.Is(wgtun::ErrDeviceClosed)) result = r.err;
      break;
    }
    // Whatever the hook hands on is not for the DNS server: dropped.
  }
  on_done.Unregister();
  (void)dev->Close();  // closing on the way out: its error changes nothing
  hook->WaitAnswers();
  return result;
}

// ---- PacketProxy ----

PacketProxy::PacketProxy(base::Runtime& rt, std::string ctrl_path, StateCallback on_state,
                         DevicesCallback on_devices, std::shared_ptr<DataPlaneArbiter> arbiter)
    : rt_(rt),
      ctrl_path_(std::move(ctrl_path)),
      on_state_(std::move(on_state)),
      on_devices_(std::move(on_devices)),
      arbiter_(std::move(arbiter)),
      conns_(std::make_unique<base::TaskGroup>(rt.Io().get_executor(), base::Context::Background(),
                                               "tunnel.packet_proxy")) {}

PacketProxy::~PacketProxy() {
  // Sessions end with their contexts or their control connections; they are waited for.
  conns_->Wait();
}

std::shared_ptr<PacketProxy> NewPacketProxy(base::Runtime& rt, std::string ctrl_path,
                                            StateCallback on_state, DevicesCallback on_devices,
                                            std::shared_ptr<DataPlaneArbiter> arbiter) {
  return std::make_shared<PacketProxy>(rt, std::move(ctrl_path), std::move(on_state),
                                       std::move(on_devices), std::move(arbiter));
}

void PacketProxy::SetConfig(std::optional<peer::Config> cfg) {
  auto shared = cfg ? std::make_shared<const peer::Config>(std::move(*cfg)) : nullptr;
  std::unique_lock lock(cfg_mu_);
  cfg_ = std::move(shared);
}

void PacketProxy::SetDNSResponder(DNSResponder responder) {
  std::unique_lock lock(cfg_mu_);
  dns_responder_ = std::move(responder);
}

void PacketProxy::SetEngineStopHook(EngineStopHook hook) {
  engine_stop_ = std::move(hook);
}
void PacketProxy::SetListenPortChangeHook(std::function<void(std::uint16_t)> hook) {
  listen_port_ch_ = std::move(hook);
}
void PacketProxy::SetPeerCheck(PeerCheck check) {
  peer_check_ = std::move(check);
}
void PacketProxy::SetEngineSetup(std::function<void(Engine&)> setup) {
  engine_setup_ = std::move(setup);
}
void PacketProxy::SetEngineOptions(EngineOptions options) {
  engine_options_ = std::move(options);
}

std::shared_ptr<Engine> PacketProxy::CurrentEngine() const {
  return engine_.get();
}

std::pair<std::shared_ptr<const peer::Config>, DNSResponder> PacketProxy::ConfigAndDNSResponder()
    const {
  std::shared_lock lock(cfg_mu_);
  return {cfg_, dns_responder_};
}

// One control connection, from the peer check to the end of its session.
struct PacketProxy::Conn {
  static asio::awaitable<void> Serve(PacketProxy* self, base::Context parent, int fd) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor conn(ex, fd);

    // Only root or the daemon's own user may hand a data plane over.
    auto cred = PeerCredentials(fd);
    const bool allowed = cred && (self->peer_check_ ? self->peer_check_(*cred)
                                                    : (cred->uid == 0 || cred->uid == ::geteuid()));
    if (!allowed) {
      if (cred) {
        log::Warn("tunnel.packet_proxy.fd.rejected",
                  {{"reason", "peer_not_allowed"}, {"uid", cred->uid}, {"pid", cred->pid}});
      } else {
        log::Warn("tunnel.packet_proxy.fd.rejected",
                  {{"reason", "peer_not_allowed"}, {"err", cred.error()}});
      }
      co_return;
    }

    // A connection that never hands anything over must not hold its task (nor the daemon's
    // shutdown): the wait for the descriptor ends after a while, or at once when the proxy
    // stops.
    base::Result<int> received = co_await Receive(conn, parent);
    if (!received) {
      // A stop while waiting is the ordinary end, not a failure worth a warning.
      if (parent.Done()) {
        log::Debug("tunnel.packet_proxy.fd.receive_failed", {{"err", received.error()}});
      } else {
        log::Warn("tunnel.packet_proxy.fd.receive_failed", {{"err", received.error()}});
      }
      co_return;
    }
    const int tun_fd = *received;
    if (base::Error err = CheckPacketSocket(tun_fd)) {
      log::Warn("tunnel.packet_proxy.fd.rejected", {{"reason", "not_packet_socket"}, {"err", err}});
      ::close(tun_fd);
      co_return;
    }

    auto [cfg, responder] = self->ConfigAndDNSResponder();
    if (!cfg && !responder) {
      log::Info("tunnel.packet_proxy.fd.rejected", {{"reason", "no_config"}});
      ::close(tun_fd);
      co_return;
    }

    if (self->arbiter_ && !self->arbiter_->Acquire("extension")) {
      log::Warn("tunnel.packet_proxy.fd.rejected", {{"reason", "dataplane_busy"}});
      ::close(tun_fd);
      co_return;
    }

    auto [ctx, cancel] = base::WithCancel(parent);
    std::uint64_t handover = 0;
    {
      std::lock_guard lock(self->mu_);
      if (self->cancel_engine_) self->cancel_engine_();
      self->cancel_engine_ = cancel;
      handover = ++self->newest_handover_;
    }

    // The session runs on a thread of its own (the engine blocks until its context ends);
    // the control connection is its liveness signal, watched here: its end ends the session.
    using namespace asio::experimental::awaitable_operators;
    co_await (Liveness(conn, cancel) && Session(self, ctx, handover, tun_fd, cfg, responder, fd));
    cancel();
  }

  // Waits up to kReceiveTimeout for conn to become readable: no error then, else the wait's.
  static asio::awaitable<boost::system::error_code> Readable(asio::posix::stream_descriptor& conn) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kReceiveTimeout);
    auto first = co_await (conn.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A cancelled wait ends the timer too: only a timer that ran out is a timeout.
    if (first.index() == 1) {
      const boost::system::error_code timer_ec = std::get<0>(std::get<1>(first));
      co_return timer_ec ? timer_ec : asio::error::timed_out;
    }
    co_return std::get<0>(std::get<0>(first));
  }

  // Waits for the descriptor the extension passes, up to kReceiveTimeout or the end of ctx.
  static asio::awaitable<base::Result<int>> Receive(asio::posix::stream_descriptor& conn,
                                                    base::Context ctx) {
    boost::system::error_code ec;
    try {
      ec = co_await base::WithContext(ctx, Readable(conn));
    } catch (const boost::system::system_error&) {
      co_return ctx.Err();
    }
    if (ec == asio::error::timed_out) {
      co_return base::Errorf("recvmsg: %w", ErrnoError(EAGAIN));
    }
    if (ec) co_return ctx.Done() ? ctx.Err() : base::Error::FromErrno(ec.value());
    co_return ReceiveFD(conn.native_handle());
  }

  // Reads the control connection until it ends, then ends the session.
  static asio::awaitable<void> Liveness(asio::posix::stream_descriptor& conn,
                                        base::CancelFunc cancel) {
    char buf[256];
    for (;;) {
      boost::system::error_code ec;
      co_await conn.async_read_some(asio::buffer(buf),
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    cancel();
  }

  static asio::awaitable<void> Session(PacketProxy* self, base::Context ctx, std::uint64_t handover,
                                       int tun_fd, std::shared_ptr<const peer::Config> cfg,
                                       DNSResponder responder, int conn_fd) {
    std::function<bool(base::Context)> run = [self, ctx, handover, tun_fd, cfg,
                                              responder](base::Context) mutable {
      self->RunSession(ctx, handover, tun_fd, std::move(cfg), std::move(responder));
      return true;
    };
    auto ran = co_await self->conns_->CallOnThread(std::move(run));
    if (!ran) {
      log::Warn("tunnel.packet_proxy.fd.rejected", {{"reason", "no_thread"}, {"err", ran.error()}});
      ::close(tun_fd);
    }
    if (self->arbiter_) self->arbiter_->Release("extension");
    // Shutting the connection down ends the liveness watch (and so the session's context);
    // the descriptor itself is closed once that is done with it.
    ::shutdown(conn_fd, SHUT_RDWR);
  }
};

void PacketProxy::RunSession(const base::Context& ctx, std::uint64_t handover, int fd,
                             std::shared_ptr<const peer::Config> cfg, DNSResponder responder) {
  // A session that is still ending (its engine's stop) keeps the slot: this hand-over waits
  // for it, and says so, since the extension sees nothing until it starts.
  bool slot = engine_slot_.TryAcquire();
  if (!slot) {
    log::Info("tunnel.packet_proxy.fd.waiting", {{"reason", "previous_session_ending"}});
    slot = engine_slot_.Acquire(ctx);
  }
  struct SlotRelease {
    base::Semaphore* held;
    ~SlotRelease() {
      if (held) held->Release();
    }
  } release{slot ? &engine_slot_ : nullptr};
  if (!slot || ctx.Done()) {
    // Never a silent close: the extension rebuilds on it, and the reason is the only record.
    bool superseded = false;
    {
      std::lock_guard lock(mu_);
      superseded = newest_handover_ != handover;
    }
    log::Info("tunnel.packet_proxy.fd.rejected",
              {{"reason", superseded ? "superseded" : "ended_before_start"}});
    ::close(fd);
    return;
  }
  auto dev = NewExtTUN(fd);
  if (cfg) {
    log::Info("tunnel.packet_proxy.engine.started", {{"mode", "wireguard"}});
    // The engine keeps its configuration by reference and edits its peer list: a copy of its
    // own that outlives it.
    auto session_cfg = std::make_shared<peer::Config>(*cfg);
    std::shared_ptr<Engine> engine =
        Engine::New(rt_, *session_cfg, on_state_, on_devices_, engine_options_);
    engine->SetDNSResponder(responder);
    if (engine_stop_) {
      std::weak_ptr<Engine> weak = engine;
      engine->SetStopHook([hook = engine_stop_, weak] {
        if (auto e = weak.lock()) hook(e);
      });
    }
    if (listen_port_ch_) engine->SetListenPortChangeCallback(listen_port_ch_);
    if (engine_setup_) engine_setup_(*engine);
    engine_.Set(engine);
    base::Error err = engine->StartWithTUN(ctx, dev);
    if (err && !ctx.Done()) {
      log::Warn("tunnel.packet_proxy.engine.failed", {{"mode", "wireguard"}, {"err", err}});
    }
    log::Info("tunnel.packet_proxy.engine.stopped", {{"mode", "wireguard"}});
    (void)dev->Close();  // closing on the way out: its error changes nothing
    engine_.clear();
    engine.reset();
  } else {
    log::Info("tunnel.packet_proxy.engine.started", {{"mode", "dns_only"}});
    base::Error err = RunDNSOnlyTUN(rt_, ctx, dev, responder);
    if (err && !ctx.Done()) {
      log::Warn("tunnel.packet_proxy.engine.failed", {{"mode", "dns_only"}, {"err", err}});
    }
  }
}

base::Error PacketProxy::Run(const base::Context& ctx) {
  auto listener = ListenLocalUnixSocket(ctx, ctrl_path_);
  if (!listener) return base::Errorf("packet proxy: %w", listener.error());
  log::Info("tunnel.packet_proxy.started", {{"path", ctrl_path_}});
  base::Error result;
  for (;;) {
    auto conn = AcceptLocal(listener->fd);
    if (!conn) {
      if (!ctx.Done()) result = base::Errorf("packet proxy accept: %w", conn.error());
      break;
    }
    base::Error err =
        conns_->Spawn([this, ctx, c = *conn](base::Context) { return Conn::Serve(this, ctx, c); });
    if (err) {
      // The descriptor was not handed to a task: refused here.
      log::Warn("tunnel.packet_proxy.fd.rejected", {{"reason", "no_task"}, {"err", err}});
      ::close(*conn);
    }
  }
  listener->cleanup();
  // Sessions are children of ctx: they are ending now and are waited for. When accepting
  // failed on its own they go on until their connections end, and the destructor waits.
  if (ctx.Done()) conns_->Wait();
  return result;
}

}  // namespace corvane::tunnel
