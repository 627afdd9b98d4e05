#pragma once
// Tunnel mode: the extension owns the system's TUN and hands the daemon one end of a Unix
// datagram socket pair over ext_ctrl.sock (one byte and the descriptor, SCM_RIGHTS). The
// packet proxy takes that descriptor, wraps it as a tunnel device (ExtTUN) and runs one engine
// on it for as long as the control connection stays open; with no peer configuration yet but
// a DNS responder it answers overlay DNS and drops everything else.
//
//   auto proxy = tunnel::NewPacketProxy(*runtime, dir + "/ext_ctrl.sock", on_state, on_devices,
//                                       arbiter);
//   proxy->SetDNSResponder(answer);
//   proxy->SetEngineStopHook(flush);
//   std::thread t([&] { proxy->Run(ctx); });   // until ctx ends
//   proxy->SetConfig(cfg);                      // for hand-overs from now on
//   if (auto e = proxy->CurrentEngine()) e->ReconfigurePeers(peers);
//
// The newest hand-over wins: it cancels the running session and starts once that session has
// fully unwound. Only root or the daemon's own user may hand over, and only a Unix datagram
// socket is taken. Each control connection is a task on the event loop; only the session's
// data plane (the engine, or the DNS-only loop's reader) has a thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "peer/config.h"
#include "tunnel/dns_tun.h"
#include "tunnel/engine.h"
#include "wireguard/tun/tun.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::tunnel {

// The tunnel device over the extension's datagram socket: one bare IP packet per datagram.
// Close never lets a Read or Write make a system call on the number after it was closed (the
// number may already belong to another descriptor): it wakes them and waits for them first.
class ExtTUN final : public wireguard::tun::Device {
 public:
  static constexpr int kMTU = 1420;
  // Datagrams taken or sent per system call (recvmmsg, sendmmsg).
  static constexpr int kBatchSize = 64;
  // Takes ownership of fd.
  explicit ExtTUN(int fd);
  ~ExtTUN() override;
  ExtTUN(const ExtTUN&) = delete;
  ExtTUN& operator=(const ExtTUN&) = delete;

  int BatchSize() const override { return kBatchSize; }
  // The first call returns closing's result, later ones nothing.
  base::Error Close() override;
  base::Channel<wireguard::tun::Event>& Events() override { return events_; }
  base::Result<int> MTU() override { return kMTU; }
  base::Result<std::string> Name() override { return std::string("ext-tunnel"); }
  // The datagrams waiting, one per buffer, up to kBatchSize (zero-length ones are skipped);
  // blocks until at least one comes; ErrDeviceClosed once closed.
  wireguard::tun::IOResult Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                std::size_t offset) override;
  // Each buffer as one datagram; the count written before the first failure.
  wireguard::tun::IOResult Write(wireguard::tun::Buffers bufs, std::size_t offset) override;

 private:
  // Marks one call in flight and returns the descriptor, or -1 once closed.
  int Enter();
  void Leave();
  // Waits until fd is ready for ev or Close wakes; false when closed.
  bool Await(int fd, short ev);

  std::atomic<int> fd_;
  std::atomic<int> in_flight_{0};
  int wake_ = -1;  // eventfd that Close signals
  std::once_flag close_once_;
  base::Channel<wireguard::tun::Event> events_{4};
};

std::shared_ptr<ExtTUN> NewExtTUN(int fd);

// An owner-counted guard over the data plane: one owner at a time, which may acquire more
// than once. A null arbiter grants everything.
class DataPlaneArbiter {
 public:
  bool Acquire(const std::string& owner);
  void Release(const std::string& owner);
  std::string Owner() const;

 private:
  mutable std::mutex mu_;
  std::string owner_;
  long count_ = 0;
};
std::shared_ptr<DataPlaneArbiter> NewDataPlaneArbiter();

// A listening Unix stream socket at path: the parent folder made (0755) when missing, any
// leftover file removed, the socket file created 0600 from the start (never reachable with
// looser rights). The listener closes when ctx ends or cleanup runs.
struct LocalListener {
  int fd = -1;
  std::function<void()> cleanup;
};
base::Result<LocalListener> ListenLocalUnixSocket(const base::Context& ctx,
                                                  const std::string& path);

// Accepts one connection on a listener from ListenLocalUnixSocket; blocks until one comes or
// the listener closes (then an error).
base::Result<int> AcceptLocal(int listen_fd);

// The credentials of the process at the other end of a connected Unix socket.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
base::Result<PeerCred> PeerCredentials(int conn);

// The descriptor passed on a control connection (one data byte with SCM_RIGHTS); -1 with
// every error. Extra descriptors and truncated control data are refused and closed.
base::Result<int> ReceiveFD(int conn);
// Whether fd is a Unix datagram socket; the error says what it is otherwise.
base::Error CheckPacketSocket(int fd);

// The DNS-only loop: answers overlay DNS read from dev (on rt's loop) and drops every other
// packet until ctx ends or dev fails. Closes dev on every way out.
base::Error RunDNSOnlyTUN(base::Runtime& rt, const base::Context& ctx,
                          std::shared_ptr<wireguard::tun::Device> dev, DNSResponder responder);

class PacketProxy {
 public:
  using EngineStopHook = std::function<void(const std::shared_ptr<Engine>&)>;
  // Who may hand over: by default root and this process's effective user.
  using PeerCheck = std::function<bool(const PeerCred&)>;

  // rt runs the control connections and the engines' relays and DNS; it must outlive the
  // proxy.
  PacketProxy(base::Runtime& rt, std::string ctrl_path, StateCallback on_state,
              DevicesCallback on_devices, std::shared_ptr<DataPlaneArbiter> arbiter);
  ~PacketProxy();
  PacketProxy(const PacketProxy&) = delete;
  PacketProxy& operator=(const PacketProxy&) = delete;

  // Serves the control socket until ctx ends (no error; every session has unwound by then) or
  // accepting fails (running sessions go on; the destructor waits for them). Accepts on the
  // calling thread; not on a thread of the loop.
  base::Error Run(const base::Context& ctx);

  // For sessions handed over later; a running session keeps the configuration it started
  // with. The proxy keeps its own copy.
  void SetConfig(std::optional<peer::Config> cfg);
  void SetDNSResponder(DNSResponder responder);
  // Set before Run.
  void SetEngineStopHook(EngineStopHook hook);
  void SetListenPortChangeHook(std::function<void(std::uint16_t)> hook);
  void SetPeerCheck(PeerCheck check);
  // Given to each engine before it starts (tests, user-space pinger and the like).
  void SetEngineSetup(std::function<void(Engine&)> setup);
  // Each engine is built with a copy of these (tests: the periods of its background loops).
  void SetEngineOptions(EngineOptions options);

  // The engine of the running WireGuard-mode session; null between sessions and while a
  // DNS-only session runs.
  std::shared_ptr<Engine> CurrentEngine() const;

 private:
  struct Conn;
  // The session of a handed-over descriptor, on a thread of its own: waits for the engine
  // slot, runs the engine (or the DNS-only loop) until ctx ends, gives the slot back.
  // handover numbers the hand-over (a newer one has a higher number).
  void RunSession(const base::Context& ctx, std::uint64_t handover, int fd,
                  std::shared_ptr<const peer::Config> cfg, DNSResponder responder);
  std::pair<std::shared_ptr<const peer::Config>, DNSResponder> ConfigAndDNSResponder() const;

  // Set at construction and by the setters before Run.
  base::Runtime& rt_;
  const std::string ctrl_path_;
  const StateCallback on_state_;
  const DevicesCallback on_devices_;
  const std::shared_ptr<DataPlaneArbiter> arbiter_;
  EngineStopHook engine_stop_;
  std::function<void(std::uint16_t)> listen_port_ch_;
  PeerCheck peer_check_;
  std::function<void(Engine&)> engine_setup_;
  EngineOptions engine_options_;

  mutable std::shared_mutex cfg_mu_;
  std::shared_ptr<const peer::Config> cfg_;
  DNSResponder dns_responder_;

  // Held for the whole life of one session, so sessions never overlap. A waiting hand-over
  // that a newer one cancelled gives up at once instead of waiting for the session ahead.
  base::Semaphore engine_slot_{1};
  EngineHolder engine_;

  std::mutex mu_;
  base::CancelFunc cancel_engine_;
  std::uint64_t newest_handover_ = 0;

  // The control connections' tasks (and their sessions' threads); waited for before Run
  // returns through ctx, and by the destructor.
  std::unique_ptr<base::TaskGroup> conns_;
};

std::shared_ptr<PacketProxy> NewPacketProxy(base::Runtime& rt, std::string ctrl_path,
                                            StateCallback on_state, DevicesCallback on_devices,
                                            std::shared_ptr<DataPlaneArbiter> arbiter);

}  // namespace corvane::tunnel
