/*
 * Builds and walks chains of immutable error nodes. Each constructor or factory here allocates one
 * node that holds its cause as another Error, so wrapping adds a link at the front and leaves the
 * cause untouched. KindOf, Errno and Is share one loop: start at the outermost error, step with
 * Unwrap, and stop at the first hit or at the empty error that ends the chain.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace varnok::base {

// The constructors and factories fill this by position, so the member order matters. Lists that
// stop after the errno leave the kind at kUnknown.
struct Error::Node {
  std::string message;
  Error cause;
  int errnum = 0;
  ErrorKind kind = ErrorKind::kUnknown;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, 0})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause), 0})) {}

Error::Error(ErrorKind kind, std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, 0, kind})) {}

Error::Error(ErrorKind kind, std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause), 0, kind})) {}

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kTransient: return "transient";
    case ErrorKind::kPermanent: return "permanent";
    case ErrorKind::kLocal: return "local";
    case ErrorKind::kUnknown: break;
  }
  return "unknown";
}

namespace {
// strerror's text with a lower-case first letter, the form Go's syscall
// errors take in messages ("no such file or directory").
std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
}  // namespace

namespace {
// An errno says this host failed, except for the few that a network peer
// or our own cancellation causes.
ErrorKind KindOfErrno(int code) {
  switch (code) {
    case ECANCELED:
      return ErrorKind::kCancelled;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return ErrorKind::kTransient;
    default:
      return ErrorKind::kLocal;
  }
}
}  // namespace

Error Error::FromErrno(int code) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{ErrnoText(code), {}, code, KindOfErrno(code)});
  return e;
}

Error Error::Path(std::string_view op, std::string_view path, int code) {
  Error cause = FromErrno(code);
  // The text must be built before the cause is moved into the node below.
  std::string text = fmt::format("{} {}: {}", op, path, cause.message());
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(cause), code, KindOfErrno(code)});
  return e;
}

Error Error::WithKind(ErrorKind kind) const {
  if (!node_) return {};
  // The new node sits in front of this one, so KindOf meets its kind first. Passing kUnknown
  // changes nothing there, since KindOf skips it and goes on to the older kind.
  return Error(kind, node_->message, *this);
}

ErrorKind KindOf(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.node_->kind != ErrorKind::kUnknown) return e.node_->kind;
  }
  return ErrorKind::kUnknown;
}

const std::string& Error::message() const {
  // Static, so the reference returned for an empty error stays valid.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Unwrap() const { return node_ ? node_->cause : Error(); }

int Error::Errno() const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.node_->errnum != 0) return e.node_->errnum;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  // The loop below never compares the empty error that ends a chain, so an empty target is settled
  // here: it matches only an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace varnok::base
