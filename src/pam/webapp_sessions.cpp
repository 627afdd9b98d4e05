/*
 * Counts web-app requests in windows and reports when each one starts to be used and how it ended.
 * A request passes through Begin and Finish, with MarkProxied between them or called by Finish;
 * when no request is left running, Finish arms an idle timer whose expiry ends the window. Revoke
 * and CloseAll end windows through the same EndLocked. Events are built under the mutex, which
 * freezes their counters, and are logged and reported after it is released.
 */
#include "pam/webapp_sessions.h"

#include <optional>
#include <vector>

#include "base/log.h"

namespace corvane::pam {

using WindowKey = std::pair<std::string, base::Addr>;

// Held by shared_ptr apart from WebAppSessions, so a timer callback that has locked its weak
// pointer keeps it alive until it returns. The timer queue is only referenced and must outlive it.
struct WebAppSessions::State : std::enable_shared_from_this<State> {
  State(std::function<base::SystemTime()> n, std::function<void(const SessionEvent&)> r,
        base::TimerQueue& t, base::Duration i)
      : now(std::move(n)), report(std::move(r)), timers(t), idle(i) {}

  // Both callbacks are called without holding mu and possibly from several threads at once, so
  // they must do their own locking.
  std::function<base::SystemTime()> now;
  std::function<void(const SessionEvent&)> report;
  base::TimerQueue& timers;
  const base::Duration idle;

  mutable std::mutex mu;
  std::map<WindowKey, std::shared_ptr<WebWindow>> windows;
};

namespace {

using State = WebAppSessions::State;
// Windows taken out of the table under the mutex are let go only after it: a window's timer
// waits for its running callback when destroyed, and that callback may be waiting for the
// mutex.
using Released = std::vector<std::shared_ptr<WebWindow>>;

// Needs the mutex held, as it reads the window's changing counters. An empty ended marks a window
// that is still open.
SessionEvent EventLocked(const WebWindow& w, std::string outcome, std::string reason,
                         std::optional<base::SystemTime> ended) {
  SessionEvent e;
  e.id = w.id;
  e.resource_id = w.resource_id;
  e.protocol = "web_app";
  e.source_addr = w.source.String();
  e.outcome = std::move(outcome);
  e.reason = std::move(reason);
  e.started_at = w.started;
  e.ended_at = ended;
  e.bytes_in = w.bytes_in;
  e.bytes_out = w.bytes_out;
  e.requests = w.requests;
  e.denied_requests = w.denied;
  return e;
}

// Takes the window out of the table, so the next Begin for the same pair opens a new one with a
// new id. One proxied request outweighs the others: with one proxied and five denied the outcome
// is "closed", not "denied". Without a proxied, denied or failed request there is no event.
std::optional<SessionEvent> EndLocked(State& st, const std::shared_ptr<WebWindow>& w, bool revoked,
                                      base::SystemTime now, Released& released) {
  w->ended = true;
  const WindowKey key{w->resource_id, w->source};
  // Erases the slot only if it holds this very window and not another under the same key.
  if (auto it = st.windows.find(key); it != st.windows.end() && it->second == w) {
    released.push_back(std::move(it->second));
    st.windows.erase(it);
  }
  // A callback that is already running isn't undone by this; it finds ended set and returns.
  if (w->timer) w->timer->Stop();
  if (w->proxied) {
    if (revoked) return EventLocked(*w, "revoked", "access_revoked", now);
    return EventLocked(*w, "closed", "", now);
  }
  if (w->denied > 0) return EventLocked(*w, "denied", w->deny_reason, now);
  if (w->failed) return EventLocked(*w, "failed", w->fail_reason, now);
  return std::nullopt;
}

void Emit(State& st, const std::optional<SessionEvent>& e) {
  if (!e) return;
  base::log::Info("pam.web_app.session.ended", {{"session_id", e->id},
                                                {"resource_id", e->resource_id},
                                                {"source", e->source_addr},
                                                {"outcome", e->outcome},
                                                {"reason", e->reason},
                                                {"requests", e->requests},
                                                {"denied_requests", e->denied_requests}});
  st.report(*e);
}

void Expire(State& st, const std::shared_ptr<WebWindow>& w);

void ArmLocked(State& st, const std::shared_ptr<WebWindow>& w, base::Duration after) {
  if (!w->timer) {
    // The window owns its timer, so a strong pointer in the callback would form a cycle and keep
    // the window alive.
    std::weak_ptr<State> ws = st.weak_from_this();
    std::weak_ptr<WebWindow> ww = w;
    w->timer = std::make_unique<base::Timer>(st.timers, [ws, ww] {
      auto s = ws.lock();
      auto win = ww.lock();
      if (s && win) Expire(*s, win);
    });
  }
  w->timer->Reset(after);
}

void Expire(State& st, const std::shared_ptr<WebWindow>& w) {
  const base::SystemTime now = st.now();
  std::optional<SessionEvent> e;
  Released released;
  {
    std::lock_guard lk(st.mu);
    // Things may have changed between the timer firing and the lock being taken. If a request is
    // running, its Finish arms the timer again.
    if (w->ended || w->inflight > 0) return;
    const base::Duration quiet = now - w->last_active;
    // A request came and went in the meantime, so only the rest is waited for: with an idle time
    // of 10 minutes and activity 4 minutes ago, the timer is set to 6.
    if (quiet < st.idle) {
      ArmLocked(st, w, st.idle - quiet);
      return;
    }
    e = EndLocked(st, w, false, now, released);
  }
  Emit(st, e);
}

}  // namespace

WebAppSessions::WebAppSessions(std::function<base::SystemTime()> now,
                               std::function<void(const SessionEvent&)> report,
                               base::TimerQueue& timers, base::Duration idle)
    : st_(std::make_shared<State>(std::move(now), std::move(report), timers, idle)) {}

// Drops the windows without any event, so CloseAll has to come first if their ends are to be
// reported.
WebAppSessions::~WebAppSessions() {
  Released released;
  {
    std::lock_guard lk(st_->mu);
    for (auto& [key, w] : st_->windows) {
      if (w->timer) w->timer->Stop();
      released.push_back(std::move(w));
    }
    st_->windows.clear();
  }
}

std::shared_ptr<WebWindow> WebAppSessions::Begin(const std::string& resource_id,
                                                 base::Addr source) {
  const base::SystemTime now = st_->now();
  std::lock_guard lk(st_->mu);
  // Creates an empty slot for a new pair, which is filled before the mutex is released.
  auto& slot = st_->windows[WindowKey{resource_id, source}];
  if (!slot) slot = std::make_shared<WebWindow>(NewSessionID(), resource_id, source, now);
  // Each Begin needs its own Finish: while the count is above zero, Expire leaves the window open.
  // That is also why an armed timer needn't be stopped here.
  ++slot->inflight;
  ++slot->requests;
  slot->last_active = now;
  return slot;
}

void WebAppSessions::MarkProxied(const std::shared_ptr<WebWindow>& w) {
  SessionEvent e;
  {
    std::lock_guard lk(st_->mu);
    // Test and flag share one lock, so two requests getting through together still give one
    // "active" event.
    if (w->ended || w->reported) return;
    w->proxied = true;
    w->reported = true;
    e = EventLocked(*w, "active", "", std::nullopt);
  }
  base::log::Info(
      "pam.web_app.session.started",
      {{"session_id", e.id}, {"resource_id", e.resource_id}, {"source", e.source_addr}});
  st_->report(e);
}

void WebAppSessions::Finish(const std::shared_ptr<WebWindow>& w, WebAppOutcome outcome,
                            std::string_view reason, std::int64_t bytes_in,
                            std::int64_t bytes_out) {
  // Covers callers that didn't call MarkProxied themselves. It must come before the lock below,
  // since MarkProxied takes the same non-recursive mutex.
  if (outcome == WebAppOutcome::kProxied) MarkProxied(w);
  const base::SystemTime now = st_->now();
  std::lock_guard lk(st_->mu);
  // The end event is already built, so the figures of a late request are dropped.
  if (w->ended) return;
  --w->inflight;
  w->last_active = now;
  w->bytes_in += bytes_in;
  w->bytes_out += bytes_out;
  if (outcome == WebAppOutcome::kDenied) {
    ++w->denied;
    // The first reason is kept for the end event; later denials only raise the count.
    if (w->deny_reason.empty()) w->deny_reason = std::string(reason);
  } else if (outcome == WebAppOutcome::kFailed) {
    w->failed = true;
    if (w->fail_reason.empty()) w->fail_reason = std::string(reason);
  }
  // Idle time runs from the end of the last running request, so one long request keeps its window
  // open.
  if (w->inflight <= 0) ArmLocked(*st_, w, st_->idle);
}

void WebAppSessions::RejectHandshake(const std::string& resource_id, base::Addr source,
                                     std::string_view reason, std::int64_t bytes_in,
                                     std::int64_t bytes_out) {
  // The pair leaves inflight as it was. If no request gets through, the window ends as "denied"
  // once idle.
  auto w = Begin(resource_id, source);
  Finish(w, WebAppOutcome::kDenied, reason, bytes_in, bytes_out);
}

// Finish adds its own byte counts to these, so bytes passed here mustn't be passed there again.
void WebAppSessions::AddBytes(const std::shared_ptr<WebWindow>& w, std::int64_t bytes_in,
                              std::int64_t bytes_out) {
  std::lock_guard lk(st_->mu);
  if (w->ended) return;
  w->bytes_in += bytes_in;
  w->bytes_out += bytes_out;
}

void WebAppSessions::Revoke(const std::map<std::string, Resource>& by_id) {
  const base::SystemTime now = st_->now();
  std::vector<std::optional<SessionEvent>> events;
  Released released;
  {
    std::lock_guard lk(st_->mu);
    // Collected first, because EndLocked erases from the map this loop walks.
    std::vector<std::shared_ptr<WebWindow>> gone;
    for (const auto& [key, w] : st_->windows) {
      // A window with nothing proxied had no access to revoke; it runs out by idle time with its
      // denied or failed outcome.
      if (!w->proxied) continue;
      const auto it = by_id.find(w->resource_id);
      if (it == by_id.end() || !it->second.Allows(w->source)) gone.push_back(w);
    }
    for (const auto& w : gone) events.push_back(EndLocked(*st_, w, true, now, released));
  }
  for (const auto& e : events) Emit(*st_, e);
}

// Unlike Revoke it also takes windows where nothing got through, and it doesn't wait for running
// requests, whose Finish then has no effect.
void WebAppSessions::CloseAll() {
  const base::SystemTime now = st_->now();
  std::vector<std::optional<SessionEvent>> events;
  Released released;
  {
    std::lock_guard lk(st_->mu);
    std::vector<std::shared_ptr<WebWindow>> all;
    for (const auto& [key, w] : st_->windows) all.push_back(w);
    for (const auto& w : all) events.push_back(EndLocked(*st_, w, false, now, released));
  }
  for (const auto& e : events) Emit(*st_, e);
}

std::size_t WebAppSessions::OpenWindows() const {
  std::lock_guard lk(st_->mu);
  return st_->windows.size();
}

}  // namespace corvane::pam
