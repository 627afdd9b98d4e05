#pragma once
// Session windows of web-app use: HTTP has no sessions, so a member's requests to one
// resource are grouped into one window per (resource, source address), shared by all of the
// member's connections to it. A window is reported "active" once a request got through to the
// app, and once more when it ends: after an idle time without requests, when access is
// revoked, or at shutdown.
//
// Lock order: one mutex for the table and its windows, a leaf; events are logged and reported
// after it is released.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/netip.h"
#include "base/timer.h"
#include "pam/proxy.h"

namespace corvane::pam {

enum class WebAppOutcome { kNone, kProxied, kDenied, kFailed };

class WebAppSessions;

// One window. The constant fields may be read anywhere; the rest only by the table, under its
// mutex.
struct WebWindow {
  WebWindow(std::string i, std::string r, base::Addr s, base::SystemTime t)
      : id(std::move(i)), resource_id(std::move(r)), source(s), started(t) {}

  const std::string id;
  const std::string resource_id;
  const base::Addr source;
  const base::SystemTime started;

  base::SystemTime last_active{};
  std::int64_t inflight = 0;
  std::int64_t requests = 0;
  std::int64_t denied = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  bool proxied = false;
  bool reported = false;
  bool failed = false;
  std::string deny_reason;
  std::string fail_reason;
  std::unique_ptr<base::Timer> timer;
  bool ended = false;
};

class WebAppSessions {
 public:
  static constexpr base::Duration kIdle = std::chrono::minutes(10);

  WebAppSessions(std::function<base::SystemTime()> now,
                 std::function<void(const SessionEvent&)> report, base::TimerQueue& timers,
                 base::Duration idle = kIdle);
  ~WebAppSessions();
  WebAppSessions(const WebAppSessions&) = delete;
  WebAppSessions& operator=(const WebAppSessions&) = delete;

  // Opens or joins the window and counts the request.
  std::shared_ptr<WebWindow> Begin(const std::string& resource_id, base::Addr source);
  // A request of the window reached the app: the "active" event, once.
  void MarkProxied(const std::shared_ptr<WebWindow>& w);
  // Once per request after Begin.
  void Finish(const std::shared_ptr<WebWindow>& w, WebAppOutcome outcome, std::string_view reason,
              std::int64_t bytes_in, std::int64_t bytes_out);
  // A refused handshake: one request, one denied request.
  void RejectHandshake(const std::string& resource_id, base::Addr source, std::string_view reason,
                       std::int64_t bytes_in, std::int64_t bytes_out);
  void AddBytes(const std::shared_ptr<WebWindow>& w, std::int64_t bytes_in, std::int64_t bytes_out);
  // Ends the windows that got through whose resource is gone or no longer allows the source.
  void Revoke(const std::map<std::string, Resource>& by_id);
  // Ends every window (at shutdown).
  void CloseAll();

  std::size_t OpenWindows() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace corvane::pam
