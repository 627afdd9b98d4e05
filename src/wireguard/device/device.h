#pragma once
// One WireGuard interface: the tunnel device, the UDP bind, the static identity, the peers,
// the handshake machinery and the worker threads that move packets between them.
//
// Threads: one encryption, one decryption and one handshake worker per logical processor, one
// TUN reader, one TUN event thread and one receive thread per receive function of the bind.
// A peer's in-order stages (the sequential sender and receiver) are not threads: whichever
// worker finishes the batch at the head of a peer's queue runs them, so a device with tens of
// thousands of peers needs no thread per peer. Peer timers run on a shared timer queue.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/sync.h"
#include "base/timer.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/allowedips.h"
#include "wireguard/device/constants.h"
#include "wireguard/device/pools.h"
#include "wireguard/device/turns.h"
#include "wireguard/keys/keys.h"
#include "wireguard/noise/aead.h"
#include "wireguard/noise/cookie.h"
#include "wireguard/noise/messages.h"
#include "wireguard/noise/noise.h"
#include "wireguard/ratelimiter/ratelimiter.h"
#include "wireguard/replay/replay.h"
#include "wireguard/tai64n/tai64n.h"
#include "wireguard/tun/tun.h"

namespace corvane::wireguard::device {

using NoisePublicKey = keys::PublicKey;
using NoisePrivateKey = keys::PrivateKey;
struct NoisePresharedKey {
  keys::KeyBytes bytes{};
  bool IsZero() const;
};

class Device;
class Peer;

// Asks for the first two cache lines of a packet: its IP and transport headers and the TCP
// options that run into the second line. A batch's packets were opened on other processors;
// asking for all of them before reading any lets their misses overlap.
inline void PrefetchHeaders(const std::uint8_t* packet) {
  __builtin_prefetch(packet);
  __builtin_prefetch(packet + 63);
}

// Bytes of zero padding for a packet of size bytes at tunnel MTU mtu.
std::size_t CalculatePaddingSize(std::size_t size, std::size_t mtu);

// The device's two logging functions; each gets the format and its arguments, so an adapter
// can pick the peer and the error out. A null function drops the call without formatting.
struct Logger {
  using Logf = std::function<void(std::string_view format, std::span<const base::FormatArg> args)>;
  Logf verbosef;
  Logf errorf;
};

enum class DeviceState : std::uint32_t {
  kDeviceStateDown = 0,
  kDeviceStateUp = 1,
  kDeviceStateClosed = 2
};
std::string ToString(DeviceState s);

enum class HandshakeState : int {
  kHandshakeZeroed = 0,
  kHandshakeInitiationCreated = 1,
  kHandshakeInitiationConsumed = 2,
  kHandshakeResponseCreated = 3,
  kHandshakeResponseConsumed = 4,
};
std::string ToString(HandshakeState s);

struct Handshake {
  HandshakeState state = HandshakeState::kHandshakeZeroed;
  std::shared_mutex mutex;
  noise::Digest hash{};
  noise::Digest chain_key{};
  NoisePresharedKey preshared_key;
  NoisePrivateKey local_ephemeral;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  NoisePublicKey remote_static;
  NoisePublicKey remote_ephemeral;
  keys::KeyBytes precomputed_static_static{};
  tai64n::Timestamp last_timestamp{};
  base::MonoTime last_initiation_consumption{};
  base::MonoTime last_sent_handshake{};

  // Zeroes the ephemeral keys, chain key and hash; index 0; state zeroed. The caller holds
  // the lock and has removed the local index from the index table.
  void Clear();
};

class Keypair {
 public:
  std::atomic<std::uint64_t> send_nonce{0};
  noise::Aead send;
  noise::Aead receive;
  replay::Filter replay_filter;
  bool is_initiator = false;
  base::MonoTime created{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

class Keypairs {
 public:
  std::shared_mutex mu;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;
  base::AtomicSharedPtr<Keypair> next;
  // The raw pointer of `next`, for the receive path's lock-free test.
  std::atomic<Keypair*> next_raw{nullptr};

  std::shared_ptr<Keypair> Current() {
    std::shared_lock lock(mu);
    return current;
  }
  void StoreNext(std::shared_ptr<Keypair> kp) {
    next_raw.store(kp.get(), std::memory_order_release);
    next.store(std::move(kp));
  }
};

struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  void Init();
  // A fresh random index (never 0, which means "no index") for the peer's handshake.
  base::Result<std::uint32_t> NewIndexForHandshake(const std::shared_ptr<Peer>& peer,
                                                   Handshake* hs);
  void SwapIndexForKeypair(std::uint32_t index, const std::shared_ptr<Keypair>& keypair);
  IndexTableEntry Lookup(std::uint32_t index) const;
  // The keypair and its peer for a transport message, without copying the entry's peer.
  std::shared_ptr<Keypair> LookupKeypair(std::uint32_t index, Peer** peer) const;
  void Delete(std::uint32_t index);
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, IndexTableEntry> table_;
};

// One protocol timer of a peer: Mod, Del, DelSync and IsPending with the guarantees the
// protocol needs (a timer cancelled after it fired does not run its handler; DelSync waits
// for a running handler).
class Timer {
 public:
  Timer(base::TimerQueue& queue, std::function<void()> handler);
  void Mod(base::Duration d);
  void Del();
  void DelSync();
  bool IsPending();

 private:
  void Expired();
  std::function<void()> handler_;
  std::shared_mutex modifying_lock_;
  std::mutex running_lock_;
  bool is_pending_ = false;
  base::Timer timer_;  // last: destroyed first, so no expiry runs on a dead object
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device* device, const NoisePublicKey& pk);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::atomic<bool> is_running{false};
  Keypairs keypairs;
  Handshake handshake;
  Device* const device;
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::int64_t> last_handshake_nano{0};

  struct {
    std::mutex mu;
    conn::Endpoint val;  // invalid when none
    bool clear_src_on_tx = false;
  } endpoint;

  struct {
    std::unique_ptr<Timer> retransmit_handshake, send_keepalive, new_handshake, zero_key_material,
        persistent_keepalive;
    std::atomic<std::uint32_t> handshake_attempts{0};
    std::atomic<bool> need_another_keepalive{false};
    std::atomic<bool> sent_last_minute_handshake{false};
  } timers;

  struct {
    std::mutex mu;
    bool removed = false;  // by Retire: Start does nothing any more
  } state;

  struct {
    base::BoundedQueue<QueueOutboundElementsContainer*> staged{kQueueStagedSize};
    PeerQueue<QueueOutboundElementsContainer> outbound{kQueueOutboundSize};
    PeerQueue<QueueInboundElementsContainer> inbound{kQueueInboundSize};
  } queue;

  noise::CookieGenerator cookie_generator;
  std::atomic<std::uint32_t> persistent_keepalive_interval{0};

  // "peer(abcd…wxyz)" from the Base64 form of the public key.
  std::string String() const;

  void Start();
  void Stop();
  // Stops the peer for good once it has left the device's peer list: a Start that raced with
  // the removal does nothing.
  void Retire();
  base::Error SendBuffers(conn::Buffers buffers);
  void ZeroAndFlushAll();
  void ExpireCurrentKeypairs();
  void SetEndpointFromPacket(const conn::Endpoint& ep);
  void MarkEndpointSrcForClearing();

  // Send path.
  void SendKeepalive();
  base::Error SendHandshakeInitiation(bool is_retry);
  base::Error SendHandshakeInitiationTo(std::string_view endpoint);
  base::Error SendHandshakeResponse();
  void KeepKeyFreshSending();
  void StagePackets(QueueOutboundElementsContainer* elems);
  // With encrypt_later, the batches queued for the in-order sender are left there for the
  // caller to encrypt (EncryptContainer) instead of being encrypted or handed to a worker.
  using Deferred = std::vector<QueueOutboundElementsContainer*>;
  void SendStagedPackets(Deferred* encrypt_later = nullptr);
  // Numbers and queues the next staged batch with keypair; false when nothing was staged.
  bool SendStagedWith(const std::shared_ptr<Keypair>& keypair, Deferred* encrypt_later);
  void FlushStagedPackets();

  // Receive path.
  void KeepKeyFreshReceiving();
  base::Error BeginSymmetricSession();
  bool ReceivedWithKeypair(Keypair* kp);

  // Timers.
  bool TimersActive() const;
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersAnyAuthenticatedPacketTraversal();
  void TimersInit();
  void TimersStart();
  void TimersStop();

  // Runs the in-order stages when a worker has finished a batch of this peer.
  void KickSequentialSender();
  void KickSequentialReceiver();

 private:
  friend class Device;
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();

  // In-order stages: 0 idle, 1 running, 2 running and asked to look again.
  template <class Drain>
  void Kick(std::atomic<std::uint32_t>& sched, Drain drain);
  void WaitIdle(std::atomic<std::uint32_t>& sched);
  void DrainSequentialSender();
  void DrainSequentialReceiver();
  // Sends the packets of batches taken in order from the outbound queue in one go.
  void SequentialSend(std::span<QueueOutboundElementsContainer* const> batch);
  void SequentialReceive(QueueInboundElementsContainer* elems);
  // The TUN writes of the in-order receiver, in lanes spread over the TUN queues. A flow
  // always takes the same lane, and each lane writes in the receiver's order, so a flow's
  // packets stay in order (and on one queue) while different flows are written in parallel
  // by whichever threads come by.
  struct WriteLane {
    std::mutex mu;
    std::vector<QueueInboundElementsContainer*> pending;
    std::vector<QueueInboundElementsContainer*> draining;  // the lane's drainer's alone
    std::atomic<int> queued{0};
    std::atomic<std::uint32_t> sched{0};
  };
  void KickWriteLanes();
  void DrainWriteLane(int lane);
  // Drains every lane and waits until none is writing.
  void SettleWriteLanes();
  std::atomic<std::uint32_t> sender_sched_{0};
  std::atomic<std::uint32_t> receiver_sched_{0};
  // Threads in WaitIdle: a stage that goes idle wakes them only when there are any.
  std::atomic<int> idle_waiters_{0};
  const int lane_count_;
  std::unique_ptr<WriteLane[]> lanes_;
  // Keeps the numbering of staged packets and their order in the outbound queue one and the
  // same when several threads send what is staged.
  std::mutex staged_send_mu_;
};

class Device {
 public:
  struct Options {
    // Timers of the peers; the process default when null. Tests pass one on a manual clock.
    base::TimerQueue* timers = nullptr;
    // Workers per kind; when 0, one per processor the process may use, less one for the TUN
    // reader and the receive thread (at least one).
    int workers = 0;
  };

  static std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun_device,
                                           std::shared_ptr<conn::Bind> bind, Logger logger,
                                           Options options);
  static std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun_device,
                                           std::shared_ptr<conn::Bind> bind, Logger logger) {
    return NewDevice(std::move(tun_device), std::move(bind), std::move(logger), Options{});
  }
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  base::Error Up();
  base::Error Down();
  bool IsUp() const { return DeviceStateNow() == DeviceState::kDeviceStateUp; }
  bool IsClosed() const { return DeviceStateNow() == DeviceState::kDeviceStateClosed; }
  DeviceState DeviceStateNow() const {
    return static_cast<DeviceState>(state_.state.load(std::memory_order_acquire));
  }
  bool IsUnderLoad();
  base::Error SetPrivateKey(const NoisePrivateKey& key);
  int BatchSize() const;
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  base::Error BindUpdate();
  base::Error BindSetMark(std::uint32_t mark);
  base::Error BindClose();
  void Close();
  // Blocks until Close has finished.
  void Wait();
  bool WaitFor(base::Duration d);

  std::uint16_t ListenPort() {
    std::shared_lock lock(net_.mu);
    return net_.port;
  }
  void SetListenPort(std::uint16_t port) {
    std::unique_lock lock(net_.mu);
    net_.port = port;
  }
  std::uint32_t Fwmark() {
    std::shared_lock lock(net_.mu);
    return net_.fwmark;
  }
  int MTU() const { return tun_.mtu.load(std::memory_order_relaxed); }
  // The TUN's queues, each with its own reader.
  int TunQueues() const { return std::max(1, tun_.device->Queues()); }
  // The write lanes of each peer (every peer has its own): one per TUN queue, and at least
  // one per thread taking turns at a receive function, so that as many flows can be written
  // at once; up to a bound. Lane i writes to queue i % TunQueues().
  int WriteLanes() const {
    return std::min(std::max(TunQueues(), ReceiversPerFunction()), kMaxWriteLanes);
  }
  static constexpr int kMaxWriteLanes = 16;
  NoisePrivateKey PrivateKey() {
    std::shared_lock lock(static_identity_.mu);
    return static_identity_.private_key;
  }
  NoisePublicKey PublicKey() {
    std::shared_lock lock(static_identity_.mu);
    return static_identity_.public_key;
  }
  std::size_t PeerCount() {
    std::shared_lock lock(peers_.mu);
    return peers_.key_map.size();
  }
  // Every peer, for reading the configuration.
  std::vector<std::shared_ptr<Peer>> Peers();
  AllowedIPs& Allowedips() { return allowedips_; }
  std::shared_mutex& IpcMutex() { return ipc_mutex_; }
  base::Clock& clock() const { return timers_->clock(); }
  base::TimerQueue& timer_queue() const { return *timers_; }
  const std::shared_ptr<conn::Bind>& Bind() const { return net_.bind; }
  std::shared_mutex& NetLock() { return net_.mu; }
  int WorkerCount() const { return workers_; }
  // Threads per receive function: one per worker, but two where there are two processors or
  // more and so only one worker (one thread receives while the other decrypts: with two
  // processors a device, 60 % more than one thread handing batches to the worker); up to a
  // bound.
  int ReceiversPerFunction() const {
    return std::clamp(workers_, std::min(2, processors_), kMaxReceiversPerFunction);
  }
  // Receiving (or reading) and queueing a batch takes about a third of the time its crypto
  // does, so beyond a few threads more would only wait for their turn.
  static constexpr int kMaxReceiversPerFunction = 4;
  // Threads that take part in the turns at a queue while it has no backlog: one reads while
  // the other seals or opens its batch.
  static constexpr int kLeastTakers = 2;
  // Threads per TUN queue: as many as per receive function, spread over the queues.
  int ReadersPerQueue() const {
    return std::clamp(ReceiversPerFunction() / TunQueues(), 1, kMaxReceiversPerFunction);
  }

  // The configuration protocol (see uapi.h for its error).
  base::Error IpcSetOperation(std::string_view text);
  base::Error IpcGetOperation(std::string& out);
  base::Result<std::string> IpcGet();

  // Handshake messages.
  base::Result<noise::MessageInitiation> CreateMessageInitiation(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageInitiation(const noise::MessageInitiation& msg);
  base::Result<noise::MessageResponse> CreateMessageResponse(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageResponse(const noise::MessageResponse& msg);
  base::Error SendHandshakeCookie(const QueueHandshakeElement& elem);
  void DeleteKeypair(const std::shared_ptr<Keypair>& kp);

  // Pools.
  MessageBuffer* GetMessageBuffer() { return pool_.message_buffers.Get(); }
  void PutMessageBuffer(MessageBuffer* b) { pool_.message_buffers.Put(b); }
  QueueInboundElement* GetInboundElement() { return pool_.inbound_elements.Get(); }
  void PutInboundElement(QueueInboundElement* e);
  QueueOutboundElement* GetOutboundElement() { return pool_.outbound_elements.Get(); }
  void PutOutboundElement(QueueOutboundElement* e);
  QueueOutboundElement* NewOutboundElement();
  // Fills out with fresh elements, each with its buffer; one lock per pool for all of them.
  void NewOutboundElements(std::span<QueueOutboundElement*> out);
  QueueInboundElementsContainer* GetInboundElementsContainer();
  void PutInboundElementsContainer(QueueInboundElementsContainer* c);
  QueueOutboundElementsContainer* GetOutboundElementsContainer();
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c);
  // Returns a container with every element and buffer it holds.
  void DropOutboundContainer(QueueOutboundElementsContainer* c);
  void DropInboundContainer(QueueInboundElementsContainer* c);
  void FlushOutboundQueue(PeerQueue<QueueOutboundElementsContainer>& q);
  void FlushInboundQueue(PeerQueue<QueueInboundElementsContainer>& q);
  std::uint32_t InboundElementsOutstanding() const { return pool_.inbound_elements.Outstanding(); }
  std::int64_t InflightCount() const { return outbound_inflight_.Count(); }

  // Logging through the device's Logger.
  template <class... A>
  void Verbosef(std::string_view format, const A&... args) const {
    if (!log_.verbosef) return;
    const base::FormatArg list[] = {base::FormatArg(args)..., base::FormatArg(0)};
    log_.verbosef(format, std::span<const base::FormatArg>(list, sizeof...(A)));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    if (!log_.errorf) return;
    const base::FormatArg list[] = {base::FormatArg(args)..., base::FormatArg(0)};
    log_.errorf(format, std::span<const base::FormatArg>(list, sizeof...(A)));
  }

 private:
  friend class Peer;
  Device(std::shared_ptr<tun::Device> tun_device, std::shared_ptr<conn::Bind> bind, Logger logger,
         Options options);
  void Start();
  base::Error ChangeState(DeviceState want);
  base::Error UpLocked();
  base::Error DownLocked();
  base::Error CloseBindLocked();
  void PopulatePools();

  struct IpcSetPeer;
  base::Error IpcSetLocked(std::string_view text);
  base::Error HandleDeviceLine(std::string_view key, std::string_view value);
  base::Error HandlePublicKeyLine(IpcSetPeer& peer, std::string_view value);
  base::Error HandlePeerLine(IpcSetPeer& peer, std::string_view key, std::string_view value);

  void RoutineTUNEventReader();
  // One of the threads that take turns reading a TUN queue. With several (turn is then
  // theirs to share), each reads, stages and numbers a batch in its turn and encrypts it
  // itself after, while the next thread reads: the packets are sealed on the processor they
  // were read to; `taker` is its place among them, and only as many take part as the queue's
  // backlog needs (see Turns). Alone, it hands large batches to the workers.
  void RoutineReadFromTUN(int queue, std::shared_ptr<Turns> turn, int taker);
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  // The work of one container, done by a worker or, for small batches, by the thread that
  // queued it (a hand-over to another thread costs more than the crypto of a few packets).
  // Either way the peer's in-order stage then runs on that thread; it never waits for the
  // network lock, so a receive thread may run it while a rebind waits for that thread.
  void EncryptContainer(QueueOutboundElementsContainer* elems);
  void DecryptContainer(QueueInboundElementsContainer* elems);
  void RoutineHandshake(int id);
  // One of the threads that take turns on a receive function. With several (turn is then
  // theirs to share), each receives and queues a batch in its turn and decrypts it itself
  // after: the packets are opened where the kernel just put them, with no hand-over to a
  // worker, while the next thread is already receiving; `taker` as for the TUN readers.
  // Alone, it hands batches to workers.
  void RoutineReceiveIncoming(int batch_size, conn::ReceiveFunc recv, std::shared_ptr<Turns> turn,
                              int taker);
  void HandleHandshakeElement(QueueHandshakeElement& elem);

  struct {
    std::atomic<std::uint32_t> state{0};
    base::WaitGroup stopping;
    std::mutex mu;
  } state_;

  struct {
    base::WaitGroup stopping;
    std::shared_mutex mu;
    std::shared_ptr<conn::Bind> bind;
    std::uint16_t port = 0;
    std::uint32_t fwmark = 0;
    std::vector<std::thread> receivers;
  } net_;

  struct {
    std::shared_mutex mu;
    NoisePrivateKey private_key;
    NoisePublicKey public_key;
  } static_identity_;

  struct {
    std::shared_mutex mu;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>> key_map;
  } peers_;

  struct {
    std::atomic<std::int64_t> under_load_until{0};  // monotonic nanoseconds
    ratelimiter::Ratelimiter limiter;
  } rate_;

  AllowedIPs allowedips_;
  IndexTable index_table_;
  noise::CookieChecker cookie_checker_;
  InflightLimiter outbound_inflight_;

  struct Pools {
    WaitPool<QueueInboundElementsContainer> inbound_elements_container;
    WaitPool<QueueOutboundElementsContainer> outbound_elements_container;
    WaitPool<MessageBuffer> message_buffers;
    WaitPool<QueueInboundElement> inbound_elements;
    WaitPool<QueueOutboundElement> outbound_elements;
    explicit Pools(int batch);
  };
  Pools pool_;

  struct {
    DeviceQueue<QueueOutboundElementsContainer*> encryption{kQueueOutboundSize};
    DeviceQueue<QueueInboundElementsContainer*> decryption{kQueueInboundSize};
    DeviceQueue<QueueHandshakeElement> handshake{kQueueHandshakeSize};
  } queue_;

  struct {
    std::shared_ptr<tun::Device> device;
    std::atomic<std::int32_t> mtu{0};
  } tun_;

  std::shared_mutex ipc_mutex_;
  base::Notify closed_;
  std::atomic<bool> closed_fired_{false};
  Logger log_;
  base::TimerQueue* timers_;
  int workers_ = 1;
  int processors_ = 1;                // usable when the device was made
  std::vector<std::thread> threads_;  // workers, TUN reader, event reader
  // Batches of at most this many packets are sealed or opened by the thread that has them.
  static constexpr std::size_t kInlineBatch = 8;
  template <class Container>
  static std::size_t Packets(const std::vector<Container*>& containers) {
    std::size_t n = 0;
    for (const Container* c : containers) n += c->elems.size();
    return n;
  }
  std::mutex close_threads_mu_;
  std::vector<std::thread> closers_;  // Close called from the TUN reader
};

}  // namespace corvane::wireguard::device
