/*
 * Turns failed or ended map streams into a wait before the next attempt. NetmapResponseError packs
 * the HTTP status and the parsed Retry-After value into an error, unless a 403 body yields an
 * error of its own. NetmapRetry::Next unpacks them and chooses delay and log level from them, from
 * how long the stream was open and from the failures counted so far. That count lives in the
 * NetmapRetry object, so one object has to serve successive attempts. Parsed waits and chosen
 * delays alike stop at 60 seconds.
 */
#include "agent/netmap_stream.h"

#include <charconv>
#include <random>

#include "agent/errors.h"

namespace corvane::agent {

namespace {

using std::chrono::seconds;
constexpr base::Duration kCap = seconds(60);

int MonthIndex(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i + 1;
  return 0;
}

bool Num(std::string_view s, int& out) {
  if (s.empty()) return false;
  // Digits only, since from_chars alone would also take a minus sign. "08" reads as 8.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool WeekdayOk(std::string_view w, bool long_form) {
  static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i)
    if ((long_form ? kLong[i] : kShort[i]) == w) return true;
  return false;
}

// "15:04:05"
bool Clock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && Num(s.substr(0, 2), h) &&
         Num(s.substr(3, 2), m) && Num(s.substr(6, 2), sec) && h < 24 && m < 60 && sec < 60;
}

// In whole seconds: a date of any four-digit year fits, where the clock's own nanoseconds end
// in 2262.
using Seconds = std::chrono::sys_seconds;

std::optional<Seconds> Make(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(day)};
  // ok() knows the length of each month, so 31 Feb and 29 Feb 2023 give nullopt, as does the 0
  // MonthIndex returns for an unknown name.
  if (month == 0 || !ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + std::chrono::seconds(s);
}

std::optional<Seconds> ParseHTTPDate(std::string_view v) {
  int day, year, h, m, s;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (v.size() == 29 && v.substr(3, 2) == ", " && v[7] == ' ' && v[11] == ' ' && v[16] == ' ' &&
      v.substr(25) == " GMT" && WeekdayOk(v.substr(0, 3), false) && Num(v.substr(5, 2), day) &&
      Num(v.substr(12, 4), year) && Clock(v.substr(17, 8), h, m, s))
    return Make(year, MonthIndex(v.substr(8, 3)), day, h, m, s);
  // Sunday, 06-Nov-94 08:49:37 GMT
  if (auto comma = v.find(", ");
      comma != std::string_view::npos && WeekdayOk(v.substr(0, comma), true)) {
    std::string_view r = v.substr(comma + 2);
    // A two-digit year from 69 on belongs to the 1900s, a lower one to the 2000s: 94 gives 1994,
    // 68 gives 2068.
    if (r.size() == 22 && r[2] == '-' && r[6] == '-' && r[9] == ' ' && r.substr(18) == " GMT" &&
        Num(r.substr(0, 2), day) && Num(r.substr(7, 2), year) && Clock(r.substr(10, 8), h, m, s))
      return Make(year >= 69 ? 1900 + year : 2000 + year, MonthIndex(r.substr(3, 3)), day, h, m, s);
  }
  // Sun Nov  6 08:49:37 1994
  if (v.size() == 24 && v[3] == ' ' && v[7] == ' ' && v[10] == ' ' && v[19] == ' ' &&
      WeekdayOk(v.substr(0, 3), false) && Clock(v.substr(11, 8), h, m, s) &&
      Num(v.substr(20, 4), year)) {
    std::string_view d = v.substr(8, 2);
    // A one-digit day is padded with a space, which Num would refuse.
    if (d[0] == ' ') d.remove_prefix(1);
    if (Num(d, day)) return Make(year, MonthIndex(v.substr(4, 3)), day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<base::Duration> ParseRetryAfter(std::string_view value, base::SystemTime now) {
  if (value.empty()) return std::nullopt;
  {
    std::string_view digits = value;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    std::int64_t n = 0;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // A count too large for 64 bits goes on to the date parser, which refuses it, so the result
      // is nullopt and not the cap.
      if (ec == std::errc()) {
        if (negative && n != 0) return std::nullopt;
        return std::min<base::Duration>(seconds(n > 60 ? 60 : n), kCap);
      }
    }
  }
  auto t = ParseHTTPDate(value);
  if (!t) return std::nullopt;
  // Clamped in seconds first; only a date near now is converted to the clock's units.
  const Seconds whole = std::chrono::floor<seconds>(now);
  if (*t - whole > std::chrono::duration_cast<seconds>(kCap)) return kCap;
  if (*t < whole) return base::Duration::zero();
  // The fraction of now counts: at 12.4 s a date of 14 s gives 1.6 s, and a date of 12 s gives
  // -0.4 s, which the clamp turns into zero.
  const base::Duration d = std::chrono::duration_cast<base::Duration>(
      std::chrono::time_point_cast<base::SystemTime::duration>(*t) - now);
  return std::clamp<base::Duration>(d, base::Duration::zero(), kCap);
}

base::Error NetmapResponseError(int status, std::string_view retry_after, std::string_view body,
                                base::SystemTime now) {
  if (status == 403) {
    if (base::Error err = LifecycleErrorFromBody(body)) return err;
  }
  NetmapStatusError e;
  e.status = status;
  // has_retry_after tells a wait of zero from no usable header, and Next depends on that for a
  // 503.
  if (auto ra = ParseRetryAfter(retry_after, now)) {
    e.retry_after = *ra;
    e.has_retry_after = true;
  }
  return base::Error::WithValue(e, base::Sprintf("netmap: unexpected status %d", status));
}

NetmapRetry::NetmapRetry(std::function<std::uint64_t(std::uint64_t)> rand,
                         base::Duration healthy_after)
    : rand_(std::move(rand)), healthy_after_(healthy_after) {
  if (!rand_) {
    rand_ = [gen = std::make_shared<std::mt19937_64>(std::random_device{}())](std::uint64_t n) {
      return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(*gen);
    };
  }
}

base::Duration NetmapRetry::Jitter(base::Duration base) {
  // The + 1 in the call makes half itself reachable and keeps the bound above zero: a base of 10 s
  // gives 0 to 5 s.
  const auto half = static_cast<std::uint64_t>(base.count() / 2);
  return base::Duration(static_cast<base::Duration::rep>(rand_(half + 1)));
}

std::pair<base::Duration, base::LogLevel> NetmapRetry::Next(base::Duration open_for,
                                                            const base::Error& err) {
  const base::Duration unit = seconds(1);
  if (open_for >= healthy_after_) {
    // A connection that held long enough wipes the count. Ended cleanly, it is not counted as a
    // failure; ended by an error, it goes on below as the first.
    failures_ = 0;
    if (!err) return {std::min(unit + Jitter(unit), kCap), base::LogLevel::kInfo};
  }
  ++failures_;
  const NetmapStatusError* status = err.As<NetmapStatusError>();
  const base::Duration retry_after = status ? status->retry_after : base::Duration::zero();
  const bool gentle = !err || (status && status->status == 503 && status->has_retry_after);
  // Doubles from one second: steps 0 to 5 give 1 to 32 s, and 6 or more give 64 s cut to 60. The
  // limit on steps also keeps the shift in range.
  auto grow = [&](int steps) {
    return std::min<base::Duration>(unit * (1LL << std::min(steps, 6)), kCap);
  };
  base::Duration base;
  base::LogLevel level = base::LogLevel::kWarn;
  // A clean end or a 503 with a retry time keeps the shortest wait while the count is at most
  // three. At a count of four it waits 2 s before jitter, where another error waits 8 s.
  if (gentle && failures_ <= 3) {
    base = std::max(retry_after, unit);
    level = base::LogLevel::kInfo;
  } else if (gentle) {
    base = std::max(retry_after, grow(failures_ - 3));
  } else {
    base = std::max(retry_after, grow(failures_ - 1));
  }
  // Jitter is only added, so within the cap no retry comes sooner than the server asked; a base of
  // 50 s gives 50 to 60 s.
  return {std::min(base + Jitter(base), kCap), level};
}

}  // namespace corvane::agent
