// The send path: TUN reader, staging, encryption workers, the in-order sender, and the
// handshake and keepalive messages.

#include <unordered_map>

#include "wireguard/device/device.h"

namespace corvane::wireguard::device {

namespace {

// Padding to a multiple of 16, capped at the MTU for the last unit of the packet.
std::size_t PaddedSize(std::size_t size, std::size_t mtu) {
  if (mtu == 0) return ((size + PaddingMultiple - 1) & ~(PaddingMultiple - 1)) - size;
  std::size_t last = size;
  if (size > mtu) last = size % mtu;
  std::size_t padded = (last + PaddingMultiple - 1) & ~(PaddingMultiple - 1);
  if (padded > mtu) padded = mtu;
  return padded - last;
}

}  // namespace

std::size_t calculatePaddingSize(std::size_t size, std::size_t mtu) {
  return PaddedSize(size, mtu);
}

void Device::RoutineReadFromTUN(int queue) {
  Verbosef("Routine: TUN reader - started");
  const int batch = BatchSize();
  std::vector<QueueOutboundElement*> elems(static_cast<std::size_t>(batch));
  std::vector<std::span<std::uint8_t>> bufs(static_cast<std::size_t>(batch));
  std::vector<int> sizes(static_cast<std::size_t>(batch));
  for (int i = 0; i < batch; ++i) {
    elems[i] = NewOutboundElement();
    bufs[i] = std::span<std::uint8_t>(elems[i]->buffer->data, MaxMessageSize);
  }
  std::unordered_map<Peer*, QueueOutboundElementsContainer*> byPeer;
  byPeer.reserve(static_cast<std::size_t>(batch));
  std::vector<int> taken;  // slots whose element went into a container
  std::vector<QueueOutboundElement*> fresh;
  taken.reserve(static_cast<std::size_t>(batch));
  // What the direct sends give back, kept for the next batch: no pool (and no lock shared
  // with the other pipelines) on the steady path.
  std::vector<QueueOutboundElement*> spare;
  std::vector<QueueOutboundElementsContainer*> spareContainers;

  base::Error readErr;
  for (;;) {
    tun::IOResult r = tun_.device->ReadQueue(queue, bufs, sizes, MessageTransportOffsetContent);
    {
      auto table = allowedips_.Read();
      for (int i = 0; i < r.n; ++i) {
        if (sizes[i] <= 0) continue;
        QueueOutboundElement* elem = elems[i];
        elem->packet = std::span<std::uint8_t>(elem->buffer->data + MessageTransportOffsetContent,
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
        auto [it, fresh] = byPeer.try_emplace(peer, nullptr);
        if (fresh) {
          if (spareContainers.empty()) {
            it->second = GetOutboundElementsContainer();
          } else {
            it->second = spareContainers.back();
            spareContainers.pop_back();
          }
        }
        it->second->elems.push_back(elem);
        taken.push_back(i);
      }
    }
    for (auto& [peer, container] : byPeer) {
      if (!peer->isRunning.load()) {
        DropOutboundContainer(container);
      } else if (peer->SendDirect(container, queue)) {
        for (QueueOutboundElement* e : container->elems) {
          e->packet = {};
          e->keypair = nullptr;
          e->peer = nullptr;
          spare.push_back(e);
        }
        container->elems.clear();
        spareContainers.push_back(container);
      } else {
        peer->StagePackets(container);
        peer->SendStagedPackets();
      }
    }
    byPeer.clear();
    // The slots whose elements went on get the spare ones first (as many as were sent
    // directly), fresh ones from the pools for the rest.
    if (!taken.empty()) {
      const std::size_t reused = std::min(spare.size(), taken.size());
      fresh.assign(spare.end() - static_cast<std::ptrdiff_t>(reused), spare.end());
      spare.resize(spare.size() - reused);
      if (taken.size() > reused) {
        fresh.resize(taken.size());
        NewOutboundElements(std::span(fresh).subspan(reused));
      }
      for (std::size_t k = 0; k < taken.size(); ++k) {
        const auto i = static_cast<std::size_t>(taken[k]);
        elems[i] = fresh[k];
        bufs[i] = std::span<std::uint8_t>(elems[i]->buffer->data, MaxMessageSize);
      }
      taken.clear();
    }
    if (r.err) {
      if (r.err.Is(tun::ErrSegmentOverflow)) {
        Verbosef("Dropped some packets from multi-segment read: %v", r.err);
        continue;
      }
      readErr = r.err;
      break;
    }
  }
  if (!isClosed()) {
    if (!readErr.Is(tun::ErrDeviceClosed))
      Errorf("Failed to read packet from TUN device: %v", readErr);
    std::lock_guard lock(closeThreadsMu_);
    closers_.emplace_back([this] { Close(); });
  }
  spare.insert(spare.end(), elems.begin(), elems.end());
  for (QueueOutboundElement* e : spare) {
    PutMessageBuffer(e->buffer);
    PutOutboundElement(e);
  }
  for (QueueOutboundElementsContainer* c : spareContainers) PutOutboundElementsContainer(c);
  Verbosef("Routine: TUN reader - stopped");
  state_.stopping.Done();
}

bool Peer::EnterDirect() {
  directUsers_.fetch_add(1, std::memory_order_seq_cst);
  if (isRunning.load(std::memory_order_seq_cst)) return true;
  LeaveDirect();
  return false;
}

void Peer::LeaveDirect() {
  if (directUsers_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      idleWaiters_.load(std::memory_order_seq_cst) != 0)
    base::FutexWake(directUsers_, base::kFutexWakeAll);
}

bool Peer::SendDirect(QueueOutboundElementsContainer* elems, int pipeline) {
  // Anything on the staged path was read earlier, by this pipeline or another: going around
  // it could put a flow's packets out of order.
  if (slowPending_.load(std::memory_order_acquire) != 0 || !device->isUp()) return false;
  if (!EnterDirect()) return true;  // stopped meanwhile: the packets are dropped
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  const std::size_t count = elems->elems.size();
  std::uint64_t first = 0;
  bool fresh = keypair && device->clock().Now() - keypair->created < RejectAfterTime;
  if (fresh) {
    first = keypair->sendNonce.fetch_add(count);
    if (first >= RejectAfterMessages || count > RejectAfterMessages - first) {
      // The session is used up: the staged path starts the handshake.
      keypair->sendNonce.store(RejectAfterMessages);
      fresh = false;
    }
  }
  if (!fresh) {
    LeaveDirect();
    return false;
  }
  for (std::size_t k = 0; k < count; ++k) {
    QueueOutboundElement* elem = elems->elems[k];
    elem->peer = this;
    elem->nonce = first + k;
    elem->keypair = keypair.get();
  }
  device->SealContainer(elems);
  thread_local std::vector<std::span<std::uint8_t>> bufs;
  bufs.clear();
  bool dataSent = false;
  for (QueueOutboundElement* elem : elems->elems) {
    if (elem->packet.size() > MessageKeepaliveSize) dataSent = true;
    bufs.push_back(elem->packet);
  }
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  base::Error err = SendBuffers(bufs, pipeline);
  if (dataSent) timersDataSent();
  if (err) {
    device->Errorf("%v - Failed to send data packets: %v", *this, err);
  } else {
    keepKeyFreshSending();
  }
  LeaveDirect();
  return true;
}

void Peer::StagePackets(QueueOutboundElementsContainer* elems) {
  if (!elems->stagedBy) {
    elems->stagedBy = this;
    slowPending_.fetch_add(1, std::memory_order_acq_rel);
  }
  for (;;) {
    if (queue.staged.TryPush(elems)) return;
    // Full: the newest packets win.
    if (auto old = queue.staged.TryPop()) device->DropOutboundContainer(*old);
  }
}

void Peer::SendStagedPackets() {
  for (;;) {
    if (queue.staged.Size() == 0 || !device->isUp()) return;
    std::shared_ptr<Keypair> keypair = keypairs.Current();
    if (!keypair || keypair->sendNonce.load() >= RejectAfterMessages ||
        device->clock().Now() - keypair->created >= RejectAfterTime) {
      (void)SendHandshakeInitiation(false);
      return;
    }
    if (!SendStagedWith(keypair)) return;
  }
}

bool Peer::SendStagedWith(const std::shared_ptr<Keypair>& keypair) {
  for (;;) {
    QueueOutboundElementsContainer* overflow = nullptr;
    QueueOutboundElementsContainer* elems = nullptr;
    {
      // Several threads send what is staged (the send pipelines, the receiver after a
      // handshake, timers): numbering a batch and queueing it for the in-order sender is one
      // step, or a batch numbered later could be queued before an earlier one of the same
      // flow. The sealing is not: the in-order sender keeps the queue's order.
      std::lock_guard order(stagedSendMu_);
      auto next = queue.staged.TryPop();
      if (!next) return false;
      elems = *next;
      std::size_t kept = 0;
      for (QueueOutboundElement* elem : elems->elems) {
        elem->peer = this;
        elem->nonce = keypair->sendNonce.fetch_add(1);
        if (elem->nonce < RejectAfterMessages) {
          elem->keypair = keypair.get();
          elems->elems[kept++] = elem;
        } else {
          keypair->sendNonce.store(RejectAfterMessages);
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
      device->outboundInflight_.Acquire(static_cast<std::int64_t>(kept));
      if (!isRunning.load()) {
        device->DropOutboundContainer(elems);
        if (overflow) return true;
        continue;
      }
      queue.outbound.Push(elems);
    }
    device->EncryptContainer(elems);
    if (overflow) return true;
  }
}

void Peer::FlushStagedPackets() {
  while (auto c = queue.staged.TryPop()) device->DropOutboundContainer(*c);
}

void Device::SealContainer(QueueOutboundElementsContainer* elems) {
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
    noise::StoreLE32(buf, MessageTransportType);
    noise::StoreLE32(buf + 4, elem->keypair->remoteIndex);
    noise::StoreLE64(buf + 8, elem->nonce);
    std::size_t len = elem->packet.size();
    const std::size_t pad = PaddedSize(len, mtu);
    std::fill(buf + MessageTransportOffsetContent + len,
              buf + MessageTransportOffsetContent + len + pad, 0);
    len += pad;
    std::span<std::uint8_t> plain(buf + MessageTransportOffsetContent, len);
    jobs[k] = {elem->nonce, std::span<std::uint8_t>(plain.data(), len + noise::kAeadTagSize),
               plain};
    elem->packet =
        std::span<std::uint8_t>(buf, MessageTransportOffsetContent + len + noise::kAeadTagSize);
  }
  // A container's packets were all numbered under its one keypair: one batch, keyed once.
  if (count > 0) (void)elems->elems[0]->keypair->send.SealBatch(jobs);
}

void Device::EncryptContainer(QueueOutboundElementsContainer* elems) {
  SealContainer(elems);
  std::shared_ptr<Peer> peer = elems->peer;  // the container may be recycled once released
  elems->processed.release();
  peer->KickSequentialSender();
}

void Peer::SequentialSend(std::span<QueueOutboundElementsContainer* const> batch) {
  if (!isRunning.load()) {
    for (QueueOutboundElementsContainer* elems : batch) device->DropOutboundContainer(elems);
    return;
  }
  thread_local std::vector<std::span<std::uint8_t>> bufs;
  bufs.clear();
  bool dataSent = false;
  for (QueueOutboundElementsContainer* elems : batch) {
    for (QueueOutboundElement* elem : elems->elems) {
      if (elem->packet.size() > MessageKeepaliveSize) dataSent = true;
      bufs.push_back(elem->packet);
    }
  }
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  base::Error err = SendBuffers(bufs);
  if (dataSent) timersDataSent();
  for (QueueOutboundElementsContainer* elems : batch) device->DropOutboundContainer(elems);
  if (err) {
    device->Errorf("%v - Failed to send data packets: %v", *this, err);
    return;
  }
  keepKeyFreshSending();
}

void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (!keypair) return;
  const std::uint64_t nonce = keypair->sendNonce.load();
  if (nonce > RekeyAfterMessages ||
      (keypair->isInitiator && device->clock().Now() - keypair->created > RekeyAfterTime))
    (void)SendHandshakeInitiation(false);
}

void Peer::SendKeepalive() {
  if (queue.staged.Size() == 0 && isRunning.load()) {
    QueueOutboundElement* elem = device->NewOutboundElement();
    elem->packet = std::span<std::uint8_t>(elem->buffer->data + MessageTransportOffsetContent, 0);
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

base::Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) timers.handshakeAttempts.store(0);
  {
    std::shared_lock lock(handshake.mutex);
    if (device->clock().Now() - handshake.lastSentHandshake < RekeyTimeout) return {};
  }
  {
    std::unique_lock lock(handshake.mutex);
    const auto now = device->clock().Now();
    if (now - handshake.lastSentHandshake < RekeyTimeout) return {};
    handshake.lastSentHandshake = now;
  }
  device->Verbosef("%v - Sending handshake initiation", *this);
  auto msg = device->CreateMessageInitiation(*this);
  if (!msg) {
    device->Errorf("%v - Failed to create initiation message: %v", *this, msg.error());
    return msg.error();
  }
  std::array<std::uint8_t, MessageInitiationSize> packet;
  msg->Marshal(packet);
  cookieGenerator.AddMacs(packet);
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const std::span<std::uint8_t> one[] = {packet};
  base::Error err = SendBuffers(one);
  if (err) device->Errorf("%v - Failed to send handshake initiation: %v", *this, err);
  timersHandshakeInitiated();
  return err;
}

base::Error Peer::SendHandshakeInitiationTo(std::string_view endpointText) {
  std::shared_lock net(device->net_.mu);
  if (device->isClosed() || !device->net_.bind) return base::Error::New("device closed");
  auto ep = device->net_.bind->ParseEndpoint(endpointText);
  if (!ep) return ep.error();
  timers.handshakeAttempts.store(0);
  {
    std::unique_lock lock(handshake.mutex);
    handshake.lastSentHandshake = device->clock().Now();
  }
  auto msg = device->CreateMessageInitiation(*this);
  if (!msg) return msg.error();
  std::array<std::uint8_t, MessageInitiationSize> packet;
  msg->Marshal(packet);
  cookieGenerator.AddMacs(packet);
  const std::span<std::uint8_t> one[] = {packet};
  base::Error err = device->net_.bind->Send(one, *ep);
  timersHandshakeInitiated();
  return err;
}

base::Error Peer::SendHandshakeResponse() {
  {
    std::unique_lock lock(handshake.mutex);
    handshake.lastSentHandshake = device->clock().Now();
  }
  device->Verbosef("%v - Sending handshake response", *this);
  auto msg = device->CreateMessageResponse(*this);
  if (!msg) {
    device->Errorf("%v - Failed to create response message: %v", *this, msg.error());
    return msg.error();
  }
  std::array<std::uint8_t, MessageResponseSize> packet;
  msg->Marshal(packet);
  cookieGenerator.AddMacs(packet);
  if (base::Error err = BeginSymmetricSession()) {
    device->Errorf("%v - Failed to derive keypair: %v", *this, err);
    return err;
  }
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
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
      cookieChecker_.CreateReply(elem.packet, sender, std::span<const std::uint8_t>(src, n));
  if (!reply) {
    Errorf("Failed to create cookie reply: %v", reply.error());
    return reply.error();
  }
  std::array<std::uint8_t, MessageCookieReplySize> packet;
  reply->Marshal(packet);
  const std::span<std::uint8_t> one[] = {packet};
  (void)net_.bind->Send(one, elem.endpoint);
  return {};
}

}  // namespace corvane::wireguard::device
