// UDP sockets on the stack: dialled, listening, and the forwarder's flows.

#include <cerrno>
#include <cstring>

#include "lwip/ip.h"
#include "userspace/core.h"

namespace corvane::userspace::internal {

UdpEp::~UdpEp() = default;

base::Error UdpEp::Open(const ip_addr_t& local, std::uint16_t port, const ip_addr_t* remote,
                        std::uint16_t remote_port, const FlowKey* flow) {
  udp_pcb* pcb = udp_new_ip_type(IP_GET_TYPE(&local));
  if (pcb == nullptr) return LwipError(ERR_MEM);
  // A flow's socket is bound to the foreign destination it stands in for; flows from several
  // sources to one destination share that address.
  if (flow != nullptr) ip_set_option(pcb, SOF_REUSEADDR);
  udp_bind_netif(pcb, core_->Nif());
  err_t err = udp_bind(pcb, &local, port);
  if (err == ERR_OK && remote != nullptr) err = udp_connect(pcb, remote, remote_port);
  if (err != ERR_OK) {
    udp_remove(pcb);
    return LwipError(err);
  }
  // After binding (see the TCP listener): our own later binds are still refused.
  ip_set_option(pcb, SOF_REUSEADDR);
  udp_recv(pcb, OnRecv, this);
  pcb_ = pcb;
  // lwIP now holds this as a bare pointer, so the object keeps a reference to itself until
  // CloseOnLoop has removed the pcb.
  self_ = shared_from_this();
  core_->Register(this);
  base::Addr local_addr = FromIP(pcb->local_ip);
  // The pcb itself stays on the wildcard address; only the reported one is filled in, and WriteTo
  // looks the source up again for each datagram.
  if (remote != nullptr && ip_addr_isany(&pcb->local_ip)) {
    if (const ip_addr_t* src = core_->SourceFor(*remote)) local_addr = FromIP(*src);
  }
  local_ = base::AddrPort(local_addr, pcb->local_port);
  if (remote != nullptr) remote_ = base::AddrPort(FromIP(*remote), remote_port);
  if (flow != nullptr) {
    flow_ = *flow;
    core_->AddFlow(*flow, this);
  }
  return {};
}

// The callback owns p and frees it on every path, also when a closed socket or a full queue drops
// the datagram.
void UdpEp::OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* ep = static_cast<UdpEp*>(arg);
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lk(ep->mu_);
    if (!ep->closed_ && ep->rx_.size() < kDatagramQueue) {
      Datagram d;
      d.data.resize(p->tot_len);
      pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
      d.from = base::AddrPort(FromIP(*addr), port);
      ep->rx_.push_back(std::move(d));
      ep->cv_.notify_one();
      cb = std::move(ep->rd_cb_);
      // A moved-from std::function has an unspecified value, so it is emptied by hand. The call
      // waits until mu_ is free, as cb may re-enter ReadFrom or NotifyReadable.
      ep->rd_cb_ = nullptr;
    }
  }
  pbuf_free(p);
  if (cb) cb();
}

void UdpEp::WakeReader() {
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cb = std::move(rd_cb_);
    rd_cb_ = nullptr;
  }
  if (cb) cb();
}

// Calls fn at once, on the caller's thread, if a datagram, error or close is there already.
// Otherwise fn is kept for one call; a second NotifyReadable before that replaces it unrun.
void UdpEp::NotifyReadable(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (rx_.empty() && !err_ && !closed_) {
      rd_cb_ = std::move(fn);
      return;
    }
  }
  fn();
}

// Must run on the loop, as it calls CloseOnLoop directly where Close posts it.
void UdpEp::Abort() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    if (!err_) err_ = base::Error::FromErrno(ECONNABORTED);
  }
  cv_.notify_all();
  WakeReader();
  CloseOnLoop();
}

// May run twice, when Abort comes between Close and its posted call, so pcb_ and flow_ are checked
// and cleared.
void UdpEp::CloseOnLoop() {
  if (pcb_ != nullptr) {
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  if (flow_) {
    core_->RemoveFlow(*flow_);
    flow_.reset();
  }
  core_->Unregister(this);
  // This may be the last reference: held in a local, it lets the object die only on return, after
  // the last use of its members.
  auto keep = std::move(self_);
}

base::Result<std::pair<std::size_t, base::AddrPort>> UdpEp::ReadFrom(std::span<std::uint8_t> buf) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Queued datagrams come before an error or a passed deadline, but not before a close. Each
    // wakeup repeats all the checks, as the deadline may have moved or another reader may have
    // taken the datagram.
    if (closed_) return ErrClosed;
    if (!rx_.empty()) break;
    if (err_) return err_;
    if (rdl_ != base::MonoTime{} && base::RealClock().Now() >= rdl_) return ErrTimeout;
    if (rdl_ == base::MonoTime{}) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, rdl_);
    }
  }
  Datagram d = std::move(rx_.front());
  rx_.pop_front();
  // What does not fit is lost: a 1500-byte datagram read into 1000 bytes returns 1000, and the
  // next call starts with the next datagram.
  const std::size_t n = std::min(d.data.size(), buf.size());
  std::memcpy(buf.data(), d.data.data(), n);
  return std::pair<std::size_t, base::AddrPort>(n, d.from);
}

base::Result<std::size_t> UdpEp::WriteTo(std::span<const std::uint8_t> buf, base::AddrPort to) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return ErrClosed;
    if (err_) return err_;
    if (wdl_ != base::MonoTime{} && base::RealClock().Now() >= wdl_) return ErrTimeout;
  }
  // The 16-bit UDP length counts the 8-byte header, which leaves 65527 for data; the casts to
  // u16_t below rely on this limit.
  if (buf.size() > 0xffff - 8) return base::Error::FromErrno(EMSGSIZE);
  base::Error err;
  // mu_ is released by now: the loop takes it in OnRecv and would deadlock with a writer that held
  // it while waiting here.
  const bool ran = core_->Call([&] {
    if (pcb_ == nullptr) {
      err = ErrClosed;
      return;
    }
    base::Addr dst_addr = to.Addr();
    if (IP_IS_V4_VAL(pcb_->local_ip)) dst_addr = dst_addr.Unmap();
    const ip_addr_t dst = ToIP(dst_addr);
    if (IP_GET_TYPE(&dst) != IP_GET_TYPE(&pcb_->local_ip)) {
      err = base::Error::FromErrno(EAFNOSUPPORT);
      return;
    }
    // A flow answers from the foreign address it stands in for, which lwIP's plain send
    // would refuse as not the interface's own.
    const ip_addr_t* src = ip_addr_isany(&pcb_->local_ip) ? core_->SourceFor(dst) : &pcb_->local_ip;
    if (src == nullptr) {
      err = base::Error::FromErrno(EHOSTUNREACH);
      return;
    }
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
    if (p == nullptr) {
      err = LwipError(ERR_MEM);
      return;
    }
    pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
    const err_t e = udp_sendto_if_src(pcb_, p, &dst, to.Port(), core_->Nif(), src);
    pbuf_free(p);
    if (e != ERR_OK) err = LwipError(e);
  });
  if (!ran) return ErrClosed;
  if (err) return err;
  return buf.size();
}

void UdpEp::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    rx_.clear();
  }
  cv_.notify_all();
  WakeReader();
  // The pcb is removed on the loop, not here; self keeps the object alive until the posted call
  // has run.
  core_->Post([self = shared_from_this()] { self->CloseOnLoop(); });
}

void UdpEp::SetReadDeadline(base::MonoTime t) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    rdl_ = t;
  }
  cv_.notify_all();
}

// Nothing to wake: WriteTo checks this deadline once, on entry, and does not wait on cv_.
void UdpEp::SetWriteDeadline(base::MonoTime t) {
  std::lock_guard<std::mutex> lk(mu_);
  wdl_ = t;
}

base::Result<std::size_t> UdpConn::Read(std::span<std::uint8_t> buf) {
  auto r = ep_->ReadFrom(buf);
  if (!r) return r.error();
  return r->first;
}

base::Error UdpConn::CloseWrite() {
  return base::Error::FromErrno(EOPNOTSUPP);
}

}  // namespace corvane::userspace::internal
