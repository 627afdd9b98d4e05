#include "userspace/core.h"

#include <sanitizer/asan_interface.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/format.h"
#include "corvane_lwip_hooks.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"
#include "lwip/prot/tcp.h"
#include "lwip/timeouts.h"

namespace corvane::userspace::internal {

namespace {

std::atomic<std::thread::id> g_loop_thread;

// An inbound packet lives in one heap block: lwIP's custom-pbuf header, then the bytes. lwIP
// may move the payload pointer back towards the header (to reuse a packet for a reply), which
// stays inside the block.
constexpr std::size_t kInboundHead = LWIP_MEM_ALIGN_SIZE(sizeof(pbuf_custom));

// Blocks for inbound packets of up to kInboundPooled bytes. They are taken on the threads
// that Write and freed on the loop (acknowledgements, dropped segments) or on a connection's
// reader: malloc takes a block freed on another thread back under its arena lock (blocks this
// size are beyond its per-thread cache), which cost about 5 % of the loop's time. The pool
// passes blocks between threads in batches instead: each thread keeps a few for itself and
// trades full batches through a small depot under one lock.
constexpr std::size_t kInboundPooled = 2048 - kInboundHead;
constexpr std::size_t kInboundBlock = kInboundHead + kInboundPooled;
constexpr std::size_t kPoolBatch = 64;
constexpr std::size_t kPoolDepot = 16;  // batches kept for other threads: 2 MiB at most

class InboundPool {
 public:
  static void* Take() {
    Cache& c = cache;
    if (c.n == 0) Refill(c);
    if (c.n == 0) return std::malloc(kInboundBlock);
    void* b = c.blocks[--c.n];
    ASAN_UNPOISON_MEMORY_REGION(b, kInboundBlock);
    return b;
  }
  static void Give(void* b) {
    Cache& c = cache;
    ASAN_POISON_MEMORY_REGION(b, kInboundBlock);
    c.blocks[c.n++] = b;
    if (c.n == c.blocks.size()) Spill(c, kPoolBatch);
  }

 private:
  struct Batch {
    std::array<void*, kPoolBatch> blocks;
  };
  struct Cache {
    std::array<void*, 2 * kPoolBatch> blocks;
    std::size_t n = 0;
    // A thread that ends passes its blocks on.
    ~Cache() {
      while (n > 0) Spill(*this, std::min(n, kPoolBatch));
    }
  };
  struct Depot {
    std::mutex mu;
    std::vector<Batch> batches;
  };
  static Depot& SharedDepot() {
    static Depot* d = new Depot();  // never destroyed: threads may end after exit starts
    return *d;
  }
  static void Refill(Cache& c) {
    Depot& d = SharedDepot();
    std::lock_guard<std::mutex> lk(d.mu);
    if (d.batches.empty()) return;
    const Batch& b = d.batches.back();
    std::copy(b.blocks.begin(), b.blocks.end(), c.blocks.begin());
    c.n = kPoolBatch;
    d.batches.pop_back();
  }
  // Moves the last k blocks of c out (k == kPoolBatch but at a thread's end).
  static void Spill(Cache& c, std::size_t k) {
    c.n -= k;
    void** from = c.blocks.data() + c.n;
    if (k == kPoolBatch) {
      Depot& d = SharedDepot();
      std::lock_guard<std::mutex> lk(d.mu);
      if (d.batches.size() < kPoolDepot) {
        d.batches.emplace_back();
        std::copy(from, from + k, d.batches.back().blocks.begin());
        return;
      }
    }
    for (std::size_t i = 0; i < k; ++i) {
      ASAN_UNPOISON_MEMORY_REGION(from[i], kInboundBlock);
      std::free(from[i]);
    }
  }
  static thread_local Cache cache;
};
thread_local InboundPool::Cache InboundPool::cache;

void FreeInbound(pbuf* p) {
  std::free(p);
}

void FreePooledInbound(pbuf* p) {
  InboundPool::Give(p);
}

pbuf* NewInbound(const std::uint8_t* data, std::size_t len) {
  const bool pooled = len <= kInboundPooled;
  auto* pc =
      static_cast<pbuf_custom*>(pooled ? InboundPool::Take() : std::malloc(kInboundHead + len));
  if (pc == nullptr) return nullptr;
  pc->custom_free_function = pooled ? FreePooledInbound : FreeInbound;
  auto* payload = reinterpret_cast<std::uint8_t*>(pc) + kInboundHead;
  std::memcpy(payload, data, len);
  return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM, pc, payload,
                             static_cast<u16_t>(len));
}

std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Sets lwIP's current-packet data as its IP input does. The address type must be set along
// with the address in a dual-stack build, and the other family's header pointer cleared:
// TCP and UDP decide the family from them.
void SetCurrent(netif* n, pbuf* p, bool v6, std::uint16_t hlen) {
  ip_data.current_netif = n;
  ip_data.current_input_netif = n;
  ip_data.current_ip_header_tot_len = hlen;
  if (v6) {
    auto* h = static_cast<ip6_hdr*>(p->payload);
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = h;
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, h->dest);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, h->src);
  } else {
    auto* h = static_cast<const ip_hdr*>(p->payload);
    ip_data.current_ip6_header = nullptr;
    ip_data.current_ip4_header = h;
    ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, h->dest);
    ip_addr_copy_from_ip4(ip_data.current_iphdr_src, h->src);
  }
}

void ClearCurrent() {
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero(&ip_data.current_iphdr_src);
  ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

base::Addr PacketAddr(const std::uint8_t* p, bool v6) {
  if (v6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return base::Addr::From16(b);
  }
  return base::Addr::From4({p[0], p[1], p[2], p[3]});
}

}  // namespace

ip_addr_t ToIP(const base::Addr& a) {
  ip_addr_t r;
  if (a.Is4()) {
    const auto b = a.As4();
    IP_ADDR4(&r, b[0], b[1], b[2], b[3]);
  } else {
    const auto b = a.As16();
    ip_addr_set_zero_ip6(&r);
    std::memcpy(ip_2_ip6(&r)->addr, b.data(), 16);
  }
  return r;
}

base::Addr FromIP(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return base::Addr::From4(b);
  }
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return base::Addr::From16(b);
}

base::Error LwipError(err_t err) {
  int e = EIO;
  switch (err) {
    case ERR_MEM:
    case ERR_BUF:
      e = ENOBUFS;
      break;
    case ERR_TIMEOUT:
      e = ETIMEDOUT;
      break;
    case ERR_RTE:
      e = EHOSTUNREACH;
      break;
    case ERR_INPROGRESS:
      e = EINPROGRESS;
      break;
    case ERR_VAL:
    case ERR_ARG:
      e = EINVAL;
      break;
    case ERR_WOULDBLOCK:
      e = EWOULDBLOCK;
      break;
    case ERR_USE:
      e = EADDRINUSE;
      break;
    case ERR_ALREADY:
      e = EALREADY;
      break;
    case ERR_ISCONN:
      e = EISCONN;
      break;
    case ERR_CONN:
    case ERR_CLSD:
      e = ENOTCONN;
      break;
    case ERR_IF:
      e = ENETDOWN;
      break;
    case ERR_ABRT:
      e = ECONNABORTED;
      break;
    case ERR_RST:
      e = ECONNRESET;
      break;
    default:
      break;
  }
  return base::Error::FromErrno(e);
}

// ---- Loop ----

Loop& Loop::Get() {
  // Never destroyed: its thread is joined by the last Release, not at exit.
  static Loop* loop = new Loop();
  return *loop;
}

void Loop::Acquire() {
  std::lock_guard<std::mutex> g(users_mu_);
  if (users_++ > 0) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void Loop::Release() {
  std::lock_guard<std::mutex> g(users_mu_);
  if (--users_ > 0) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  g_loop_thread.store(std::thread::id());
}

bool Loop::InLoop() const {
  return std::this_thread::get_id() == g_loop_thread.load();
}

void Loop::Post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(fn));
    queued_.fetch_add(1, std::memory_order_relaxed);
    wake = sleeping_;
  }
  if (wake) cv_.notify_one();
}

namespace {
// How long a thread that just had work looks for more before it sleeps: under load the
// next packet is usually this close, and a futex wake-up per packet costs more than the spin.
constexpr auto kSpin = std::chrono::microseconds(50);

template <class Ready>
void Spin(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; !ready(); ++i) {
    // The clock is read now and then only: it costs more than the check.
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}
}  // namespace

void Loop::Run() {
  g_loop_thread.store(std::this_thread::get_id());
  static bool initialised = false;  // lwIP's state is global and outlives the thread
  if (!initialised) {
    lwip_init();
    initialised = true;
  }
  std::deque<std::function<void()>> batch;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      batch.swap(queue_);
      queued_.store(0, std::memory_order_relaxed);
      lk.unlock();
      for (auto& fn : batch) fn();
      batch.clear();
      sys_check_timeouts();
      Spin([this] { return queued_.load(std::memory_order_relaxed) != 0; });
      lk.lock();
      continue;
    }
    if (stop_) break;
    lk.unlock();
    sys_check_timeouts();
    const u32_t sleep = sys_timeouts_sleeptime();
    lk.lock();
    if (!queue_.empty() || stop_) continue;
    sleeping_ = true;
    if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
      cv_.wait(lk);
    } else if (sleep > 0) {
      cv_.wait_for(lk, std::chrono::milliseconds(sleep));
    }
    sleeping_ = false;
  }
}

// ---- Core ----

Core::Core(int mtu, std::vector<base::Addr> addrs) : mtu_(mtu), addrs_(std::move(addrs)) {
  for (const base::Addr& a : addrs_) {
    if (a.Is4()) has_v4_ = true;
    if (a.Is6()) has_v6_ = true;
  }
}

Core::~Core() {
  for (pbuf* p : inbound_) pbuf_free(p);
}

bool Core::IsLocal(const base::Addr& a) const {
  for (const base::Addr& own : addrs_)
    if (own == a) return true;
  return false;
}

base::Error Core::Setup() {
  ip4_addr_t addr4, mask4, gw4;
  ip4_addr_set_any(&addr4);
  ip4_addr_set_any(&gw4);
  IP4_ADDR(&mask4, 255, 255, 255, 255);
  for (const base::Addr& a : addrs_) {
    if (a.Is4()) {
      const ip_addr_t ip = ToIP(a);
      ip4_addr_copy(addr4, *ip_2_ip4(&ip));
      break;
    }
  }
  if (netif_add(&nif_, &addr4, &mask4, &gw4, this, NetifInit, InputFn) == nullptr) {
    return base::Error::New("cannot add interface");
  }
  netif_added_ = true;
  netif_idx_ = netif_get_index(&nif_);
  // lwIP holds one IPv4 address and a few IPv6 ones; packets for the other own addresses
  // take the path of foreign destinations, marked local.
  s8_t slot = 0;
  for (const base::Addr& a : addrs_) {
    if (!a.Is6() || slot >= LWIP_IPV6_NUM_ADDRESSES) continue;
    const ip_addr_t ip = ToIP(a);
    netif_ip6_addr_set(&nif_, slot, ip_2_ip6(&ip));
    netif_ip6_addr_set_state(&nif_, slot, IP6_ADDR_PREFERRED);
    ++slot;
  }
  netif_set_link_up(&nif_);
  netif_set_up(&nif_);
  return {};
}

err_t Core::NetifInit(netif* n) {
  auto* core = static_cast<Core*>(n->state);
  n->output = Output4;
  n->output_ip6 = Output6;
  n->mtu = static_cast<u16_t>(core->mtu_);
  n->mtu6 = static_cast<u16_t>(core->mtu_);
  n->flags = 0;  // point to point: no broadcast, no ARP
  n->name[0] = 'u';
  n->name[1] = 's';
  return ERR_OK;
}

bool Core::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(post_mu_);
  if (closed_) return false;
  Loop::Get().Post(std::move(fn));
  return true;
}

bool Core::Call(const std::function<void()>& fn) {
  if (Loop::Get().InLoop()) {
    {
      std::lock_guard<std::mutex> g(post_mu_);
      if (closed_) return false;
    }
    fn();
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  if (!Post([&] {
        fn();
        std::lock_guard<std::mutex> lk(mu);
        done = true;
        cv.notify_one();
      })) {
    return false;
  }
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return done; });
  return true;
}

void Core::Close() {
  {
    std::lock_guard<std::mutex> g(post_mu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    std::lock_guard<std::mutex> lk(in_mu_);
    in_closed_ = true;
  }
  in_cv_.notify_all();
  {
    std::lock_guard<std::mutex> lk(out_mu_);
    out_closed_.store(true);
    outbound_.clear();
  }
  out_cv_.notify_all();

  // Runs after everything posted before the gate closed.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Loop::Get().Post([&] {
    closing_ = true;
    for (auto& [key, held] : attempts_) pbuf_free(held.syn);
    attempts_.clear();
    for (TcpEp* ep : std::vector<TcpEp*>(tcp_eps_.begin(), tcp_eps_.end())) ep->Abort();
    for (TcpListenerEp* l : std::vector<TcpListenerEp*>(listeners_.begin(), listeners_.end()))
      l->Abort();
    for (UdpEp* u : std::vector<UdpEp*>(udp_eps_.begin(), udp_eps_.end())) u->Abort();
    for (RawEp* r : std::vector<RawEp*>(raw_eps_.begin(), raw_eps_.end())) r->Abort();
    for (auto& [dst, fl] : forward_listeners_) {
      tcp_arg(fl.pcb, nullptr);
      tcp_close(fl.pcb);
    }
    forward_listeners_.clear();
    flows_.clear();
    forwarder_.reset();
    // What lwIP still holds on this interface (connections in their closing states, time
    // waits): the interface's index may be reused by the next stack.
    if (netif_added_) {
      for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs, &tcp_bound_pcbs}) {
        for (bool again = true; again;) {
          again = false;
          for (tcp_pcb* pcb = *list; pcb != nullptr; pcb = pcb->next) {
            if (pcb->netif_idx == netif_idx_) {
              tcp_arg(pcb, nullptr);
              tcp_err(pcb, nullptr);
              tcp_abort(pcb);
              again = true;
              break;
            }
          }
        }
      }
      for (bool again = true; again;) {
        again = false;
        for (tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next) {
          if (l->netif_idx == netif_idx_) {
            tcp_close(reinterpret_cast<tcp_pcb*>(l));
            again = true;
            break;
          }
        }
      }
      for (bool again = true; again;) {
        again = false;
        for (udp_pcb* u = udp_pcbs; u != nullptr; u = u->next) {
          if (u->netif_idx == netif_idx_) {
            udp_remove(u);
            again = true;
            break;
          }
        }
      }
      netif_remove(&nif_);
      netif_added_ = false;
    }
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  {
    std::lock_guard<std::mutex> lk(in_mu_);
    for (pbuf* p : inbound_) pbuf_free(p);
    inbound_.clear();
  }
  Loop::Get().Release();
}

// ---- device side ----

wireguard::tun::IOResult Core::Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                    std::size_t offset) {
  std::lock_guard<std::mutex> rd(rd_mu_);
  if (out_closed_.load()) return {0, wireguard::tun::ErrDeviceClosed};
  // Everything queued at once: the loop takes out_mu_ per packet, the reader per batch.
  auto take = [this] {
    rd_batch_.swap(outbound_);
    out_size_.store(0, std::memory_order_relaxed);
    if (out_returned_.empty()) {
      out_returned_.swap(rd_spent_);
    } else {
      for (Packet& spent : rd_spent_) out_returned_.push_back(std::move(spent));
      rd_spent_.clear();
    }
  };
  if (rd_batch_.empty()) {
    if (out_size_.load(std::memory_order_relaxed) == 0) {
      Spin([this] { return out_size_.load(std::memory_order_relaxed) != 0; });
    }
    std::unique_lock<std::mutex> lk(out_mu_);
    out_cv_.wait(lk, [&] { return !outbound_.empty() || out_closed_.load(); });
    if (out_closed_.load()) return {0, wireguard::tun::ErrDeviceClosed};
    take();
  }
  // As many as are queued and fit, without waiting for more.
  const std::size_t want = std::min(bufs.size(), sizes.size());
  std::size_t n = 0;
  std::size_t held = 0;
  while (n < want) {
    if (rd_batch_.empty()) {
      if (out_size_.load(std::memory_order_relaxed) == 0) break;
      std::lock_guard<std::mutex> lk(out_mu_);
      if (outbound_.empty() || out_closed_.load()) break;
      take();
    }
    Packet pkt = std::move(rd_batch_.front());
    rd_batch_.pop_front();
    held = out_held_.fetch_sub(1) - 1;
    const std::span<std::uint8_t> b = bufs[n];
    const std::size_t room = b.size() > offset ? b.size() - offset : 0;
    const std::size_t len = pkt.len < room ? pkt.len : room;
    std::memcpy(b.data() + offset, pkt.data.get(), len);
    sizes[n++] = static_cast<int>(len);
    if (rd_spent_.size() < kOutboundQueue) rd_spent_.push_back(std::move(pkt));
  }
  if (held <= kOutboundQueue / 2 && out_stalled_.load(std::memory_order_relaxed) &&
      out_stalled_.exchange(false)) {
    Post([self = shared_from_this()] { self->Kick(); });
  }
  return {static_cast<int>(n), {}, !rd_batch_.empty()};
}

void Core::Write(wireguard::tun::Buffers bufs, std::size_t offset) {
  std::array<pbuf*, 64> ready;
  std::size_t n = 0;
  for (const std::span<std::uint8_t>& b : bufs) {
    if (b.size() <= offset) continue;
    const std::size_t len = b.size() - offset;
    const std::uint8_t version = b[offset] >> 4;
    if ((version != 4 && version != 6) || len > 0xffff) continue;
    pbuf* p = NewInbound(b.data() + offset, len);
    if (p == nullptr) continue;
    // Copied first, then queued under one lock per group: the device writes batches.
    ready[n++] = p;
    if (n == ready.size()) {
      Enqueue(std::span<pbuf*>(ready.data(), n));
      n = 0;
    }
  }
  if (n > 0) Enqueue(std::span<pbuf*>(ready.data(), n));
}

void Core::Enqueue(std::span<pbuf*> packets) {
  std::size_t i = 0;
  while (i < packets.size()) {
    bool schedule = false;
    {
      std::unique_lock<std::mutex> lk(in_mu_);
      // A slow loop holds back the writers rather than growing a queue without end. The
      // drain is posted before waiting again, as the loop drains only when asked.
      in_cv_.wait(lk, [&] { return inbound_.size() < kInboundQueue || in_closed_; });
      if (in_closed_) break;
      while (i < packets.size() && inbound_.size() < kInboundQueue) {
        inbound_.push_back(packets[i++]);
      }
      if (!in_scheduled_) {
        in_scheduled_ = true;
        schedule = true;
      }
    }
    if (schedule) Post([self = shared_from_this()] { self->DrainInbound(); });
  }
  for (; i < packets.size(); ++i) pbuf_free(packets[i]);
}

void Core::DrainInbound() {
  std::vector<pbuf*> batch;
  batch.swap(spare_);
  {
    std::lock_guard<std::mutex> lk(in_mu_);
    batch.swap(inbound_);
    in_scheduled_ = false;
  }
  in_cv_.notify_all();
  in_batch_ = true;
  for (pbuf* p : batch) {
    if (!netif_added_ || closing_) {
      pbuf_free(p);
    } else {
      Input(p);
    }
  }
  for (std::size_t i = 0; i < pump_.size(); ++i) {
    pump_[i]->pump_pending_ = false;
    pump_[i]->PumpWrite();
  }
  pump_.clear();
  // After the pumps: data they sent carried the ACK.
  for (auto& ep : ack_) {
    ep->ack_pending_ = false;
    ep->FlushAck();
  }
  ack_.clear();
  in_batch_ = false;
  batch.clear();
  spare_.swap(batch);
  for (auto& ep : wake_) {
    ep->wake_pending_ = false;
    ep->WakeReader();
  }
  wake_.clear();
}

err_t Core::Output4(netif* n, pbuf* p, const ip4_addr_t*) {
  return static_cast<Core*>(n->state)->Output(p);
}
err_t Core::Output6(netif* n, pbuf* p, const ip6_addr_t*) {
  return static_cast<Core*>(n->state)->Output(p);
}
err_t Core::InputFn(pbuf* p, netif* n) {
  static_cast<Core*>(n->state)->Input(p);
  return ERR_OK;
}

err_t Core::Output(pbuf* p) {
  if (out_held_.load(std::memory_order_relaxed) >= kOutboundQueue) {
    out_stalled_.store(true);
    // Read may have made room (and missed the flag) since the load; the flag stays, as
    // another connection may be waiting for its kick.
    if (out_held_.load() >= kOutboundQueue) return ERR_MEM;
  }
  Packet pkt;
  if (!out_cache_.empty()) {
    pkt = std::move(out_cache_.back());
    out_cache_.pop_back();
  }
  if (pkt.cap < p->tot_len) {
    // Room for any packet of the interface's MTU, so the buffer serves the next ones too.
    pkt.cap = std::max<std::size_t>(p->tot_len, static_cast<std::size_t>(mtu_));
    pkt.data.reset(new std::uint8_t[pkt.cap]);
  }
  pkt.len = p->tot_len;
  pbuf_copy_partial(p, pkt.data.get(), p->tot_len, 0);
  bool first;
  {
    std::lock_guard<std::mutex> lk(out_mu_);
    if (out_closed_.load()) return ERR_IF;
    outbound_.push_back(std::move(pkt));
    first = outbound_.size() == 1;
    out_held_.fetch_add(1, std::memory_order_relaxed);
    out_size_.store(outbound_.size(), std::memory_order_relaxed);
    if (out_cache_.empty()) out_cache_.swap(out_returned_);
  }
  // The reader sleeps only on an empty queue, so it is woken when the queue stops being
  // empty, and then at once: woken only at the end of a batch of inbound packets, it slept
  // while the batch's answers filled the queue, and the rest were dropped.
  if (first) out_cv_.notify_one();
  return ERR_OK;
}

void Core::Kick() {
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->netif_idx == netif_idx_ && pcb->unsent != nullptr) tcp_output(pcb);
  }
}

// ---- the demultiplexer ----

void Core::Input(pbuf* p) {
  if (p->len < 1) {
    pbuf_free(p);
    return;
  }
  const std::uint8_t version = static_cast<const std::uint8_t*>(p->payload)[0] >> 4;
  if (version == 4) {
    Input4(p);
  } else if (version == 6) {
    Input6(p);
  } else {
    pbuf_free(p);
  }
}

void Core::Input4(pbuf* p) {
  const auto* h = static_cast<const std::uint8_t*>(p->payload);
  if (p->len < IP_HLEN) return (void)pbuf_free(p);
  const std::uint16_t hlen = static_cast<std::uint16_t>((h[0] & 0x0f) * 4);
  const std::uint16_t total = Load16(h + 2);
  if (hlen < IP_HLEN || hlen > p->len || total < hlen || total > p->tot_len) {
    return (void)pbuf_free(p);
  }
  ip4_addr_t dst;
  std::memcpy(&dst.addr, h + 16, 4);
  // The interface's own IPv4 address, the broadcast address and multicasts: lwIP's IP input
  // (which drops TCP to the latter two without an answer, as RFC 1122 asks).
  if ((has_v4_ && ip4_addr_cmp(&dst, netif_ip4_addr(&nif_))) || ip4_addr_ismulticast(&dst) ||
      dst.addr == IPADDR_BROADCAST) {
    ip4_input(p, &nif_);
    return;
  }
  const bool local = IsLocal(PacketAddr(h + 16, false));
  if (!local && !forwarder_) return (void)pbuf_free(p);
  // The checks of lwIP's IP input, for an address it does not hold.
  if (total < p->tot_len) pbuf_realloc(p, total);
  if (inet_chksum(p->payload, hlen) != 0) return (void)pbuf_free(p);
  ip4_addr_t src;
  std::memcpy(&src.addr, h + 12, 4);
  if (ip4_addr_ismulticast(&src) || ip4_addr_isbroadcast(&src, &nif_)) return (void)pbuf_free(p);
  if ((Load16(h + 6) & 0x3fff) != 0) {  // a fragment (MF or an offset)
    p = ip4_reass(p);
    if (p == nullptr) return;
  }
  Deliver(p, false, local);
}

void Core::Input6(pbuf* p) {
  if (p->len < IP6_HLEN) return (void)pbuf_free(p);
  const auto* h = static_cast<const std::uint8_t*>(p->payload);
  const std::uint16_t plen = Load16(h + 4);
  if (IP6_HLEN + plen > p->tot_len) return (void)pbuf_free(p);
  ip6_addr_t dst;
  std::memcpy(dst.addr, h + 24, 16);
  if (ip6_addr_ismulticast(&dst) || netif_get_ip6_addr_match(&nif_, &dst) >= 0) {
    ip6_input(p, &nif_);
    return;
  }
  const bool local = IsLocal(PacketAddr(h + 24, true));
  if (!local && !forwarder_) return (void)pbuf_free(p);
  pbuf_realloc(p, static_cast<u16_t>(IP6_HLEN + plen));
  ip6_addr_t src;
  std::memcpy(src.addr, h + 8, 16);
  if (ip6_addr_ismulticast(&src) || ip6_addr_isipv4mappedipv6(&src) ||
      ip6_addr_isipv4mappedipv6(&dst)) {
    return (void)pbuf_free(p);
  }
  // Extension headers and fragments are handled only for the interface's own addresses.
  const std::uint8_t next = h[6];
  if (next != IP6_NEXTH_TCP && next != IP6_NEXTH_UDP) return (void)pbuf_free(p);
  Deliver(p, true, local);
}

void Core::Deliver(pbuf* p, bool v6, bool local) {
  const auto* h = static_cast<const std::uint8_t*>(p->payload);
  const std::uint16_t hlen = v6 ? IP6_HLEN : static_cast<std::uint16_t>((h[0] & 0x0f) * 4);
  const std::uint8_t proto = v6 ? h[6] : h[9];
  if (proto != IP_PROTO_TCP && proto != IP_PROTO_UDP) return (void)pbuf_free(p);
  std::uint8_t th[20];
  const std::uint16_t need = proto == IP_PROTO_TCP ? 20 : 8;
  if (p->tot_len < hlen + need || pbuf_copy_partial(p, th, need, hlen) != need) {
    return (void)pbuf_free(p);
  }
  const FlowKey key{base::AddrPort(PacketAddr(h + (v6 ? 8 : 12), v6), Load16(th)),
                    base::AddrPort(PacketAddr(h + (v6 ? 24 : 16), v6), Load16(th + 2))};
  if (proto == IP_PROTO_TCP) {
    const std::uint8_t flags = th[13] & (TCP_SYN | TCP_ACK | TCP_RST);
    if (!local && flags == TCP_SYN && FindPcb(key) == nullptr) {
      // A new connection to a foreign address: held while the forwarder dials; a repeat of
      // an attempt in progress is dropped (the peer sends it again).
      if (attempts_.count(key) == 0) {
        OnNewSYN(p, key);
      } else {
        pbuf_free(p);
      }
      return;
    }
    Feed(p, v6, IP_PROTO_TCP);
    return;
  }
  if (!local && flows_.count(key) == 0) {
    OnNewFlow(p, key, v6);
    return;
  }
  Feed(p, v6, IP_PROTO_UDP);
}

void Core::Feed(pbuf* p, bool v6, std::uint8_t proto) {
  const auto* h = static_cast<const std::uint8_t*>(p->payload);
  const std::uint16_t hlen = v6 ? IP6_HLEN : static_cast<std::uint16_t>((h[0] & 0x0f) * 4);
  SetCurrent(&nif_, p, v6, hlen);
  pbuf_remove_header(p, hlen);
  if (proto == IP_PROTO_TCP) {
    tcp_input(p, &nif_);
  } else {
    udp_input(p, &nif_);
  }
  ClearCurrent();
}

bool Core::TransportChecksumOK(pbuf* p, bool v6, std::uint8_t proto) {
  const auto* h = static_cast<const std::uint8_t*>(p->payload);
  const std::uint16_t hlen = v6 ? IP6_HLEN : static_cast<std::uint16_t>((h[0] & 0x0f) * 4);
  if (!v6 && proto == IP_PROTO_UDP) {
    std::uint8_t sum[2];
    if (pbuf_copy_partial(p, sum, 2, hlen + 6) == 2 && sum[0] == 0 && sum[1] == 0) {
      return true;  // IPv4 UDP without a checksum
    }
  }
  const ip_addr_t src = ToIP(PacketAddr(h + (v6 ? 8 : 12), v6));
  const ip_addr_t dst = ToIP(PacketAddr(h + (v6 ? 24 : 16), v6));
  pbuf_remove_header(p, hlen);
  const bool ok = ip_chksum_pseudo(p, proto, p->tot_len, &src, &dst) == 0;
  pbuf_add_header(p, hlen);
  return ok;
}

tcp_pcb* Core::FindPcb(const FlowKey& key) {
  const ip_addr_t lip = ToIP(key.dst.Addr());
  const ip_addr_t rip = ToIP(key.src.Addr());
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (pcb->netif_idx == netif_idx_ && pcb->local_port == key.dst.Port() &&
          pcb->remote_port == key.src.Port() && ip_addr_cmp(&pcb->local_ip, &lip) &&
          ip_addr_cmp(&pcb->remote_ip, &rip)) {
        return pcb;
      }
    }
  }
  return nullptr;
}

void Core::OnNewSYN(pbuf* p, const FlowKey& key) {
  const bool v6 = (static_cast<const std::uint8_t*>(p->payload)[0] >> 4) == 6;
  if (!forwarder_ || attempts_.size() >= kMaxTCPAttempts ||
      !TransportChecksumOK(p, v6, IP_PROTO_TCP)) {
    pbuf_free(p);
    return;
  }
  attempts_[key] = HeldAttempt{p};
  auto attempt = std::make_shared<TCPAttempt>(shared_from_this(), key);
  forwarder_->HandleTCP(std::move(attempt));
}

void Core::OnNewFlow(pbuf* p, const FlowKey& key, bool v6) {
  if (!forwarder_ || !TransportChecksumOK(p, v6, IP_PROTO_UDP)) {
    pbuf_free(p);
    return;
  }
  UDPFlowRequest request(this, key);
  forwarder_->HandleUDP(request);
  if (request.Created()) {
    Feed(p, v6, IP_PROTO_UDP);
  } else {
    pbuf_free(p);
  }
}

base::Result<std::shared_ptr<TcpEp>> Core::AcceptAttempt(const FlowKey& key) {
  auto it = attempts_.find(key);
  if (it == attempts_.end() || closing_) return ErrClosed;
  pbuf* syn = it->second.syn;
  attempts_.erase(it);

  ForwardListener& fl = forward_listeners_[key.dst];
  if (fl.pcb == nullptr) {
    const ip_addr_t addr = ToIP(key.dst.Addr());
    tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&addr));
    err_t err = pcb != nullptr ? ERR_OK : ERR_MEM;
    if (pcb != nullptr) {
      // Connections to this destination from other sources hold the address already.
      ip_set_option(pcb, SOF_REUSEADDR);
      tcp_bind_netif(pcb, &nif_);
      err = tcp_bind(pcb, &addr, key.dst.Port());
    }
    tcp_pcb* lpcb = nullptr;
    if (err == ERR_OK)
      lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
    if (lpcb == nullptr) {
      if (pcb != nullptr) tcp_close(pcb);
      forward_listeners_.erase(key.dst);
      pbuf_free(syn);
      return LwipError(err);
    }
    tcp_accept(lpcb, TcpEp::OnForwardAccepted);
    fl.pcb = lpcb;
  }
  ++fl.refs;

  const bool v6 = key.dst.Addr().Is6();
  Feed(syn, v6, IP_PROTO_TCP);  // the listener answers it with a SYN-ACK
  tcp_pcb* npcb = FindPcb(key);
  if (npcb == nullptr || npcb->state != SYN_RCVD) {
    ReleaseForwardListener(key.dst);
    return LwipError(ERR_MEM);
  }
  auto ep = std::make_shared<TcpEp>(shared_from_this());
  ep->Attach(npcb, false);
  ep->HoldForwardListener(key.dst);
  return ep;
}

void Core::RefuseAttempt(const FlowKey& key) {
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  pbuf* syn = it->second.syn;
  attempts_.erase(it);
  const auto* h = static_cast<const std::uint8_t*>(syn->payload);
  const bool v6 = (h[0] >> 4) == 6;
  const std::uint16_t hlen = v6 ? IP6_HLEN : static_cast<std::uint16_t>((h[0] & 0x0f) * 4);
  std::uint8_t th[20];
  if (pbuf_copy_partial(syn, th, 20, hlen) == 20) {
    const std::uint32_t seq = static_cast<std::uint32_t>(th[4]) << 24 |
                              static_cast<std::uint32_t>(th[5]) << 16 |
                              static_cast<std::uint32_t>(th[6]) << 8 | th[7];
    const std::uint16_t thlen = static_cast<std::uint16_t>((th[12] >> 4) * 4);
    const std::uint32_t datalen = syn->tot_len > hlen + thlen ? syn->tot_len - hlen - thlen : 0;
    const ip_addr_t local = ToIP(key.dst.Addr());
    const ip_addr_t remote = ToIP(key.src.Addr());
    // No pcb names the interface for this reset: the routing hook takes it from here.
    corvane_lwip_output_netif = &nif_;
    tcp_rst(nullptr, 0, seq + 1 + datalen, &local, &remote, key.dst.Port(), key.src.Port());
    corvane_lwip_output_netif = nullptr;
  }
  pbuf_free(syn);
}

void Core::ReleaseForwardListener(const base::AddrPort& dst) {
  auto it = forward_listeners_.find(dst);
  if (it == forward_listeners_.end()) return;
  if (--it->second.refs > 0) return;
  tcp_pcb* pcb = it->second.pcb;
  forward_listeners_.erase(it);
  tcp_accept(pcb, nullptr);
  tcp_close(pcb);
}

const ip_addr_t* Core::SourceFor(const ip_addr_t& dst) {
  if (IP_IS_V4_VAL(dst)) return has_v4_ ? netif_ip_addr4(&nif_) : nullptr;
  if (!has_v6_) return nullptr;
  return ip6_select_source_address(&nif_, ip_2_ip6(&dst));
}

// ---- forwarded attempts and flows ----

TCPAttempt::~TCPAttempt() {
  if (!done_) Refuse();
}

base::Result<std::shared_ptr<Conn>> TCPAttempt::Accept() {
  done_ = true;
  base::Result<std::shared_ptr<TcpEp>> ep = ErrClosed;
  if (!core_->Call([&] { ep = core_->AcceptAttempt(key_); })) return ErrClosed;
  if (!ep) return ep.error();
  return std::shared_ptr<Conn>(std::make_shared<TcpConn>(*ep));
}

void TCPAttempt::Refuse() {
  done_ = true;
  core_->Post([core = core_, key = key_] { core->RefuseAttempt(key); });
}

base::Result<std::shared_ptr<Conn>> UDPFlowRequest::CreateEndpoint() {
  auto ep = std::make_shared<UdpEp>(core_->shared_from_this());
  const ip_addr_t local = ToIP(key_.dst.Addr());
  const ip_addr_t remote = ToIP(key_.src.Addr());
  if (base::Error err = ep->Open(local, key_.dst.Port(), &remote, key_.src.Port(), &key_)) {
    return err;
  }
  created_ = true;
  return std::shared_ptr<Conn>(std::make_shared<UdpConn>(ep));
}

}  // namespace corvane::userspace::internal
