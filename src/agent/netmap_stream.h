#pragma once
// The reconnect policy of the network-map stream and what a refused stream request becomes,
// kept apart from the client so that they can be tested on their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace corvane::agent {

// A stream request refused with a status other than 200 and 401 (and a 403 that is no
// lifecycle error). Its text is "netmap: unexpected status %d".
struct NetmapStatusError {
  int status = 0;
  base::Duration retry_after{};
  bool has_retry_after = false;
};

// A line longer than the stream's limit.
inline const base::Error ErrNetmapLineTooLong = base::Error::New("netmap: line too long");
// No line (not even a keep-alive) within the idle limit.
inline const base::Error ErrNetmapIdleTimeout = base::Error::New("netmap stream idle timeout");

// The value of a Retry-After header: delay-seconds (negative: none), or an HTTP date in any of
// the three forms HTTP/1.1 accepts, as the time from now. Both are capped at 60 s; a date in
// the past gives 0. nullopt when empty or unreadable.
std::optional<base::Duration> ParseRetryAfter(std::string_view value, base::SystemTime now);

// The error for a refused stream request: a lifecycle error for a 403 whose body names one,
// else a NetmapStatusError with the Retry-After header's delay.
base::Error NetmapResponseError(int status, std::string_view retry_after, std::string_view body,
                                base::SystemTime now);

// Back-off between stream connections. Consecutive failures wait about 1, 2, 4, ... 32 s and
// then 60 s, each plus up to half again (at most 60 s in all); a stream that stayed open for
// 10 s resets the count. A clean close by the server and a 503 carrying Retry-After are
// retried gently: three times after about 1 s (or the Retry-After) before the growth starts.
class NetmapRetry {
 public:
  // rand(n): a uniform integer in [0, n).
  explicit NetmapRetry(std::function<std::uint64_t(std::uint64_t)> rand = {},
                       base::Duration healthy_after = std::chrono::seconds(10));

  // The wait before the next connection, and the level to log it at.
  std::pair<base::Duration, base::LogLevel> Next(base::Duration open_for, const base::Error& err);

  int Failures() const { return failures_; }

 private:
  base::Duration Jitter(base::Duration base);

  std::function<std::uint64_t(std::uint64_t)> rand_;
  base::Duration healthy_after_;
  int failures_ = 0;
};

}  // namespace corvane::agent
