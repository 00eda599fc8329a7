#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace varnok::base {

namespace {

// Writes v / 10^prec with its fractional digits, trailing zeros and a bare
// point dropped ("1.5", "2"), as Go's time.Duration.String does.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  // Digits are collected lowest first and written out in reverse. The callers pass a prec of 3, 6
  // or 9, so 20 places are enough.
  char frac[20];
  int n = 0;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Stays false through the trailing zeros, then keeps every later digit, inner zeros included.
    // With v = 1500 and prec = 3 the two zeros are skipped, 5 is stored and v ends as 1, giving
    // "1.5".
    printed = printed || digit != 0;
    if (printed) frac[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  out += std::to_string(v);
  if (n > 0) {
    out += '.';
    while (n > 0) out += frac[--n];
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating INT64_MIN overflows; unsigned arithmetic gives its magnitude.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = neg ? "-" : "";
  // Below one second a single unit is used, chosen by size: 850,000,000 ns goes through prec 6 and
  // becomes "850ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1'000'000'000ULL;
  uint64_t frac = u % 1'000'000'000ULL;
  uint64_t hours = secs / 3600;
  uint64_t minutes = secs / 60 % 60;
  secs %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written once hours are present, so three hours read "3h0m0s" and not
  // "3h0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // Seconds and the remainder are joined again so that one call prints both. The sum stays below
  // 60,000,000,000; 2 s and 500,000,000 ns give "2.5".
  AppendFraction(out, secs * 1'000'000'000ULL + frac, 9);
  out += "s";
  return out;
}

namespace {

// The value is the digits with a point after the first one, times ten to exp: 51.2 is held as
// "512" with exp 1. The sign is kept outside, in the neg argument of the layout functions.
struct Decimal {
  std::string digits;  // shortest significant digits, no leading zeros
  int exp = 0;         // decimal exponent of the first digit
};

// Shortest round-trip digits of a finite, non-zero |v|.
Decimal ShortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  Decimal d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  // The copy into a string gives atoi the terminating NUL that a view lacks. atoi accepts the sign
  // and padding, so "+06" reads as 6.
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

std::string Exponential(const Decimal& d, bool neg) {
  std::string out = neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += d.exp < 0 ? "e-" : "e+";
  int e = std::abs(d.exp);
  // Pads the exponent to at least two digits: 6 gives "e+06", 100 stays "e+100".
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

std::string Positional(const Decimal& d, bool neg) {
  std::string out = neg ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    // An exponent of -1 needs no zeros after the point, so "15" becomes "0.15"; with -3 two are
    // added, giving "0.0015".
    out += "0." + std::string(static_cast<size_t>(-d.exp - 1), '0') + d.digits;
  } else if (d.exp + 1 >= n) {
    // All digits lie before the point, so the gap is filled with zeros: "12" with exp 2 gets one
    // and becomes "120".
    out += d.digits + std::string(static_cast<size_t>(d.exp + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.exp + 1)) + "." + d.digits.substr(static_cast<size_t>(d.exp + 1));
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero has to be answered here because ShortestDigits requires a non-zero value. signbit is
  // needed since -0.0 compares equal to 0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Decimal d = ShortestDigits(v);
  // Go's %v: exponent form below 1e-4 and from 1e6 up (shortest precision 6).
  if (d.exp < -4 || d.exp >= 6) return Exponential(d, v < 0);
  return Positional(d, v < 0);
}

std::string FormatJSONNumber(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return "0";
  Decimal d = ShortestDigits(v);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    // encoding/json writes 1e-7, not 1e-07.
    std::string out = Exponential(d, v < 0);
    // Only negative exponents can carry the padding zero here, since positive ones start at 21. p
    // + 2 is the position of that zero, just after "e-".
    if (size_t p = out.find("e-0"); p != std::string::npos) out.erase(p + 2, 1);
    return out;
  }
  return Positional(d, v < 0);
}

namespace {

std::string FormatRFC3339Impl(WallTime t, bool utc, bool nanos) {
  auto since = t.time_since_epoch();
  // floor, unlike a truncating cast, keeps the fraction non-negative before the epoch: -0.5 s
  // splits into -1 s and 500,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos && frac != 0) {
    // Padding to nine digits keeps the leading zeros that carry place value: 5,000,000 ns becomes
    // "005000000" and is trimmed to "005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // tm_gmtoff counts seconds east of UTC. A local zone with offset zero therefore also ends in
  // "Z".
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    // The sign is written separately so that both divisions work on a non-negative number: 19800
    // gives "+05:30".
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Length(std::string_view s, size_t i, uint32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t r;
  // The lead byte fixes the length. Continuation bytes, 0xC0 and 0xC1 (which could only start
  // overlong forms) and bytes above 0xF4 fall through to the final branch.
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end of
  // the string counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 B5 starts with r = 2 and ends as 0xB5.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *rune = r;
  return n;
}

}  // namespace

std::string FormatRFC3339(WallTime t) { return FormatRFC3339Impl(t, false, false); }

std::string FormatRFC3339Nano(WallTime t, bool utc) { return FormatRFC3339Impl(t, utc, true); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = Utf8Length(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Skips just the one bad byte, so decoding resumes at the next and a valid character after
      // it is kept.
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if ((r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
          // Not printable in Go's sense.
          out += fmt::format("\\u{:04x}", r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

Result<uint32_t> ParseOctalMode(std::string_view s) {
  // Without the empty check the loop would not run and "" would be accepted as mode 0.
  if (s.empty() || s.size() > 12) return Err(Errorf("invalid file mode {}", Quote(s)));
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return Err(Errorf("invalid file mode {}", Quote(s)));
    v = v * 8 + static_cast<uint32_t>(c - '0');
    // Testing after each digit also rules out overflow: v is at most 4095 before the next step,
    // which can reach only 32767. "0644" yields 420.
    if (v > 07777) return Err(Errorf("invalid file mode {}", Quote(s)));
  }
  return v;
}

std::string HexEncode(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

// Adds to what out already holds and leaves the surrounding quotes to the caller.
void AppendJSONEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t n = Utf8Length(s, i, &r);
    if (n == 0) {
      // Writes the six-character ASCII escape, once for each rejected byte.
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

}  // namespace varnok::base
