#pragma once
// The connection log: one JSON object per line on standard output for every connection the
// engine reports (established, closed, failed, blocked) and every lookup of a locked name.
// Observer calls come from the packet path: they only copy the event into a bounded queue; a
// writer thread enriches and writes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/line_writer.h"
#include "base/mpsc_ring.h"
#include "base/netip.h"
#include "base/task_group.h"
#include "base/timer.h"
#include "tunnel/records.h"

namespace corvane::managed {

class ConnTelemetry;

// One queued item.
struct LogFlow {
  std::uint64_t id = 0;
  std::uint8_t proto = 0;
  tunnel::FlowDirection direction = tunnel::FlowDirection::kUnknown;
  base::Addr remote;
  std::uint16_t remote_port = 0;
  base::Addr local;
  std::uint16_t local_port = 0;
  std::uint64_t tx_bytes = 0, rx_bytes = 0, packets = 0;
  base::SystemTime started_at{}, ended_at{};
  tunnel::PeerPath path;
  bool path_known = false;
  std::string domain, resource_id;
  // Always one of the fixed texts, so that queuing an item allocates nothing for them.
  std::string_view event_type, status;
  base::SystemTime timestamp{};
  bool has_duration = false;
};

using PathResolverFunc = std::function<std::function<tunnel::PeerPath(base::Addr)>()>;

class ConnectionLog final : public tunnel::ConnectionObserver,
                            public std::enable_shared_from_this<ConnectionLog> {
 public:
  static constexpr std::size_t kQueueCap = 4096;
  static constexpr std::size_t kBufferSize = 4096;

  ConnectionLog(std::shared_ptr<ConnTelemetry> telemetry, PathResolverFunc path_resolver,
                std::function<base::SystemTime()> now = nullptr);

  // Observer: never blocks; a full queue counts the item as dropped.
  void ConnectionEstablished(tunnel::ConnectionEvent e) override;
  void ConnectionClosed(tunnel::ConnectionEvent e) override;
  void ConnectionBlocked(tunnel::BlockedFlow b) override;
  void AccessAttempted(tunnel::AccessAttempt a) override;
  void Offer(LogFlow&& item);

  // The writer, on a thread of tasks: writes are blocking calls on standard output, which a
  // stalled reader may hold up. Every line goes out through a line writer over out. It runs
  // until Close, also after the tasks' context ends, so that what the engines report while
  // they stop is still written.
  base::Error Start(base::TaskGroup& tasks, base::WriteFunc out);
  // Asks the writer to drain and stop; waits for it at most 2 s.
  void Close();
  // Ends when Close stops waiting for the writer: an output that waits on it
  // (base::FdWriter(fd, OutputContext())) lets go of a writer stuck on a stalled reader, and
  // the writer writes nothing more.
  const base::Context& OutputContext() const { return give_up_.first; }

  // One item as its line (without the line feed); empty when the item is skipped.
  std::string Record(LogFlow item);
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Tests: the writer's drop-report period.
  void SetTickForTest(base::Duration d) { tick_ = d; }

 private:
  template <class F>
  void OfferWith(F&& fill);
  void Run(const base::Context& ctx, base::WriteFunc out);

  // The queue: observers take no lock and wake the writer only when it has parked, which it
  // does only after the queue stayed empty for a moment.
  base::MpscRing<LogFlow, kQueueCap> ring_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  const std::pair<base::Context, base::CancelFunc> give_up_ =
      base::WithCancel(base::Context::Background());
  std::mutex mu_;  // done_ and started_
  std::condition_variable done_cv_;
  bool done_ = false, started_ = false;
  const std::shared_ptr<ConnTelemetry> telemetry_;
  const PathResolverFunc path_resolver_;
  const std::function<base::SystemTime()> now_;
  base::Duration tick_ = std::chrono::seconds(60);
  // Writer-only: the path resolver cache.
  std::function<tunnel::PeerPath(base::Addr)> resolver_;
  base::MonoTime resolver_at_{};
  bool resolver_asked_ = false;
};

}  // namespace corvane::managed
