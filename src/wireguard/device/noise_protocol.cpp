// The Noise IKpsk2 handshake as WireGuard runs it: initiation and response messages, the
// session keypair and the rotation of previous, current and next keypairs.

#include "wireguard/device/device.h"

namespace corvane::wireguard::device {

namespace {

using noise::Digest;

const base::Error kInvalidPublicKey = base::Error::New("invalid public key");

// Lets a fixed-size key be passed where the noise functions take a span of bytes; the view is
// valid only as long as k lives.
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

// Copies the whole digest, so an AeadKey must be at least as long as a Digest.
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
  // Reached only by a value outside the enum: 7 gives "Handshake(UNKNOWN:7)".
  return base::Sprintf("Handshake(UNKNOWN:%d)", static_cast<int>(s));
}

// The static keys, preshared key and last_timestamp stay, so a later handshake can start from them
// and an old initiation is still recognised as a replay.
void Handshake::Clear() {
  noise::SecureZero(local_ephemeral.bytes);
  noise::SecureZero(remote_ephemeral.bytes);
  noise::SecureZero(chain_key);
  noise::SecureZero(hash);
  local_index = 0;
  state = HandshakeState::kHandshakeZeroed;
}

// Builds the message while advancing the peer's own hash and chain key, which
// ConsumeMessageResponse later continues from. The static identity lock is taken before the
// handshake lock, here as in the consuming methods; keep that order.
base::Result<noise::MessageInitiation> Device::CreateMessageInitiation(Peer& peer) {
  std::shared_lock identity(static_identity_.mu);
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mutex);

  hs.hash = noise::InitialHash();
  hs.chain_key = noise::InitialChainKey();
  auto eph = keys::GenerateKey();
  if (!eph) return eph.error();
  hs.local_ephemeral = *eph;
  // The responder starts its hash from its own public key, so the two hashes agree only if the
  // message was made for that responder.
  noise::MixHash(hs.hash, hs.hash, Bytes(hs.remote_static.bytes));

  noise::MessageInitiation msg;
  msg.type = kMessageInitiationType;
  msg.ephemeral = hs.local_ephemeral.Public().value().bytes;
  noise::MixKey(hs.chain_key, hs.chain_key, msg.ephemeral);
  noise::MixHash(hs.hash, hs.hash, msg.ephemeral);

  // Encrypt the static key.
  auto ss = keys::SharedSecret(hs.local_ephemeral, hs.remote_static);
  if (!ss) return kInvalidPublicKey;
  Digest key;
  // Gives a new chain key and a key used for one Seal. It depends on an ephemeral made for this
  // message, which is why the counter can be 0 each time.
  noise::KDF2(hs.chain_key, key, hs.chain_key, *ss);
  noise::SecureZero(*ss);
  (void)noise::Seal(Key(key), 0, msg.encrypted_static, Bytes(static_identity_.public_key.bytes),
                    hs.hash);
  // The ciphertext is hashed, not the plaintext, so the receiver can repeat the step from the
  // message alone.
  noise::MixHash(hs.hash, hs.hash, msg.encrypted_static);

  // Encrypt the timestamp.
  if (noise::IsZero(hs.precomputed_static_static)) return kInvalidPublicKey;
  // Mixing in the secret of the two static keys shows the responder that the sender holds its
  // static private key; having it precomputed saves an X25519 per handshake.
  noise::KDF2(hs.chain_key, key, hs.chain_key, hs.precomputed_static_static);
  const tai64n::Timestamp ts = tai64n::Now();
  (void)noise::Seal(Key(key), 0, msg.timestamp, ts.bytes, hs.hash);
  noise::SecureZero(key);

  // The old index goes first, so a late response to an earlier initiation no longer finds this
  // handshake. Index 0 is never handed out and stands for having none.
  index_table_.Delete(hs.local_index);
  auto index = index_table_.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index) return index.error();
  msg.sender = *index;
  hs.local_index = *index;

  noise::MixHash(hs.hash, hs.hash, msg.timestamp);
  hs.state = HandshakeState::kHandshakeInitiationCreated;
  return msg;
}

// Works on local copies of hash and chain key and writes to the peer's handshake only after the
// last check, so a refused message leaves it as it was. Null means refused, whatever the reason.
std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const noise::MessageInitiation& msg) {
  if (msg.type != kMessageInitiationType) return nullptr;
  std::shared_lock identity(static_identity_.mu);

  Digest hash, chain_key;
  noise::MixHash(hash, noise::InitialHash(), Bytes(static_identity_.public_key.bytes));
  noise::MixHash(hash, hash, msg.ephemeral);
  noise::MixKey(chain_key, noise::InitialChainKey(), msg.ephemeral);

  // Decrypt the static key.
  auto ss = keys::SharedSecret(static_identity_.private_key, NoisePublicKey{msg.ephemeral});
  if (!ss) return nullptr;
  Digest key;
  noise::KDF2(chain_key, key, chain_key, *ss);
  noise::SecureZero(*ss);
  NoisePublicKey peer_pk;
  if (!noise::Open(Key(key), 0, peer_pk.bytes, msg.encrypted_static, hash)) return nullptr;
  noise::MixHash(hash, hash, msg.encrypted_static);

  // The sender's identity is known only now that its static key has been decrypted; it must belong
  // to a configured, running peer.
  std::shared_ptr<Peer> peer = LookupPeer(peer_pk);
  if (!peer || !peer->is_running.load()) return nullptr;
  Handshake& hs = peer->handshake;

  tai64n::Timestamp timestamp;
  bool replay = false, flood = false;
  {
    // Reading needs only the shared lock. It is released before the update below, so what is
    // tested here can have changed by then.
    std::shared_lock lock(hs.mutex);
    if (noise::IsZero(hs.precomputed_static_static)) return nullptr;
    noise::KDF2(chain_key, key, chain_key, hs.precomputed_static_static);
    if (!noise::Open(Key(key), 0, timestamp.bytes, msg.timestamp, hash)) return nullptr;
    noise::MixHash(hash, hash, msg.timestamp);
    // The timestamp must be strictly newer: one equal to the last accepted counts as a replay.
    replay = !timestamp.After(hs.last_timestamp);
    // A gap of exactly kHandshakeInitationRate is still a flood.
    flood = clock().Now() - hs.last_initiation_consumption <= kHandshakeInitationRate;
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
    // Two copies of one initiation taken by two workers at once both pass the check above:
    // the second would answer again and replace the keypair the peer takes from the first.
    if (!timestamp.After(hs.last_timestamp)) return nullptr;
    hs.hash = hash;
    hs.chain_key = chain_key;
    // CreateMessageResponse puts this index in the receiver field, which is how the initiator
    // finds its handshake again.
    hs.remote_index = msg.sender;
    hs.remote_ephemeral = NoisePublicKey{msg.ephemeral};
    hs.last_timestamp = timestamp;
    const auto now = clock().Now();
    if (now > hs.last_initiation_consumption) hs.last_initiation_consumption = now;
    hs.state = HandshakeState::kHandshakeInitiationConsumed;
  }
  noise::SecureZero(hash);
  noise::SecureZero(chain_key);
  return peer;
}

// Continues from the hash and chain key that ConsumeMessageInitiation stored, hence the state
// check.
base::Result<noise::MessageResponse> Device::CreateMessageResponse(Peer& peer) {
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mutex);
  if (hs.state != HandshakeState::kHandshakeInitiationConsumed)
    return base::Error::New("handshake initiation must be consumed first");

  // If we had an initiation of our own pending with this peer, this drops its index, and the
  // response to it is then refused.
  index_table_.Delete(hs.local_index);
  auto index = index_table_.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index) return index.error();
  hs.local_index = *index;

  noise::MessageResponse msg;
  msg.type = kMessageResponseType;
  msg.sender = hs.local_index;
  msg.receiver = hs.remote_index;

  auto eph = keys::GenerateKey();
  if (!eph) return eph.error();
  hs.local_ephemeral = *eph;
  msg.ephemeral = hs.local_ephemeral.Public().value().bytes;
  noise::MixHash(hs.hash, hs.hash, msg.ephemeral);
  noise::MixKey(hs.chain_key, hs.chain_key, msg.ephemeral);

  // The first secret comes from both ephemerals, the second ties the session to the initiator's
  // static key. ConsumeMessageResponse must mix them in the same order.
  if (!MixDH(hs.chain_key, hs.local_ephemeral, hs.remote_ephemeral)) return kInvalidPublicKey;
  if (!MixDH(hs.chain_key, hs.local_ephemeral, hs.remote_static)) return kInvalidPublicKey;

  Digest tau, key;
  // The preshared key enters the chain key, the hash (through tau) and the sealing key, so a peer
  // with a different one fails to open msg.empty.
  noise::KDF3(hs.chain_key, tau, key, hs.chain_key, hs.preshared_key.bytes);
  noise::MixHash(hs.hash, hs.hash, tau);
  (void)noise::Seal(Key(key), 0, msg.empty, {}, hs.hash);
  noise::MixHash(hs.hash, hs.hash, msg.empty);
  noise::SecureZero(tau);
  noise::SecureZero(key);

  hs.state = HandshakeState::kHandshakeResponseCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageResponse(const noise::MessageResponse& msg) {
  if (msg.type != kMessageResponseType) return nullptr;
  // The entry's shared pointer keeps the peer alive, and with it the handshake that
  // entry.handshake points into.
  IndexTableEntry entry = index_table_.Lookup(msg.receiver);
  if (!entry.handshake || !entry.peer) return nullptr;
  Handshake& hs = *entry.handshake;

  Digest hash, chain_key;
  {
    std::shared_lock identity(static_identity_.mu);
    std::shared_lock lock(hs.mutex);
    if (hs.state != HandshakeState::kHandshakeInitiationCreated) return nullptr;
    // Copies again: a forged response must not spoil the pending handshake, which can still accept
    // the real one.
    hash = hs.hash;
    chain_key = hs.chain_key;
    noise::MixHash(hash, hash, msg.ephemeral);
    noise::MixKey(chain_key, chain_key, msg.ephemeral);
    const NoisePublicKey eph{msg.ephemeral};
    // Mirrors the responder's two steps: each side combines its own private key with the other's
    // public key and gets the same secret.
    if (!MixDH(chain_key, hs.local_ephemeral, eph)) return nullptr;
    if (!MixDH(chain_key, static_identity_.private_key, eph)) return nullptr;

    Digest tau, key;
    noise::KDF3(chain_key, tau, key, chain_key, hs.preshared_key.bytes);
    noise::MixHash(hash, hash, tau);
    std::array<std::uint8_t, 0> empty{};
    // There is no plaintext; opening only checks the tag, which proves that both ends derived the
    // same key.
    const bool ok = noise::Open(Key(key), 0, empty, msg.empty, hash);
    noise::SecureZero(tau);
    noise::SecureZero(key);
    if (!ok) return nullptr;
    noise::MixHash(hash, hash, msg.empty);
  }
  {
    std::unique_lock lock(hs.mutex);
    // Another handshake worker may have taken the peer's initiation meanwhile (both ends
    // initiating at once) and answered it, replacing our index: this response then belongs to
    // a handshake that is gone, and the keypair made from it would carry no index the peer's
    // packets could find.
    if (hs.state != HandshakeState::kHandshakeInitiationCreated || hs.local_index != msg.receiver)
      return nullptr;
    hs.hash = hash;
    hs.chain_key = chain_key;
    hs.remote_index = msg.sender;
    hs.state = HandshakeState::kHandshakeResponseConsumed;
  }
  noise::SecureZero(hash);
  noise::SecureZero(chain_key);
  return entry.peer;
}

// Turns a finished handshake, in either role, into a keypair and rotates it in. Takes the
// handshake lock, then the keypairs lock, so the caller may hold neither.
base::Error Peer::BeginSymmetricSession() {
  Handshake& hs = handshake;
  std::unique_lock lock(hs.mutex);

  Digest send_key, recv_key;
  bool is_initiator;
  if (hs.state == HandshakeState::kHandshakeResponseConsumed) {
    noise::KDF2(send_key, recv_key, hs.chain_key, {});
    is_initiator = true;
  } else if (hs.state == HandshakeState::kHandshakeResponseCreated) {
    // Outputs swapped against the initiator's case: the first key carries initiator to responder
    // on both ends, the second the way back.
    noise::KDF2(recv_key, send_key, hs.chain_key, {});
    is_initiator = false;
  } else {
    return base::Errorf("invalid state for keypair derivation: %v", ToString(hs.state));
  }

  // With the secrets wiped and the state zeroed, a second call returns the error above instead of
  // deriving the same keys with a nonce counter starting again at 0.
  noise::SecureZero(hs.chain_key);
  noise::SecureZero(hs.hash);
  noise::SecureZero(hs.local_ephemeral.bytes);
  hs.state = HandshakeState::kHandshakeZeroed;

  auto keypair = std::make_shared<Keypair>();
  keypair->send.SetKey(Key(send_key));
  keypair->receive.SetKey(Key(recv_key));
  noise::SecureZero(send_key);
  noise::SecureZero(recv_key);
  keypair->created = device->clock().Now();
  keypair->replay_filter.Reset();
  keypair->is_initiator = is_initiator;
  keypair->local_index = hs.local_index;
  keypair->remote_index = hs.remote_index;

  // The peer already addresses us by this index, so the keypair takes it over. The keypair must be
  // complete here, since receiving threads can find it from now on.
  device->index_table_.SwapIndexForKeypair(hs.local_index, keypair);
  // The index now belongs to the keypair; left here, the next handshake's Delete would remove the
  // keypair's entry.
  hs.local_index = 0;

  std::unique_lock kp_lock(keypairs.mu);
  std::shared_ptr<Keypair> previous = keypairs.previous;
  std::shared_ptr<Keypair> next = keypairs.next.load();
  std::shared_ptr<Keypair> current = keypairs.current;
  if (is_initiator) {
    // With previous A, current B, next C and new D, the result is previous C, current D, and A and
    // B are deleted. Without C, B becomes previous and only A is deleted.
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
    // The responder can't yet know that its response arrived, so D waits as next and B stays
    // current for sending; A and C are deleted. ReceivedWithKeypair promotes D.
    keypairs.StoreNext(keypair);
    device->DeleteKeypair(next);
    keypairs.previous.reset();
    device->DeleteKeypair(previous);
  }
  return {};
}

// Makes the waiting keypair current once a packet has arrived under it, which proves that the
// initiator has the keys. True only for the call that did the promotion.
bool Peer::ReceivedWithKeypair(Keypair* kp) {
  // Spares packets of an established session the lock; the pointer is only compared, never
  // followed.
  if (keypairs.next_raw.load(std::memory_order_acquire) != kp) return false;
  std::unique_lock lock(keypairs.mu);
  std::shared_ptr<Keypair> next = keypairs.next.load();
  // Two threads can pass the test above with the same keypair; the second finds next already
  // changed and leaves the rotation alone.
  if (next.get() != kp) return false;
  device->DeleteKeypair(keypairs.previous);
  // The old current keypair is kept so that packets still under way with it can be opened.
  keypairs.previous = keypairs.current;
  keypairs.current = next;
  keypairs.StoreNext(nullptr);
  return true;
}

}  // namespace corvane::wireguard::device
