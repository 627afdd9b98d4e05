#pragma once
// The user-space TCP/IP stack as a tunnel device. In user-space networking mode the WireGuard
// device reads the packets this stack sends and writes decrypted packets into it; the same
// stack carries the connections the daemon opens into the overlay (DialContext, Ping) and
// those peers open to this device (ListenTCP, ListenUDP, the forwarder, ServeDNS).
//
//   auto stack = userspace::NewStack({addr4, addr6}, 1420);
//   auto fwd = (*stack)->EnableForwarding(*runtime, nullptr);   // the system dialer
//   (*fwd)->SetForwarding(true);
//   // *stack is the WireGuard device's tun::Device.
//
// The TCP/IP stack is lwIP, run by one thread of the process that owns it; every Stack is one
// interface on it. The forwarder's relays and the DNS server run as coroutines on the
// daemon's event loop (base::Runtime), which must outlive the stack: close the stack before
// shutting the loop down, and never on one of the loop's threads.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "userspace/conn.h"
#include "wireguard/tun/tun.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::userspace {

namespace internal {
class Core;
class TCPAttempt;
class UDPFlowRequest;
}  // namespace internal

class Forwarder;

// Opens a connection on the host network. network is "tcp" or "udp"; address is the host and
// the port joined by a colon, an IPv6 address in square brackets. It may block: the forwarder
// runs a dialer of its own on a thread for the dial's duration.
using HostDialer = std::function<base::Result<std::shared_ptr<Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

// Maps a virtual (translated) destination address to the real one; nullopt when the address
// is not translated.
using AddressTranslator = std::function<std::optional<base::Addr>(base::Addr)>;

// Takes selected TCP connections instead of the host dial (the privileged-access gateway).
class TCPInterceptor {
 public:
  virtual ~TCPInterceptor() = default;
  // Owns conn from the call on. Runs on a thread of its own (it may block).
  virtual void Handle(const base::Context& ctx, std::shared_ptr<Conn> conn, base::AddrPort source,
                      base::AddrPort destination) = 0;
  virtual bool Intercepts(base::AddrPort destination) = 0;
};

// Answers one raw DNS message; nullopt sends no reply (and ends a TCP connection). Awaited on
// the event loop by the query's own task: an answer that must wait (an upstream lookup)
// suspends that task and holds no loop thread. It ends when ctx ends.
using DNSAnswer = std::function<boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>(
    base::Context ctx, std::vector<std::uint8_t> query, bool tcp, base::Addr source)>;
// An answer from a function that answers at once (stubs and tests).
using DNSAnswerNow = std::function<std::optional<std::vector<std::uint8_t>>(
    const base::Context& ctx, std::span<const std::uint8_t> query, bool tcp, base::Addr source)>;
DNSAnswer AnswerNow(DNSAnswerNow answer);

class Stack final : public wireguard::tun::Device, public std::enable_shared_from_this<Stack> {
 public:
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The tunnel device. Read waits for a packet the stack sent and hands over as many as are
  // queued, up to one per buffer (each cut to the room behind offset): the reader takes a
  // batch per call, so its own batches (encryption, merged writes) fill. After Close it
  // returns ErrDeviceClosed at once. Write delivers each buffer's packet (from offset on) by
  // its IP version, drops anything else, and always reports every buffer consumed. Close
  // removes the interface, ends every connection on it and closes the event queue (no
  // kEventInterfaceDown); later calls do nothing.
  static constexpr int kReadBatch = 64;
  int BatchSize() const override { return kReadBatch; }
  base::Error Close() override;
  base::Channel<wireguard::tun::Event>& Events() override { return events_; }
  int File() const override { return -1; }
  base::Result<int> MTU() override { return mtu_; }
  base::Result<std::string> Name() override { return std::string("userspace"); }
  wireguard::tun::IOResult Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                std::size_t offset) override;
  wireguard::tun::IOResult Write(wireguard::tun::Buffers bufs, std::size_t offset) override;

  // An ICMPv4 echo to addr (identifier 59991) and the time until its reply: a reply counts
  // when its sequence number and data match. Fails with ErrTimeout ("i/o timeout") after
  // timeout, with ctx's error when ctx ends first.
  base::Result<base::Duration> Ping(const base::Context& ctx, base::Addr addr,
                                    std::span<const std::uint8_t> payload, base::Duration timeout);

  // A TCP connection ("tcp", "tcp4", "tcp6") or a connected UDP socket ("udp", "udp4",
  // "udp6") from this stack to addr:port. The family follows addr. The TCP dial stops when
  // ctx ends.
  base::Result<std::shared_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network, base::Addr addr,
                                                  std::uint16_t port);
  // Listens at addr:port; an unspecified address (the invalid address, 0.0.0.0 or ::) takes
  // every address of the stack of its family (IPv4 for the invalid address).
  base::Result<std::shared_ptr<Listener>> ListenTCP(base::Addr addr, std::uint16_t port);
  base::Result<std::shared_ptr<PacketConn>> ListenUDP(base::Addr addr, std::uint16_t port);

  // Takes every TCP connection attempt and UDP flow that arrives for an address the stack
  // does not serve and hands it to the returned Forwarder (off until SetForwarding(true)),
  // which relays them on rt's loop. dial reaches the destinations; none means the system
  // dialer, which connects on the loop, with a 15 s connect time-out. Call it once.
  base::Result<std::shared_ptr<Forwarder>> EnableForwarding(base::Runtime& rt, HostDialer dial);

  // Serves DNS over UDP and TCP on port 53 of each of the stack's addresses, answering with
  // answer on rt's loop, until ctx ends; blocks the calling thread until then. Returns an
  // error only when a listener cannot be opened.
  base::Error ServeDNS(base::Runtime& rt, const base::Context& ctx, const DNSAnswer& answer);

  // Whether addr is one of the stack's own addresses, exactly (an IPv4 address and its
  // IPv4-mapped form differ).
  bool IsLocal(base::Addr addr) const;

  const std::vector<base::Addr>& Addrs() const { return addrs_; }

 private:
  friend base::Result<std::shared_ptr<Stack>> NewStack(std::vector<base::Addr> addrs, int mtu);
  Stack(std::shared_ptr<internal::Core> core, std::vector<base::Addr> addrs, int mtu);

  std::shared_ptr<internal::Core> core_;
  base::Channel<wireguard::tun::Event> events_{2};
  const int mtu_;
  const std::vector<base::Addr> addrs_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Forwarder> forwarder_;
};

// Builds a stack with the given own addresses (in this order) and MTU, with one
// kEventInterfaceUp waiting in its event queue. Errors: "userspace stack: no local address"
// for an empty list; "userspace stack: add address %s: %v" for an address that cannot be
// added (the invalid address, a duplicate); "userspace stack: create nic: %v".
base::Result<std::shared_ptr<Stack>> NewStack(std::vector<base::Addr> addrs, int mtu);

// Retransmission timeouts of the TCP connections of all stacks in this process so far:
// each one means a loss the ACKs did not repair.
std::uint64_t TcpRetransmissionTimeouts();

// The overlay's address ranges: never forwarded to.
extern const base::Prefix kOverlayRange4;  // 100.64.0.0/10
extern const base::Prefix kOverlayRange6;  // fd48:e067:47b4::/48

// Forwards the TCP connections and UDP flows that peers send through the stack to outside
// addresses, dialling them on the host network.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  ~Forwarder();

  // The switch; read once per connection attempt or new flow.
  void SetForwarding(bool on) { enabled_.store(on); }
  void SetAddressTranslator(AddressTranslator translator);
  void SetInterceptor(std::shared_ptr<TCPInterceptor> interceptor);

  // The destination text for a forwarded packet's destination, or nullopt when it must not be
  // forwarded (loopback, link-local, multicast, unspecified, the overlay ranges, the stack's
  // own addresses). The translator is applied first.
  std::optional<std::string> target(base::AddrPort dst) const;

  // How long a dial may take and how long a UDP flow may stay idle (15 s and 60 s); tests
  // shorten them.
  void SetTimeouts(base::Duration dial, base::Duration udp_idle);

  // UDP flows being set up or relayed (at most 1024).
  int ActiveUDPFlows() const;

 private:
  friend class Stack;
  friend class internal::Core;
  struct TcpInterceptorBox {
    std::shared_ptr<TCPInterceptor> interceptor;
  };

  Forwarder(Stack* s, base::Runtime& rt, HostDialer dial);
  // On the stack's thread: starts the attempt's task (a refused attempt when none can start).
  void HandleTCP(std::shared_ptr<internal::TCPAttempt> attempt);
  void HandleUDP(internal::UDPFlowRequest& request);
  // Ends the dials and relays in progress and waits for every task of the forwarder.
  void Shutdown();
  // The tasks' coroutines (forwarder.cpp).
  struct Relay;

  Stack* s_;
  HostDialer dial_;  // none: the system dialer on the loop
  std::atomic<bool> enabled_{false};
  std::function<bool(base::Addr)> local_;
  base::AtomicSharedPtr<const AddressTranslator> translate_;
  base::Semaphore udp_flows_{1024};
  base::AtomicSharedPtr<const TcpInterceptorBox> interceptor_;

  std::atomic<std::int64_t> dial_timeout_ns_;
  std::atomic<std::int64_t> udp_idle_ns_;
  // The relays and dials, on the loop; the interceptor's and a given dialer's calls on
  // threads of the group.
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace corvane::userspace
