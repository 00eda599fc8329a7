// Text forms used in messages, log lines and files.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::base {

// The same types as Duration and WallTime of clock.h, without its weight.
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// Compact duration: "0s", "850ms", "1.5µs", "2.5s", "1m30s", "3h0m0s"
// (Go's Duration.String).
std::string FormatDuration(Duration d);
// Shortest text that reads back as the same double, in Go's %v form:
// 51.2, 0.15, 0.3333333333333333, 1e+06, 1e-05, +Inf, NaN.
std::string FormatFloat(double v);
// Shortest round-trip number in JSON form (Go's encoding/json): positional
// from 1e-6 up to 1e21, exponent form outside; "null" for NaN and infinities.
std::string FormatJSONNumber(double v);
// RFC 3339 in local time with whole seconds: "2026-12-15T08:36:59+01:00"
// ("Z" for UTC).
std::string FormatRFC3339(WallTime t);
// RFC 3339 with the nanosecond fraction, trailing zeros trimmed
// ("2026-12-15T08:36:59.12Z"); `utc` selects UTC over local time.
std::string FormatRFC3339Nano(WallTime t, bool utc = false);
// Go's %q: a double-quoted string with Go escapes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);
// An octal file mode such as "0644" or "755"; error for anything else or
// for values above 07777.
Result<uint32_t> ParseOctalMode(std::string_view s);
// JSON string escaping (without the quotes) that is valid for any byte:
// invalid UTF-8 becomes \ufffd, control characters \u00XX.
void AppendJSONEscaped(std::string& out, std::string_view s);

// The `n` bytes at `data` as lower-case hexadecimal, two digits a byte.
std::string HexEncode(const unsigned char* data, size_t n);

}  // namespace varnok::base
