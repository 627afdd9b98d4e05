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
  w.Member("event_type", r.EventType).Member("time", r.Time).Member("session_id", r.SessionID);
  w.Member("resource_id", r.ResourceID).Member("resource_name", r.ResourceName);
  w.Member("source", r.Source).MemberOmitEmpty("user", r.User).MemberOmitEmpty("groups", r.Groups);
  w.Member("method", r.Method).Member("path", r.Path).Member("verb", r.Verb);
  w.MemberOmitEmpty("api_group", r.APIGroup).MemberOmitEmpty("api_version", r.APIVersion);
  w.MemberOmitEmpty("namespace", r.Namespace).MemberOmitEmpty("resource", r.Resource);
  w.MemberOmitEmpty("subresource", r.Subresource).MemberOmitEmpty("name", r.Name);
  w.MemberOmitEmpty("command_bytes", r.CommandBytes).MemberOmitEmpty("container", r.Container);
  w.Member("status", r.Status).Member("outcome", r.Outcome).MemberOmitEmpty("reason", r.Reason);
  w.Member("duration_ms", r.DurationMS).MemberOmitEmpty("recording", r.Recording);
  return Finish(w);
}

std::string AuditLine(const WebAppRequest& r) {
  base::JsonWriter w = AuditWriter();
  w.BeginObject();
  w.Member("event_type", r.EventType).Member("time", r.Time).Member("session_id", r.SessionID);
  w.Member("resource_id", r.ResourceID).Member("resource_name", r.ResourceName);
  w.Member("source", r.Source).MemberOmitEmpty("user", r.User).MemberOmitEmpty("groups", r.Groups);
  w.Member("method", r.Method).Member("host", r.Host).Member("path", r.Path);
  w.MemberOmitEmpty("has_query", r.HasQuery).Member("status", r.Status);
  w.Member("duration_ms", r.DurationMS).Member("outcome", r.Outcome);
  w.MemberOmitEmpty("reason", r.Reason).MemberOmitEmpty("rule", r.Rule);
  return Finish(w);
}

PamAuditLog::PamAuditLog(base::TimerQueue& timers, std::size_t capacity)
    : timers_(timers), capacity_(capacity) {}

PamAuditLog::~PamAuditLog() = default;

void PamAuditLog::RecordKubernetes(KubernetesRequest r) {
  {
    std::lock_guard lk(mu_);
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

std::uint64_t PamAuditLog::DroppedKubernetes() const {
  return dropped_kubernetes_.load();
}
std::uint64_t PamAuditLog::DroppedWebApp() const {
  return dropped_web_app_.load();
}

void PamAuditLog::Write(base::lineWriter& out, const Record& r) {
  // Given up on the output: each further write would only wait on it again.
  if (give_up_.first.Done()) return;
  const std::string line = std::visit([](const auto& rec) { return AuditLine(rec); }, r);
  if (base::Error err = out.Write(line)) base::log::Warn("pam.audit.write_failed", {{"err", err}});
}

void PamAuditLog::run(base::lineWriter& out) {
  base::Timer ticker(timers_, [this] {
    {
      std::lock_guard lk(mu_);
      tick_ = true;
    }
    cv_.notify_all();
  });
  auto next = timers_.clock().Now() + kInterval;
  ticker.ResetAt(next);
  std::unique_lock lk(mu_);
  running_ = true;
  for (;;) {
    cv_.wait(lk, [this] { return !queue_.empty() || tick_ || stop_; });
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
      next += kInterval;
      ticker.ResetAt(next);
      lk.unlock();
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
  const bool gave_up = !done_;
  // The timer's destructor waits for a running callback, which takes mu_.
  lk.unlock();
  if (gave_up) give_up_.second();
}

}  // namespace corvane::pam
