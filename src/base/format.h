#pragma once
// The text forms the system prints: Go-style formatting verbs (%v %s %d %q %w %x %t %f),
// quoted strings, durations ("1m0s", "1.5s") and RFC 3339 times.
//
//   base::Sprintf("unknown -mode %q: use daemon or direct", mode)
//   base::Errorf("create tun: %w", err)   // the Error argument stays reachable via Is/As

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace corvane::base {

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;

// A time with the zone it is shown in (seconds east of UTC).
struct ZonedTime {
  SystemTime time;
  int offset_seconds = 0;
};

// The offset of the process's local zone (TZ, else /etc/localtime) at t.
int LocalOffset(SystemTime t);
// t in the local zone.
inline ZonedTime InLocalZone(SystemTime t) {
  return ZonedTime{t, LocalOffset(t)};
}

// Go's strconv.Quote: double quotes, \" \\ and short escapes, \x for stray bytes, \u/\U for
// other non-printable runes; printable runes are kept as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Go's time.Duration text: "0s", "1.5s", "250ms", "2m30s", "1h0m0s", "1µs", "-3s".
std::string FormatDuration(Duration d);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for UTC
// (offset_seconds == 0), else "+hh:mm".
std::string FormatRFC3339Nano(SystemTime t, int offset_seconds = 0);
// RFC 3339 in whole seconds.
std::string FormatRFC3339(SystemTime t, int offset_seconds = 0);
// RFC 3339 with an optional fraction, "Z" or an offset, into out. The first instant of year 1
// (an encoder's zero time) reads as the zero time point. False for anything else.
bool ParseRFC3339(std::string_view text, SystemTime& out);
// The log line's form: UTC with exactly three digits of milliseconds, "...T08:05:09.042Z";
// with a non-zero offset the time is shown in that zone with "+hh:mm".
std::string FormatLogTime(SystemTime t, int offset_seconds = 0);

// Go's strconv.FormatFloat for 'e', 'f' and 'g'; prec -1 gives the shortest text that reads
// back as the same double.
std::string FormatFloat(double v, char fmt, int prec);
// Lays out a number in scientific form ("[-]d[.ddd]e±xx", as std::to_chars writes it) as a
// plain decimal, padding with zeros rather than printing further binary digits.
void AppendScientificAsDecimal(std::string& out, std::string_view scientific);

// A type-erased formatting argument. Arguments must outlive the Sprintf call.
class FormatArg {
 public:
  enum class Kind {
    kSigned,
    kUnsigned,
    kFloat,
    kBool,
    kString,
    kError,
    kDuration,
    kStrings,
    kPointer
  };

  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T v)
      : kind_(Kind::kSigned), i_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind_(Kind::kUnsigned), u_(v) {}  // NOLINT
  FormatArg(char c) : kind_(Kind::kString), owned_(1, c) { s_ = owned_; }             // NOLINT
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::kFloat), f_(v) {}                           // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}                         // NOLINT
  FormatArg(const char* s) : kind_(Kind::kString), s_(s ? s : "<nil>") {}  // NOLINT
  FormatArg(std::string_view s) : kind_(Kind::kString), s_(s) {}           // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kString), s_(s) {}         // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kError), e_(&e) {}               // NOLINT
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration), d_(std::chrono::duration_cast<Duration>(d)) {}
  FormatArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), v_(&v) {}  // NOLINT
  FormatArg(const void* p) : kind_(Kind::kPointer), p_(p) {}                       // NOLINT
  // Anything with a String() method prints that text.
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FormatArg(const T& t) : kind_(Kind::kString), owned_(t.String()), source_(&typeid(T)) {  // NOLINT
    s_ = owned_;
  }
  // Built in place only (an array of prvalues), so s_ may point into owned_.
  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  Kind kind() const { return kind_; }
  std::int64_t SignedValue() const { return i_; }
  std::uint64_t UnsignedValue() const { return u_; }
  double FloatValue() const { return f_; }
  bool BoolValue() const { return b_; }
  std::string_view StringValue() const { return s_; }
  const Error* ErrorValue() const { return e_; }
  Duration DurationValue() const { return d_; }
  const std::vector<std::string>* StringsValue() const { return v_; }
  const void* PointerValue() const { return p_; }
  // For arguments printed through String(): the argument's type, so a log adapter can tell
  // what the argument was.
  const std::type_info* SourceType() const { return source_; }

 private:
  Kind kind_ = Kind::kString;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
  const Error* e_ = nullptr;
  Duration d_{};
  const std::vector<std::string>* v_ = nullptr;
  const void* p_ = nullptr;
  std::string owned_;
  const std::type_info* source_ = nullptr;
};

std::string VSprintf(std::string_view format, const FormatArg* args, std::size_t count,
                     const Error** wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return VSprintf(format, list, sizeof...(Args));
}

// Like Sprintf; the Error given to the first %w becomes the result's cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  const Error* wrapped = nullptr;
  std::string message = VSprintf(format, list, sizeof...(Args), &wrapped);
  return wrapped ? Error::WithCause(std::move(message), *wrapped) : Error::New(std::move(message));
}

}  // namespace corvane::base
