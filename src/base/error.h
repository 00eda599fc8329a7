// Error values.
//
// An `Error` is either empty (no error; converts to false) or points at an
// immutable node holding a message, an optional wrapped cause and, for errors
// made from a system call, the errno. Copies share the node, so an error is
// cheap to pass around and safe to read from any thread.
//
// Identity: two errors are the same error when they share the node. Sentinels
// are errors created once and compared with `Is`, which walks the chain of
// causes like Go's errors.Is:
//
//   inline const Error kNotFound = Error::Sentinel("not found");
//   if (Is(err, kNotFound)) ...
//
// Wrapping: `Errorf` formats with fmt; the first `Error` argument becomes the
// wrapped cause and is rendered as its message (Go's %w):
//
//   return Errorf("error reading pid file: {}", err);
//
// Kinds: every error may say what kind of failure it is, in the manner of
// abseil's status codes, so that retry loops, breakers and health checks
// decide on the kind and never on message texts. The kind is set where the
// error is made (a gRPC status code, an errno, a cancelled context) and is
// kept through wrapping: `KindOf` returns the first kind set along the chain
// of causes, outermost first, so a wrapper may reclassify.
//   kCancelled  we ended it ourselves (a cancelled context, a closed
//               connection): says nothing about the peer;
//   kTransient  the peer or the path to it failed in a way a later attempt
//               may not (unavailable, a time limit, an interrupted stream);
//   kPermanent  the peer refused in a way that stays until something is
//               fixed (not found, permission denied, invalid argument);
//   kLocal      this host failed (a file, the disk, a missing record);
//   kUnknown    nothing said (the default).
//
// No exceptions cross module boundaries: fallible operations return `Error`
// or `Result<T>` (std::expected<T, Error>).
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace varnok::base {

enum class ErrorKind : unsigned char { kUnknown = 0, kCancelled, kTransient, kPermanent, kLocal };

// "unknown", "cancelled", "transient", "permanent", "local".
std::string_view ErrorKindName(ErrorKind kind);

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with `message` and no cause.
  explicit Error(std::string message);
  // A new error with `message` that wraps `cause`.
  Error(std::string message, Error cause);
  // The same, of kind `kind`.
  Error(ErrorKind kind, std::string message);
  Error(ErrorKind kind, std::string message, Error cause);

  // A sentinel: an error whose identity callers test with `Is`.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }
  static Error Sentinel(ErrorKind kind, std::string message) { return Error(kind, std::move(message)); }
  // An error for errno `code`, worded like the C library ("No such file or
  // directory"); `Errno()` returns `code`.
  static Error FromErrno(int code);
  // "op path: reason" for a failed operation on a path, e.g.
  // "open /etc/x: no such file or directory", carrying the errno.
  static Error Path(std::string_view op, std::string_view path, int code);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, including the rendered causes. Empty for no error.
  const std::string& message() const;
  // The wrapped cause, or an empty error.
  Error Unwrap() const;
  // The first errno found along the chain, or 0.
  int Errno() const;
  // This error (same text, wrapping it, so `Is` still finds it) as kind
  // `kind`. Empty stays empty.
  Error WithKind(ErrorKind kind) const;

  // True when both are the same error (same node), or both empty.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  friend ErrorKind KindOf(const Error& err);
  struct Node;
  std::shared_ptr<const Node> node_;
};

// True when `err` or any error it wraps is `target`.
bool Is(const Error& err, const Error& target);

// The first kind set along `err`'s chain; kUnknown when none (or no error).
ErrorKind KindOf(const Error& err);
inline bool IsCancelled(const Error& err) { return err && KindOf(err) == ErrorKind::kCancelled; }
inline bool IsTransient(const Error& err) { return err && KindOf(err) == ErrorKind::kTransient; }
inline bool IsPermanent(const Error& err) { return err && KindOf(err) == ErrorKind::kPermanent; }
inline bool IsLocal(const Error& err) { return err && KindOf(err) == ErrorKind::kLocal; }
// A failure that tells about the peer: what breakers and health checks
// count. Transient and permanent ones are; so is an error of no kind, which
// keeps unclassified failures counting as they always did. Our own
// cancellation and local failures are not.
inline bool IsPeerFailure(const Error& err) {
  if (!err) return false;
  const ErrorKind k = KindOf(err);
  return k != ErrorKind::kCancelled && k != ErrorKind::kLocal;
}

template <typename T>
using Result = std::expected<T, Error>;

// Lets `return Err(e);` build any Result<T>.
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
template <typename T>
constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

inline Error FirstError() { return {}; }
template <typename First, typename... Rest>
Error FirstError(const First& first, const Rest&... rest) {
  if constexpr (kIsError<First>) {
    if (first) return first;
  }
  return FirstError(rest...);
}
}  // namespace detail

// Formats a new error; the first non-empty Error argument is wrapped.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause = detail::FirstError(args...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  return cause ? Error(std::move(text), std::move(cause)) : Error(std::move(text));
}

}  // namespace varnok::base

template <>
struct fmt::formatter<varnok::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const varnok::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
