// The send path: TUN reader, staging, encryption workers, the in-order sender, and the
// handshake and keepalive messages.

#include "wireguard/device/device.h"

namespace corvane::wireguard::device {

namespace {

// Padding to a multiple of 16, capped at the MTU for the last unit of the packet.
std::size_t PaddedSize(std::size_t size, std::size_t mtu) {
  if (mtu == 0) return ((size + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1)) - size;
  std::size_t last = size;
  if (size > mtu) last = size % mtu;
  std::size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (padded > mtu) padded = mtu;
  return padded - last;
}

}  // namespace

std::size_t CalculatePaddingSize(std::size_t size, std::size_t mtu) {
  return PaddedSize(size, mtu);
}

void Device::RoutineReadFromTUN(int queue, std::shared_ptr<Turns> turn, int taker) {
  Verbosef("Routine: TUN reader - started");
  const int batch = BatchSize();
  std::vector<QueueOutboundElement*> elems(static_cast<std::size_t>(batch));
  std::vector<std::span<std::uint8_t>> bufs(static_cast<std::size_t>(batch));
  std::vector<int> sizes(static_cast<std::size_t>(batch));
  for (int i = 0; i < batch; ++i) {
    elems[i] = NewOutboundElement();
    bufs[i] = std::span<std::uint8_t>(elems[i]->buffer->data, kMaxMessageSize);
  }
  BatchByPeer<QueueOutboundElementsContainer> by_peer(static_cast<std::size_t>(batch));
  std::vector<int> taken;  // slots whose element went into a container
  std::vector<QueueOutboundElement*> fresh;
  taken.reserve(static_cast<std::size_t>(batch));

  // Batches this thread encrypts once its turn is over.
  Peer::Deferred mine;
  Peer::Deferred* const encrypt_later = turn ? &mine : nullptr;

  // The turn covers the read and the numbering of the batch, so batches are numbered in the
  // order they were read.
  TurnSeat seat(turn.get(), taker);

  base::Error read_err;
  for (;;) {
    seat.Take();
    tun::IOResult r = tun_.device->ReadQueue(queue, bufs, sizes, kMessageTransportOffsetContent);
    if (!r.err) seat.Read(r.more);
    {
      auto table = allowedips_.Read();
      for (int i = 0; i < r.n; ++i) {
        if (sizes[i] <= 0) continue;
        QueueOutboundElement* elem = elems[i];
        elem->packet = std::span<std::uint8_t>(elem->buffer->data + kMessageTransportOffsetContent,
                                               static_cast<std::size_t>(sizes[i]));
        const std::uint8_t* p = elem->packet.data();
        Peer* peer = nullptr;
        switch (p[0] >> 4) {
          case 4:
            if (elem->packet.size() < 20) continue;
            peer = table.Lookup(std::span<const std::uint8_t>(p + 16, 4));
            break;
          case 6:
            if (elem->packet.size() < 40) continue;
            peer = table.Lookup(std::span<const std::uint8_t>(p + 24, 16));
            break;
          default:
            Verbosef("Received packet with unknown IP version");
            continue;
        }
        if (!peer) continue;
        by_peer.For(peer, [this] { return GetOutboundElementsContainer(); })->elems.push_back(elem);
        taken.push_back(i);
      }
    }
    if (!taken.empty()) {
      fresh.resize(taken.size());
      NewOutboundElements(fresh);
      for (std::size_t k = 0; k < taken.size(); ++k) {
        const auto i = static_cast<std::size_t>(taken[k]);
        elems[i] = fresh[k];
        bufs[i] = std::span<std::uint8_t>(elems[i]->buffer->data, kMaxMessageSize);
      }
      taken.clear();
    }
    for (auto& [peer, container] : by_peer) {
      if (peer->is_running.load()) {
        peer->StagePackets(container);
        peer->SendStagedPackets(encrypt_later);
      } else {
        DropOutboundContainer(container);
      }
    }
    by_peer.clear();
    // A small batch is sealed without giving up the turn: waking the next thread would cost
    // more than the batch's crypto (this is the light direction of most flows).
    if (seat.Holding() && Packets(mine) > kInlineBatch) seat.Give();
    for (QueueOutboundElementsContainer* c : mine) EncryptContainer(c);
    mine.clear();
    if (r.err) {
      if (r.err.Is(tun::ErrSegmentOverflow)) {
        Verbosef("Dropped some packets from multi-segment read: %v", r.err);
        continue;
      }
      read_err = r.err;
      break;
    }
  }
  seat.Leave();
  if (!IsClosed()) {
    if (!read_err.Is(tun::ErrDeviceClosed))
      Errorf("Failed to read packet from TUN device: %v", read_err);
    std::lock_guard lock(close_threads_mu_);
    closers_.emplace_back([this] { Close(); });
  }
  for (QueueOutboundElement* e : elems) {
    PutMessageBuffer(e->buffer);
    PutOutboundElement(e);
  }
  Verbosef("Routine: TUN reader - stopped");
  state_.stopping.Done();
  queue_.encryption.Release();
}

void Peer::StagePackets(QueueOutboundElementsContainer* elems) {
  for (;;) {
    if (queue.staged.TryPush(elems)) return;
    // Full: the newest packets win.
    if (auto old = queue.staged.TryPop()) device->DropOutboundContainer(*old);
  }
}

void Peer::SendStagedPackets(Deferred* encrypt_later) {
  for (;;) {
    if (queue.staged.Size() == 0 || !device->IsUp()) return;
    std::shared_ptr<Keypair> keypair = keypairs.Current();
    if (!keypair || keypair->send_nonce.load() >= kRejectAfterMessages ||
        device->clock().Now() - keypair->created >= kRejectAfterTime) {
      (void)SendHandshakeInitiation(false);
      return;
    }
    if (!SendStagedWith(keypair, encrypt_later)) return;
  }
}

bool Peer::SendStagedWith(const std::shared_ptr<Keypair>& keypair, Deferred* encrypt_later) {
  for (;;) {
    // Numbering waits for room under the in-flight limit, which only sent packets free, and
    // deferred batches are sent once encrypted: a pile staged during a handshake is sealed
    // as it goes, well before it could fill the limit by itself.
    if (encrypt_later && Device::Packets(*encrypt_later) >= kOutboundInflightMax / 2) {
      for (QueueOutboundElementsContainer* c : *encrypt_later) device->EncryptContainer(c);
      encrypt_later->clear();
    }
    QueueOutboundElementsContainer* overflow = nullptr;
    QueueOutboundElementsContainer* elems = nullptr;
    {
      // Several threads send what is staged (a reader per TUN queue, the receiver after a
      // handshake): numbering a batch and queueing it for the in-order sender is one step, or
      // a batch numbered later could be queued before an earlier one of the same flow. The
      // encryption is not: the in-order sender keeps the queue's order whoever encrypts.
      std::lock_guard order(staged_send_mu_);
      auto next = queue.staged.TryPop();
      if (!next) return false;
      elems = *next;
      std::size_t kept = 0;
      for (QueueOutboundElement* elem : elems->elems) {
        elem->peer = this;
        elem->nonce = keypair->send_nonce.fetch_add(1);
        if (elem->nonce < kRejectAfterMessages) {
          elem->keypair = keypair.get();
          elems->elems[kept++] = elem;
        } else {
          keypair->send_nonce.store(kRejectAfterMessages);
          if (!overflow) overflow = device->GetOutboundElementsContainer();
          overflow->elems.push_back(elem);
        }
      }
      elems->elems.resize(kept);
      if (overflow) StagePackets(overflow);
      if (kept == 0) {
        device->PutOutboundElementsContainer(elems);
        return true;
      }
      elems->peer = shared_from_this();
      elems->keypair = keypair;
      elems->inflight = static_cast<int>(kept);
      device->outbound_inflight_.Acquire(static_cast<std::int64_t>(kept));
      if (!is_running.load()) {
        device->DropOutboundContainer(elems);
        if (overflow) return true;
        continue;
      }
      queue.outbound.Push(elems);
    }
    if (encrypt_later) {
      encrypt_later->push_back(elems);
    } else if (elems->elems.size() <= Device::kInlineBatch) {
      device->EncryptContainer(elems);
    } else if (!device->queue_.encryption.Push(elems)) {
      // The device is closing; release the container so the flush can take it.
      elems->processed.release();
    }
    // The caller checks the session again before the next batch: sending this one may have
    // taken long enough for the keys to have grown too old.
    return true;
  }
}

void Peer::FlushStagedPackets() {
  while (auto c = queue.staged.TryPop()) device->DropOutboundContainer(*c);
}

void Device::EncryptContainer(QueueOutboundElementsContainer* elems) {
  const std::size_t mtu =
      static_cast<std::size_t>(std::max(0, tun_.mtu.load(std::memory_order_relaxed)));
  const std::size_t count = elems->elems.size();
  // Each thread seals its batches through its own job list.
  thread_local std::vector<noise::AeadJob> jobs;
  jobs.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    QueueOutboundElement* elem = elems->elems[k];
    PrefetchAhead(elems->elems, k);
    std::uint8_t* buf = elem->buffer->data;
    noise::StoreLE32(buf, kMessageTransportType);
    noise::StoreLE32(buf + 4, elem->keypair->remote_index);
    noise::StoreLE64(buf + 8, elem->nonce);
    std::size_t len = elem->packet.size();
    const std::size_t pad = PaddedSize(len, mtu);
    std::fill(buf + kMessageTransportOffsetContent + len,
              buf + kMessageTransportOffsetContent + len + pad, 0);
    len += pad;
    std::span<std::uint8_t> plain(buf + kMessageTransportOffsetContent, len);
    // The rest of the buffer is free: the cipher may end on a whole block in it.
    const std::size_t used = kMessageTransportOffsetContent + len + noise::kAeadTagSize;
    jobs[k] = {elem->nonce, std::span<std::uint8_t>(plain.data(), len + noise::kAeadTagSize), plain,
               false, used < kMaxMessageSize ? kMaxMessageSize - used : 0};
    elem->packet =
        std::span<std::uint8_t>(buf, kMessageTransportOffsetContent + len + noise::kAeadTagSize);
  }
  // A container's packets were all numbered under its one keypair: one batch, keyed once.
  if (count > 0 && elems->elems[0]->keypair->send.SealBatch(jobs) != count) {
    // A packet the cipher did not seal holds its plaintext: it never goes out.
    std::size_t dropped = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (jobs[k].ok) continue;
      noise::SecureZero(jobs[k].dst);
      elems->elems[k]->packet = {};
      ++dropped;
    }
    Errorf("Failed to seal %d outbound packets: dropped", static_cast<int>(dropped));
  }
  std::shared_ptr<Peer> peer = elems->peer;  // the container may be recycled once released
  elems->processed.release();
  peer->KickSequentialSender();
}

void Device::RoutineEncryption(int id) {
  Verbosef("Routine: encryption worker %d - started", id);
  QueueOutboundElementsContainer* elems = nullptr;
  while (queue_.encryption.Pop(elems)) EncryptContainer(elems);
  Verbosef("Routine: encryption worker %d - stopped", id);
}

void Peer::SequentialSend(std::span<QueueOutboundElementsContainer* const> batch) {
  if (!is_running.load()) {
    for (QueueOutboundElementsContainer* elems : batch) device->DropOutboundContainer(elems);
    return;
  }
  thread_local std::vector<std::span<std::uint8_t>> bufs;
  bufs.clear();
  bool data_sent = false;
  for (QueueOutboundElementsContainer* elems : batch) {
    for (QueueOutboundElement* elem : elems->elems) {
      if (elem->packet.empty()) continue;  // not sealed
      if (elem->packet.size() > kMessageKeepaliveSize) data_sent = true;
      bufs.push_back(elem->packet);
    }
  }
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  base::Error err = bufs.empty() ? base::Error() : SendBuffers(bufs);
  // The session's age is checked right after the send, before the data timer is armed: the
  // timer then marks a send that is done with its checks.
  if (!err) KeepKeyFreshSending();
  if (data_sent) TimersDataSent();
  for (QueueOutboundElementsContainer* elems : batch) device->DropOutboundContainer(elems);
  if (err) device->Errorf("%v - Failed to send data packets: %v", *this, err);
}

void Peer::KeepKeyFreshSending() {
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (!keypair) return;
  const std::uint64_t nonce = keypair->send_nonce.load();
  if (nonce > kRekeyAfterMessages ||
      (keypair->is_initiator && device->clock().Now() - keypair->created > kRekeyAfterTime))
    (void)SendHandshakeInitiation(false);
}

void Peer::SendKeepalive() {
  if (queue.staged.Size() == 0 && is_running.load()) {
    QueueOutboundElement* elem = device->NewOutboundElement();
    elem->packet = std::span<std::uint8_t>(elem->buffer->data + kMessageTransportOffsetContent, 0);
    QueueOutboundElementsContainer* c = device->GetOutboundElementsContainer();
    c->elems.push_back(elem);
    if (queue.staged.TryPush(c)) {
      device->Verbosef("%v - Sending keepalive packet", *this);
    } else {
      device->DropOutboundContainer(c);
    }
  }
  SendStagedPackets();
}

base::Error Peer::SendHandshakeInitiation(bool is_retry) {
  if (!is_retry) timers.handshake_attempts.store(0);
  {
    std::shared_lock lock(handshake.mutex);
    if (device->clock().Now() - handshake.last_sent_handshake < kRekeyTimeout) return {};
  }
  {
    std::unique_lock lock(handshake.mutex);
    const auto now = device->clock().Now();
    if (now - handshake.last_sent_handshake < kRekeyTimeout) return {};
    handshake.last_sent_handshake = now;
  }
  device->Verbosef("%v - Sending handshake initiation", *this);
  auto msg = device->CreateMessageInitiation(*this);
  if (!msg) {
    device->Errorf("%v - Failed to create initiation message: %v", *this, msg.error());
    return msg.error();
  }
  std::array<std::uint8_t, kMessageInitiationSize> packet;
  msg->Marshal(packet);
  cookie_generator.AddMacs(packet);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  const std::span<std::uint8_t> one[] = {packet};
  base::Error err = SendBuffers(one);
  if (err) device->Errorf("%v - Failed to send handshake initiation: %v", *this, err);
  TimersHandshakeInitiated();
  return err;
}

base::Error Peer::SendHandshakeInitiationTo(std::string_view endpoint_text) {
  std::shared_lock net(device->net_.mu);
  if (device->IsClosed() || !device->net_.bind) return base::Error::New("device closed");
  auto ep = device->net_.bind->ParseEndpoint(endpoint_text);
  if (!ep) return ep.error();
  timers.handshake_attempts.store(0);
  {
    std::unique_lock lock(handshake.mutex);
    handshake.last_sent_handshake = device->clock().Now();
  }
  auto msg = device->CreateMessageInitiation(*this);
  if (!msg) return msg.error();
  std::array<std::uint8_t, kMessageInitiationSize> packet;
  msg->Marshal(packet);
  cookie_generator.AddMacs(packet);
  const std::span<std::uint8_t> one[] = {packet};
  base::Error err = device->net_.bind->Send(one, *ep);
  TimersHandshakeInitiated();
  return err;
}

base::Error Peer::SendHandshakeResponse() {
  {
    std::unique_lock lock(handshake.mutex);
    handshake.last_sent_handshake = device->clock().Now();
  }
  device->Verbosef("%v - Sending handshake response", *this);
  auto msg = device->CreateMessageResponse(*this);
  if (!msg) {
    device->Errorf("%v - Failed to create response message: %v", *this, msg.error());
    return msg.error();
  }
  std::array<std::uint8_t, kMessageResponseSize> packet;
  msg->Marshal(packet);
  cookie_generator.AddMacs(packet);
  if (base::Error err = BeginSymmetricSession()) {
    device->Errorf("%v - Failed to derive keypair: %v", *this, err);
    return err;
  }
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  const std::span<std::uint8_t> one[] = {packet};
  base::Error err = SendBuffers(one);
  if (err) device->Errorf("%v - Failed to send handshake response: %v", *this, err);
  return err;
}

base::Error Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  Verbosef("Sending cookie response for denied handshake message for %v",
           elem.endpoint.DstToString());
  const std::uint32_t sender = noise::LoadLE32(elem.packet.data() + 4);
  std::uint8_t src[18];
  const std::size_t n = elem.endpoint.DstToBytes(src);
  auto reply =
      cookie_checker_.CreateReply(elem.packet, sender, std::span<const std::uint8_t>(src, n));
  if (!reply) {
    Errorf("Failed to create cookie reply: %v", reply.error());
    return reply.error();
  }
  std::array<std::uint8_t, kMessageCookieReplySize> packet;
  reply->Marshal(packet);
  const std::span<std::uint8_t> one[] = {packet};
  (void)net_.bind->Send(one, elem.endpoint);
  return {};
}

}  // namespace corvane::wireguard::device
