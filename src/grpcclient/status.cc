#include "grpcclient/status.h"

#include <array>

#include <fmt/format.h>

namespace varnok::grpcclient {
namespace {

// The position is the code (index 4 is DeadlineExceeded), so the order must not change.
constexpr std::array<std::string_view, 17> kNames = {
    "OK",         "Canceled",           "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange", "Unimplemented",      "Internal", "Unavailable",    "DataLoss",         "Unauthenticated"};

const std::array<base::Error, 17>& Sentinels() {
  static const std::array<base::Error, 17> sentinels = [] {
    std::array<base::Error, 17> s;
    for (size_t i = 1; i < s.size(); ++i) {
      s[i] = base::Error::Sentinel(StatusKind(static_cast<int>(i)), fmt::format("code = {}", kNames[i]));
    }
    return s;
  }();
  return sentinels;
}

}  // namespace

// abseil's reading of the codes: which say "try again" and which say "not
// until something is fixed".
base::ErrorKind StatusKind(int code) {
  switch (code) {
    case 1:  // Canceled: the call was ended on our side
      return base::ErrorKind::kCancelled;
    case 2:   // Unknown
    case 4:   // DeadlineExceeded
    case 8:   // ResourceExhausted
    case 10:  // Aborted
    case 13:  // Internal
    case 14:  // Unavailable
      return base::ErrorKind::kTransient;
    case 3:   // InvalidArgument
    case 5:   // NotFound
    case 6:   // AlreadyExists
    case 7:   // PermissionDenied
    case 9:   // FailedPrecondition
    case 11:  // OutOfRange
    case 12:  // Unimplemented
    case 15:  // DataLoss
    case 16:  // Unauthenticated
      return base::ErrorKind::kPermanent;
    default:
      return base::ErrorKind::kUnknown;
  }
}

std::string CodeName(int code) {
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(code)]);
  return fmt::format("Code({})", code);
}

const base::Error& StatusSentinel(int code) {
  static const base::Error kNone;
  if (code < 1 || code >= static_cast<int>(kNames.size())) return kNone;
  return Sentinels()[static_cast<size_t>(code)];
}

base::Error StatusError(int code, std::string_view message) {
  if (code == 0) return {};
  std::string text = fmt::format("rpc error: code = {} desc = {}", CodeName(code), message);
  // Empty for a code outside 1 to 16: code 42 gives the text "code = Code(42)" without a cause,
  // and StatusCode finds nothing in it.
  const base::Error& sentinel = StatusSentinel(code);
  return sentinel ? base::Error(std::move(text), sentinel) : base::Error(std::move(text));
}

std::optional<int> StatusCode(const base::Error& err) {
  const auto& sentinels = Sentinels();
  // Goes from the outermost error inwards, so the first sentinel met decides.
  for (base::Error e = err; e; e = e.Unwrap()) {
    for (size_t i = 1; i < sentinels.size(); ++i) {
      if (e == sentinels[i]) return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

bool isNoResponseCardinalityViolation(const base::Error& err) {
  if (!err) return false;
  if (StatusCode(err) != kCodeInternal) return false;
  return err.message().find("cardinality violation: received no response message from non-server-streaming RPC") !=
         std::string::npos;
}

}  // namespace varnok::grpcclient
