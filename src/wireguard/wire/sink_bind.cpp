/*
 * Wraps an inner bind so that one socket carries tunnel packets, STUN exchanges and injected
 * datagrams. Open puts a filter around each inner receive function and appends a receiver fed by a
 * queue that InjectInbound fills. The filter passes STUN replies through stun_waiters_ to the
 * thread blocked in STUNExchange, so an exchange finishes only while another thread is reading
 * from those receive functions. Send records refusals in send_failures_, which MergeSendFailures
 * later copies into peer statistics.
 */
#include "wireguard/wire/sink_bind.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "stun/message.h"

namespace corvane::wireguard::wire {

namespace {

base::AddrPort Unmapped(base::AddrPort ap) {
  return base::AddrPort(ap.Addr().Unmap(), ap.Port());
}

}  // namespace

SinkBind::SinkBind(std::shared_ptr<conn::Bind> inner, base::Clock& clock)
    : inner_(std::move(inner)), clock_(clock) {}

// An inject receiver may still be waiting on the queue. It owns a share of the queue and touches
// nothing else of this object, so closing the queue is enough to end it.
SinkBind::~SinkBind() {
  std::lock_guard lock(mu_);
  if (queue_) queue_->Close();
}

std::shared_ptr<SinkBind> NewSinkBind(std::shared_ptr<conn::Bind> inner) {
  return std::make_shared<SinkBind>(std::move(inner));
}

base::Result<conn::Opened> SinkBind::Open(std::uint16_t port) {
  // The inner bind opens first: if it fails, queue_ is left as it was and no receiver is created.
  auto opened = inner_->Open(port);
  if (!opened) return opened;
  // Each function is moved into its own filter, so the device gets the wrapped one in the same
  // position.
  for (conn::ReceiveFunc& fn : opened->fns) fn = FilterSTUN(std::move(fn));
  auto queue = std::make_shared<InjectQueue>(kInjectQueueSize);
  opened->fns.push_back(InjectionReceiver(queue));
  {
    std::lock_guard lock(mu_);
    if (queue_) queue_->Close();  // an earlier open that was never closed through us
    queue_ = std::move(queue);
  }
  return opened;
}

base::Error SinkBind::Close() {
  std::shared_ptr<InjectQueue> queue;
  {
    // Taking the queue out under the lock makes later InjectInbound calls report "not open", and a
    // second Close finds no queue and goes straight to inner.
    std::lock_guard lock(mu_);
    queue = std::move(queue_);
    queue_.reset();
  }
  if (queue) queue->Close();
  return inner_->Close();
}

// The returned function captures this for DeliverSTUN, so it must not be called after the SinkBind
// is gone. The name is copied out first because inner is moved into the lambda.
conn::ReceiveFunc SinkBind::FilterSTUN(conn::ReceiveFunc inner) {
  std::string name = inner.pretty_name;
  return conn::ReceiveFunc{
      [this, inner = std::move(inner)](conn::Buffers packets, std::span<int> sizes,
                                       std::span<conn::Endpoint> eps) -> conn::RecvResult {
        for (;;) {
          conn::RecvResult r = inner(packets, sizes, eps);
          // Kept packets are compacted to the front. With three packets and a STUN reply at index
          // 0, packets 1 and 2 move to slots 0 and 1 and the call returns 2; sizes and eps move
          // along with the data.
          int kept = 0;
          for (int i = 0; i < r.n; ++i) {
            const auto size = static_cast<std::size_t>(std::max(0, sizes[i]));
            const std::span<const std::uint8_t> packet =
                packets[i].first(std::min(size, packets[i].size()));
            if (stun::IsBindingResponse(packet)) {
              DeliverSTUN(packet);
              continue;
            }
            if (kept != i) {
              const std::size_t n = std::min(packet.size(), packets[kept].size());
              std::memmove(packets[kept].data(), packet.data(), n);
              sizes[kept] = static_cast<int>(n);
              eps[kept] = eps[i];
            }
            ++kept;
          }
          // A batch of nothing but STUN replies would look like an empty read to the device.
          if (kept == 0 && r.n > 0 && !r.err) continue;
          // An error from inner is returned together with the packets kept before it, even when
          // that number is 0.
          return {kept, std::move(r.err), r.more};
        }
      },
      std::move(name)};
}

conn::ReceiveFunc SinkBind::InjectionReceiver(std::shared_ptr<InjectQueue> queue) {
  return conn::ReceiveFunc{
      [queue = std::move(queue)](conn::Buffers packets, std::span<int> sizes,
                                 std::span<conn::Endpoint> eps) -> conn::RecvResult {
        std::optional<Injected> p;
        // Background never expires, so the wait ends with a datagram or with the queue's closing.
        // Checking Closed first means datagrams still queued at that point are not handed over.
        if (!queue->Closed()) p = queue->Pop(base::Context::Background());
        if (!p) return {0, base::Errorf("sink bind inject: %w", conn::ErrClosed)};
        if (packets.empty()) return {0, {}};
        // A datagram longer than the device's first buffer is cut to that buffer's size.
        const std::size_t n = std::min(p->data.size(), packets[0].size());
        std::memcpy(packets[0].data(), p->data.data(), n);
        sizes[0] = static_cast<int>(n);
        eps[0] = p->ep;
        return {1, {}};
      },
      "inject"};
}

void SinkBind::DeliverSTUN(std::span<const std::uint8_t> reply) {
  TxID id;
  // The transaction id follows 8 bytes of STUN header: type, length and magic cookie. The copy has
  // no length check of its own and relies on IsBindingResponse having accepted the packet.
  std::copy_n(reply.begin() + 8, id.size(), id.begin());
  std::shared_ptr<ReplyQueue> waiter;
  {
    std::lock_guard lock(stun_mu_);
    auto it = stun_waiters_.find(id);
    // Nobody waits for this id, for instance because the exchange already timed out; the reply is
    // dropped and still kept from the device.
    if (it == stun_waiters_.end()) return;
    waiter = it->second;
  }
  // A second reply for the same exchange is dropped: the first one answered it.
  waiter->TryPush(std::vector<std::uint8_t>(reply.begin(), reply.end()));
}

base::Result<std::vector<std::uint8_t>> SinkBind::STUNExchange(
    const base::Context& ctx, std::span<const std::uint8_t> request, base::AddrPort server) {
  if (request.size() < stun::kHeaderSize) return base::Error::New("stun request too short");
  TxID id;
  std::copy_n(request.begin() + 8, id.size(), id.begin());
  auto waiter = std::make_shared<ReplyQueue>(1);
  {
    // Registered before the request is sent, so even an immediate reply finds its waiter.
    std::lock_guard lock(stun_mu_);
    stun_waiters_[id] = waiter;
  }
  // Removes the waiter on every return path below, including parse and send errors. It refers to
  // id and waiter, so it must be declared after them to be destroyed first.
  struct Unregister {
    SinkBind* self;
    const TxID& id;
    const std::shared_ptr<ReplyQueue>& waiter;
    ~Unregister() {
      std::lock_guard lock(self->stun_mu_);
      auto it = self->stun_waiters_.find(id);
      // A later exchange with the same id may have taken the slot: leave its waiter alone.
      if (it != self->stun_waiters_.end() && it->second == waiter) self->stun_waiters_.erase(it);
    }
  } unregister{this, id, waiter};

  auto ep = inner_->ParseEndpoint(server.String());
  if (!ep) return base::Errorf("parse stun server: %w", ep.error());
  // Straight through inner: a refused STUN request is not a refused send to a peer.
  std::vector<std::uint8_t> copy(request.begin(), request.end());
  const std::span<std::uint8_t> one[] = {copy};
  if (base::Error err = inner_->Send(one, *ep)) return base::Errorf("send stun request: %w", err);

  auto reply = waiter->Pop(ctx);
  // This waiter is never closed, so an empty result means ctx ended.
  if (!reply) return ctx.Err();
  return std::move(*reply);
}

base::Error SinkBind::InjectInbound(std::span<const std::uint8_t> datagram,
                                    std::string_view endpoint) {
  auto ep = inner_->ParseEndpoint(endpoint);
  if (!ep) return base::Errorf("parse endpoint: %w", ep.error());
  std::shared_ptr<InjectQueue> queue;
  {
    std::lock_guard lock(mu_);
    // Sharing ownership lets the push happen outside the lock, even if Close drops queue_
    // meanwhile.
    queue = queue_;
  }
  if (!queue) return base::Error::New("sink bind: not open");
  // A full queue drops: relayed traffic must never block the relay client.
  queue->TryPush(Injected{std::vector<std::uint8_t>(datagram.begin(), datagram.end()), *ep});
  return {};
}

base::Error SinkBind::Send(conn::Buffers bufs, const conn::Endpoint& ep) {
  base::Error err = inner_->Send(bufs, ep);
  if (err && (err.IsErrno(EPERM) || err.IsErrno(EACCES))) RecordRefusal(ep);
  return err;
}

void SinkBind::RecordRefusal(const conn::Endpoint& ep) {
  auto dst = base::AddrPort::Parse(ep.DstToString());
  if (!dst) return;
  const base::AddrPort key = Unmapped(*dst);
  const base::MonoTime now = clock_.Now();
  std::lock_guard lock(fail_mu_);
  auto it = send_failures_.find(key);
  if (it == send_failures_.end()) {
    // Pruning runs only when a new destination arrives, and removes only old records: with 64
    // recent ones nothing goes and the map grows to 65. A pruned destination that is refused again
    // starts over at 1.
    if (send_failures_.size() >= kSendFailurePruneAt) {
      std::erase_if(send_failures_,
                    [&](const auto& kv) { return now - kv.second.last_at >= kSendFailureMaxAge; });
    }
    it = send_failures_.emplace(key, SendFailure{}).first;
  }
  ++it->second.count;
  it->second.last_at = now;
}

void SinkBind::MergeSendFailures(PeerStatsMap& stats) const {
  std::lock_guard lock(fail_mu_);
  if (send_failures_.empty()) return;
  for (auto& [key, st] : stats) {
    auto dst = base::AddrPort::Parse(st.endpoint);
    if (!dst) continue;
    auto it = send_failures_.find(Unmapped(*dst));
    // Overwrites rather than adds, since the count is already a running total; peers without a
    // record keep the value they came with.
    if (it != send_failures_.end()) st.send_failures = it->second.count;
  }
}

std::size_t SinkBind::SendFailureDestinations() const {
  std::lock_guard lock(fail_mu_);
  return send_failures_.size();
}

}  // namespace corvane::wireguard::wire
