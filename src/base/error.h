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

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with `message` and no cause.
  explicit Error(std::string message);
  // A new error with `message` that wraps `cause`.
  Error(std::string message, Error cause);

  // A sentinel: an error whose identity callers test with `Is`.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }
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

  // True when both are the same error (same node), or both empty.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// True when `err` or any error it wraps is `target`.
bool Is(const Error& err, const Error& target);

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
