/*
 * Runs the life of a WireGuard device, from starting its threads to closing it, and owns what
 * those threads share: the peer list, the static identity, the index table and the element pools.
 * Up and Down go through ChangeState, which opens or closes the UDP bind together with its receive
 * threads and then starts or stops the peers. Threads that feed a queue are counted as holders of
 * it before they are created, and Close drops the device's own holds last. Where locks nest, the
 * state mutex comes first, and the static identity is taken before the peer list, which comes
 * before the handshake locks. Peers are stopped with the list unlocked, working from a copy of it.
 */
#include "wireguard/device/device.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.h"

namespace corvane::wireguard::device {

namespace {

// Together with the wait below this bounds the retrying at 20 x 10 ms, about 200 ms, during which
// BindUpdate keeps the bind locked.
constexpr int kBusyPortRetries = 20;
constexpr std::chrono::milliseconds kBusyPortWait{10};

// Names show in top -H, perf and gdb; the kernel keeps at most 15 bytes.
void NameThread(const char* prefix, int n) {
  // Room for 15 bytes and the terminator. snprintf cuts a longer name to fit, where
  // pthread_setname_np would reject it and leave the thread with its old name.
  char name[16];
  if (n > 0)
    std::snprintf(name, sizeof name, "%s%d", prefix, n);
  else
    std::snprintf(name, sizeof name, "%s", prefix);
  ::pthread_setname_np(::pthread_self(), name);
}

// A plain integer lets the under-load deadline live in an atomic and be compared without a lock.
std::int64_t MonoNanos(base::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool NoisePresharedKey::IsZero() const {
  return noise::IsZero(bytes);
}

std::string ToString(DeviceState s) {
  switch (s) {
    case DeviceState::kDeviceStateDown:
      return "down";
    case DeviceState::kDeviceStateUp:
      return "up";
    case DeviceState::kDeviceStateClosed:
      return "closed";
  }
  // Reached only by a value that no case names; 7, for example, prints as deviceState(7).
  return base::Sprintf("deviceState(%d)", static_cast<std::uint32_t>(s));
}

// Each container reserves room for a full batch when it is first made. Clearing a vector keeps its
// capacity, so a recycled container takes another batch without allocating.
Device::Pools::Pools(int batch)
    : inbound_elements_container(0,
                                 [batch] {
                                   auto c = std::make_unique<QueueInboundElementsContainer>();
                                   c->elems.reserve(static_cast<std::size_t>(batch));
                                   return c;
                                 }),
      outbound_elements_container(0,
                                  [batch] {
                                    auto c = std::make_unique<QueueOutboundElementsContainer>();
                                    c->elems.reserve(static_cast<std::size_t>(batch));
                                    return c;
                                  }),
      message_buffers(0, [] { return std::make_unique<MessageBuffer>(); }),
      inbound_elements(kInboundElementsCap, [] { return std::make_unique<QueueInboundElement>(); }),
      outbound_elements(0, [] { return std::make_unique<QueueOutboundElement>(); }) {}

// The batch size is read from the parameters because the members receive them only in the body,
// where they are moved away. A missing bind or TUN device counts as a batch of 1.
Device::Device(std::shared_ptr<tun::Device> tun_device, std::shared_ptr<conn::Bind> bind,
               Logger logger, Options options)
    : pool_(std::max(bind ? bind->BatchSize() : 1, tun_device ? tun_device->BatchSize() : 1)),
      log_(std::move(logger)),
      timers_(options.timers ? options.timers : &base::TimerQueue::Default()) {
  net_.bind = std::move(bind);
  tun_.device = std::move(tun_device);
  // The reader and the receive thread are the stages every packet passes one at a time: a
  // worker on every processor preempts them, and the whole path waits. Leaving them one
  // processor measured 8-10 % faster with four processors a device.
  processors_ = base::UsableProcessors();
  // A positive option wins; otherwise four usable processors give three workers, and a single
  // processor still gives one.
  workers_ = options.workers > 0 ? options.workers : std::max(1, processors_ - 1);
}

std::unique_ptr<Device> Device::NewDevice(std::shared_ptr<tun::Device> tun_device,
                                          std::shared_ptr<conn::Bind> bind, Logger logger,
                                          Options options) {
  std::unique_ptr<Device> d(
      new Device(std::move(tun_device), std::move(bind), std::move(logger), options));
  // Threads start only once the constructor has returned, since they run on the finished object.
  d->Start();
  return d;
}

// The MTU, rate limiter, index table and outbound budget are set up first because the threads
// started below may use them at once.
void Device::Start() {
  auto mtu = tun_.device->MTU();
  if (!mtu) {
    Errorf("Trouble determining MTU, assuming default: %v", mtu.error());
    tun_.mtu.store(kDefaultMtu);
  } else {
    tun_.mtu.store(*mtu);
  }
  rate_.limiter.Init();
  index_table_.Init();
  PopulatePools();

  // Each handshake worker may send staged packets after a handshake, so each holds the
  // encryption queue.
  queue_.encryption.Hold(workers_);
  // Each number gets one thread of each kind, so three workers mean nine threads. Counting from 1
  // makes NameThread show the number, which it leaves out for 0.
  for (int i = 1; i <= workers_; ++i) {
    threads_.emplace_back([this, i] {
      NameThread("wg-encrypt", i);
      RoutineEncryption(i);
    });
    threads_.emplace_back([this, i] {
      NameThread("wg-decrypt", i);
      RoutineDecryption(i);
    });
    threads_.emplace_back([this, i] {
      NameThread("wg-handshake", i);
      RoutineHandshake(i);
    });
  }
  // One reader per TUN queue: the kernel keeps each flow on one queue, so flows are read in
  // parallel and each flow's packets in order.
  const int queues = TunQueues();
  const int per = ReadersPerQueue();
  // Counted before any reader exists, so a wait on this group cannot find it empty while readers
  // are still being created.
  state_.stopping.Add(queues * per);
  queue_.encryption.Hold(queues * per);
  for (int q = 0; q < queues; ++q) {
    // Readers of the same queue share one Turns object; a lone reader gets null. With two queues
    // of two readers, the second reader of the second queue is number 1 * 2 + 1 = 3.
    auto turn = per > 1 ? std::make_shared<Turns>(per, kLeastTakers) : nullptr;
    for (int t = 0; t < per; ++t) {
      threads_.emplace_back([this, q, t, per, turn] {
        NameThread("wg-tun-read", q * per + t);
        RoutineReadFromTUN(q, turn, t);
      });
    }
  }
  // This thread is left out of the stopping group: it may be blocked in Up or Down on the state
  // mutex, which Close holds while it waits for that group. The destructor joins it instead.
  threads_.emplace_back([this] {
    NameThread("wg-tun-events", 0);
    RoutineTUNEventReader();
  });
}

// Close comes first because it makes the threads' loops end; the joins then keep the members alive
// until no thread uses them. A thread cannot join itself, so the device must not be destroyed from
// one of its own threads.
Device::~Device() {
  Close();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard lock(close_threads_mu_);
  for (auto& t : closers_)
    if (t.joinable()) t.join();
}

void Device::PopulatePools() {
  outbound_inflight_.Init(kOutboundInflightMax);
}

int Device::BatchSize() const {
  int size = net_.bind ? net_.bind->BatchSize() : 1;
  return std::max(size, tun_.device->BatchSize());
}

base::Error Device::Up() {
  return ChangeState(DeviceState::kDeviceStateUp);
}
base::Error Device::Down() {
  return ChangeState(DeviceState::kDeviceStateDown);
}

// The state mutex is held for the whole transition, so transitions run one at a time. The new
// state is stored before the work because BindUpdate opens sockets only when IsUp says so. Asking
// for the current state, or for any state after closing, does nothing and returns no error.
base::Error Device::ChangeState(DeviceState want) {
  std::lock_guard lock(state_.mu);
  const DeviceState old = DeviceStateNow();
  if (old == DeviceState::kDeviceStateClosed) {
    Verbosef("Interface closed, ignored requested state %s", ToString(want));
    return {};
  }
  if (want == old) return {};
  base::Error err;
  if (want == DeviceState::kDeviceStateUp) {
    state_.state.store(static_cast<std::uint32_t>(DeviceState::kDeviceStateUp));
    err = UpLocked();
    // The bind may already be open when UpLocked fails, for instance when setting the mark failed,
    // so the full Down path runs. Its own result is dropped and the caller gets the first error.
    if (err) {
      state_.state.store(static_cast<std::uint32_t>(DeviceState::kDeviceStateDown));
      (void)DownLocked();
    }
  } else {
    state_.state.store(static_cast<std::uint32_t>(DeviceState::kDeviceStateDown));
    err = DownLocked();
  }
  Verbosef("Interface state was %s, requested %s, now %s", ToString(old), ToString(want),
           ToString(DeviceStateNow()));
  return err;
}

// The bind opens before the peers start, because a peer with a persistent keepalive sends its
// first one right here instead of waiting out an interval.
base::Error Device::UpLocked() {
  if (base::Error err = BindUpdate()) {
    Errorf("Unable to update bind: %v", err);
    return err;
  }
  // A configuration operation in progress finishes before the peers start.
  std::unique_lock ipc(ipc_mutex_);
  // Not under the peer list's lock: Start waits for a Stop in progress (see DownLocked).
  for (auto& peer : Peers()) {
    peer->Start();
    if (peer->persistent_keepalive_interval.load() != 0) peer->SendKeepalive();
  }
  return {};
}

// A failed bind close does not cut this short: the peers are stopped all the same and the error is
// returned at the end.
base::Error Device::DownLocked() {
  base::Error err = BindClose();
  if (err) Errorf("Bind close failed: %v", err);
  // Not under the peer list's lock: stopping a peer waits for its timer handlers, a handler
  // may wait for the static identity, and SetPrivateKey holds that while it waits for the list.
  // A peer removed meanwhile was retired and stays stopped.
  for (auto& peer : Peers()) peer->Stop();
  return err;
}

// The caller holds net_.mu. Closing the bind comes first so that blocked receive calls return;
// only then can the wait and the joins finish. Since the lock is kept throughout, a receive thread
// that waited for net_.mu would never be joined.
base::Error Device::CloseBindLocked() {
  base::Error err;
  if (net_.bind) err = net_.bind->Close();
  net_.stopping.Wait();
  for (auto& t : net_.receivers)
    if (t.joinable()) t.join();
  net_.receivers.clear();
  return err;
}

base::Error Device::BindUpdate() {
  std::unique_lock lock(net_.mu);
  // Read before the close, which empties the receiver list. Only a rebind of an open socket has
  // reason to wait for its own port to come free.
  const bool was_open = !net_.receivers.empty();
  if (base::Error err = CloseBindLocked()) return err;
  // On a device that is not up this leaves the bind closed; the stored port and mark take effect
  // at the next Up.
  if (!IsUp()) return {};
  auto opened = net_.bind->Open(net_.port);
  // A process forked a moment ago holds the socket just closed until it execs, so its port
  // is busy for that moment: taking another would change the port peers know.
  for (int i = 0; !opened && was_open && net_.port != 0 && i < kBusyPortRetries &&
                  opened.error().IsErrno(EADDRINUSE);
       ++i) {
    std::this_thread::sleep_for(kBusyPortWait);
    opened = net_.bind->Open(net_.port);
  }
  if (!opened) {
    // Forgets the port, so the next attempt asks for any free one instead of failing on the same
    // number again.
    net_.port = 0;
    return opened.error();
  }
  // Keeps the port actually obtained. After opening with 0, a later rebind therefore asks for the
  // same port again and peers can still reach it.
  net_.port = opened->port;
  // A mark belongs to a socket, so the newly opened ones need it set again.
  if (net_.fwmark != 0) {
    if (base::Error err = net_.bind->SetMark(net_.fwmark)) return err;
  }
  {
    std::shared_lock peers(peers_.mu);
    for (auto& [key, peer] : peers_.key_map) peer->MarkEndpointSrcForClearing();
  }
  const int per = ReceiversPerFunction();
  // Two receive functions with two threads each make four receivers. The group and both queues are
  // charged for all of them before the first one starts.
  const int k = static_cast<int>(opened->fns.size()) * per;
  net_.stopping.Add(k);
  queue_.decryption.Hold(k);
  queue_.handshake.Hold(k);
  const int batch = net_.bind->BatchSize();
  for (auto& fn : opened->fns) {
    auto turn = per > 1 ? std::make_shared<Turns>(per, kLeastTakers) : nullptr;
    for (int t = 0; t < per; ++t) {
      // For a function called v4 the first thread is named wg-recv-v4 and the second wg-recv-v4-1.
      // The lambda copies fn and turn because the loop variables are gone while the thread still
      // runs.
      net_.receivers.emplace_back([this, batch, fn, turn, t] {
        NameThread(("wg-recv-" + fn.pretty_name + (t > 0 ? "-" : "")).c_str(), t);
        RoutineReceiveIncoming(batch, fn, turn, t);
      });
    }
  }
  Verbosef("UDP bind has been updated");
  return {};
}

// The mark is stored even while the device is down, and BindUpdate applies it when it opens the
// sockets. The lock order, net_.mu before the peer list, matches BindUpdate.
base::Error Device::BindSetMark(std::uint32_t mark) {
  std::unique_lock lock(net_.mu);
  if (mark == net_.fwmark) return {};
  net_.fwmark = mark;
  if (IsUp() && net_.bind) {
    if (base::Error err = net_.bind->SetMark(mark)) return err;
  }
  std::shared_lock peers(peers_.mu);
  for (auto& [key, peer] : peers_.key_map) peer->MarkEndpointSrcForClearing();
  return {};
}

base::Error Device::BindClose() {
  std::unique_lock lock(net_.mu);
  return CloseBindLocked();
}

// Swaps the identity as one step: with the identity, the list and every listed peer's handshake
// locked, no handshake can mix the old private key with a new shared secret. Setting the same key
// again returns early and leaves sessions untouched.
base::Error Device::SetPrivateKey(const NoisePrivateKey& key) {
  std::vector<std::shared_ptr<Peer>> self_peers;
  {
    std::unique_lock identity(static_identity_.mu);
    if (noise::ConstantTimeEqual(key.bytes, static_identity_.private_key.bytes)) return {};
    std::unique_lock peers(peers_.mu);
    std::vector<std::shared_ptr<Peer>> locked;
    // Exclusive rather than shared: the precomputed secret is rewritten below, and nobody
    // waits for the static identity while holding a handshake lock.
    for (auto& [pk, peer] : peers_.key_map) {
      peer->handshake.mutex.lock();
      locked.push_back(peer);
    }
    NoisePublicKey public_key = key.Public().value_or(NoisePublicKey{});
    // A peer with the device's own public key is removed, but only after the static identity
    // is released: stopping it waits for its timer handlers, and one of them may be waiting
    // for the static identity to create an initiation.
    std::vector<std::shared_ptr<Peer>> expire;
    for (auto& peer : locked) {
      if (peer->handshake.remote_static == public_key) {
        self_peers.push_back(peer);
      }
    }
    static_identity_.private_key = key;
    static_identity_.public_key = public_key;
    cookie_checker_.Init(public_key);
    for (auto& peer : locked) {
      if (peer->handshake.remote_static == public_key) continue;
      // This secret depends on the device's key as well as the peer's, so a new private key makes
      // each cached one stale.
      auto ss = keys::SharedSecret(key, peer->handshake.remote_static);
      peer->handshake.precomputed_static_static = ss ? *ss : keys::KeyBytes{};
      expire.push_back(peer);
    }
    for (auto& peer : locked) peer->handshake.mutex.unlock();
    // Runs after the handshake locks are released, so expiring a peer's keys is free to take that
    // peer's lock.
    for (auto& peer : expire) peer->ExpireCurrentKeypairs();
  }
  // RemovePeer takes the list's lock itself, so it must wait until the block above has let go. A
  // peer that somebody else removed in between is simply not found.
  for (auto& peer : self_peers) RemovePeer(peer->handshake.remote_static);
  return {};
}

// Reports load while at least 1024 / 8 = 128 handshakes wait, and for one second after the last
// call that saw so many. If the queue drops to 10 entries 0.4 s later the answer is still true,
// which keeps it from flapping. The deadline is a lone timestamp that guards no other data, so
// relaxed ordering is enough.
bool Device::IsUnderLoad() {
  const auto now = MonoNanos(clock().Now());
  if (queue_.handshake.Size() >= kQueueHandshakeSize / 8) {
    rate_.under_load_until.store(now + std::chrono::nanoseconds(std::chrono::seconds(1)).count(),
                                 std::memory_order_relaxed);
    return true;
  }
  return now < rate_.under_load_until.load(std::memory_order_relaxed);
}

// Returns null for an unknown key. The shared pointer keeps the peer alive even if it is removed
// right after the lock is released.
std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
  std::shared_lock lock(peers_.mu);
  auto it = peers_.key_map.find(pk);
  return it == peers_.key_map.end() ? nullptr : it->second;
}

// Copies the list so that callers can do slow work on the peers unlocked. A peer in the copy may
// have left the list by the time it is reached.
std::vector<std::shared_ptr<Peer>> Device::Peers() {
  std::shared_lock lock(peers_.mu);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers_.key_map.size());
  for (auto& [k, p] : peers_.key_map) out.push_back(p);
  return out;
}

// Removed peers are stopped after the list's lock is released (see DownLocked).
void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lock(peers_.mu);
    auto it = peers_.key_map.find(pk);
    if (it == peers_.key_map.end()) return;
    peer = it->second;
    // The allowed-IPs table keeps bare pointers, so the entries must go while this function still
    // holds a reference to the peer. Doing it under the list's lock makes both removals one step
    // for anyone holding that lock.
    allowedips_.RemoveByPeer(peer.get());
    peers_.key_map.erase(it);
  }
  peer->Retire();
}

void Device::RemoveAllPeers() {
  decltype(peers_.key_map) peers;
  {
    std::unique_lock lock(peers_.mu);
    peers = std::move(peers_.key_map);
    // A moved-from map is valid but not guaranteed empty, so it is reset explicitly.
    peers_.key_map = {};
    for (auto& [key, peer] : peers) allowedips_.RemoveByPeer(peer.get());
  }
  for (auto& [key, peer] : peers) peer->Retire();
}

// The identity stays locked, shared, until the peer is listed. Otherwise SetPrivateKey could run
// between computing the secret and the insertion, miss this peer, and leave it with a secret from
// the old key. The peer enters the list only when its handshake and timers are ready.
base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (IsClosed()) return base::Error::New("device closed");
  std::shared_lock identity(static_identity_.mu);
  std::unique_lock peers(peers_.mu);
  if (peers_.key_map.size() >= kMaxPeers) return base::Error::New("too many peers");
  if (peers_.key_map.contains(pk)) return base::Error::New("adding existing peer");
  auto peer = std::make_shared<Peer>(this, pk);
  {
    std::unique_lock hs(peer->handshake.mutex);
    auto ss = keys::SharedSecret(static_identity_.private_key, pk);
    peer->handshake.precomputed_static_static = ss ? *ss : keys::KeyBytes{};
    peer->handshake.remote_static = pk;
  }
  peer->TimersInit();
  peers_.key_map.emplace(pk, peer);
  return peer;
}

void Device::RoutineTUNEventReader() {
  Verbosef("Routine: event worker - started");
  for (;;) {
    // Recv has no deadline; the loop ends when it yields no event.
    auto ev = tun_.device->Events().Recv(base::Context::Background());
    if (!ev) break;
    const tun::Event e = *ev;
    if (e & tun::kEventMtuChanged) {
      auto mtu = tun_.device->MTU();
      if (!mtu) {
        Errorf("Failed to load updated MTU of device: %v", mtu.error());
        continue;
      }
      if (*mtu < 0) {
        Errorf("MTU not updated to negative value: %v", *mtu);
        continue;
      }
      int value = *mtu;
      std::string too_large;
      // A reported 70,000 is stored as 65,503, so that a full packet plus the transport overhead
      // still fits one UDP payload.
      if (value > static_cast<int>(kMaxContentSize)) {
        too_large = base::Sprintf(" (too large, capped at %v)", kMaxContentSize);
        value = static_cast<int>(kMaxContentSize);
      }
      // The exchange returns the previous value in the same step, so the change is logged only
      // when the number really differs.
      const int old = tun_.mtu.exchange(value);
      if (old != value) Verbosef("MTU updated: %v%s", value, too_large);
    }
    if (e & tun::kEventInterfaceUp) {
      Verbosef("Interface up requested");
      (void)Up();
    }
    if (e & tun::kEventInterfaceDown) {
      Verbosef("Interface down requested");
      (void)Down();
    }
  }
  Verbosef("Routine: event worker - stopped");
}

// The order matters. Marking the device closed turns later state requests away, closing the TUN
// device lets its readers return, and DownLocked ends the receivers. Only after the peers are gone
// are the queues released and the readers waited for. A second caller blocks on the state mutex
// until the first has finished, then returns at the closed check.
void Device::Close() {
  std::lock_guard state_lock(state_.mu);
  std::unique_lock ipc(ipc_mutex_);
  if (IsClosed()) return;
  state_.state.store(static_cast<std::uint32_t>(DeviceState::kDeviceStateClosed));
  Verbosef("Device closing");
  (void)tun_.device->Close();
  (void)DownLocked();
  // Peers go before the queues are released: a peer may still write to them.
  RemoveAllPeers();
  queue_.encryption.Release();
  queue_.decryption.Release();
  queue_.handshake.Release();
  state_.stopping.Wait();
  rate_.limiter.Close();
  Verbosef("Device closed");
  // Set before the signal, because a woken waiter tests this flag to decide whether to leave its
  // loop.
  closed_fired_.store(true);
  closed_.Signal();
}

// The flag is tested before each wait, so a call after closing returns at once. Each waiter
// signals again on its way out, which passes a single wakeup down the line.
void Device::Wait() {
  while (!closed_fired_.load()) closed_.Wait();
  closed_.Signal();  // let other waiters through too
}

// One deadline covers the whole call, however often the loop wakes. On timeout the flag is read
// once more, so a close that lands at that moment still counts as true.
bool Device::WaitFor(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  while (!closed_fired_.load()) {
    if (!closed_.Wait(ctx)) return closed_fired_.load();
  }
  closed_.Signal();
  return true;
}

// Pools.

QueueOutboundElement* Device::NewOutboundElement() {
  // The caller gets two pooled objects, the element and its buffer, and has to give both back.
  QueueOutboundElement* e = GetOutboundElement();
  e->buffer = GetMessageBuffer();
  e->nonce = 0;
  return e;
}

void Device::NewOutboundElements(std::span<QueueOutboundElement*> out) {
  // Scratch space kept per thread, so that a batch costs no allocation once the vector has grown
  // to the usual size.
  thread_local std::vector<MessageBuffer*> buffers;
  buffers.resize(out.size());
  pool_.outbound_elements.GetMany(out);
  pool_.message_buffers.GetMany(buffers);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i]->buffer = buffers[i];
    out[i]->nonce = 0;
  }
}

namespace {

// An element as its pool hands it out again.
void Clear(QueueInboundElement* e) {
  e->buffer = nullptr;
  e->packet = {};
  e->decrypted = false;
  e->keypair = nullptr;
  e->endpoint = {};
}

// The nonce is left alone here because both functions that hand out an element with a buffer set
// it to 0.
void Clear(QueueOutboundElement* e) {
  e->buffer = nullptr;
  e->packet = {};
  e->keypair = nullptr;
  e->peer = nullptr;
}

}  // namespace

// Clearing drops the buffer pointer without returning the buffer to its pool, so the caller must
// have put the buffer back or passed it on beforehand. The outbound counterpart works the same
// way.
void Device::PutInboundElement(QueueInboundElement* e) {
  Clear(e);
  pool_.inbound_elements.Put(e);
}

void Device::PutOutboundElement(QueueOutboundElement* e) {
  Clear(e);
  pool_.outbound_elements.Put(e);
}

QueueInboundElementsContainer* Device::GetInboundElementsContainer() {
  return pool_.inbound_elements_container.Get();
}

// Takes back the container only: its elements must already be in their pool, as clearing the list
// just forgets the pointers. Resetting the peer keeps an idle container from holding a removed
// peer in memory.
void Device::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  c->elems.clear();
  for (auto& bufs : c->lane_bufs) bufs.clear();
  c->peer.reset();
  c->keypairs.clear();
  pool_.inbound_elements_container.Put(c);
}

QueueOutboundElementsContainer* Device::GetOutboundElementsContainer() {
  return pool_.outbound_elements_container.Get();
}

void Device::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  // The in-flight share goes back here, and zeroing it prevents the next user of the container
  // from releasing it a second time.
  if (c->inflight > 0) {
    outbound_inflight_.Release(c->inflight);
    c->inflight = 0;
  }
  c->elems.clear();
  c->peer.reset();
  c->keypair.reset();
  pool_.outbound_elements_container.Put(c);
}

// Buffers are collected before Clear wipes the pointers to them, and the elements go back before
// the container, whose return empties the list that names them.
void Device::DropOutboundContainer(QueueOutboundElementsContainer* c) {
  thread_local std::vector<MessageBuffer*> buffers;
  buffers.clear();
  for (QueueOutboundElement* e : c->elems) {
    buffers.push_back(e->buffer);
    Clear(e);
  }
  pool_.message_buffers.PutMany(buffers);
  pool_.outbound_elements.PutMany(c->elems);
  PutOutboundElementsContainer(c);
}

void Device::DropInboundContainer(QueueInboundElementsContainer* c) {
  thread_local std::vector<MessageBuffer*> buffers;
  buffers.clear();
  // The elements were last written on other processors: claim their lines all at once rather
  // than one miss per element in the loop below.
  for (QueueInboundElement* e : c->elems) __builtin_prefetch(e, 1);
  for (QueueInboundElement* e : c->elems) {
    buffers.push_back(e->buffer);
    Clear(e);
  }
  pool_.message_buffers.PutMany(buffers);
  pool_.inbound_elements.PutMany(c->elems);
  PutInboundElementsContainer(c);
}

// A container can sit in the peer's queue while a worker is still encrypting it. Recycling it
// before the worker signals would hand its buffers to someone else in the middle of a write.
void Device::FlushOutboundQueue(PeerQueue<QueueOutboundElementsContainer>& q) {
  while (auto* c = q.TryPop()) {
    c->processed.Acquire();  // wait for its encryption worker
    DropOutboundContainer(c);
  }
}

// The same wait applies here, for the worker that decrypts the container.
void Device::FlushInboundQueue(PeerQueue<QueueInboundElementsContainer>& q) {
  while (auto* c = q.TryPop()) {
    c->processed.Acquire();
    DropInboundContainer(c);
  }
}

// Index table.

void IndexTable::Init() {
  std::unique_lock lock(mu_);
  table_.clear();
}

// Draws random indices until one is free. A taken index is usually spotted under the shared lock,
// but another thread can claim it before the exclusive lock is held, hence the second check. The
// new entry points at the handshake and has no keypair yet.
base::Result<std::uint32_t> IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer,
                                                             Handshake* hs) {
  for (;;) {
    std::uint32_t index = 0;
    if (::getentropy(&index, sizeof index) != 0)
      return base::Errorf("random index: %w", base::Error::FromErrno(errno));
    // 0 means "no index" in the handshake record, so it is never handed out.
    if (index == 0) continue;
    {
      std::shared_lock lock(mu_);
      if (table_.contains(index)) continue;
    }
    std::unique_lock lock(mu_);
    if (table_.contains(index)) continue;
    table_.emplace(index, IndexTableEntry{peer, hs, nullptr});
    return index;
  }
}

// The index stays the same while its entry turns from handshake to session. An index deleted in
// the meantime is not brought back.
void IndexTable::SwapIndexForKeypair(std::uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.handshake = nullptr;
  it->second.keypair = keypair;
}

// Returns a copy, so the result and its references outlast the lock; an unknown index gives an
// empty entry.
IndexTableEntry IndexTable::Lookup(std::uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(index);
  return it == table_.end() ? IndexTableEntry{} : it->second;
}

// Gives null for an unknown index and for one still in its handshake, and then leaves *peer
// untouched. The peer comes back as a bare pointer that carries no reference of its own, unlike
// the keypair.
std::shared_ptr<Keypair> IndexTable::LookupKeypair(std::uint32_t index, Peer** peer) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end() || !it->second.keypair) return nullptr;
  *peer = it->second.peer.get();
  return it->second.keypair;
}

void IndexTable::Delete(std::uint32_t index) {
  std::unique_lock lock(mu_);
  table_.erase(index);
}

std::size_t IndexTable::Size() const {
  std::shared_lock lock(mu_);
  return table_.size();
}

// Accepts null, so callers can pass an empty keypair slot. Only the index entry goes; the keypair
// lives on while others hold it.
void Device::DeleteKeypair(const std::shared_ptr<Keypair>& kp) {
  if (kp) index_table_.Delete(kp->local_index);
}

}  // namespace corvane::wireguard::device
