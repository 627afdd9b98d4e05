#pragma once
// The privileged-access audit log: one compact JSON line per Kubernetes or web-app request on
// standard output, through a bounded queue so that requests never wait for the output.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/line_writer.h"
#include "base/timer.h"

namespace corvane::pam {

struct KubernetesRequest {
  std::string EventType = "kubernetes_request";
  base::SystemTime Time{};
  std::string SessionID;
  std::string ResourceID;
  std::string ResourceName;
  std::string Source;
  std::string User;
  std::vector<std::string> Groups;
  std::string Method;
  std::string Path;
  std::string Verb;
  std::string APIGroup;
  std::string APIVersion;
  std::string Namespace;
  std::string Resource;
  std::string Subresource;
  std::string Name;
  std::int64_t CommandBytes = 0;
  std::string Container;
  int Status = 0;
  std::string Outcome;
  std::string Reason;
  std::int64_t DurationMS = 0;
  std::string Recording;
};

struct WebAppRequest {
  std::string EventType = "web_app_request";
  base::SystemTime Time{};
  std::string SessionID;
  std::string ResourceID;
  std::string ResourceName;
  std::string Source;
  std::string User;
  std::vector<std::string> Groups;
  std::string Method;
  std::string Host;
  std::string Path;
  bool HasQuery = false;
  int Status = 0;
  std::int64_t DurationMS = 0;
  std::string Outcome;
  std::string Reason;
  std::int64_t Rule = 0;
};

// The line of a record, line feed included: keys in field order, empty optional fields left
// out, "<", ">" and "&" as they are, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
std::string AuditLine(const KubernetesRequest& r);
std::string AuditLine(const WebAppRequest& r);

class PamAuditLog {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr base::Duration kInterval = std::chrono::seconds(60);
  static constexpr base::Duration kCloseWait = std::chrono::seconds(2);

  // The drop reports tick on timers (a ManualClock's queue in tests).
  explicit PamAuditLog(base::TimerQueue& timers = base::TimerQueue::Default(),
                       std::size_t capacity = kCapacity);
  ~PamAuditLog();

  // Never block: a full queue drops the record and counts it.
  void RecordKubernetes(KubernetesRequest r);
  void RecordWebApp(WebAppRequest r);

  // The writer: writes records to out until close. Blocking: run it on a thread of its own.
  void run(base::lineWriter& out);
  // Stops the writer after it has written what is queued; waits at most 2 s (on the timers'
  // clock) for a writer that is running, and not at all when none has started. When the wait
  // runs out, OutputContext ends.
  void close();
  // Ends when close stops waiting for the writer: an output that waits on it
  // (base::FdWriter(fd, OutputContext())) lets go of a writer stuck on a stalled reader, which
  // then writes nothing more and ends. Without it such a writer would hold the shared line lock
  // for ever, and every other log on the same output with it.
  const base::Context& OutputContext() const { return give_up_.first; }

  // Drops not yet reported.
  std::uint64_t DroppedKubernetes() const;
  std::uint64_t DroppedWebApp() const;

 private:
  using Record = std::variant<KubernetesRequest, WebAppRequest>;
  void Write(base::lineWriter& out, const Record& r);

  base::TimerQueue& timers_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Record> queue_;
  bool tick_ = false;
  bool stop_ = false;
  bool running_ = false;  // run has started
  bool done_ = false;
  std::atomic<std::uint64_t> dropped_kubernetes_{0};
  std::atomic<std::uint64_t> dropped_web_app_{0};
  const std::pair<base::Context, base::CancelFunc> give_up_ =
      base::WithCancel(base::Context::Background());
};

}  // namespace corvane::pam
