#pragma once
// Inside the user-space stack: the thread that owns lwIP, one interface per Stack, and the
// endpoints that connect lwIP's callbacks to threads that block. Included only by the
// stack's own .cpp files (it pulls in lwIP's headers, which must stay out of every file that
// includes <netinet/tcp.h>).
//
// Threads: lwIP is run only by the loop thread (NO_SYS). Other threads hand it work with
// Core::Post or Core::Call and wait on the endpoint's own mutex and condition variables; the
// loop never blocks on them. Fields marked "loop" are touched only on the loop thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "userspace/conn.h"
#include "userspace/stack.h"
#include "userspace/tcp_budget.h"
#include "wireguard/tun/tun.h"

namespace corvane::userspace::internal {

// Limits kept by the code around lwIP (lwIP itself allocates from the heap without caps).
inline constexpr std::size_t kOutboundQueue = 1024;   // packets sent, not yet Read
inline constexpr std::size_t kInboundQueue = 2048;    // packets written, not yet processed
inline constexpr std::size_t kMaxTCPAttempts = 1024;  // forwarded SYNs whose dial runs
inline constexpr std::size_t kAcceptQueue = 128;      // accepted, not yet taken by Accept
inline constexpr std::size_t kDatagramQueue = 512;    // UDP datagrams received, not yet read

// Address conversions between base:: values and lwIP's.
ip_addr_t ToIP(const base::Addr& a);
base::Addr FromIP(const ip_addr_t& a);
// The error for a failed lwIP call, "<what>: <lwIP's text>" with the matching errno.
base::Error LwipError(err_t err);

// The thread that owns lwIP. It runs while at least one Stack exists; lwIP's global state
// (initialised once per process) outlives it.
class Loop {
 public:
  static Loop& Get();
  void Acquire();
  // Stops and joins the thread after the last user. Never call it on the loop thread.
  void Release();
  void Post(std::function<void()> fn);
  bool InLoop() const;

 private:
  void Run();

  std::mutex users_mu_;
  int users_ = 0;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};  // for the spin before sleeping, read without the lock
  bool stop_ = false;
  bool sleeping_ = false;
};

// An outbound packet on its way from lwIP to Read. Its buffer comes back to Output for the
// next packet: a free on the reader's thread of memory taken on the loop's is slow in malloc.
struct Packet {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t len = 0;
  std::size_t cap = 0;
};

// A connection 4-tuple as the peer sent it: src is the peer, dst the address it reached.
struct FlowKey {
  base::AddrPort src;
  base::AddrPort dst;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    return k.src.Hash() * 31 + k.dst.Hash();
  }
};

class TcpEp;
class TcpListenerEp;
class UdpEp;
class RawEp;

// A forwarded SYN held while the host-side dial runs (loop).
struct HeldAttempt {
  pbuf* syn = nullptr;  // the whole IP packet
};

// One Stack's interface on the loop, its packet queues and its endpoints.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(int mtu, std::vector<base::Addr> addrs);
  ~Core();

  // Adds the interface and the addresses. Loop.
  base::Error Setup();
  // Ends every endpoint and removes the interface; Post and Call fail from then on. Not on
  // the loop thread.
  void Close();

  // Runs fn on the loop. False (and fn dropped) once the core is closed.
  bool Post(std::function<void()> fn);
  // Runs fn on the loop and waits for it. False (fn not run) once the core is closed.
  bool Call(const std::function<void()>& fn);

  // Device side.
  wireguard::tun::IOResult Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                std::size_t offset);
  void Write(wireguard::tun::Buffers bufs, std::size_t offset);

  netif* Nif() { return &nif_; }
  std::uint8_t NetifIndex() const { return netif_idx_; }
  bool HasV4() const { return has_v4_; }
  bool HasV6() const { return has_v6_; }
  bool IsLocal(const base::Addr& a) const;
  // The source address for a packet to dst without a bound one (loop); nullopt when the
  // stack has no address of that family.
  const ip_addr_t* SourceFor(const ip_addr_t& dst);
  bool Closing() const { return closing_; }  // loop

  // Endpoint registry (loop): what Close must end.
  void Register(TcpEp* ep) { tcp_eps_.insert(ep); }
  void Unregister(TcpEp* ep) { tcp_eps_.erase(ep); }
  void Register(TcpListenerEp* ep) { listeners_.insert(ep); }
  void Unregister(TcpListenerEp* ep) { listeners_.erase(ep); }
  void Register(UdpEp* ep) { udp_eps_.insert(ep); }
  void Unregister(UdpEp* ep) { udp_eps_.erase(ep); }
  void Register(RawEp* ep) { raw_eps_.insert(ep); }
  void Unregister(RawEp* ep) { raw_eps_.erase(ep); }

  // Forwarding (loop).
  void SetForwarder(std::shared_ptr<Forwarder> f) { forwarder_ = std::move(f); }
  // Answers a held SYN: through a listener bound to its destination (the connection, pending
  // its handshake) or with a reset. Loop.
  base::Result<std::shared_ptr<TcpEp>> AcceptAttempt(const FlowKey& key);
  void RefuseAttempt(const FlowKey& key);
  void AddFlow(const FlowKey& key, UdpEp* ep) { flows_[key] = ep; }
  void RemoveFlow(const FlowKey& key) { flows_.erase(key); }
  // A listener of ours bound to a forwarded destination, shared by the attempts to it.
  void ReleaseForwardListener(const base::AddrPort& dst);

  // Resumes TCP output after Read made room in the outbound queue (loop).
  void Kick();
  // Packets the outbound queue takes before Output refuses.
  std::size_t OutboundRoom() const {
    const std::size_t held = out_held_.load(std::memory_order_relaxed);
    return held < kOutboundQueue ? kOutboundQueue - held : 0;
  }

  // While a batch of inbound packets is processed, readers are woken once at its end rather
  // than once per packet (loop).
  bool InBatch() const { return in_batch_; }
  void DeferWake(std::shared_ptr<TcpEp> ep) { wake_.push_back(std::move(ep)); }
  // Writers whose queue had room made by the batch's acknowledgements are topped up once at
  // its end: each tcp_output with data to send walks the whole list of segments in flight,
  // so once per batch rather than once per acknowledgement (loop).
  void DeferPump(std::shared_ptr<TcpEp> ep) { pump_.push_back(std::move(ep)); }
  // Connections whose in-order data of the batch is acknowledged at its end, once (loop).
  void DeferAck(std::shared_ptr<TcpEp> ep) { ack_.push_back(std::move(ep)); }

 private:
  static err_t NetifInit(netif* n);
  static err_t Output4(netif* n, pbuf* p, const ip4_addr_t* dst);
  static err_t Output6(netif* n, pbuf* p, const ip6_addr_t* dst);
  static err_t InputFn(pbuf* p, netif* n);
  err_t Output(pbuf* p);
  // Queues inbound packets for the loop, waiting while the queue is full (Write's threads).
  void Enqueue(std::span<pbuf*> packets);

  // The demultiplexer in front of lwIP's IP input (loop; owns p).
  void Input(pbuf* p);
  void Input4(pbuf* p);
  void Input6(pbuf* p);
  // Hands a packet for an address lwIP does not hold to TCP or UDP input.
  void Deliver(pbuf* p, bool v6, bool local);
  // Fills lwIP's current-packet data as its IP input would and calls the transport's input.
  void Feed(pbuf* p, bool v6, std::uint8_t proto);
  bool TransportChecksumOK(pbuf* p, bool v6, std::uint8_t proto);
  tcp_pcb* FindPcb(const FlowKey& key);
  void OnNewSYN(pbuf* p, const FlowKey& key);
  void OnNewFlow(pbuf* p, const FlowKey& key, bool v6);
  void DrainInbound();

  const int mtu_;
  const std::vector<base::Addr> addrs_;
  bool has_v4_ = false;
  bool has_v6_ = false;

  netif nif_{};
  std::uint8_t netif_idx_ = 0;
  bool netif_added_ = false;                  // loop
  bool closing_ = false;                      // loop
  bool in_batch_ = false;                     // loop
  std::vector<std::shared_ptr<TcpEp>> wake_;  // loop
  std::vector<std::shared_ptr<TcpEp>> pump_;  // loop
  std::vector<std::shared_ptr<TcpEp>> ack_;   // loop
  std::vector<pbuf*> spare_;  // loop: the inbound vector of the last batch, kept for reuse

  // Post/Call gate: closed_ is set under post_mu_, so no post slips in after Close's own.
  std::mutex post_mu_;
  bool closed_ = false;

  // Inbound packets (Write to loop).
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::vector<pbuf*> inbound_;
  bool in_scheduled_ = false;
  bool in_closed_ = false;

  // Outbound packets (loop to Read).
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::deque<Packet> outbound_;
  std::atomic<std::size_t> out_size_{0};  // for the reader's spin, read without the lock
  std::atomic<bool> out_closed_{false};   // set under out_mu_; Read checks it without
  // Packets queued and not yet Read, in outbound_ and in rd_batch_ together.
  std::atomic<std::size_t> out_held_{0};
  std::atomic<bool> out_stalled_{false};  // output refused a packet; Read kicks once there is room
  std::vector<Packet> out_returned_;      // buffers Read is done with, for Output to take back

  // Read's side: the packets it took from outbound_ in one go, served one per call without
  // touching out_mu_ (which the loop takes per packet).
  std::mutex rd_mu_;
  std::deque<Packet> rd_batch_;
  std::vector<Packet> rd_spent_;

  // Loop: buffers for Output.
  std::vector<Packet> out_cache_;

  // Loop.
  std::unordered_set<TcpEp*> tcp_eps_;
  std::unordered_set<TcpListenerEp*> listeners_;
  std::unordered_set<UdpEp*> udp_eps_;
  std::unordered_set<RawEp*> raw_eps_;
  std::shared_ptr<Forwarder> forwarder_;
  std::unordered_map<FlowKey, HeldAttempt, FlowKeyHash> attempts_;
  std::unordered_map<FlowKey, UdpEp*, FlowKeyHash> flows_;
  struct ForwardListener {
    tcp_pcb* pcb = nullptr;
    int refs = 0;
  };
  std::map<base::AddrPort, ForwardListener> forward_listeners_;
};

// A TCP connection's state, shared by the loop (through the pcb's callbacks) and the threads
// that use it (through TcpConn).
class TcpEp : public std::enable_shared_from_this<TcpEp> {
 public:
  explicit TcpEp(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~TcpEp();

  // Loop: takes the pcb (callbacks, argument) and keeps this alive until it lets go.
  void Attach(tcp_pcb* pcb, bool established);
  // Loop: a dial (tcp_connect) on an attached pcb.
  err_t Connect(const ip_addr_t& addr, std::uint16_t port);
  // Loop: ends the connection with a reset (the stack is closing, or a dial was abandoned).
  void Abort();
  // Loop: the forwarded connection holds a reference on its destination's listener until its
  // handshake completes.
  void HoldForwardListener(base::AddrPort dst) { forward_listener_ = dst; }

  // Threads.
  // Waits for the outcome of Connect: no error once established.
  base::Error WaitConnected(const base::Context& ctx);
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  base::Result<std::size_t> Write(std::span<const std::uint8_t> buf);
  base::Error CloseWrite();
  void Close();
  void SetReadDeadline(base::MonoTime t);
  void SetWriteDeadline(base::MonoTime t);
  base::AddrPort local() const { return local_; }
  base::AddrPort Remote() const { return remote_; }
  // Event-loop use: see Conn::NotifyReadable and Conn::WriteAsync.
  void NotifyReadable(std::function<void()> fn);
  void WriteAsync(std::span<const std::uint8_t> buf,
                  std::function<void(base::Result<std::size_t>)> done);
  // Wakes a blocked reader and runs the pending readable callback.
  void WakeReader();
  // lwIP asks, for an in-order segment taken by pcb, whether its ACK waits for the end of the
  // batch (only our connections' pcbs: they alone have our receive callback) (loop).
  static bool HoldAck(tcp_pcb* pcb);

 private:
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len);
  static void OnErr(void* arg, err_t err);
  static err_t OnPoll(void* arg, tcp_pcb* pcb);
  static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t err);
  static err_t OnForwardAccepted(void* arg, tcp_pcb* pcb, err_t err);
  friend class Core;
  friend class TcpListenerEp;

  // Loop.
  void PumpWrite();
  bool HoldAck();
  // Sends the ACK held for the batch's segments, unless data sent since carried it (loop).
  void FlushAck();
  void TryShutdown();
  // Sets the starting window once the connection's window scaling is known.
  void InitWindow();
  // Gives read bytes back to the window, growing it from the budget as it is used.
  void GiveBack(std::size_t n);
  // How much more the send queue may hold now, growing its allowance while the queue, not
  // the network, is the limit.
  std::size_t SendRoom();
  // Returns what the connection took from the budgets.
  void ReleaseBudget();
  // Lets go of the pcb: tcp_close (an orderly end; a reset where lwIP finds unread data)
  // unless it is gone already.
  void Detach(bool close_pcb);
  void ReleaseForwardListener();
  void Fail(base::Error err);

  std::shared_ptr<Core> core_;
  base::AddrPort local_, remote_;

  // Loop.
  tcp_pcb* pcb_ = nullptr;
  std::shared_ptr<TcpEp> self_;
  bool shutdown_pending_ = false;
  std::optional<base::AddrPort> forward_listener_;
  std::size_t rcv_extra_ = 0;               // the receive window beyond the start, from the budget
  std::size_t snd_allow_ = kInitialWindow;  // what the send queue may hold
  std::size_t snd_extra_ = 0;               // snd_allow_ beyond the start, from the budget
  std::size_t acked_ = 0;  // acknowledged since the send queue last looked for room
  // The receive window's size (loop writes, readers read): how many read bytes to gather
  // before giving them back.
  std::atomic<std::size_t> rcv_wnd_{kInitialWindow};

  std::mutex mu_;
  std::condition_variable rcv_cv_;
  std::condition_variable snd_cv_;
  bool established_ = false;
  bool connect_done_ = false;
  std::deque<pbuf*> rx_;
  std::size_t rx_off_ = 0;
  bool rx_fin_ = false;
  std::size_t unacked_ = 0;  // bytes read and not yet given back to the window
  base::Error err_;
  bool closed_ = false;
  bool wr_shut_ = false;
  const std::uint8_t* wdata_ = nullptr;
  std::size_t wlen_ = 0;
  std::size_t wdone_ = 0;
  bool wactive_ = false;
  std::function<void()> rd_cb_;                           // NotifyReadable's
  std::function<void(base::Result<std::size_t>)> wr_cb_;  // WriteAsync's, while wactive_
  base::MonoTime rdl_{};
  base::MonoTime wdl_{};
  bool wake_pending_ = false;   // loop: queued in Core::DeferWake
  bool pump_pending_ = false;   // loop: queued in Core::DeferPump
  bool ack_pending_ = false;    // loop: queued in Core::DeferAck
  std::uint32_t ack_from_ = 0;  // loop: rcv_nxt when the ACK held now began to wait
};

// What users hold: closing (or dropping) it ends the connection.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(std::shared_ptr<TcpEp> ep) : ep_(std::move(ep)) {}
  ~TcpConn() override { ep_->Close(); }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return ep_->Read(buf); }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    return ep_->Write(buf);
  }
  base::Error Close() override {
    ep_->Close();
    return {};
  }
  base::Error CloseWrite() override { return ep_->CloseWrite(); }
  base::AddrPort LocalAddr() const override { return ep_->local(); }
  base::AddrPort RemoteAddr() const override { return ep_->Remote(); }
  void SetReadDeadline(base::MonoTime t) override { ep_->SetReadDeadline(t); }
  void SetWriteDeadline(base::MonoTime t) override { ep_->SetWriteDeadline(t); }
  bool NotifyReadable(std::function<void()> fn) override {
    ep_->NotifyReadable(std::move(fn));
    return true;
  }
  bool WriteAsync(std::span<const std::uint8_t> buf,
                  std::function<void(base::Result<std::size_t>)> done) override {
    ep_->WriteAsync(buf, std::move(done));
    return true;
  }

 private:
  std::shared_ptr<TcpEp> ep_;
};

class TcpListenerEp : public std::enable_shared_from_this<TcpListenerEp> {
 public:
  explicit TcpListenerEp(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Loop: binds and listens.
  base::Error Open(const ip_addr_t& addr, std::uint16_t port);
  // Loop: the stack is closing.
  void Abort();

  base::Result<std::shared_ptr<Conn>> Accept();
  void NotifyAcceptable(std::function<void()> fn);
  void Close();
  base::AddrPort addr() const { return addr_; }

 private:
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);
  void CloseOnLoop();

  std::shared_ptr<Core> core_;
  base::AddrPort addr_;
  tcp_pcb* pcb_ = nullptr;               // loop
  std::shared_ptr<TcpListenerEp> self_;  // loop
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TcpEp>> queue_;
  bool closed_ = false;
  std::function<void()> acc_cb_;  // NotifyAcceptable's
};

class TcpListener final : public Listener {
 public:
  explicit TcpListener(std::shared_ptr<TcpListenerEp> ep) : ep_(std::move(ep)) {}
  ~TcpListener() override { ep_->Close(); }
  base::Result<std::shared_ptr<Conn>> Accept() override { return ep_->Accept(); }
  base::Error Close() override {
    ep_->Close();
    return {};
  }
  base::AddrPort Addr() const override { return ep_->addr(); }
  bool NotifyAcceptable(std::function<void()> fn) override {
    ep_->NotifyAcceptable(std::move(fn));
    return true;
  }

 private:
  std::shared_ptr<TcpListenerEp> ep_;
};

// A UDP socket on the stack: connected (a dial or a forwarded flow) or not (a listener).
class UdpEp : public std::enable_shared_from_this<UdpEp> {
 public:
  explicit UdpEp(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~UdpEp();
  // Loop. remote is set for a connected socket; flow is set for a forwarded flow, whose
  // socket is bound to the foreign destination and reuses its address.
  base::Error Open(const ip_addr_t& local, std::uint16_t port, const ip_addr_t* remote,
                   std::uint16_t remote_port, const FlowKey* flow);
  void Abort();  // loop

  base::Result<std::pair<std::size_t, base::AddrPort>> ReadFrom(std::span<std::uint8_t> buf);
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> buf, base::AddrPort to);
  void Close();
  void SetReadDeadline(base::MonoTime t);
  void SetWriteDeadline(base::MonoTime t);
  base::AddrPort local() const { return local_; }
  base::AddrPort Remote() const { return remote_; }
  // Event-loop use: see PacketConn::NotifyReadable.
  void NotifyReadable(std::function<void()> fn);

 private:
  static void OnRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
  // Runs the pending readable callback.
  void WakeReader();
  void CloseOnLoop();

  std::shared_ptr<Core> core_;
  base::AddrPort local_, remote_;
  udp_pcb* pcb_ = nullptr;       // loop
  std::shared_ptr<UdpEp> self_;  // loop
  std::optional<FlowKey> flow_;  // loop

  std::mutex mu_;
  std::condition_variable cv_;
  struct Datagram {
    std::vector<std::uint8_t> data;
    base::AddrPort from;
  };
  std::deque<Datagram> rx_;
  bool closed_ = false;
  base::Error err_;
  base::MonoTime rdl_{};
  base::MonoTime wdl_{};
  std::function<void()> rd_cb_;  // NotifyReadable's
};

class UdpConn final : public Conn {
 public:
  explicit UdpConn(std::shared_ptr<UdpEp> ep) : ep_(std::move(ep)) {}
  ~UdpConn() override { ep_->Close(); }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    return ep_->WriteTo(buf, ep_->Remote());
  }
  base::Error Close() override {
    ep_->Close();
    return {};
  }
  base::Error CloseWrite() override;
  base::AddrPort LocalAddr() const override { return ep_->local(); }
  base::AddrPort RemoteAddr() const override { return ep_->Remote(); }
  void SetReadDeadline(base::MonoTime t) override { ep_->SetReadDeadline(t); }
  void SetWriteDeadline(base::MonoTime t) override { ep_->SetWriteDeadline(t); }
  bool NotifyReadable(std::function<void()> fn) override {
    ep_->NotifyReadable(std::move(fn));
    return true;
  }

 private:
  std::shared_ptr<UdpEp> ep_;
};

class UdpPacketConn final : public PacketConn {
 public:
  explicit UdpPacketConn(std::shared_ptr<UdpEp> ep) : ep_(std::move(ep)) {}
  ~UdpPacketConn() override { ep_->Close(); }
  base::Result<std::pair<std::size_t, base::AddrPort>> ReadFrom(
      std::span<std::uint8_t> buf) override {
    return ep_->ReadFrom(buf);
  }
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> buf, base::AddrPort to) override {
    return ep_->WriteTo(buf, to);
  }
  base::Error Close() override {
    ep_->Close();
    return {};
  }
  base::AddrPort LocalAddr() const override { return ep_->local(); }
  void SetReadDeadline(base::MonoTime t) override { ep_->SetReadDeadline(t); }
  void SetWriteDeadline(base::MonoTime t) override { ep_->SetWriteDeadline(t); }
  bool NotifyReadable(std::function<void()> fn) override {
    ep_->NotifyReadable(std::move(fn));
    return true;
  }

 private:
  std::shared_ptr<UdpEp> ep_;
};

// An ICMPv4 socket for echo requests: sends to one address and queues what comes back from
// it.
class RawEp : public std::enable_shared_from_this<RawEp> {
 public:
  explicit RawEp(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~RawEp();
  // Loop.
  base::Error Open();
  base::Error Connect(const ip_addr_t& remote);
  base::Error Send(std::span<const std::uint8_t> msg);
  void Abort();

  // Threads: the next message (ICMP header on) from the address connected to. Fails with
  // ErrTimeout at deadline, ctx's error when ctx ends, ErrClosed once closed.
  base::Result<std::vector<std::uint8_t>> Receive(const base::Context& ctx,
                                                  base::MonoTime deadline);
  void Close();

 private:
  static u8_t OnRecv(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* addr);

  std::shared_ptr<Core> core_;
  raw_pcb* pcb_ = nullptr;       // loop
  std::shared_ptr<RawEp> self_;  // loop
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> rx_;
  bool closed_ = false;
};

// A forwarded TCP connection attempt, handed to the forwarder's HandleTCP.
class TCPAttempt {
 public:
  TCPAttempt(std::shared_ptr<Core> core, FlowKey key) : core_(std::move(core)), key_(key) {}
  ~TCPAttempt();  // refuses an attempt that was neither accepted nor refused
  base::AddrPort Source() const { return key_.src; }
  base::AddrPort Destination() const { return key_.dst; }
  // Answers the SYN; the connection completes its handshake on its own.
  base::Result<std::shared_ptr<Conn>> Accept();
  // Answers the SYN with a reset.
  void Refuse();

 private:
  std::shared_ptr<Core> core_;
  FlowKey key_;
  bool done_ = false;
};

// The first datagram of a new UDP flow, handed to the forwarder's HandleUDP on the loop.
class UDPFlowRequest {
 public:
  UDPFlowRequest(Core* core, FlowKey key) : core_(core), key_(key) {}
  base::AddrPort Source() const { return key_.src; }
  base::AddrPort Destination() const { return key_.dst; }
  // The stack's socket for the flow: bound to the destination, connected to the source; it
  // receives this datagram and the flow's later ones.
  base::Result<std::shared_ptr<Conn>> CreateEndpoint();
  bool Created() const { return created_; }

 private:
  Core* core_;
  FlowKey key_;
  bool created_ = false;
};

}  // namespace corvane::userspace::internal
