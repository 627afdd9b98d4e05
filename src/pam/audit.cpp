/*
 * Queues audit records from callers and writes them as JSON lines from one writer loop. The Record
 * methods fill one bounded queue without waiting for the output; Run takes records out in order,
 * and a periodic tick logs how many were dropped. close() sets the stop and waits a bounded time
 * for Run to write what is left. The mutex guards the queue and the state flags, while the drop
 * counts are atomic.
 */
#include "pam/audit.h"

#include "base/json.h"
#include "base/log.h"

namespace corvane::pam {

namespace {

base::JsonWriter AuditWriter() {
  base::JsonWriter w;
  w.SetEscapeHTML(false).SetRawReplacement(true);
  return w;
}

// Closes the object that AuditLine opened and ends the line. JSON escapes line breaks inside
// strings, so one record stays one line.
std::string Finish(base::JsonWriter& w) {
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace

std::string AuditLine(const KubernetesRequest& r) {
  base::JsonWriter w = AuditWriter();
  w.BeginObject();
  w.Member("event_type", r.event_type).Member("time", r.time).Member("session_id", r.session_id);
  w.Member("resource_id", r.resource_id).Member("resource_name", r.resource_name);
  w.Member("source", r.source).MemberOmitEmpty("user", r.user).MemberOmitEmpty("groups", r.groups);
  w.Member("method", r.method).Member("path", r.path).Member("verb", r.verb);
  w.MemberOmitEmpty("api_group", r.api_group).MemberOmitEmpty("api_version", r.api_version);
  w.MemberOmitEmpty("namespace", r.kube_namespace).MemberOmitEmpty("resource", r.resource);
  w.MemberOmitEmpty("subresource", r.subresource).MemberOmitEmpty("name", r.name);
  w.MemberOmitEmpty("command_bytes", r.command_bytes).MemberOmitEmpty("container", r.container);
  w.Member("status", r.status).Member("outcome", r.outcome).MemberOmitEmpty("reason", r.reason);
  w.Member("duration_ms", r.duration_ms).MemberOmitEmpty("recording", r.recording);
  return Finish(w);
}

std::string AuditLine(const WebAppRequest& r) {
  base::JsonWriter w = AuditWriter();
  w.BeginObject();
  w.Member("event_type", r.event_type).Member("time", r.time).Member("session_id", r.session_id);
  w.Member("resource_id", r.resource_id).Member("resource_name", r.resource_name);
  w.Member("source", r.source).MemberOmitEmpty("user", r.user).MemberOmitEmpty("groups", r.groups);
  w.Member("method", r.method).Member("host", r.host).Member("path", r.path);
  w.MemberOmitEmpty("has_query", r.has_query).Member("status", r.status);
  w.Member("duration_ms", r.duration_ms).Member("outcome", r.outcome);
  w.MemberOmitEmpty("reason", r.reason).MemberOmitEmpty("rule", r.rule);
  return Finish(w);
}

PamAuditLog::PamAuditLog(base::TimerQueue& timers, std::size_t capacity)
    : timers_(timers), capacity_(capacity) {}

// Neither stops nor awaits the writer: Run uses this object until it returns, so it must have
// returned before destruction.
PamAuditLog::~PamAuditLog() = default;

void PamAuditLog::RecordKubernetes(KubernetesRequest r) {
  {
    std::lock_guard lk(mu_);
    // When full, the new record is dropped and those already queued are kept. Both kinds share the
    // capacity but count their drops apart.
    if (queue_.size() >= capacity_) {
      dropped_kubernetes_.fetch_add(1);
      return;
    }
    queue_.emplace_back(std::move(r));
  }
  cv_.notify_one();
}

void PamAuditLog::RecordWebApp(WebAppRequest r) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= capacity_) {
      dropped_web_app_.fetch_add(1);
      return;
    }
    queue_.emplace_back(std::move(r));
  }
  cv_.notify_one();
}

// The count since Run last reported, not a lifetime total, as each report sets it back to zero.
std::uint64_t PamAuditLog::DroppedKubernetes() const {
  return dropped_kubernetes_.load();
}
std::uint64_t PamAuditLog::DroppedWebApp() const {
  return dropped_web_app_.load();
}

void PamAuditLog::Write(base::LineWriter& out, const Record& r) {
  // Given up on the output: each further write would only wait on it again.
  if (give_up_.first.Done()) return;
  const std::string line = std::visit([](const auto& rec) { return AuditLine(rec); }, r);
  if (base::Error err = out.Write(line)) base::log::Warn("pam.audit.write_failed", {{"err", err}});
}

void PamAuditLog::Run(base::LineWriter& out) {
  base::Timer ticker(timers_, [this] {
    {
      std::lock_guard lk(mu_);
      tick_ = true;
    }
    cv_.notify_all();
  });
  auto next = timers_.clock().Now() + kInterval;
  ticker.ResetAt(next);
  // Declared after ticker so that it unlocks first on return: the timer's destructor waits for a
  // running callback, and that callback takes mu_.
  std::unique_lock lk(mu_);
  running_ = true;
  for (;;) {
    cv_.wait(lk, [this] { return !queue_.empty() || tick_ || stop_; });
    // Records go before ticks, so a drop report waits until the queue is empty. The lock is
    // released during the write so that callers can go on queueing.
    if (!queue_.empty() && !stop_) {
      Record r = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      Write(out, r);
      lk.lock();
      continue;
    }
    if (tick_ && !stop_) {
      tick_ = false;
      // Counted from the last due time, not from now, so a late tick does not shift later ones: T
      // plus one interval is followed by T plus two.
      next += kInterval;
      ticker.ResetAt(next);
      lk.unlock();
      // Reading and clearing in one step keeps a drop that lands in between from being lost.
      if (const std::uint64_t n = dropped_kubernetes_.exchange(0))
        base::log::Warn("pam.kubernetes.audit.dropped", {{"dropped", n}, {"interval", kInterval}});
      if (const std::uint64_t n = dropped_web_app_.exchange(0))
        base::log::Warn("pam.web_app.audit.dropped", {{"dropped", n}, {"interval", kInterval}});
      lk.lock();
      continue;
    }
    // Stopped: write what is queued now, then finish.
    std::deque<Record> rest;
    rest.swap(queue_);
    lk.unlock();
    for (const Record& r : rest) Write(out, r);
    ticker.Stop();
    lk.lock();
    done_ = true;
    cv_.notify_all();
    return;
  }
}

void PamAuditLog::close() {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  // No writer to wait for: one that starts later finds the stop and writes what is queued.
  if (!running_ || done_) return;
  bool expired = false;  // guarded by mu_
  base::Timer bound(timers_, [this, &expired] {
    {
      std::lock_guard g(mu_);
      expired = true;
    }
    cv_.notify_all();
  });
  bound.Reset(kCloseWait);
  cv_.wait(lk, [this, &expired] { return done_ || expired; });
  // Decided by done_ alone, so a writer that finishes just as the time runs out does not count as
  // given up.
  const bool gave_up = !done_;
  // The timer's destructor waits for a running callback, which takes mu_.
  lk.unlock();
  // Makes Write skip the records still left. Run may still be inside a write when close() returns
  // this way.
  if (gave_up) give_up_.second();
}

}  // namespace corvane::pam
