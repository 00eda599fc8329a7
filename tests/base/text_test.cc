/*
 * Pins the exact text of the formatting and parsing helpers: durations, floats, JSON numbers,
 * timestamps, quoted strings, file modes and JSON escapes. Most tests run a table of inputs and
 * use the wanted text as the trace, so a failure names its row. The timestamp test changes the
 * process-wide time zone and clears it again.
 */
#include "base/text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TextTest, FormatDuration) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5µs"},
      {milliseconds(850), "850ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(2500), "2.5s"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {hours(3), "3h0m0s"},
      {minutes(10), "10m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {-milliseconds(2500), "-2.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The lowest 64-bit count is in the table because its magnitude does not fit the signed type, so
  // simply negating it would overflow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(TextTest, FormatFloatIsShortestInGoForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {51.2, "51.2"},
      {0.15, "0.15"},
      {1.0 / 3, "0.3333333333333333"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {100, "100"},
      {0, "0"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  // Plain digits give way to an exponent between 123456 and 1234567, and between 0.0001 and
  // 0.00001. The exponent has at least two digits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v), c.want);
  }
}

TEST(TextTest, FormatJSONNumber) {
  // Unlike FormatFloat, this form keeps 1e6 in plain digits and does not pad exponents. NaN
  // becomes null, as JSON has no such number.
  EXPECT_EQ(FormatJSONNumber(1e6), "1000000");
  EXPECT_EQ(FormatJSONNumber(0.5), "0.5");
  EXPECT_EQ(FormatJSONNumber(1e-7), "1e-7");
  EXPECT_EQ(FormatJSONNumber(1e21), "1e+21");
  EXPECT_EQ(FormatJSONNumber(std::nan("")), "null");
}

TEST(TextTest, RFC3339) {
  setenv("TZ", "UTC", 1);
  tzset();
  WallTime t = WallTime(seconds(1765788000)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339(t), "2025-12-15T08:40:00Z");
  // The fraction of 120000000 ns loses its trailing zeros and prints as .12; a zero fraction is
  // left out.
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-15T08:40:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(WallTime(seconds(1765788000))), "2025-12-15T08:40:00Z");

  // POSIX zone strings count hours west of Greenwich, so CET-1 means +01:00, and 3:30 below means
  // -03:30.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2025-12-15T09:40:00+01:00");
  EXPECT_EQ(FormatRFC3339Nano(t, /*utc=*/true), "2025-12-15T08:40:00.12Z");
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2025-12-15T05:10:00-03:30");
  unsetenv("TZ");
  tzset();
}

TEST(TextTest, QuoteLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"bad\xff", R"("bad\xff")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TextTest, ParseOctalMode) {
  EXPECT_EQ(*ParseOctalMode("0644"), 0644u);
  EXPECT_EQ(*ParseOctalMode("755"), 0755u);
  EXPECT_EQ(*ParseOctalMode("04755"), 04755u);
  // Refused here are empty text, digits beyond 7, a sign, a hex prefix and a trailing blank.
  for (const char* bad : {"", "0x1", "8", "-1", "99999", "0644 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseOctalMode(bad).has_value());
  }
}

TEST(TextTest, JSONEscapingIsValidForAnyByte) {
  std::string out;
  AppendJSONEscaped(out, std::string("q\"b\\\n\x01\xff\xc3\xa9", 9));
  EXPECT_EQ(out, "q\\\"b\\\\\\n\\u0001\\ufffd\xc3\xa9");
}

}  // namespace
}  // namespace varnok::base
