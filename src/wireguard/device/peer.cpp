/*
 * Runs one WireGuard peer: its start and stop, the wiping of its keys, its sends, its in-order
 * stages and its timers. Worker threads finish batches in any order, and the Kick functions let
 * one thread at a time drain a queue from its head, so packets keep their order without a thread
 * per peer. Received packets go on from the receiver stage to write lanes, which are drained the
 * same way. Start and Stop exclude each other through state.mu, and is_running gates the arming of
 * timers. The timer events are called as packets and handshakes pass, and the Expired handlers
 * retry handshakes, send keepalives or wipe keys.
 */
#include <random>

#include "wireguard/device/device.h"

namespace corvane::wireguard::device {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A uniformly random whole number of milliseconds in [0, 334), from a cheap generator.
base::Duration Jitter() {
  // One generator per thread, seeded once, so timers armed on different threads need no lock here.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::chrono::milliseconds(rng() % kRekeyTimeoutJitterMaxMs);
}

}  // namespace

Peer::Peer(Device* d, const NoisePublicKey& pk)
    : device(d),
      lane_count_(d->WriteLanes()),
      lanes_(new WriteLane[static_cast<std::size_t>(lane_count_)]) {
  cookie_generator.Init(pk);
}

Peer::~Peer() {
  // Whatever is still queued goes back to the device's pools.
  FlushStagedPackets();
  device->FlushOutboundQueue(queue.outbound);
  device->FlushInboundQueue(queue.inbound);
}

std::string Peer::String() const {
  // Base64 digits 0-3 and 39-42 come from key bytes 0-2 and 29-31.
  const auto& k = handshake.remote_static.bytes;
  std::string out = "peer(";
  out.push_back(kBase64[k[0] >> 2]);
  out.push_back(kBase64[((k[0] & 3) << 4) | (k[1] >> 4)]);
  out.push_back(kBase64[((k[1] & 15) << 2) | (k[2] >> 6)]);
  out.push_back(kBase64[k[2] & 63]);
  out += "\xE2\x80\xA6";  // …
  // Thirty-two bytes make ten groups of three and two bytes over. Byte 29 ends the tenth group, so
  // its low six bits are digit 39, and bytes 30 and 31 give the last three digits.
  out.push_back(kBase64[k[29] & 63]);
  out.push_back(kBase64[k[30] >> 2]);
  out.push_back(kBase64[((k[30] & 3) << 4) | (k[31] >> 4)]);
  // Only four bits are left for the last digit, so they are shifted up by two: a low nibble of 5
  // gives index 20, the letter U.
  out.push_back(kBase64[(k[31] & 15) << 2]);
  out.push_back(')');
  return out;
}

void Peer::Start() {
  if (device->IsClosed()) return;
  std::lock_guard lock(state.mu);
  // A second Start does nothing, and a peer marked by Retire can't come back.
  if (is_running.load() || state.removed) return;
  device->Verbosef("%v - Starting", *this);
  // The in-order stages of an earlier run must be over.
  WaitIdle(sender_sched_);
  WaitIdle(receiver_sched_);
  SettleWriteLanes();
  {
    std::unique_lock hs(handshake.mutex);
    // Backdated by a second more than the rekey timeout, so the first handshake after a start
    // doesn't look too close to an earlier one.
    handshake.last_sent_handshake = device->clock().Now() - kRekeyTimeout - std::chrono::seconds(1);
  }
  // Keeps the encryption queue open while this peer may write to it. Stop gives the hold back, and
  // the two must stay paired, because the queue closes for good at its last release.
  device->queue_.encryption.Hold();
  TimersStart();
  device->FlushInboundQueue(queue.inbound);
  device->FlushOutboundQueue(queue.outbound);
  device->Verbosef("%v - Routine: sequential sender - started", *this);
  device->Verbosef("%v - Routine: sequential receiver - started", *this);
  // Set last, so that TimersActive stays false until the counters are reset and the old queues are
  // flushed.
  is_running.store(true);
}

void Peer::Retire() {
  {
    // The lock is dropped before Stop, which takes it itself. A Start that slips in between sees
    // removed and returns.
    std::lock_guard lock(state.mu);
    state.removed = true;
  }
  Stop();
}

void Peer::Stop() {
  std::lock_guard lock(state.mu);
  // The exchange lets one caller through for each run, so the hold on the encryption queue is
  // released once.
  if (!is_running.exchange(false)) return;
  device->Verbosef("%v - Stopping", *this);
  TimersStop();
  // What is queued is dropped in order, as the in-order stages would for a stopped peer.
  device->FlushInboundQueue(queue.inbound);
  device->FlushOutboundQueue(queue.outbound);
  // Empty queues are not enough: a stage may have popped a batch before the flush and still be
  // working on it. The lanes are settled after the receiver because it feeds them.
  WaitIdle(sender_sched_);
  WaitIdle(receiver_sched_);
  SettleWriteLanes();
  device->Verbosef("%v - Routine: sequential sender - stopped", *this);
  device->Verbosef("%v - Routine: sequential receiver - stopped", *this);
  device->queue_.encryption.Release();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    // The keypair lock and the handshake lock are taken one after the other, never nested, here
    // and in ExpireCurrentKeypairs.
    std::unique_lock kp(keypairs.mu);
    device->DeleteKeypair(keypairs.previous);
    device->DeleteKeypair(keypairs.current);
    device->DeleteKeypair(keypairs.next.load());
    keypairs.previous.reset();
    keypairs.current.reset();
    keypairs.StoreNext(nullptr);
  }
  {
    std::unique_lock hs(handshake.mutex);
    device->index_table_.Delete(handshake.local_index);
    handshake.Clear();
  }
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock hs(handshake.mutex);
    device->index_table_.Delete(handshake.local_index);
    handshake.Clear();
    handshake.last_sent_handshake = device->clock().Now() - kRekeyTimeout - std::chrono::seconds(1);
  }
  std::unique_lock kp(keypairs.mu);
  // Instead of deleting the keypairs, this puts their send counters at the message limit, so they
  // count as used up for sending.
  if (keypairs.current) keypairs.current->send_nonce.store(kRejectAfterMessages);
  if (auto next = keypairs.next.load()) next->send_nonce.store(kRejectAfterMessages);
}

void Peer::SetEndpointFromPacket(const conn::Endpoint& ep) {
  std::lock_guard lock(endpoint.mu);
  // The new endpoint replaces the one whose source was to be cleared, so a pending request is
  // dropped with it.
  endpoint.clear_src_on_tx = false;
  endpoint.val = ep;
}

void Peer::MarkEndpointSrcForClearing() {
  std::lock_guard lock(endpoint.mu);
  if (!endpoint.val.IsValid()) return;
  // Only a mark: the next SendBuffers clears the source under the same lock, just before it copies
  // the endpoint.
  endpoint.clear_src_on_tx = true;
}

// Does not hold the device's network lock: the in-order stages run on worker threads, and a
// rebind holds that lock while it waits for the receive threads, which may wait for those
// workers. The bind itself is safe against a concurrent close; a datagram sent while the
// bind is reopened fails like one sent on a closed socket.
base::Error Peer::SendBuffers(conn::Buffers buffers) {
  // A closed device reports no error, so a caller can't take an empty error as proof that anything
  // was sent.
  if (device->IsClosed()) return {};
  conn::Endpoint ep;
  {
    std::lock_guard lock(endpoint.mu);
    if (!endpoint.val.IsValid()) return base::Error::New("no known endpoint for peer");
    if (endpoint.clear_src_on_tx) {
      endpoint.val.ClearSrc();
      endpoint.clear_src_on_tx = false;
    }
    // The copy lets the send run without endpoint.mu, so a slow send doesn't hold up
    // SetEndpointFromPacket.
    ep = endpoint.val;
  }
  base::Error err = device->net_.bind->Send(buffers, ep);
  if (!err) {
    std::uint64_t total = 0;
    for (const auto& b : buffers) total += b.size();
    tx_bytes.fetch_add(total, std::memory_order_relaxed);
  }
  return err;
}

// In-order stages.

template <class Drain>
void Peer::Kick(std::atomic<std::uint32_t>& sched, Drain drain) {
  // sched is 0 when idle, 1 while a thread drains, and 2 when it must drain again. If A moves it
  // from 0 to 1 and B then arrives, B sets 2 and leaves; A fails to swap 1 for 0, stores 1 and
  // drains once more. Work queued before a Kick is therefore not stranded, even if the drain had
  // just found the queue empty. A failed exchange reloads s, and the loop decides afresh.
  std::uint32_t s = sched.load(std::memory_order_acquire);
  for (;;) {
    if (s == 0) {
      if (sched.compare_exchange_weak(s, 1, std::memory_order_acq_rel)) break;
    } else if (s == 1) {
      if (sched.compare_exchange_weak(s, 2, std::memory_order_acq_rel)) return;
    } else {
      return;  // the running stage will look again
    }
  }
  for (;;) {
    drain();
    std::uint32_t expected = 1;
    if (sched.compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) {
      // This store-then-load mirrors WaitIdle, which counts itself and then reads sched. With
      // sequential consistency at least one side sees the other, so no wakeup is lost, and without
      // waiters no system call is made.
      if (idle_waiters_.load(std::memory_order_seq_cst) != 0)
        base::FutexWake(sched, base::kFutexWakeAll);
      return;
    }
    sched.store(1, std::memory_order_release);  // asked to look again
  }
}

// Returns when sched has been seen at 0, which says nothing about a later Kick. It must not be
// called from the stage's own drain, which would wait for itself.
void Peer::WaitIdle(std::atomic<std::uint32_t>& sched) {
  idle_waiters_.fetch_add(1, std::memory_order_seq_cst);
  for (std::uint32_t s = sched.load(std::memory_order_seq_cst); s != 0;
       s = sched.load(std::memory_order_seq_cst))
    base::FutexWait(sched, s);
  idle_waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void Peer::KickSequentialSender() {
  Kick(sender_sched_, [this] { DrainSequentialSender(); });
}

void Peer::KickSequentialReceiver() {
  Kick(receiver_sched_, [this] { DrainSequentialReceiver(); });
  // Whoever came by helps write what the in-order stage passed on, its own or not.
  KickWriteLanes();
}

void Peer::KickWriteLanes() {
  for (int i = 0; i < lane_count_; ++i) {
    WriteLane& lane = lanes_[static_cast<std::size_t>(i)];
    // Skips lanes with nothing queued. A lane that another thread is draining is still kicked, so
    // that thread looks again.
    if (lane.queued.load(std::memory_order_acquire) == 0) continue;
    Kick(lane.sched, [this, i] { DrainWriteLane(i); });
  }
}

void Peer::DrainWriteLane(int i) {
  WriteLane& lane = lanes_[static_cast<std::size_t>(i)];
  // Kick admits one drainer per lane, so draining needs no lock. It is empty at each swap, and the
  // two vectors trade places and keep their capacity.
  std::vector<QueueInboundElementsContainer*>& batch = lane.draining;
  for (;;) {
    {
      std::lock_guard lock(lane.mu);
      batch.swap(lane.pending);
      lane.queued.store(0, std::memory_order_relaxed);
    }
    if (batch.empty()) return;
    for (QueueInboundElementsContainer* c : batch) {
      const auto& bufs = c->lane_bufs[static_cast<std::size_t>(i)];
      // This thread may not be the one that checked the packets: their headers again, at once.
      for (const std::span<std::uint8_t>& b : bufs)
        PrefetchHeaders(b.data() + kMessageTransportOffsetContent);
      // Lanes share queues when there are more of them: with four lanes and two queues, lanes 0
      // and 2 write to queue 0, lanes 1 and 3 to queue 1.
      tun::IOResult w = device->tun_.device->WriteQueue(i % device->TunQueues(), bufs,
                                                        kMessageTransportOffsetContent);
      if (w.err && !device->IsClosed())
        device->Errorf("Failed to write packets to TUN device: %v", w.err);
      // Counted down even after a failed write, or the container would never be recycled.
      // fetch_sub returns the old value, so of three lanes seeing 3, 2 and 1, the last drops it.
      // After its decrement a lane must not touch c or bufs.
      if (c->lanes_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
        device->DropInboundContainer(c);
    }
    batch.clear();
  }
}

void Peer::SettleWriteLanes() {
  for (int i = 0; i < lane_count_; ++i) {
    WriteLane& lane = lanes_[static_cast<std::size_t>(i)];
    // Kicks without looking at queued, so leftovers are written by this thread or by the one
    // already draining, and then waits for that to end.
    Kick(lane.sched, [this, i] { DrainWriteLane(i); });
    WaitIdle(lane.sched);
  }
}

void Peer::DrainSequentialSender() {
  // Batches that are ready together go out in one send (small ones come from readers that
  // found only a packet or two waiting), up to a bind batch of packets.
  const std::size_t limit = static_cast<std::size_t>(std::max(1, device->BatchSize()));
  thread_local std::vector<QueueOutboundElementsContainer*> ready;
  for (;;) {
    ready.clear();
    std::size_t packets = 0;
    // The limit is tested before each pop, so a send can exceed it: with a limit of 128, two
    // batches of 100 go out together as 200 packets.
    while (packets < limit) {
      // Stops at a head still in a worker's hands, even if later batches are done; this keeps the
      // send order.
      QueueOutboundElementsContainer* c = queue.outbound.TryPopProcessed();
      if (!c) break;
      ready.push_back(c);
      packets += c->elems.size();
    }
    if (ready.empty()) return;
    SequentialSend(ready);
  }
}

void Peer::DrainSequentialReceiver() {
  while (auto* c = queue.inbound.TryPopProcessed()) SequentialReceive(c);
}

// Timers.

Timer::Timer(base::TimerQueue& queue, std::function<void()> handler)
    : handler_(std::move(handler)), timer_(queue, [this] { Expired(); }) {}

void Timer::Mod(base::Duration d) {
  std::unique_lock lock(modifying_lock_);
  is_pending_ = true;
  timer_.Reset(d);
}

void Timer::Del() {
  std::unique_lock lock(modifying_lock_);
  is_pending_ = false;
  timer_.Stop();
}

// The first Del cancels the timer, taking running_lock_ waits out a handler in progress, and the
// second Del undoes any rearming by that handler. A handler must not call this on its own timer,
// whose running_lock_ Expired holds.
void Timer::DelSync() {
  Del();
  std::lock_guard running(running_lock_);
  Del();
}

bool Timer::IsPending() {
  std::shared_lock lock(modifying_lock_);
  return is_pending_;
}

void Timer::Expired() {
  std::lock_guard running(running_lock_);
  {
    std::unique_lock lock(modifying_lock_);
    if (!is_pending_) return;  // cancelled after the system timer had fired
    // Cleared before the handler runs, and with modifying_lock_ released, so the handler can rearm
    // its own timer through Mod and have that stand.
    is_pending_ = false;
  }
  handler_();
}

bool Peer::TimersActive() const {
  return is_running.load() && device->IsUp();
}

void Peer::TimersDataSent() {
  // An armed timer is left alone, so the wait counts from the first data sent without a reply, not
  // the latest. TimersAnyAuthenticatedPacketReceived cancels it.
  if (TimersActive() && !timers.new_handshake->IsPending())
    timers.new_handshake->Mod(kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::TimersDataReceived() {
  if (!TimersActive()) return;
  if (!timers.send_keepalive->IsPending())
    timers.send_keepalive->Mod(kKeepaliveTimeout);
  else
    timers.need_another_keepalive.store(true);
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (TimersActive()) timers.send_keepalive->Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (TimersActive()) timers.new_handshake->Del();
}

void Peer::TimersHandshakeInitiated() {
  if (TimersActive()) timers.retransmit_handshake->Mod(kRekeyTimeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  if (TimersActive()) timers.retransmit_handshake->Del();
  // The counters are reset even when timers are inactive.
  timers.handshake_attempts.store(0);
  timers.sent_last_minute_handshake.store(false);
  last_handshake_nano.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

void Peer::TimersSessionDerived() {
  // Each new session pushes the wipe back to three full key lifetimes from now.
  if (TimersActive()) timers.zero_key_material->Mod(kRejectAfterTime * 3);
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const std::uint32_t interval = persistent_keepalive_interval.load();
  if (interval > 0 && TimersActive())
    timers.persistent_keepalive->Mod(std::chrono::seconds(interval));
}

// Must run before the other timer methods, which use these pointers without checking them.
void Peer::TimersInit() {
  auto& q = device->timer_queue();
  timers.retransmit_handshake =
      std::make_unique<Timer>(q, [this] { ExpiredRetransmitHandshake(); });
  timers.send_keepalive = std::make_unique<Timer>(q, [this] { ExpiredSendKeepalive(); });
  timers.new_handshake = std::make_unique<Timer>(q, [this] { ExpiredNewHandshake(); });
  timers.zero_key_material = std::make_unique<Timer>(q, [this] { ExpiredZeroKeyMaterial(); });
  timers.persistent_keepalive =
      std::make_unique<Timer>(q, [this] { ExpiredPersistentKeepalive(); });
}

void Peer::TimersStart() {
  timers.handshake_attempts.store(0);
  timers.sent_last_minute_handshake.store(false);
  timers.need_another_keepalive.store(false);
}

void Peer::TimersStop() {
  timers.retransmit_handshake->DelSync();
  timers.send_keepalive->DelSync();
  timers.new_handshake->DelSync();
  timers.zero_key_material->DelSync();
  timers.persistent_keepalive->DelSync();
}

void Peer::ExpiredRetransmitHandshake() {
  // Taking a limit of 18, expiries that find 0 to 18 retry, 19 in all, and the next finds 19 and
  // gives up. With the first initiation that makes 20 attempts, hence the limit plus 2 in the log.
  if (timers.handshake_attempts.load() > static_cast<std::uint32_t>(kMaxTimerHandshakes)) {
    device->Verbosef("%s - Handshake did not complete after %d attempts, giving up", *this,
                     kMaxTimerHandshakes + 2);
    if (TimersActive()) timers.send_keepalive->Del();
    FlushStagedPackets();
    if (TimersActive() && !timers.zero_key_material->IsPending())
      timers.zero_key_material->Mod(kRejectAfterTime * 3);
    return;
  }
  const std::uint32_t attempts = timers.handshake_attempts.fetch_add(1) + 1;
  device->Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", *this,
                   static_cast<int>(kRekeyTimeout.count()), attempts + 1);
  MarkEndpointSrcForClearing();
  (void)SendHandshakeInitiation(true);
}

void Peer::ExpiredSendKeepalive() {
  SendKeepalive();
  // The flag records data that arrived while the keepalive was pending; the exchange consumes it,
  // so it earns one more keepalive.
  if (timers.need_another_keepalive.exchange(false) && TimersActive())
    timers.send_keepalive->Mod(kKeepaliveTimeout);
}

void Peer::ExpiredNewHandshake() {
  device->Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds",
                   *this, static_cast<int>((kKeepaliveTimeout + kRekeyTimeout).count()));
  MarkEndpointSrcForClearing();
  (void)SendHandshakeInitiation(false);
}

void Peer::ExpiredZeroKeyMaterial() {
  device->Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds",
                   *this, static_cast<int>((kRejectAfterTime * 3).count()));
  // Safe to run from a timer handler, as it wipes keys and staged packets without stopping timers.
  ZeroAndFlushAll();
}

void Peer::ExpiredPersistentKeepalive() {
  // Checked again because the interval may have been set to zero after the timer was armed.
  if (persistent_keepalive_interval.load() > 0) SendKeepalive();
}

}  // namespace corvane::wireguard::device
