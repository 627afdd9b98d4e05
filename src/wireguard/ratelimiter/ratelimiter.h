#pragma once
// Per-source-address token buckets for handshake messages while the device is under load:
// each address may send a burst of 5 and then 20 per second. Addresses are keyed whole
// (an IPv6 address is not grouped with its /64; the port plays no part).
//
//   ratelimiter::Ratelimiter rl;
//   rl.Init();                        // starts the sweeper thread
//   if (!rl.Allow(endpoint.Addr())) drop();
//   rl.Close();                       // joins it (the destructor does too)
//
// A sweeper thread removes entries that have been quiet for more than a second. It ticks
// only while the table holds entries; inserting into an empty table wakes it without
// waiting on it, so Allow never blocks on the sweeper.
//
// Thread-safe: Allow may run on any number of threads, concurrently with the sweeper.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/netip.h"

namespace corvane::wireguard::ratelimiter {

using MonoTime = std::chrono::steady_clock::time_point;
using TimeSource = std::function<MonoTime()>;

inline constexpr std::int64_t kPacketsPerSecond = 20;
inline constexpr std::int64_t kPacketsBurstable = 5;
inline constexpr std::int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;  // ns of credit
inline constexpr std::int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
// A new entry has already paid for the packet that created it.
inline constexpr std::int64_t kNewEntryTokens = kMaxTokens - kPacketCost;
inline constexpr std::chrono::seconds kGarbageCollectTime{1};

class Ratelimiter {
 public:
  Ratelimiter();
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // The clock entries are aged by; the steady clock unless set (before Init).
  void SetTimeNow(TimeSource now);
  // How often the sweeper looks while entries exist; kGarbageCollectTime unless set (before
  // Init). Entry ageing always uses kGarbageCollectTime.
  void SetSweepInterval(std::chrono::nanoseconds interval);

  // Empties the table and starts a sweeper; a sweeper of an earlier Init is stopped and
  // joined first, so exactly one runs per Init.
  void Init();
  // Stops and joins the sweeper. Idempotent; the table stays usable but is no longer swept.
  void Close();

  // Whether a handshake message from addr may be processed now; charges it when so.
  bool Allow(const base::Addr& addr);

  // Addresses currently tracked (diagnostics and tests).
  std::size_t Entries() const;

 private:
  struct Entry {
    std::mutex mu;
    MonoTime last_time;
    std::int64_t tokens;
  };
  // Wake-up and stop signals of one sweeper. Its mutex is never held together with mu_ (a
  // waker copies the pointer under mu_ and signals after releasing it), so neither side can
  // wait on the other.
  struct Sweeper {
    std::mutex mu;
    std::condition_variable cv;
    bool reset = false;
    bool stop = false;
    std::thread thread;
  };
  struct AddrHash {
    std::size_t operator()(const base::Addr& a) const noexcept { return a.Hash(); }
  };

  void Sweep(Sweeper& s);
  // Removes stale entries; true when the table is then empty.
  bool Cleanup();
  static void Stop(std::shared_ptr<Sweeper> s);

  mutable std::shared_mutex mu_;
  TimeSource time_now_;
  std::chrono::nanoseconds sweep_interval_ = kGarbageCollectTime;
  std::shared_ptr<Sweeper> sweeper_;                                        // guarded by mu_
  std::unordered_map<base::Addr, std::unique_ptr<Entry>, AddrHash> table_;  // guarded by mu_
};

}  // namespace corvane::wireguard::ratelimiter
