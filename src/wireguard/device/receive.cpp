// The receive path: receive threads, decryption and handshake workers, the in-order receiver.

#include "base/context.h"
#include "wireguard/device/device.h"

namespace corvane::wireguard::device {

namespace {

// Errors of the socket layer that will not go away by retrying.
bool PermanentNetError(const base::Error& err) {
  switch (err.Errno()) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EAFNOSUPPORT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Device::RoutineReceiveIncoming(int batch_size, conn::ReceiveFunc recv,
                                    std::shared_ptr<Turns> turn, int taker) {
  Verbosef("Routine: receive incoming %s - started", recv.pretty_name);
  const auto n = static_cast<std::size_t>(std::max(1, batch_size));
  std::vector<MessageBuffer*> buffers(n);
  std::vector<std::span<std::uint8_t>> bufs(n);
  std::vector<int> sizes(n);
  std::vector<conn::Endpoint> eps(n);
  for (std::size_t i = 0; i < n; ++i) {
    buffers[i] = GetMessageBuffer();
    bufs[i] = std::span<std::uint8_t>(buffers[i]->data, kMaxMessageSize);
  }
  // Slots whose buffer was handed on get fresh ones after the batch, all under one lock.
  std::vector<std::size_t> taken;
  std::vector<MessageBuffer*> fresh;
  taken.reserve(n);
  auto refill = [&](std::size_t i) { taken.push_back(i); };
  BatchByPeer<QueueInboundElementsContainer> by_peer(n);
  std::vector<QueueInboundElement*> elems;
  elems.reserve(n);
  // Containers this thread decrypts once its turn is over.
  std::vector<QueueInboundElementsContainer*> mine;
  // The turn covers the receive and the queueing into the peers' in-order queues, so
  // batches are queued in the order they were received.
  TurnSeat seat(turn.get(), taker);
  int death_spiral = 0;

  for (;;) {
    seat.Take();
    conn::RecvResult r = recv(bufs, sizes, eps);
    if (!r.err) seat.Read(r.more);
    if (r.err) {
      if (r.err.Is(conn::ErrClosed)) break;
      Verbosef("Failed to receive %s packet: %v", recv.pretty_name, r.err);
      if (PermanentNetError(r.err)) break;
      if (death_spiral < 10) {
        ++death_spiral;
        base::SleepFor(base::Context::Background(), std::chrono::nanoseconds(333'333'333));
        continue;
      }
      break;
    }
    death_spiral = 0;

    // The batch's elements under one lock of their pool: a lock per packet, shared with the
    // workers that return them, cost more than the rest of this loop.
    std::size_t transport = 0;
    for (int i = 0; i < r.n; ++i) {
      if (static_cast<std::size_t>(std::max(0, sizes[i])) >= kMinMessageSize &&
          noise::LoadLE32(buffers[i]->data) == kMessageTransportType)
        ++transport;
    }
    elems.resize(transport);
    if (transport > 0) pool_.inbound_elements.GetMany(elems);
    // Pooled elements were last written on other processors: claim them all at once.
    for (QueueInboundElement* e : elems) __builtin_prefetch(e, 1);
    std::uint32_t last_receiver = 0;
    std::shared_ptr<Keypair> last_keypair;
    Peer* last_peer = nullptr;
    bool last_expired = false;
    for (int i = 0; i < r.n; ++i) {
      const auto size = static_cast<std::size_t>(std::max(0, sizes[i]));
      if (size < kMinMessageSize) continue;
      std::uint8_t* packet = buffers[i]->data;
      const std::uint32_t msg_type = noise::LoadLE32(packet);
      switch (msg_type) {
        case kMessageInitiationType:
        case kMessageResponseType:
        case kMessageCookieReplyType: {
          const std::size_t want = msg_type == kMessageInitiationType ? kMessageInitiationSize
                                   : msg_type == kMessageResponseType ? kMessageResponseSize
                                                                      : kMessageCookieReplySize;
          if (size != want) continue;
          QueueHandshakeElement elem{msg_type, std::span<std::uint8_t>(packet, size), eps[i],
                                     buffers[i]};
          if (queue_.handshake.TryPush(elem)) refill(static_cast<std::size_t>(i));
          continue;
        }
        case kMessageTransportType: {
          const std::uint32_t receiver = noise::LoadLE32(packet + 4);
          // A batch mostly holds one peer's packets: look its index up, and whether its
          // keypair is too old, once (the batch arrived at one moment; a clock read per packet
          // cost more than the rest of this loop).
          if (!last_keypair || receiver != last_receiver) {
            last_keypair = index_table_.LookupKeypair(receiver, &last_peer);
            last_receiver = receiver;
            last_expired = last_keypair && last_keypair->created + kRejectAfterTime < clock().Now();
          }
          if (!last_keypair || last_expired) continue;
          const std::shared_ptr<Keypair>& keypair = last_keypair;
          Peer* peer = last_peer;
          QueueInboundElement* elem = elems.back();
          elems.pop_back();
          elem->buffer = buffers[i];
          elem->packet = std::span<std::uint8_t>(packet, size);
          elem->keypair = keypair.get();
          elem->endpoint = eps[i];
          elem->counter = 0;
          elem->decrypted = false;
          QueueInboundElementsContainer* c =
              by_peer.For(peer, [this] { return GetInboundElementsContainer(); });
          c->Hold(keypair);
          c->elems.push_back(elem);
          refill(static_cast<std::size_t>(i));
          continue;
        }
        default:
          Verbosef("Received message with unknown type");
      }
    }
    // Those of packets that were dropped after all.
    pool_.inbound_elements.PutMany(elems);
    if (!taken.empty()) {
      fresh.resize(taken.size());
      pool_.message_buffers.GetMany(fresh);
      for (std::size_t k = 0; k < taken.size(); ++k) {
        buffers[taken[k]] = fresh[k];
        bufs[taken[k]] = std::span<std::uint8_t>(fresh[k]->data, kMaxMessageSize);
      }
      taken.clear();
    }

    for (auto& [peer, container] : by_peer) {
      if (peer->is_running.load()) {
        container->peer = peer->shared_from_this();
        peer->queue.inbound.Push(container);
        if (turn || container->elems.size() <= kInlineBatch) {
          mine.push_back(container);
        } else if (!queue_.decryption.Push(container)) {
          container->processed.release();
        }
      } else {
        DropInboundContainer(container);
      }
    }
    by_peer.clear();
    // A small batch is opened without giving up the turn: waking the next thread would cost
    // more than the batch's crypto (this is the light direction of most flows).
    if (seat.Holding() && Packets(mine) > kInlineBatch) seat.Give();
    for (QueueInboundElementsContainer* c : mine) DecryptContainer(c);
    mine.clear();
  }
  seat.Leave();

  for (MessageBuffer* b : buffers) PutMessageBuffer(b);
  Verbosef("Routine: receive incoming %s - stopped", recv.pretty_name);
  queue_.decryption.Release();
  queue_.handshake.Release();
  net_.stopping.Done();
}

void Device::DecryptContainer(QueueInboundElementsContainer* elems) {
  const std::size_t count = elems->elems.size();
  // Each thread opens its batches through its own job list.
  thread_local std::vector<noise::AeadJob> jobs;
  jobs.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    QueueInboundElement* elem = elems->elems[k];
    PrefetchAhead(elems->elems, k);
    std::uint8_t* buf = elem->buffer->data;
    elem->counter = noise::LoadLE64(buf + 8);
    const std::size_t total = elem->packet.size();
    std::span<const std::uint8_t> sealed(buf + kMessageTransportOffsetContent,
                                         total - kMessageTransportOffsetContent);
    std::span<std::uint8_t> plain(buf + kMessageTransportOffsetContent,
                                  sealed.size() - noise::kAeadTagSize);
    // The rest of the buffer is free: the cipher may end on a whole block in it.
    jobs[k] = {elem->counter, plain, sealed, false,
               total < kMaxMessageSize ? kMaxMessageSize - total : 0};
  }
  // Runs of packets under one keypair (a batch mostly holds one) are opened together.
  for (std::size_t start = 0; start < count;) {
    const Keypair* keypair = elems->elems[start]->keypair;
    std::size_t end = start + 1;
    while (end < count && elems->elems[end]->keypair == keypair) ++end;
    (void)keypair->receive.OpenBatch(std::span(jobs).subspan(start, end - start));
    start = end;
  }
  for (std::size_t k = 0; k < count; ++k) {
    QueueInboundElement* elem = elems->elems[k];
    elem->decrypted = jobs[k].ok;
    elem->packet = jobs[k].ok ? jobs[k].dst : std::span<std::uint8_t>();
  }
  std::shared_ptr<Peer> peer = elems->peer;
  elems->processed.release();
  peer->KickSequentialReceiver();
}

void Device::RoutineDecryption(int id) {
  Verbosef("Routine: decryption worker %d - started", id);
  QueueInboundElementsContainer* elems = nullptr;
  while (queue_.decryption.Pop(elems)) DecryptContainer(elems);
  Verbosef("Routine: decryption worker %d - stopped", id);
}

void Device::RoutineHandshake(int id) {
  Verbosef("Routine: handshake worker %d - started", id);
  QueueHandshakeElement elem;
  while (queue_.handshake.Pop(elem)) {
    HandleHandshakeElement(elem);
    PutMessageBuffer(elem.buffer);
  }
  Verbosef("Routine: handshake worker %d - stopped", id);
  queue_.encryption.Release();
}

void Device::HandleHandshakeElement(QueueHandshakeElement& elem) {
  if (elem.msg_type == kMessageCookieReplyType) {
    auto reply = noise::MessageCookieReply::Unmarshal(elem.packet);
    if (!reply) {
      Verbosef("Failed to decode cookie reply");
      return;
    }
    IndexTableEntry entry = index_table_.Lookup(reply->receiver);
    if (!entry.peer) return;
    if (entry.peer->is_running.load()) {
      Verbosef("Receiving cookie response from %s", elem.endpoint.DstToString());
      if (!entry.peer->cookie_generator.ConsumeReply(*reply))
        Verbosef("Could not decrypt invalid cookie response");
    }
    return;
  }
  if (elem.msg_type != kMessageInitiationType && elem.msg_type != kMessageResponseType) {
    Errorf("Invalid packet ended up in the handshake queue");
    return;
  }
  if (!cookie_checker_.CheckMAC1(elem.packet)) {
    Verbosef("Received packet with invalid mac1");
    return;
  }
  if (IsUnderLoad()) {
    std::uint8_t src[18];
    const std::size_t n = elem.endpoint.DstToBytes(src);
    if (!cookie_checker_.CheckMAC2(elem.packet, std::span<const std::uint8_t>(src, n))) {
      (void)SendHandshakeCookie(elem);
      return;
    }
    if (!rate_.limiter.Allow(elem.endpoint.DstIP())) return;
  }

  if (elem.msg_type == kMessageInitiationType) {
    auto msg = noise::MessageInitiation::Unmarshal(elem.packet);
    if (!msg) {
      Errorf("Failed to decode initiation message");
      return;
    }
    std::shared_ptr<Peer> peer = ConsumeMessageInitiation(*msg);
    if (!peer) {
      Verbosef("Received invalid initiation message from %s", elem.endpoint.DstToString());
      return;
    }
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(elem.endpoint);
    Verbosef("%v - Received handshake initiation", *peer);
    peer->rx_bytes.fetch_add(elem.packet.size(), std::memory_order_relaxed);
    (void)peer->SendHandshakeResponse();
    return;
  }

  auto msg = noise::MessageResponse::Unmarshal(elem.packet);
  if (!msg) {
    Errorf("Failed to decode response message");
    return;
  }
  std::shared_ptr<Peer> peer = ConsumeMessageResponse(*msg);
  if (!peer) {
    Verbosef("Received invalid response message from %s", elem.endpoint.DstToString());
    return;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  Verbosef("%v - Received handshake response", *peer);
  peer->rx_bytes.fetch_add(elem.packet.size(), std::memory_order_relaxed);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  if (base::Error err = peer->BeginSymmetricSession()) {
    Errorf("%v - Failed to derive keypair: %v", *peer, err);
    return;
  }
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  peer->SendKeepalive();
}

namespace {

// The write lane of a packet: the same for every packet of a flow (addresses, protocol and,
// for TCP and UDP, ports). Fragments carry no ports and take their addresses' lane.
int FlowLane(const std::uint8_t* p, std::size_t length, int lanes) {
  std::uint64_t h;
  std::size_t l4 = 0;
  int proto;
  if ((p[0] >> 4) == 4) {
    h = std::uint64_t{noise::LoadLE32(p + 12)} << 32 | noise::LoadLE32(p + 16);
    proto = p[9];
    const bool fragment = ((p[6] & 0x3f) | p[7]) != 0;
    if (!fragment) l4 = static_cast<std::size_t>(p[0] & 15) * 4;
  } else {
    h = noise::LoadLE64(p + 8) ^ noise::LoadLE64(p + 16) ^ noise::LoadLE64(p + 24) ^
        noise::LoadLE64(p + 32);
    proto = p[6];
    l4 = 40;
  }
  h ^= static_cast<std::uint64_t>(proto) << 56;
  if ((proto == 6 || proto == 17) && l4 != 0 && length >= l4 + 4)
    h ^= std::uint64_t{noise::LoadLE32(p + l4)} * 0x9e3779b97f4a7c15ull;
  // A strong mix: lanes come from the top bits.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<int>((h >> 32) * static_cast<std::uint64_t>(lanes) >> 32);
}

}  // namespace

void Peer::SequentialReceive(QueueInboundElementsContainer* elems) {
  auto& lanes = elems->lane_bufs;
  if (lanes.size() < static_cast<std::size_t>(lane_count_)) {
    // A pooled container's lanes are sized for a whole batch once, not grown batch by batch.
    lanes.resize(static_cast<std::size_t>(lane_count_));
    for (auto& bufs : lanes) bufs.reserve(elems->elems.capacity());
  }
  for (auto& bufs : lanes) bufs.clear();
  QueueInboundElement* valid_tail = nullptr;
  QueueInboundElement* confirmed = nullptr;  // first packet on the next keypair
  bool data_received = false;
  std::uint64_t rx = 0;
  // The headers this stage and the TUN write read, all at once.
  for (const QueueInboundElement* elem : elems->elems) PrefetchHeaders(elem->packet.data());
  {
    auto table = device->Allowedips().Read();
    for (QueueInboundElement* elem : elems->elems) {
      if (!elem->decrypted) continue;
      if (!elem->keypair->replay_filter.ValidateCounter(elem->counter, kRejectAfterMessages))
        continue;
      valid_tail = elem;
      if (ReceivedWithKeypair(elem->keypair)) confirmed = elem;
      rx += elem->packet.size() + kMinMessageSize;
      if (elem->packet.empty()) {
        device->Verbosef("%v - Receiving keepalive packet", *this);
        continue;
      }
      data_received = true;
      const std::uint8_t* p = elem->packet.data();
      std::size_t length;
      switch (p[0] >> 4) {
        case 4: {
          if (elem->packet.size() < 20) continue;
          length = static_cast<std::size_t>(p[2]) << 8 | p[3];
          if (length > elem->packet.size() || length < 20) continue;
          if (table.Lookup(std::span<const std::uint8_t>(p + 12, 4)) != this) {
            device->Verbosef("IPv4 packet with disallowed source address from %v", *this);
            continue;
          }
          break;
        }
        case 6: {
          if (elem->packet.size() < 40) continue;
          length = (static_cast<std::size_t>(p[4]) << 8 | p[5]) + 40;
          if (length > elem->packet.size()) continue;
          if (table.Lookup(std::span<const std::uint8_t>(p + 8, 16)) != this) {
            device->Verbosef("IPv6 packet with disallowed source address from %v", *this);
            continue;
          }
          break;
        }
        default:
          device->Verbosef("Packet with invalid IP version from %v", *this);
          continue;
      }
      const int lane = lane_count_ == 1 ? 0 : FlowLane(p, length, lane_count_);
      lanes[static_cast<std::size_t>(lane)].emplace_back(elem->buffer->data,
                                                         kMessageTransportOffsetContent + length);
    }
  }
  // Outside the table's read lock: sending what is staged may wait for the in-flight limit.
  if (confirmed) {
    SetEndpointFromPacket(confirmed->endpoint);
    TimersHandshakeComplete();
    SendStagedPackets();
  }
  rx_bytes.fetch_add(rx, std::memory_order_relaxed);
  if (valid_tail) {
    SetEndpointFromPacket(valid_tail->endpoint);
    KeepKeyFreshReceiving();
    TimersAnyAuthenticatedPacketTraversal();
    TimersAnyAuthenticatedPacketReceived();
  }
  if (data_received) TimersDataReceived();
  // The writes are the lanes' (KickSequentialReceiver runs them once this stage is left); the
  // last lane to write recycles the container.
  int busy = 0;
  for (int i = 0; i < lane_count_; ++i) busy += lanes[static_cast<std::size_t>(i)].empty() ? 0 : 1;
  if (busy == 0) {
    device->DropInboundContainer(elems);
    return;
  }
  elems->lanes_left.store(busy, std::memory_order_relaxed);
  for (int i = 0; i < lane_count_; ++i) {
    if (lanes[static_cast<std::size_t>(i)].empty()) continue;
    WriteLane& lane = lanes_[static_cast<std::size_t>(i)];
    std::lock_guard lock(lane.mu);
    lane.pending.push_back(elems);
    lane.queued.store(1, std::memory_order_release);
  }
}

void Peer::KeepKeyFreshReceiving() {
  if (timers.sent_last_minute_handshake.load()) return;
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (keypair && keypair->is_initiator &&
      device->clock().Now() - keypair->created >
          kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    timers.sent_last_minute_handshake.store(true);
    (void)SendHandshakeInitiation(false);
  }
}

}  // namespace corvane::wireguard::device
