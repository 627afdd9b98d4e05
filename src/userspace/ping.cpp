// ICMPv4 echo through the stack: the engine's latency prober measures round trips to peers
// with it.

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/checksum.h"
#include "base/format.h"
#include "lwip/ip.h"
#include "lwip/prot/ip4.h"
#include "userspace/core.h"

namespace corvane::userspace {

namespace internal {

// Sends one ICMP echo request over lwIP and times the matching reply. Ping runs Open, Connect and
// Send through the core's Call, then blocks in Receive on the calling thread. OnRecv copies
// incoming packets into rx_, which mu_ guards together with closed_, and cv_ wakes the receiver.
// Close marks the endpoint closed and posts Abort, which detaches it from lwIP.
RawEp::~RawEp() = default;

base::Error RawEp::Open() {
  pcb_ = raw_new(IP_PROTO_ICMP);
  if (pcb_ == nullptr) return LwipError(ERR_MEM);
  raw_bind_netif(pcb_, core_->Nif());
  raw_recv(pcb_, OnRecv, this);
  // lwIP and the core hold plain pointers to this object from here on, so it owns itself until
  // Abort drops the reference.
  self_ = shared_from_this();
  core_->Register(this);
  return {};
}

base::Error RawEp::Connect(const ip_addr_t& remote) {
  if (pcb_ == nullptr) return ErrClosed;
  // With no source address for the remote there is no way to send, so this fails before the pcb is
  // connected.
  if (core_->SourceFor(remote) == nullptr) return base::Error::FromErrno(EHOSTUNREACH);
  const err_t err = raw_connect(pcb_, &remote);
  return err == ERR_OK ? base::Error() : LwipError(err);
}

base::Error RawEp::Send(std::span<const std::uint8_t> msg) {
  if (pcb_ == nullptr) return ErrClosed;
  // The source is looked up anew for each message rather than kept from Connect.
  const ip_addr_t* src = core_->SourceFor(pcb_->remote_ip);
  if (src == nullptr) return base::Error::FromErrno(EHOSTUNREACH);
  // PBUF_IP leaves room in front of the data for the IP header that lwIP prepends.
  pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(msg.size()), PBUF_RAM);
  if (p == nullptr) return LwipError(ERR_MEM);
  pbuf_take(p, msg.data(), static_cast<u16_t>(msg.size()));
  const err_t err = raw_sendto_if_src(pcb_, p, &pcb_->remote_ip, core_->Nif(), src);
  // Sending does not take over the pbuf, so it is released here whether or not the send worked.
  pbuf_free(p);
  return err == ERR_OK ? base::Error() : LwipError(err);
}

// Sees every ICMPv4 packet from the connected address (IP header in front); leaves it to
// lwIP and to other pings as well.
u8_t RawEp::OnRecv(void* arg, raw_pcb*, pbuf* p, const ip_addr_t*) {
  auto* ep = static_cast<RawEp*>(arg);
  std::uint8_t first = 0;
  if (pbuf_copy_partial(p, &first, 1, 0) != 1) return 0;
  // The low four bits hold the header length in 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::uint16_t hlen = static_cast<std::uint16_t>((first & 0x0f) * 4);
  // Nothing behind the header means no message; this also keeps the subtraction below from going
  // under zero.
  if (p->tot_len <= hlen) return 0;
  std::vector<std::uint8_t> msg(p->tot_len - hlen);
  pbuf_copy_partial(p, msg.data(), static_cast<u16_t>(msg.size()), hlen);
  {
    std::lock_guard<std::mutex> lk(ep->mu_);
    // A full queue drops the new packet and keeps the older ones.
    if (!ep->closed_ && ep->rx_.size() < kDatagramQueue) ep->rx_.push_back(std::move(msg));
  }
  ep->cv_.notify_all();
  return 0;
}

void RawEp::Abort() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // pcb_ is null when Open never got one, and after an earlier Abort.
  if (pcb_ != nullptr) {
    raw_remove(pcb_);
    pcb_ = nullptr;
  }
  core_->Unregister(this);
  // Moving the self-reference into a local delays the possible destruction of this object until
  // the function returns.
  auto keep = std::move(self_);
}

base::Result<std::vector<std::uint8_t>> RawEp::Receive(const base::Context& ctx,
                                                       base::MonoTime deadline) {
  // Woken by ctx's end like base::ContextWaiter; registered before the lock is taken.
  base::Registration reg = ctx.OnDone([this] {
    // Taking mu_ keeps the wake-up from falling between the ctx check and the wait below, where it
    // would be lost.
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Queued messages come first, so they are still delivered after a close, a cancellation or the
    // deadline.
    if (!rx_.empty()) {
      std::vector<std::uint8_t> m = std::move(rx_.front());
      rx_.pop_front();
      return m;
    }
    if (closed_) return ErrClosed;
    if (ctx.Done()) return ctx.Err();
    if (base::RealClock().Now() >= deadline) return ErrTimeout;
    cv_.wait_until(lk, deadline);
  }
}

void RawEp::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  // Abort touches the pcb and must run on the core; the captured pointer keeps the endpoint alive
  // until then.
  core_->Post([self = shared_from_this()] { self->Abort(); });
}

constexpr std::uint16_t kEchoID = 59991;  // 0xEA57

}  // namespace internal

base::Result<base::Duration> Stack::Ping(const base::Context& ctx, base::Addr addr,
                                         std::span<const std::uint8_t> payload,
                                         base::Duration timeout) {
  using internal::RawEp;
  if (!addr.Is4()) return base::Error::New("userspace ping: only IPv4 is supported");
  // The IP length field is 16 bits, so 65535 - 8 (ICMP header) - 20 (IP header) leaves at most
  // 65507 bytes of payload.
  if (payload.size() > 0xffff - 8 - 20) return base::Error::FromErrno(EMSGSIZE);
  auto ep = std::make_shared<RawEp>(core_);
  // Closes the endpoint on every return below, including the early error returns.
  struct Closer {
    std::shared_ptr<RawEp> ep;
    ~Closer() { ep->Close(); }
  } closer{ep};

  // The preset error stands if Call comes back without having run the lambda; the same holds for
  // the two calls further down.
  base::Error err = ErrClosed;
  core_->Call([&] { err = ep->Open(); });
  if (err) return base::Errorf("userspace ping: endpoint: %s", err);
  const ip_addr_t remote = internal::ToIP(addr);
  err = ErrClosed;
  core_->Call([&] { err = ep->Connect(remote); });
  if (err) return base::Errorf("userspace ping: connect: %s", err);

  // The cast keeps the low 16 bits of the nanosecond clock, so 0x12345 becomes 0x2345.
  const std::uint16_t seq =
      static_cast<std::uint16_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::vector<std::uint8_t> msg(8 + payload.size());
  msg[0] = 8;  // echo request
  msg[1] = 0;
  msg[4] = internal::kEchoID >> 8;
  msg[5] = internal::kEchoID & 0xff;
  msg[6] = static_cast<std::uint8_t>(seq >> 8);
  msg[7] = static_cast<std::uint8_t>(seq);
  if (!payload.empty()) std::memcpy(msg.data() + 8, payload.data(), payload.size());
  // Bytes 2 and 3 are still zero here, as the checksum requires while it is being computed.
  const std::uint16_t sum = base::checksum::Finish(base::checksum::Sum(msg));
  msg[2] = static_cast<std::uint8_t>(sum >> 8);
  msg[3] = static_cast<std::uint8_t>(sum);

  // Taken before Call, so the measured time includes the wait for the core to run Send.
  const base::MonoTime start = base::RealClock().Now();
  err = ErrClosed;
  core_->Call([&] { err = ep->Send(msg); });
  if (err) return base::Errorf("userspace ping: write: %s", err);

  // The deadline is fixed once; skipped packets in the loop do not extend it.
  const base::MonoTime deadline = base::RealClock().Now() + timeout;
  for (;;) {
    auto m = ep->Receive(ctx, deadline);
    if (!m) {
      // The timeout is returned unwrapped, as is the context's error below; other failures get a
      // prefix.
      if (m.error().Is(ErrTimeout)) return ErrTimeout;
      if (ctx.Done()) return ctx.Err();
      return base::Errorf("userspace ping: read: %s", m.error());
    }
    const std::vector<std::uint8_t>& r = *m;
    // Any echo message (request or reply) with our sequence number and data; the identifier
    // and the code are not compared.
    if (r.size() < 8 || (r[0] != 0 && r[0] != 8)) continue;
    if ((std::uint16_t{r[6]} << 8 | r[7]) != seq) continue;
    if (r.size() - 8 != payload.size() ||
        (!payload.empty() && std::memcmp(r.data() + 8, payload.data(), payload.size()) != 0)) {
      continue;
    }
    return std::chrono::duration_cast<base::Duration>(base::RealClock().Now() - start);
  }
}

}  // namespace corvane::userspace
