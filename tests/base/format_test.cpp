/*
 * Compares the formatting helpers with the text that Go produces for the same values: quoted
 * strings, durations, times, floats and the Sprintf verbs. Most tests are tables or single calls
 * without shared state. The exception is the time zone test, which changes the TZ variable of the
 * process and puts it back.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, GoForms) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},               // stray byte
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII kept
      {"\xc2\xa0", R"("\u00a0")"},         // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},     // format character
      {"\xc2\x85", R"("\u0085")"},         // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Below one second a single unit is used, with a fraction if needed. From one minute on the
// smaller units stay even when zero, so 60s gives "1m0s".
TEST(FormatDuration, GoForms) {
  struct Case {
    Duration d;
    std::string_view want;
  } cases[] = {
      {0s, "0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {150s, "2m30s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1us, "1\xc2\xb5s"},
      {100ns, "100ns"},
      {-3s, "-3s"},
      {1100us, "1.1ms"},
      {90min + 1ns, "1h30m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatTime, RFC3339AndLogForms) {
  // 2026-03-01T08:05:09.042000500Z
  const SystemTime t =
      SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(
                         std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}.time_since_epoch() +
                         8h + 5min + 9s + 42ms + 500ns);
  // The log form has three decimals and cuts off the rest: 42.0005 ms becomes .042. The nano form
  // below drops trailing zeros instead.
  EXPECT_EQ(FormatLogTime(t), "2026-03-01T08:05:09.042Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-03-01T08:05:09.0420005Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-03-01T08:05:09Z");
  // The offset is 19800 seconds, so 08:05 is shown as 13:35 with +05:30.
  EXPECT_EQ(FormatRFC3339Nano(t, 5 * 3600 + 1800), "2026-03-01T13:35:09.0420005+05:30");
  EXPECT_EQ(FormatRFC3339Nano(SystemTime{}), "1970-01-01T00:00:00Z");
  // Times before the epoch must round down to the whole second; rounding towards zero would give a
  // negative fraction.
  EXPECT_EQ(FormatLogTime(SystemTime{} - 1ms), "1969-12-31T23:59:59.999Z");
}

TEST(FormatTime, LocalOffsetFollowsTheZone) {
  const SystemTime t = SystemTime{} + std::chrono::hours(24 * 365 * 50);
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalOffset(t), 0);
  setenv("TZ", "ABC-05:30", 1);  // POSIX form: five and a half hours east
  tzset();
  EXPECT_EQ(LocalOffset(t), 5 * 3600 + 1800);
  EXPECT_EQ(InLocalZone(t).offset_seconds, 5 * 3600 + 1800);
  // Later tests in the same process depend on this. A variable that was not set is removed again,
  // not left empty.
  if (saved) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The 'g' form uses an exponent from 1e6 upwards and below 1e-4. Precision -1 asks for the fewest
// digits that read back as the same double; the 'f' form fills up with zeros.
TEST(FormatFloat, GoShortestForms) {
  EXPECT_EQ(FormatFloat(1e6, 'g', -1), "1e+06");
  EXPECT_EQ(FormatFloat(123456, 'g', -1), "123456");
  EXPECT_EQ(FormatFloat(0.0001, 'g', -1), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001, 'g', -1), "1e-05");
  EXPECT_EQ(FormatFloat(1.5, 'f', 2), "1.50");
  EXPECT_EQ(FormatFloat(0.1, 'f', -1), "0.1");
  EXPECT_EQ(FormatFloat(123456789012345678901.0, 'f', -1), "123456789012345680000");
  EXPECT_EQ(FormatFloat(-0.00125, 'f', -1), "-0.00125");
  EXPECT_EQ(FormatFloat(-0.0, 'f', -1), "-0");
}

TEST(Sprintf, Verbs) {
  const std::vector<std::string> list{"a", "b c"};
  Error err = Error::New("boom");
  struct Named {
    std::string String() const { return "named"; }
  };
  EXPECT_EQ(Sprintf("invalid -log-level %q: use debug", "trace"),
            R"(invalid -log-level "trace": use debug)");
  EXPECT_EQ(Sprintf("%d %s %v %t", -42, std::string("x"), 7u, true), "-42 x 7 true");
  EXPECT_EQ(Sprintf("%05d|%-4s|%4s|%x|%X", 42, "ab", "ab", 255, "\x01\xff"),
            "00042|ab  |  ab|ff|01FF");
  EXPECT_EQ(Sprintf("%v %v", 1500ms, list), "1.5s [a b c]");
  EXPECT_EQ(Sprintf("%q", list), R"(["a" "b c"])");
  EXPECT_EQ(Sprintf("%v|%v", err, Error{}), "boom|<nil>");
  EXPECT_EQ(Sprintf("%v %.2f %%", Named{}, 3.14159), "named 3.14 %");
  // A verb without an argument leaves a marker in the text and does not fail.
  EXPECT_EQ(Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)");
  EXPECT_EQ(Sprintf("%.3s", "abcdef"), "abc");
}

TEST(Errorf, WrapsOnlyWithW) {
  const Error cause = Error::New("cause");
  Error wrapped = Errorf("ctx %d: %w", 3, cause);
  EXPECT_EQ(wrapped.Message(), "ctx 3: cause");
  EXPECT_TRUE(wrapped.Is(cause));
  // %v copies the text of the cause but not its identity.
  Error flat = Errorf("ctx: %v", cause);
  EXPECT_EQ(flat.Message(), "ctx: cause");
  EXPECT_FALSE(flat.Is(cause));
}

}  // namespace
}  // namespace corvane::base
