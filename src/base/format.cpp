/*
 * Turns values into text with Go's conventions and reads RFC 3339 times back. VSprintf walks the
 * format, collects each directive into a Spec, lets Render produce the text for the next argument
 * by its kind, and has Pad bring it to the width. Render draws on the same Quote, FormatFloat and
 * FormatDuration that callers can use directly. The time formatters share one path: ToCivil shifts
 * and splits the instant, DateTime prints it and AppendZone adds the offset. Floats and integers
 * go through std::to_chars, which ignores the locale.
 */
#include "base/format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/utf8.h"

namespace corvane::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A replacement rune of size 1 marks a byte that is not valid UTF-8, shown as hex: 0xFF
    // becomes \xff. A genuine U+FFFD is three bytes long and does not match.
    if (n == 1 && r == kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[12];
          if (r < ' ' || r == 0x7F)
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
      }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// Writes the fraction of v/10^prec into the tail of buf without trailing zeros; returns the
// new start and v/10^prec.
int FracDigits(char* buf, int w, std::uint64_t& v, int prec) {
  // Stays false over trailing zeros: v = 1500 with prec 3 writes ".5" and leaves 1, while 2000
  // writes nothing, not even the point, and leaves 2.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int IntDigits(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from its end, unit first and sign last, so no length is needed beforehand. Below one
// second a single unit is picked: 1500000 ns gives "1.5ms". From there on, seconds, minutes and
// hours are split off: 90 s gives "1m30s" and 3600 s gives "1h0m0s".
std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  const std::int64_t ns = d.count();
  const bool neg = ns < 0;
  // Negated as unsigned, since the lowest int64 has no positive counterpart; its magnitude 2^63
  // fits here.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FracDigits(buf, w, u, prec);
    w = IntDigits(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FracDigits(buf, w, u, 9);
    w = IntDigits(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = IntDigits(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = IntDigits(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// Wall-clock fields after the offset was applied; the offset is not kept, so callers pass it to
// AppendZone again.
struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
};

CivilTime ToCivil(SystemTime t, int offset_seconds) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + seconds(offset_seconds);
  // floor, not truncation, keeps rest at or above zero before 1970: one second before the epoch is
  // day -1 with 86399 s left, so 1969-12-31T23:59:59.
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days{day}};
  auto rest = ns - day;
  const auto secs = duration_cast<seconds>(rest);
  rest -= secs;
  const auto s = secs.count();
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(s / 3600),
          static_cast<unsigned>(s / 60 % 60),
          static_cast<unsigned>(s % 60),
          static_cast<std::uint32_t>(rest.count())};
}

// The sign is printed apart from the hours, so -1800 gives "-00:30", and -12600 gives "-03:30".
// Seconds within the offset are dropped.
void AppendZone(std::string& out, int offset_seconds) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, abs / 3600, abs / 60 % 60);
  out += buf;
}

std::string DateTime(const CivilTime& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

}  // namespace

// Seconds east of UTC in force at t, so daylight saving follows the date asked about; 0 when the
// conversion fails.
int LocalOffset(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339Nano(SystemTime t, int offset_seconds) {
  const CivilTime c = ToCivil(t, offset_seconds);
  std::string out = DateTime(c);
  // A whole second prints no fraction, and the test also ensures that the trimming loop meets a
  // nonzero digit: 120000000 becomes ".12".
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", c.nanos);
    std::size_t len = std::strlen(frac);
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  AppendZone(out, offset_seconds);
  return out;
}

std::string FormatRFC3339(SystemTime t, int offset_seconds) {
  std::string out = DateTime(ToCivil(t, offset_seconds));
  AppendZone(out, offset_seconds);
  return out;
}

std::string FormatLogTime(SystemTime t, int offset_seconds) {
  const CivilTime c = ToCivil(t, offset_seconds);
  std::string out = DateTime(c);
  char frac[8];
  // Cut off, not rounded, so 999999999 ns gives ".999" and cannot spill into the next second.
  std::snprintf(frac, sizeof frac, ".%03u", c.nanos / 1'000'000);
  out += frac;
  AppendZone(out, offset_seconds);
  return out;
}

// Expects non-empty text in the scientific form of to_chars, with one digit before the point. The
// digits are gathered without the point, which is then placed by the exponent: "1.5e+03" gives
// digits "15" and four integer places, so "1500"; "1.2345e+02" gives "123.45"; "1.25e-02" gives
// "0.0125".
void AppendScientificAsDecimal(std::string& out, std::string_view sci) {
  const char* p = sci.data();
  const char* const end = p + sci.size();
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* const e = std::find(p, end, 'e');
  char digits[800];
  std::size_t nd = 0;
  for (const char* q = p; q < e && nd < sizeof digits; ++q)
    if (*q != '.') digits[nd++] = *q;
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  if (e < end) std::from_chars(e + 1 + (e + 1 < end && e[1] == '+'), end, exp);
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
  if (nd <= int_len) {
    out.append(digits, nd);
    out.append(int_len - nd, '0');
  } else {
    out.append(digits, int_len);
    out.push_back('.');
    out.append(digits + int_len, nd - int_len);
  }
}

// A negative prec asks for the fewest digits that read back as the same value.
std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result r{};
  auto sci = [&](int p) {
    return p < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, p);
  };
  switch (fmt) {
    case 'e':
      r = sci(prec);
      break;
    case 'f':
      if (prec < 0) {
        r = sci(-1);
        std::string out;
        AppendScientificAsDecimal(out, std::string_view(buf, r.ptr));
        return out;
      }
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
      break;
    default: {  // 'g'
      if (prec < 0) {
        r = sci(-1);
        const char* e = std::find(buf, r.ptr, 'e');
        int exp = 0;
        const char* digits = e + 1 < r.ptr && e[1] == '+' ? e + 2 : e + 1;
        std::from_chars(digits, r.ptr, exp);
        // Leaving here keeps the scientific text in buf: 123456 has exponent 5 and stays decimal,
        // 1000000 becomes "1e+06", 0.0001 stays and 0.00001 becomes "1e-05".
        if (exp < -4 || exp >= 6) break;  // Go's shortest %g switches to %e here
        std::string out;
        AppendScientificAsDecimal(out, std::string_view(buf, r.ptr));
        return out;
      } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general,
                          prec == 0 ? 1 : prec);
      }
    }
  }
  return std::string(buf, r.ptr);
}

namespace {

// One parsed directive; -1 means that no width or precision was given, which for the precision
// differs from 0.
struct Spec {
  bool minus = false, plus = false, zero = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

// Width counts runes, not bytes. Minus wins over zero and fills with spaces on the right; zeros go
// between sign and digits, so "-5" at width 4 becomes "-005".
void Pad(std::string& out, std::string_view text, const Spec& spec) {
  const int len = static_cast<int>(RuneCount(text));
  const int pad = spec.width > len ? spec.width - len : 0;
  if (spec.minus) {
    out.append(text);
    out.append(pad, ' ');
    return;
  }
  if (spec.zero && pad > 0 && !text.empty() && (text[0] == '-' || text[0] == '+')) {
    out.push_back(text[0]);
    out.append(pad, '0');
    out.append(text.substr(1));
    return;
  }
  out.append(pad, spec.zero ? '0' : ' ');
  out.append(text);
}

// Sign and magnitude come apart so that both int64 and uint64 fit in full. The prefix follows the
// sign: -255 under %#x gives "-0xff". buf has room for the 64 digits of the longest base 2 number.
std::string Integer(std::uint64_t magnitude, bool negative, const Spec& spec) {
  char buf[80];
  const int base = spec.verb == 'x' || spec.verb == 'X' ? 16
                   : spec.verb == 'o'                   ? 8
                   : spec.verb == 'b'                   ? 2
                                                        : 10;
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, r.ptr);
  if (spec.verb == 'X')
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out;
  if (negative)
    out.push_back('-');
  else if (spec.plus)
    out.push_back('+');
  if (spec.sharp && base == 16) out += spec.verb == 'X' ? "0X" : "0x";
  out += digits;
  return out;
}

std::string HexBytes(std::string_view s, bool upper) {
  std::string out;
  for (unsigned char c : s) {
    out.push_back(upper ? static_cast<char>(std::toupper(kHex[c >> 4])) : kHex[c >> 4]);
    out.push_back(upper ? static_cast<char>(std::toupper(kHex[c & 15])) : kHex[c & 15]);
  }
  return out;
}

// Gives the text without padding. The first error under %w is reported through wrapped as the
// argument's own pointer, so it is usable only as long as that error lives.
std::string Render(const FormatArg& a, const Spec& spec, const Error** wrapped) {
  using K = FormatArg::Kind;
  const char verb = spec.verb;
  switch (a.kind()) {
    case K::kSigned: {
      const auto v = a.SignedValue();
      const auto mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      if (verb == 'q') return Quote(std::string(1, static_cast<char>(v)));
      // %v and %s swap in a fresh Spec, which drops plus and sharp here; Pad still applies the
      // width.
      return Integer(mag, v < 0, spec.verb == 'v' || spec.verb == 's' ? Spec{.verb = 'd'} : spec);
    }
    case K::kUnsigned:
      return Integer(a.UnsignedValue(), false,
                     spec.verb == 'v' || spec.verb == 's' ? Spec{.verb = 'd'} : spec);
    case K::kFloat: {
      // %f, %F and %e default to six decimals, other verbs to the shortest form: 1.5 is "1.500000"
      // under %f and "1.5" under %v.
      std::string s = FormatFloat(
          a.FloatValue(), verb == 'e' || verb == 'f' ? verb : (verb == 'F' ? 'f' : 'g'),
          verb == 'f' || verb == 'F' || verb == 'e' ? (spec.prec < 0 ? 6 : spec.prec) : spec.prec);
      if (spec.plus && s[0] != '-' && s[0] != '+') s.insert(s.begin(), '+');
      return s;
    }
    case K::kBool:
      return a.BoolValue() ? "true" : "false";
    case K::kString: {
      std::string_view s = a.StringValue();
      if (spec.prec >= 0 && verb != 'x' && verb != 'X') {
        // Precision cuts the text to that many runes.
        std::string_view rest = s;
        for (int i = 0; i < spec.prec && !rest.empty(); ++i)
          rest.remove_prefix(DecodeRune(rest).size);
        s = s.substr(0, s.size() - rest.size());
      }
      if (verb == 'q') return Quote(s);
      if (verb == 'x' || verb == 'X') return HexBytes(s, verb == 'X');
      return std::string(s);
    }
    case K::kError: {
      const Error& e = *a.ErrorValue();
      // Later %w errors are printed but not recorded.
      if (verb == 'w' && wrapped && !*wrapped) *wrapped = &e;
      if (!e) return verb == 'q' ? "%!q(<nil>)" : "<nil>";
      return verb == 'q' ? Quote(e.Message()) : e.Message();
    }
    case K::kDuration:
      // %d shows the count of nanoseconds, other verbs the form with units, such as "1.5s".
      return verb == 'd'
                 ? Integer(static_cast<std::uint64_t>(std::llabs(a.DurationValue().count())),
                           a.DurationValue().count() < 0, spec)
                 : FormatDuration(a.DurationValue());
    case K::kStrings: {
      std::string out = "[";
      bool first = true;
      for (const std::string& s : *a.StringsValue()) {
        if (!first) out.push_back(' ');
        first = false;
        out += verb == 'q' ? Quote(s) : s;
      }
      out.push_back(']');
      return out;
    }
    case K::kPointer: {
      if (!a.PointerValue()) return "<nil>";
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", reinterpret_cast<unsigned long>(a.PointerValue()));
      return buf;
    }
  }
  return {};
}

}  // namespace

// next is the one index into args, shared by verbs and "*" fields, so arguments are used strictly
// left to right. Too few give "%!d(MISSING)" in the text; surplus ones are ignored.
std::string VSprintf(std::string_view format, const FormatArg* args, std::size_t count,
                     const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '0')
        spec.zero = !spec.minus;
      else if (f == '#')
        spec.sharp = true;
      else if (f == ' ')
        continue;
      else
        break;
    }
    // A width starts at -1 for unset, so its first digit restarts it from 0. "*" takes the value
    // from the next argument instead.
    auto number = [&](int& into) {
      if (i < format.size() && format[i] == '*' && next < count) {
        into = static_cast<int>(args[next++].SignedValue());
        ++i;
        return;
      }
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        into = (into < 0 ? 0 : into) * 10 + (format[i] - '0');
        ++i;
      }
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0: "%.f" prints 2.0 as "2".
      spec.prec = 0;
      number(spec.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i];
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= count) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    Pad(out, Render(args[next++], spec, wrapped), spec);
  }
  return out;
}

namespace {

// Clears ok on failure and never sets it, so several calls can share one flag and be checked once.
int Digits(std::string_view s, std::size_t at, std::size_t count, bool& ok) {
  int v = 0;
  if (at + count > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// Reads the date and time at fixed columns, then an optional fraction, then a required zone. out
// is written only on success.
bool ParseRFC3339(std::string_view s, SystemTime& out) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  bool ok = true;
  const int year = Digits(s, 0, 4, ok);
  const int month = Digits(s, 5, 2, ok);
  const int day = Digits(s, 8, 2, ok);
  const int hour = Digits(s, 11, 2, ok);
  const int minute = Digits(s, 14, 2, ok);
  const int second = Digits(s, 17, 2, ok);
  // ok is tested first: it proves that s has at least 19 characters, so the separator positions
  // can be read.
  if (!ok || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return false;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    // Scales to nanoseconds: ".5" is 5 multiplied by ten eight times, 500000000.
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    const int oh = Digits(s, i + 1, 2, ok);
    const int om = Digits(s, i + 4, 2, ok);
    if (!ok || s[i + 3] != ':' || oh > 23 || om > 59) return false;
    offset = sign * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(day)};
  // Catches days the month lacks, such as April 31 or February 29 outside leap years.
  if (!ymd.ok()) return false;
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to get UTC: 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The first instant of year 1 is the encoders' zero time; anything else outside what
  // nanoseconds since 1970 can hold is refused.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset == 0) {
    out = system_clock::time_point{};
    return true;
  }
  if (secs > kLimit || secs < -kLimit) return false;
  out = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
  return true;
}

}  // namespace corvane::base
