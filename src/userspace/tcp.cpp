// TCP connections and listeners on the stack: lwIP's callbacks on the loop thread on one
// side, threads that block with deadlines on the other.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "corvane_lwip_hooks.h"
#include "userspace/core.h"

namespace corvane::userspace::internal {

static_assert(kMaxWindow == TCP_WND && kMaxWindow == TCP_SND_BUF);

namespace {

// Bytes read before the window is opened again by one message to the loop: fewer messages,
// while the window (at most a quarter of it held back) never looks closed to the sender.
constexpr std::size_t kRecvedBatch = 32 * 1024;

// The most in-order data one held ACK covers (a merging receiver's largest packet), and at
// most a quarter of the window, so a sender whose window is small still sees ACKs within it.
constexpr std::uint32_t kAckHold = 64 * 1024;

std::atomic<std::size_t> g_budget{kDefaultWindowBudget};
std::atomic<std::size_t> g_rcv_used{0};
std::atomic<std::size_t> g_snd_used{0};

// Up to want bytes of a budget; what it had left.
std::size_t Take(std::atomic<std::size_t>& used, std::size_t want) {
  std::size_t cur = used.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t cap = g_budget.load(std::memory_order_relaxed);
    const std::size_t n = std::min(want, cap > cur ? cap - cur : 0);
    if (n == 0) return 0;
    if (used.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) return n;
  }
}

void Recved(tcp_pcb* pcb, std::size_t n) {
  while (n > 0) {
    const u16_t k = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
    tcp_recved(pcb, k);
    n -= k;
  }
}

bool Passed(base::MonoTime deadline) {
  return deadline != base::MonoTime{} && base::RealClock().Now() >= deadline;
}

// Waits on cv until woken, or until deadline when one is set.
void WaitWithDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                      base::MonoTime deadline) {
  if (deadline == base::MonoTime{}) {
    cv.wait(lk);
  } else {
    cv.wait_until(lk, deadline);
  }
}

}  // namespace

void SetWindowBudget(std::size_t bytes) {
  g_budget.store(bytes);
}
std::size_t ReceiveBudgetInUse() {
  return g_rcv_used.load();
}
std::size_t SendBudgetInUse() {
  return g_snd_used.load();
}

TcpEp::~TcpEp() {
  for (pbuf* q : rx_) pbuf_free(q);
  ReleaseBudget();
}

void TcpEp::ReleaseBudget() {
  if (rcv_extra_ > 0) g_rcv_used.fetch_sub(rcv_extra_);
  if (snd_extra_ > 0) g_snd_used.fetch_sub(snd_extra_);
  rcv_extra_ = snd_extra_ = 0;
}

void TcpEp::InitWindow() {
  if (pcb_ == nullptr) return;
  if ((pcb_->flags & TF_WND_SCALE) == 0) {
    // Without scaling the window is lwIP's 64 KiB and stays so.
    rcv_wnd_.store(TCP_WND_MAX(pcb_));
    return;
  }
  // Called before any segment announced more than the 64 KiB of the handshake (whose
  // window is never scaled), so the window does not shrink.
  pcb_->rcv_wnd = pcb_->rcv_ann_wnd = static_cast<tcpwnd_size_t>(kInitialWindow);
  pcb_->rcv_ann_right_edge = pcb_->rcv_nxt + static_cast<u32_t>(kInitialWindow);
  rcv_wnd_.store(kInitialWindow);
}

void TcpEp::GiveBack(std::size_t n) {
  if (pcb_ == nullptr) return;
  const std::size_t wnd = rcv_wnd_.load(std::memory_order_relaxed);
  const std::size_t max = TCP_WND_MAX(pcb_);
  std::size_t grow = 0;
  // A window's worth read doubles the window: growth keeps pace with the sender's slow start.
  if (wnd < max) grow = Take(g_rcv_used, std::min(n, max - wnd));
  rcv_extra_ += grow;
  rcv_wnd_.store(wnd + grow, std::memory_order_relaxed);
  Recved(pcb_, n + grow);
}

std::size_t TcpEp::SendRoom() {
  // Not tcp_sndbuf(), which clips to 16 bits.
  const std::size_t room = pcb_->snd_buf;
  const std::size_t queued = TCP_SND_BUF - room;
  // The queue was full until these acknowledgements and everything in it is on its way: the
  // network could take more. It grows by what was acknowledged (doubling per round trip, as
  // slow start does): a larger step leaves as one burst, which a path with a short queue
  // drops as a run of losses. In fast recovery what the peer holds above the hole stays
  // queued until the hole is filled: the queue grows by it too, so that new data keeps the
  // ACKs coming (and shows a lost resend).
  std::size_t more = 0;
  if (acked_ > 0 && queued + acked_ >= snd_allow_ && pcb_->unsent == nullptr) more = acked_;
  if (pcb_->flags & TF_INFR) more += pcb_->sacked_new;
  acked_ = 0;
  pcb_->sacked_new = 0;
  if (more > 0 && snd_allow_ < TCP_SND_BUF) {
    const std::size_t grow = Take(g_snd_used, std::min(more, TCP_SND_BUF - snd_allow_));
    snd_allow_ += grow;
    snd_extra_ += grow;
  }
  const std::size_t allowed = std::min(room, snd_allow_ > queued ? snd_allow_ - queued : 0);
  // No more than the peer's window and the congestion window take now: data queued beyond
  // them makes every acknowledgement's tcp_output walk the segments in flight (the queue is
  // topped up once per batch instead). One segment may wait when nothing else does, so lwIP
  // probes a closed window and sends as soon as it opens.
  const std::size_t outstanding = pcb_->snd_lbb - pcb_->lastack;
  // Two segments beyond the congestion window wait in lwIP's queue: limited transmit sends
  // them on the first duplicate acknowledgements, so that a small window still brings the
  // three duplicates fast retransmit needs.
  const std::size_t wnd =
      std::min<std::size_t>(pcb_->snd_wnd, std::size_t{pcb_->cwnd} + 2 * TCP_MSS);
  std::size_t edge = wnd > outstanding ? wnd - outstanding : 0;
  // Nor more than the interface can take now: what it refuses stays unsent, and every
  // tcp_write walks the unsent list to its end (a quarter of the loop's time when the
  // reader, not the network, was the limit).
  edge = std::min(edge, core_->OutboundRoom() * TCP_MSS);
  if (edge == 0 && pcb_->unsent == nullptr) edge = TCP_MSS;
  return std::min(allowed, edge);
}

void TcpEp::Attach(tcp_pcb* pcb, bool established) {
  pcb_ = pcb;
  self_ = shared_from_this();
  core_->Register(this);
  {
    std::lock_guard<std::mutex> lk(mu_);
    established_ = established;
    connect_done_ = established;
    local_ = base::AddrPort(FromIP(pcb->local_ip), pcb->local_port);
    remote_ = base::AddrPort(FromIP(pcb->remote_ip), pcb->remote_port);
  }
  tcp_arg(pcb, this);
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_poll(pcb, OnPoll, 4);
  // The proxies and the forwarder write what they read; holding back small segments only
  // adds latency.
  tcp_nagle_disable(pcb);
  // A dial's scaling is known once the handshake completes (OnConnected).
  if (pcb->state != CLOSED && pcb->state != SYN_SENT) InitWindow();
}

err_t TcpEp::Connect(const ip_addr_t& addr, std::uint16_t port) {
  const err_t err = tcp_connect(pcb_, &addr, port, OnConnected);
  if (err == ERR_OK) {
    std::lock_guard<std::mutex> lk(mu_);
    local_ = base::AddrPort(FromIP(pcb_->local_ip), pcb_->local_port);
    remote_ = base::AddrPort(FromIP(pcb_->remote_ip), pcb_->remote_port);
  }
  return err;
}

void TcpEp::Abort() {
  if (pcb_ != nullptr) tcp_abort(pcb_);  // OnErr lets go of everything
}

err_t TcpEp::OnConnected(void* arg, tcp_pcb*, err_t) {
  auto* ep = static_cast<TcpEp*>(arg);
  ep->InitWindow();
  {
    std::lock_guard<std::mutex> lk(ep->mu_);
    ep->established_ = true;
    ep->connect_done_ = true;
  }
  ep->snd_cv_.notify_all();
  ep->WakeReader();
  ep->PumpWrite();
  return ERR_OK;
}

err_t TcpEp::OnForwardAccepted(void* arg, tcp_pcb*, err_t err) {
  auto* ep = static_cast<TcpEp*>(arg);
  if (ep == nullptr || err != ERR_OK) return ERR_VAL;  // lwIP resets the connection
  {
    std::lock_guard<std::mutex> lk(ep->mu_);
    ep->established_ = true;
    ep->connect_done_ = true;
  }
  ep->snd_cv_.notify_all();
  // A shutdown asked for during the handshake, once lwIP has finished with this segment.
  if (ep->shutdown_pending_) {
    ep->core_->Post([self = ep->shared_from_this()] {
      if (self->shutdown_pending_) self->TryShutdown();
    });
  }
  // The listener is closed after lwIP has finished with this segment.
  if (ep->forward_listener_) {
    const base::AddrPort dst = *ep->forward_listener_;
    ep->forward_listener_.reset();
    ep->core_->Post([core = ep->core_, dst] { core->ReleaseForwardListener(dst); });
  }
  return ERR_OK;
}

err_t TcpEp::OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* ep = static_cast<TcpEp*>(arg);
  if (p == nullptr) {
    bool done;
    {
      std::lock_guard<std::mutex> lk(ep->mu_);
      ep->rx_fin_ = true;
      done = ep->wr_shut_ && !ep->shutdown_pending_;
    }
    ep->WakeReader();
    // Both directions have ended: lwIP finishes the close on its own.
    if (done) ep->Detach(true);
    return ERR_OK;
  }
  {
    std::lock_guard<std::mutex> lk(ep->mu_);
    if (ep->closed_) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
      return ERR_OK;
    }
    // Kept as single pbufs, so reads free each one as soon as it is consumed.
    for (pbuf* q = p; q != nullptr;) {
      pbuf* next = q->next;
      q->next = nullptr;
      q->tot_len = q->len;
      if (q->len > 0) {
        ep->rx_.push_back(q);
      } else {
        pbuf_free(q);
      }
      q = next;
    }
  }
  if (!ep->core_->InBatch()) {
    ep->WakeReader();
  } else if (!ep->wake_pending_) {
    ep->wake_pending_ = true;
    ep->core_->DeferWake(ep->shared_from_this());
  }
  return ERR_OK;
}

bool TcpEp::HoldAck(tcp_pcb* pcb) {
  if (pcb->recv != &OnRecv || pcb->callback_arg == nullptr) return false;
  return static_cast<TcpEp*>(pcb->callback_arg)->HoldAck();
}

bool TcpEp::HoldAck() {
  if (!core_->InBatch()) return false;
  if ((pcb_->flags & TF_ACK_DELAY) == 0) {
    ack_from_ = pcb_->rcv_nxt;
  } else {
    const std::uint32_t limit = std::min<std::uint32_t>(
        kAckHold, static_cast<std::uint32_t>(rcv_wnd_.load(std::memory_order_relaxed) / 4));
    if (pcb_->rcv_nxt - ack_from_ >= limit) return false;  // lwIP acknowledges at once
  }
  if (!ack_pending_) {
    ack_pending_ = true;
    core_->DeferAck(shared_from_this());
  }
  return true;
}

void TcpEp::FlushAck() {
  // A lone segment's ACK stays delayed, as lwIP delays it.
  if (pcb_ == nullptr || (pcb_->flags & TF_ACK_DELAY) == 0 || pcb_->rcv_nxt == ack_from_) return;
  tcp_set_flags(pcb_, TF_ACK_NOW);
  tcp_output(pcb_);
}

err_t TcpEp::OnSent(void* arg, tcp_pcb*, u16_t len) {
  auto* ep = static_cast<TcpEp*>(arg);
  ep->acked_ += len;
  if (!ep->core_->InBatch()) {
    ep->PumpWrite();
  } else if (!ep->pump_pending_) {
    ep->pump_pending_ = true;
    ep->core_->DeferPump(ep->shared_from_this());
  }
  return ERR_OK;
}

err_t TcpEp::OnPoll(void* arg, tcp_pcb*) {
  auto* ep = static_cast<TcpEp*>(arg);
  ep->PumpWrite();
  if (ep->shutdown_pending_) ep->TryShutdown();
  return ERR_OK;
}

void TcpEp::OnErr(void* arg, err_t err) {
  auto* ep = static_cast<TcpEp*>(arg);
  ep->pcb_ = nullptr;  // lwIP has freed it
  int e;
  bool established;
  {
    std::lock_guard<std::mutex> lk(ep->mu_);
    established = ep->established_;
  }
  if (ep->core_->Closing()) {
    e = ECONNABORTED;
  } else if (err == ERR_RST) {
    e = established ? ECONNRESET : ECONNREFUSED;
  } else if (err == ERR_ABRT) {
    e = ETIMEDOUT;  // lwIP gave up retransmitting
  } else if (err == ERR_CLSD) {
    e = ENOTCONN;
  } else {
    e = ECONNABORTED;
  }
  ep->Fail(base::Error::FromErrno(e));
  ep->ReleaseForwardListener();
  ep->ReleaseBudget();
  ep->core_->Unregister(ep);
  auto keep = std::move(ep->self_);  // may be the last reference
}

void TcpEp::Fail(base::Error err) {
  std::function<void(base::Result<std::size_t>)> done;
  base::Error failure;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!err_) err_ = std::move(err);
    if (wactive_ && wr_cb_) {
      wactive_ = false;
      wdata_ = nullptr;
      done = std::move(wr_cb_);
      wr_cb_ = nullptr;
      failure = err_;
    }
  }
  WakeReader();
  snd_cv_.notify_all();
  if (done) done(failure);
}

void TcpEp::WakeReader() {
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cb = std::move(rd_cb_);
    rd_cb_ = nullptr;
  }
  rcv_cv_.notify_all();
  if (cb) cb();
}

void TcpEp::NotifyReadable(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (rx_.empty() && !rx_fin_ && !err_ && !closed_) {
      rd_cb_ = std::move(fn);
      return;
    }
  }
  fn();
}

void TcpEp::WriteAsync(std::span<const std::uint8_t> buf,
                       std::function<void(base::Result<std::size_t>)> done) {
  base::Error failure;
  bool started = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      failure = ErrClosed;
    } else if (wr_shut_) {
      failure = base::Error::FromErrno(EPIPE);
    } else if (err_) {
      failure = err_;
    } else if (buf.empty()) {
      failure = base::Error();
    } else {
      wdata_ = buf.data();
      wlen_ = buf.size();
      wdone_ = 0;
      wactive_ = true;
      wr_cb_ = std::move(done);
      started = true;
    }
  }
  if (!started) {
    if (failure) {
      done(failure);
    } else {
      done(std::size_t{0});
    }
    return;
  }
  if (!core_->Post([self = shared_from_this()] { self->PumpWrite(); })) {
    std::function<void(base::Result<std::size_t>)> cb;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (wactive_ && wr_cb_) {
        wactive_ = false;
        wdata_ = nullptr;
        cb = std::move(wr_cb_);
        wr_cb_ = nullptr;
      }
    }
    if (cb) cb(ErrClosed);
  }
}

void TcpEp::ReleaseForwardListener() {
  if (!forward_listener_) return;
  const base::AddrPort dst = *forward_listener_;
  forward_listener_.reset();
  core_->ReleaseForwardListener(dst);
}

void TcpEp::PumpWrite() {
  if (pcb_ == nullptr) return;
  bool wrote = false;
  bool finished = false;
  std::function<void(base::Result<std::size_t>)> done;
  std::size_t done_n = 0;
  base::Error done_err;
  {
    std::lock_guard<std::mutex> lk(mu_);
    while (wactive_ && wdone_ < wlen_) {
      const std::size_t room = SendRoom();
      if (room == 0) break;
      const std::size_t n = std::min({wlen_ - wdone_, room, std::size_t{0xffff}});
      const u8_t flags = TCP_WRITE_FLAG_COPY | (wdone_ + n < wlen_ ? TCP_WRITE_FLAG_MORE : 0);
      const err_t err = tcp_write(pcb_, wdata_ + wdone_, static_cast<u16_t>(n), flags);
      if (err == ERR_MEM) break;  // the send queue is full: OnSent resumes
      if (err != ERR_OK) {
        if (!err_) err_ = LwipError(err);
        wactive_ = false;
        finished = true;
        break;
      }
      wdone_ += n;
      wrote = true;
      // Out at once, so the unsent list the next tcp_write walks stays short.
      if (wdone_ < wlen_) tcp_output(pcb_);
    }
    if (wactive_ && wdone_ == wlen_) {
      wactive_ = false;
      finished = true;
    }
    if (finished && wr_cb_) {
      done = std::move(wr_cb_);
      wr_cb_ = nullptr;
      wdata_ = nullptr;
      done_n = wdone_;
      if (wdone_ != wlen_) done_err = err_ ? err_ : ErrClosed;
    }
  }
  if (finished) snd_cv_.notify_all();
  if (done) {
    if (done_err) {
      done(done_err);
    } else {
      done(done_n);
    }
  }
  if (wrote) tcp_output(pcb_);
}

void TcpEp::TryShutdown() {
  if (pcb_ == nullptr) return;
  // Not before the handshake completes: lwIP would go from SYN_RCVD to FIN_WAIT_1 without
  // ever opening its congestion window, and the data queued before the FIN would never be
  // sent (a host that answered in one short reply and closed at once stalled its peer).
  // OnForwardAccepted tries again.
  if (pcb_->state == SYN_RCVD) return;
  bool fin;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (wactive_) return;  // PumpWrite finishes the data first
    fin = rx_fin_;
  }
  const err_t err = tcp_shutdown(pcb_, 0, 1);
  if (err == ERR_MEM) return;  // OnPoll tries again
  shutdown_pending_ = false;
  if (err == ERR_OK) tcp_output(pcb_);
  if (fin) Detach(true);
}

void TcpEp::Detach(bool close_pcb) {
  if (pcb_ == nullptr) return;
  tcp_pcb* pcb = pcb_;
  pcb_ = nullptr;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
  // lwIP resets rather than closes a connection whose window is short of its maximum (data
  // left unread): a window still smaller than that only because it has not grown says
  // nothing was left.
  if (close_pcb && (pcb->flags & TF_WND_SCALE) != 0 &&
      pcb->rcv_wnd == rcv_wnd_.load(std::memory_order_relaxed)) {
    pcb->rcv_wnd = TCP_WND_MAX(pcb);
  }
  if (close_pcb && tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  ReleaseForwardListener();
  ReleaseBudget();
  core_->Unregister(this);
  auto keep = std::move(self_);  // may be the last reference
}

base::Error TcpEp::WaitConnected(const base::Context& ctx) {
  base::ContextWaiter waiter(ctx);
  std::unique_lock<std::mutex> lk(mu_);
  if (!waiter.Wait(lk, snd_cv_, [&] { return connect_done_ || err_ || closed_; })) {
    return ctx.Err();
  }
  if (connect_done_) return {};
  return err_ ? err_ : ErrClosed;
}

base::Result<std::size_t> TcpEp::Read(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  std::size_t give = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_) return ErrClosed;
      if (!rx_.empty()) break;
      if (rx_fin_) return ErrEOF;
      if (err_) return err_;
      if (Passed(rdl_)) return ErrTimeout;
      if (buf.empty()) return std::size_t{0};
      WaitWithDeadline(rcv_cv_, lk, rdl_);
    }
    while (n < buf.size() && !rx_.empty()) {
      pbuf* q = rx_.front();
      const std::size_t k = std::min<std::size_t>(q->len - rx_off_, buf.size() - n);
      std::memcpy(buf.data() + n, static_cast<const std::uint8_t*>(q->payload) + rx_off_, k);
      n += k;
      rx_off_ += k;
      if (rx_off_ == q->len) {
        rx_.pop_front();
        rx_off_ = 0;
        pbuf_free(q);
      }
    }
    unacked_ += n;
    const std::size_t batch = std::min(kRecvedBatch, rcv_wnd_.load(std::memory_order_relaxed) / 4);
    if (unacked_ >= batch || rx_.empty()) {
      give = unacked_;
      unacked_ = 0;
    }
  }
  if (give > 0) core_->Post([self = shared_from_this(), give] { self->GiveBack(give); });
  return n;
}

base::Result<std::size_t> TcpEp::Write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return ErrClosed;
  if (wr_shut_) return base::Error::FromErrno(EPIPE);
  if (err_) return err_;
  if (Passed(wdl_)) return ErrTimeout;
  wdata_ = buf.data();
  wlen_ = buf.size();
  wdone_ = 0;
  wactive_ = true;
  lk.unlock();
  const bool posted = core_->Post([self = shared_from_this()] { self->PumpWrite(); });
  lk.lock();
  if (!posted) {
    wactive_ = false;
    return err_ ? err_ : ErrClosed;
  }
  // The loop copies straight from buf while wactive_ is set; clearing it under the lock
  // takes buf back.
  while (wactive_ && !closed_ && !err_ && !Passed(wdl_)) WaitWithDeadline(snd_cv_, lk, wdl_);
  const bool complete = wdone_ == wlen_;
  wactive_ = false;
  wdata_ = nullptr;
  if (complete) return buf.size();
  if (closed_) return ErrClosed;
  if (err_) return err_;
  return ErrTimeout;
}

base::Error TcpEp::CloseWrite() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return ErrClosed;
    if (wr_shut_) return {};
    if (err_) return err_;
    wr_shut_ = true;
  }
  if (!core_->Post([self = shared_from_this()] {
        self->shutdown_pending_ = true;
        self->TryShutdown();
      })) {
    return ErrClosed;
  }
  return {};
}

void TcpEp::Close() {
  std::size_t give;
  std::function<void(base::Result<std::size_t>)> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (wactive_ && wr_cb_) {
      done = std::move(wr_cb_);
      wr_cb_ = nullptr;
      wdata_ = nullptr;
    }
    wactive_ = false;
    // What was read goes back to the window, so an orderly end is not taken for unread
    // data (which makes lwIP answer with a reset, as a kernel does).
    give = unacked_;
    unacked_ = 0;
    for (pbuf* q : rx_) pbuf_free(q);
    rx_.clear();
    rx_off_ = 0;
  }
  WakeReader();
  snd_cv_.notify_all();
  if (done) done(ErrClosed);
  core_->Post([self = shared_from_this(), give] {
    // Not grown: what was read only lets the window reach its size, which tells Detach that
    // nothing was left unread.
    if (self->pcb_ != nullptr) Recved(self->pcb_, give);
    self->Detach(true);
  });
}

void TcpEp::SetReadDeadline(base::MonoTime t) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    rdl_ = t;
  }
  rcv_cv_.notify_all();
}

void TcpEp::SetWriteDeadline(base::MonoTime t) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    wdl_ = t;
  }
  snd_cv_.notify_all();
}

// ---- listeners ----

base::Error TcpListenerEp::Open(const ip_addr_t& addr, std::uint16_t port) {
  tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&addr));
  if (pcb == nullptr) return LwipError(ERR_MEM);
  tcp_bind_netif(pcb, core_->Nif());
  err_t err = tcp_bind(pcb, &addr, port);
  if (err != ERR_OK) {
    tcp_close(pcb);
    return LwipError(err);
  }
  tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (lpcb == nullptr) {
    tcp_close(pcb);
    return LwipError(err);
  }
  // Set after binding: later binds of ours to the same port are still refused, while the
  // forwarder's sockets for foreign addresses may share it.
  ip_set_option(lpcb, SOF_REUSEADDR);
  pcb_ = lpcb;
  self_ = shared_from_this();
  core_->Register(this);
  addr_ = base::AddrPort(FromIP(lpcb->local_ip), lpcb->local_port);
  tcp_arg(lpcb, this);
  tcp_accept(lpcb, OnAccept);
  return {};
}

err_t TcpListenerEp::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* l = static_cast<TcpListenerEp*>(arg);
  if (l == nullptr || pcb == nullptr || err != ERR_OK) return ERR_VAL;
  std::function<void()> cb;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lk(l->mu_);
    if (!l->closed_ && l->queue_.size() < kAcceptQueue) {
      auto ep = std::make_shared<TcpEp>(l->core_);
      ep->Attach(pcb, true);
      l->queue_.push_back(std::move(ep));
      l->cv_.notify_one();
      cb = std::move(l->acc_cb_);
      l->acc_cb_ = nullptr;
      queued = true;
    }
  }
  if (queued) {
    if (cb) cb();
    return ERR_OK;
  }
  tcp_abort(pcb);
  return ERR_ABRT;
}

void TcpListenerEp::NotifyAcceptable(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (queue_.empty() && !closed_) {
      acc_cb_ = std::move(fn);
      return;
    }
  }
  fn();
}

base::Result<std::shared_ptr<Conn>> TcpListenerEp::Accept() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
  if (closed_) return ErrClosed;
  std::shared_ptr<TcpEp> ep = std::move(queue_.front());
  queue_.pop_front();
  return std::shared_ptr<Conn>(std::make_shared<TcpConn>(std::move(ep)));
}

void TcpListenerEp::Close() {
  std::deque<std::shared_ptr<TcpEp>> pending;
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    pending.swap(queue_);
    cb = std::move(acc_cb_);
    acc_cb_ = nullptr;
  }
  cv_.notify_all();
  if (cb) cb();
  for (auto& ep : pending) ep->Close();
  core_->Post([self = shared_from_this()] { self->CloseOnLoop(); });
}

void TcpListenerEp::Abort() {
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cb = std::move(acc_cb_);
    acc_cb_ = nullptr;
  }
  cv_.notify_all();
  if (cb) cb();
  CloseOnLoop();
}

void TcpListenerEp::CloseOnLoop() {
  if (pcb_ == nullptr) return;
  tcp_arg(pcb_, nullptr);
  tcp_accept(pcb_, nullptr);
  tcp_close(pcb_);
  pcb_ = nullptr;
  core_->Unregister(this);
  auto keep = std::move(self_);
}

}  // namespace corvane::userspace::internal

extern "C" int corvane_lwip_tcp_hold_ack(tcp_pcb* pcb) {
  return corvane::userspace::internal::TcpEp::HoldAck(pcb) ? 1 : 0;
}
