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
  std::string event_type = "kubernetes_request";
  base::SystemTime time{};
  std::string session_id;
  std::string resource_id;
  std::string resource_name;
  std::string source;
  std::string user;
  std::vector<std::string> groups;
  std::string method;
  std::string path;
  std::string verb;
  std::string api_group;
  std::string api_version;
  std::string kube_namespace;
  std::string resource;
  std::string subresource;
  std::string name;
  std::int64_t command_bytes = 0;
  std::string container;
  int status = 0;
  std::string outcome;
  std::string reason;
  std::int64_t duration_ms = 0;
  std::string recording;
};

struct WebAppRequest {
  std::string event_type = "web_app_request";
  base::SystemTime time{};
  std::string session_id;
  std::string resource_id;
  std::string resource_name;
  std::string source;
  std::string user;
  std::vector<std::string> groups;
  std::string method;
  std::string host;
  std::string path;
  bool has_query = false;
  int status = 0;
  std::int64_t duration_ms = 0;
  std::string outcome;
  std::string reason;
  std::int64_t rule = 0;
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
  void Run(base::LineWriter& out);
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
  void Write(base::LineWriter& out, const Record& r);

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
