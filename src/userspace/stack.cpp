/*
 * Offers a user-space network stack, built on lwIP, as a tunnel device on one side and as a source
 * of connections and listeners on the other. Packets pass through Read and Write straight to the
 * shared Core, while DialContext, ListenTCP and ListenUDP create endpoints on it. Work on lwIP
 * state goes into functions handed to Core::Call, and results come back through captured locals.
 * Each endpoint is given the Core's shared_ptr, and Close shuts the Core down for all of them.
 */
#include "userspace/stack.h"

#include <cerrno>

#include "base/format.h"
#include "corvane_lwip_hooks.h"
#include "userspace/core.h"

namespace corvane::userspace {

using internal::Core;

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrTimeout = base::Error::New("i/o timeout");
// Also the starting value of err around the Core::Call uses here, so if the function were not run
// the caller would see a closed connection rather than success.
const base::Error ErrClosed = base::Error::New("use of closed network connection");

// Addresses are checked before anything is created, so a bad list leaves nothing to undo.
base::Result<std::shared_ptr<Stack>> NewStack(std::vector<base::Addr> addrs, int mtu) {
  if (addrs.empty()) return base::Error::New("userspace stack: no local address");
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const char* problem = nullptr;
    if (!addrs[i].IsValid()) problem = "invalid address";
    // Compares with earlier entries only: in {A, B, A} the third is reported as the duplicate. An
    // invalid address skips this loop and keeps its own message.
    for (std::size_t j = 0; j < i && problem == nullptr; ++j) {
      if (addrs[j] == addrs[i]) problem = "duplicate address";
    }
    if (problem != nullptr) {
      return base::Errorf("userspace stack: add address %s: %v", addrs[i].String(), problem);
    }
  }
  auto core = std::make_shared<Core>(mtu, addrs);
  internal::Loop::Get().Acquire();
  base::Error err = ErrClosed;
  // err is captured by reference and read on the next line, so this relies on Call returning only
  // after the function has finished.
  core->Call([&] { err = core->Setup(); });
  if (err) {
    core->Close();
    return base::Errorf("userspace stack: create nic: %v", err);
  }
  std::shared_ptr<Stack> stack(new Stack(std::move(core), std::move(addrs), mtu));
  // Queued before the caller gets the stack, so the up event is already waiting for whoever reads
  // events first.
  stack->events_.TrySend(wireguard::tun::kEventInterfaceUp);
  return stack;
}

Stack::Stack(std::shared_ptr<Core> core, std::vector<base::Addr> addrs, int mtu)
    : core_(std::move(core)), mtu_(mtu), addrs_(std::move(addrs)) {}

Stack::~Stack() {
  (void)Close();  // closing on the way out: its error changes nothing
}

base::Error Stack::Close() {
  // The exchange lets one caller do the shutdown; later calls, including the destructor's, return
  // at once without an error.
  if (closed_.exchange(true)) return {};
  core_->Close();  // ends every connection; wakes Read
  if (forwarder_) forwarder_->Shutdown();
  events_.Close();
  return {};
}

wireguard::tun::IOResult Stack::Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset) {
  return core_->Read(bufs, sizes, offset);
}

wireguard::tun::IOResult Stack::Write(wireguard::tun::Buffers bufs, std::size_t offset) {
  core_->Write(bufs, offset);
  // Reports every buffer as taken; what the core does with a packet is not passed back.
  return {static_cast<int>(bufs.size()), {}};
}

bool Stack::IsLocal(base::Addr addr) const {
  return core_->IsLocal(addr);
}

namespace {

// An address to bind to: the unspecified address of the family for an unspecified (or the
// invalid) one.
ip_addr_t BindAddr(const base::Addr& addr) {
  // An invalid address falls to IPv4, so a listener without an address binds to the IPv4
  // unspecified address.
  if (!addr.IsValid() || (addr.Is4() && addr.IsUnspecified())) {
    ip_addr_t any;
    ip_addr_set_zero_ip4(&any);
    return any;
  }
  if (addr.Is6() && addr.IsUnspecified()) {
    ip_addr_t any;
    ip_addr_set_zero_ip6(&any);
    return any;
  }
  return internal::ToIP(addr);
}

}  // namespace

// Blocks the calling thread for TCP until connected, failed or ended by ctx. UDP has no handshake
// to wait for, so ctx is not used there. The address family comes from addr, not from the suffix
// of network.
base::Result<std::shared_ptr<Conn>> Stack::DialContext(const base::Context& ctx,
                                                       std::string_view network, base::Addr addr,
                                                       std::uint16_t port) {
  const bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  const bool udp = network == "udp" || network == "udp4" || network == "udp6";
  if (!tcp && !udp) return base::Errorf("userspace stack: unsupported network %q", network);
  const std::string op =
      base::Sprintf("connect %s %s", tcp ? "tcp" : "udp", base::AddrPort(addr, port).String());
  if (!addr.IsValid()) return base::Error::Wrap(op, base::Error::FromErrno(EINVAL));
  const ip_addr_t remote = internal::ToIP(addr);

  if (udp) {
    auto ep = std::make_shared<internal::UdpEp>(core_);
    base::Error err = ErrClosed;
    core_->Call([&] {
      // Fails early with EHOSTUNREACH when the stack has no source address for the remote, before
      // any endpoint is opened.
      if (core_->SourceFor(remote) == nullptr) {
        err = base::Error::FromErrno(EHOSTUNREACH);
        return;
      }
      // The local side is the unspecified address of the remote's family, since the two ends must
      // match.
      ip_addr_t any;
      if (addr.Is4()) {
        ip_addr_set_zero_ip4(&any);
      } else {
        ip_addr_set_zero_ip6(&any);
      }
      err = ep->Open(any, 0, &remote, port, nullptr);
    });
    if (err) return base::Error::Wrap(op, err);
    return std::shared_ptr<Conn>(std::make_shared<internal::UdpConn>(ep));
  }

  auto ep = std::make_shared<internal::TcpEp>(core_);
  base::Error err = ErrClosed;
  core_->Call([&] {
    if (core_->SourceFor(remote) == nullptr) {
      err = base::Error::FromErrno(EHOSTUNREACH);
      return;
    }
    tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&remote));
    // lwIP returns null when it cannot allocate a control block, which is reported as out of
    // memory.
    if (pcb == nullptr) {
      err = internal::LwipError(ERR_MEM);
      return;
    }
    tcp_bind_netif(pcb, core_->Nif());
    // Attached before Connect, so ep already has the pcb and Abort can dispose of it if the
    // connect fails at once.
    ep->Attach(pcb, false);
    const err_t e = ep->Connect(remote, port);
    if (e != ERR_OK) {
      ep->Abort();
      err = internal::LwipError(e);
      return;
    }
    err = {};
  });
  if (err) return base::Error::Wrap(op, err);
  auto conn = std::make_shared<internal::TcpConn>(ep);
  // Waits outside Core::Call, so the stack's work is not held up by the handshake. If the wait
  // fails, conn is dropped on return together with this function's hold on ep.
  if (base::Error e = ep->WaitConnected(ctx)) return base::Error::Wrap(op, e);
  return std::shared_ptr<Conn>(std::move(conn));
}

base::Result<std::shared_ptr<Listener>> Stack::ListenTCP(base::Addr addr, std::uint16_t port) {
  auto ep = std::make_shared<internal::TcpListenerEp>(core_);
  const ip_addr_t local = BindAddr(addr);
  base::Error err = ErrClosed;
  // Open runs inside Call like the other lwIP work; the listener object is made only once it has
  // succeeded.
  core_->Call([&] { err = ep->Open(local, port); });
  if (err) {
    return base::Error::Wrap(base::Sprintf("listen tcp %s", base::AddrPort(addr, port).String()),
                             err);
  }
  return std::shared_ptr<Listener>(std::make_shared<internal::TcpListener>(ep));
}

base::Result<std::shared_ptr<PacketConn>> Stack::ListenUDP(base::Addr addr, std::uint16_t port) {
  auto ep = std::make_shared<internal::UdpEp>(core_);
  const ip_addr_t local = BindAddr(addr);
  base::Error err = ErrClosed;
  // The null remote is what sets this apart from a UDP dial: the endpoint is left unconnected and
  // wrapped as a PacketConn.
  core_->Call([&] { err = ep->Open(local, port, nullptr, 0, nullptr); });
  if (err) {
    return base::Error::Wrap(base::Sprintf("listen udp %s", base::AddrPort(addr, port).String()),
                             err);
  }
  return std::shared_ptr<PacketConn>(std::make_shared<internal::UdpPacketConn>(ep));
}

// Takes no stack, so the count cannot be split between several stacks in one process.
std::uint64_t TcpRetransmissionTimeouts() {
  return corvane_lwip_tcp_timeouts();
}

}  // namespace corvane::userspace
