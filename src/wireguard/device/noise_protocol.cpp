// The Noise IKpsk2 handshake as WireGuard runs it: initiation and response messages, the
// session keypair and the rotation of previous, current and next keypairs.

#include "wireguard/device/device.h"

namespace corvane::wireguard::device {

namespace {

using noise::Digest;

const base::Error kInvalidPublicKey = base::Error::New("invalid public key");

std::span<const std::uint8_t> Bytes(const keys::KeyBytes& k) {
  return k;
}

// MixKey with the X25519 of priv and pub; false when the shared secret is zero.
bool MixDH(Digest& chain_key, const NoisePrivateKey& priv, const NoisePublicKey& pub) {
  auto ss = keys::SharedSecret(priv, pub);
  if (!ss) return false;
  noise::MixKey(chain_key, chain_key, *ss);
  noise::SecureZero(*ss);
  return true;
}

noise::AeadKey Key(const Digest& d) {
  noise::AeadKey k;
  std::copy(d.begin(), d.end(), k.begin());
  return k;
}

}  // namespace

std::string ToString(HandshakeState s) {
  switch (s) {
    case HandshakeState::kHandshakeZeroed:
      return "handshakeZeroed";
    case HandshakeState::kHandshakeInitiationCreated:
      return "handshakeInitiationCreated";
    case HandshakeState::kHandshakeInitiationConsumed:
      return "handshakeInitiationConsumed";
    case HandshakeState::kHandshakeResponseCreated:
      return "handshakeResponseCreated";
    case HandshakeState::kHandshakeResponseConsumed:
      return "handshakeResponseConsumed";
  }
  return base::Sprintf("Handshake(UNKNOWN:%d)", static_cast<int>(s));
}

void Handshake::Clear() {
  noise::SecureZero(localEphemeral.bytes);
  noise::SecureZero(remoteEphemeral.bytes);
  noise::SecureZero(chainKey);
  noise::SecureZero(hash);
  localIndex = 0;
  state = HandshakeState::kHandshakeZeroed;
}

base::Result<noise::MessageInitiation> Device::CreateMessageInitiation(Peer& peer) {
  std::shared_lock identity(static_identity_.mu);
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mutex);

  hs.hash = noise::InitialHash();
  hs.chainKey = noise::InitialChainKey();
  auto eph = keys::GenerateKey();
  if (!eph) return eph.error();
  hs.localEphemeral = *eph;
  noise::MixHash(hs.hash, hs.hash, Bytes(hs.remoteStatic.bytes));

  noise::MessageInitiation msg;
  msg.Type = kMessageInitiationType;
  msg.Ephemeral = hs.localEphemeral.Public().value().bytes;
  noise::MixKey(hs.chainKey, hs.chainKey, msg.Ephemeral);
  noise::MixHash(hs.hash, hs.hash, msg.Ephemeral);

  // Encrypt the static key.
  auto ss = keys::SharedSecret(hs.localEphemeral, hs.remoteStatic);
  if (!ss) return kInvalidPublicKey;
  Digest key;
  noise::KDF2(hs.chainKey, key, hs.chainKey, *ss);
  noise::SecureZero(*ss);
  (void)noise::Seal(Key(key), 0, msg.Static, Bytes(static_identity_.publicKey.bytes), hs.hash);
  noise::MixHash(hs.hash, hs.hash, msg.Static);

  // Encrypt the timestamp.
  if (noise::IsZero(hs.precomputedStaticStatic)) return kInvalidPublicKey;
  noise::KDF2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  const tai64n::Timestamp ts = tai64n::Now();
  (void)noise::Seal(Key(key), 0, msg.Timestamp, ts.bytes, hs.hash);
  noise::SecureZero(key);

  index_table_.Delete(hs.localIndex);
  auto index = index_table_.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index) return index.error();
  msg.Sender = *index;
  hs.localIndex = *index;

  noise::MixHash(hs.hash, hs.hash, msg.Timestamp);
  hs.state = HandshakeState::kHandshakeInitiationCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const noise::MessageInitiation& msg) {
  if (msg.Type != kMessageInitiationType) return nullptr;
  std::shared_lock identity(static_identity_.mu);

  Digest hash, chain_key;
  noise::MixHash(hash, noise::InitialHash(), Bytes(static_identity_.publicKey.bytes));
  noise::MixHash(hash, hash, msg.Ephemeral);
  noise::MixKey(chain_key, noise::InitialChainKey(), msg.Ephemeral);

  // Decrypt the static key.
  auto ss = keys::SharedSecret(static_identity_.privateKey, NoisePublicKey{msg.Ephemeral});
  if (!ss) return nullptr;
  Digest key;
  noise::KDF2(chain_key, key, chain_key, *ss);
  noise::SecureZero(*ss);
  NoisePublicKey peer_pk;
  if (!noise::Open(Key(key), 0, peer_pk.bytes, msg.Static, hash)) return nullptr;
  noise::MixHash(hash, hash, msg.Static);

  std::shared_ptr<Peer> peer = LookupPeer(peer_pk);
  if (!peer || !peer->isRunning.load()) return nullptr;
  Handshake& hs = peer->handshake;

  tai64n::Timestamp timestamp;
  bool replay = false, flood = false;
  {
    std::shared_lock lock(hs.mutex);
    if (noise::IsZero(hs.precomputedStaticStatic)) return nullptr;
    noise::KDF2(chain_key, key, chain_key, hs.precomputedStaticStatic);
    if (!noise::Open(Key(key), 0, timestamp.bytes, msg.Timestamp, hash)) return nullptr;
    noise::MixHash(hash, hash, msg.Timestamp);
    replay = !timestamp.After(hs.lastTimestamp);
    flood = clock().Now() - hs.lastInitiationConsumption <= kHandshakeInitationRate;
  }
  noise::SecureZero(key);
  if (replay) {
    Verbosef("%v - ConsumeMessageInitiation: handshake replay @ %v", *peer, timestamp.String());
    return nullptr;
  }
  if (flood) {
    Verbosef("%v - ConsumeMessageInitiation: handshake flood", *peer);
    return nullptr;
  }

  {
    std::unique_lock lock(hs.mutex);
    hs.hash = hash;
    hs.chainKey = chain_key;
    hs.remoteIndex = msg.Sender;
    hs.remoteEphemeral = NoisePublicKey{msg.Ephemeral};
    if (timestamp.After(hs.lastTimestamp)) hs.lastTimestamp = timestamp;
    const auto now = clock().Now();
    if (now > hs.lastInitiationConsumption) hs.lastInitiationConsumption = now;
    hs.state = HandshakeState::kHandshakeInitiationConsumed;
  }
  noise::SecureZero(hash);
  noise::SecureZero(chain_key);
  return peer;
}

base::Result<noise::MessageResponse> Device::CreateMessageResponse(Peer& peer) {
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mutex);
  if (hs.state != HandshakeState::kHandshakeInitiationConsumed)
    return base::Error::New("handshake initiation must be consumed first");

  index_table_.Delete(hs.localIndex);
  auto index = index_table_.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index) return index.error();
  hs.localIndex = *index;

  noise::MessageResponse msg;
  msg.Type = kMessageResponseType;
  msg.Sender = hs.localIndex;
  msg.Receiver = hs.remoteIndex;

  auto eph = keys::GenerateKey();
  if (!eph) return eph.error();
  hs.localEphemeral = *eph;
  msg.Ephemeral = hs.localEphemeral.Public().value().bytes;
  noise::MixHash(hs.hash, hs.hash, msg.Ephemeral);
  noise::MixKey(hs.chainKey, hs.chainKey, msg.Ephemeral);

  if (!MixDH(hs.chainKey, hs.localEphemeral, hs.remoteEphemeral)) return kInvalidPublicKey;
  if (!MixDH(hs.chainKey, hs.localEphemeral, hs.remoteStatic)) return kInvalidPublicKey;

  Digest tau, key;
  noise::KDF3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey.bytes);
  noise::MixHash(hs.hash, hs.hash, tau);
  (void)noise::Seal(Key(key), 0, msg.Empty, {}, hs.hash);
  noise::MixHash(hs.hash, hs.hash, msg.Empty);
  noise::SecureZero(tau);
  noise::SecureZero(key);

  hs.state = HandshakeState::kHandshakeResponseCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageResponse(const noise::MessageResponse& msg) {
  if (msg.Type != kMessageResponseType) return nullptr;
  IndexTableEntry entry = index_table_.Lookup(msg.Receiver);
  if (!entry.handshake || !entry.peer) return nullptr;
  Handshake& hs = *entry.handshake;

  Digest hash, chain_key;
  {
    std::shared_lock identity(static_identity_.mu);
    std::shared_lock lock(hs.mutex);
    if (hs.state != HandshakeState::kHandshakeInitiationCreated) return nullptr;
    hash = hs.hash;
    chain_key = hs.chainKey;
    noise::MixHash(hash, hash, msg.Ephemeral);
    noise::MixKey(chain_key, chain_key, msg.Ephemeral);
    const NoisePublicKey eph{msg.Ephemeral};
    if (!MixDH(chain_key, hs.localEphemeral, eph)) return nullptr;
    if (!MixDH(chain_key, static_identity_.privateKey, eph)) return nullptr;

    Digest tau, key;
    noise::KDF3(chain_key, tau, key, chain_key, hs.presharedKey.bytes);
    noise::MixHash(hash, hash, tau);
    std::array<std::uint8_t, 0> empty{};
    const bool ok = noise::Open(Key(key), 0, empty, msg.Empty, hash);
    noise::SecureZero(tau);
    noise::SecureZero(key);
    if (!ok) return nullptr;
    noise::MixHash(hash, hash, msg.Empty);
  }
  {
    std::unique_lock lock(hs.mutex);
    hs.hash = hash;
    hs.chainKey = chain_key;
    hs.remoteIndex = msg.Sender;
    hs.state = HandshakeState::kHandshakeResponseConsumed;
  }
  noise::SecureZero(hash);
  noise::SecureZero(chain_key);
  return entry.peer;
}

base::Error Peer::BeginSymmetricSession() {
  Handshake& hs = handshake;
  std::unique_lock lock(hs.mutex);

  Digest send_key, recv_key;
  bool is_initiator;
  if (hs.state == HandshakeState::kHandshakeResponseConsumed) {
    noise::KDF2(send_key, recv_key, hs.chainKey, {});
    is_initiator = true;
  } else if (hs.state == HandshakeState::kHandshakeResponseCreated) {
    noise::KDF2(recv_key, send_key, hs.chainKey, {});
    is_initiator = false;
  } else {
    return base::Errorf("invalid state for keypair derivation: %v", ToString(hs.state));
  }

  noise::SecureZero(hs.chainKey);
  noise::SecureZero(hs.hash);
  noise::SecureZero(hs.localEphemeral.bytes);
  hs.state = HandshakeState::kHandshakeZeroed;

  auto keypair = std::make_shared<Keypair>();
  keypair->send.SetKey(Key(send_key));
  keypair->receive.SetKey(Key(recv_key));
  noise::SecureZero(send_key);
  noise::SecureZero(recv_key);
  keypair->created = device->clock().Now();
  keypair->replayFilter.Reset();
  keypair->isInitiator = is_initiator;
  keypair->localIndex = hs.localIndex;
  keypair->remoteIndex = hs.remoteIndex;

  device->index_table_.SwapIndexForKeypair(hs.localIndex, keypair);
  hs.localIndex = 0;

  std::unique_lock kp_lock(keypairs.mu);
  std::shared_ptr<Keypair> previous = keypairs.previous;
  std::shared_ptr<Keypair> next = keypairs.next.load();
  std::shared_ptr<Keypair> current = keypairs.current;
  if (is_initiator) {
    if (next) {
      keypairs.StoreNext(nullptr);
      keypairs.previous = next;
      device->DeleteKeypair(current);
    } else {
      keypairs.previous = current;
    }
    device->DeleteKeypair(previous);
    keypairs.current = keypair;
  } else {
    keypairs.StoreNext(keypair);
    device->DeleteKeypair(next);
    keypairs.previous.reset();
    device->DeleteKeypair(previous);
  }
  return {};
}

bool Peer::ReceivedWithKeypair(Keypair* kp) {
  if (keypairs.nextRaw.load(std::memory_order_acquire) != kp) return false;
  std::unique_lock lock(keypairs.mu);
  std::shared_ptr<Keypair> next = keypairs.next.load();
  if (next.get() != kp) return false;
  device->DeleteKeypair(keypairs.previous);
  keypairs.previous = keypairs.current;
  keypairs.current = next;
  keypairs.StoreNext(nullptr);
  return true;
}

}  // namespace corvane::wireguard::device
