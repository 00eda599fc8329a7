// The nesting bound of every decoder of JSON that comes from outside the
// process: relay requests, artifact records, manifests and commit logs (with
// their trace contexts).
//
// No document of this system nests deeper than six levels (a commit log:
// array → entry → actions → action → trace context, plus a value), so the
// bound is 64: room for unknown members that decoders skip, and small enough
// that the parts of the JSON library that recurse over a parsed value (copy,
// compare, dump) stay a few KiB deep on a 256 KiB thread stack. Without a
// bound a relay request nested a few thousand deep exhausted the stack of an
// HTTP worker. Go's decoder, for which the control plane writes, allows
// 10,000 levels; it words the refusal as `JSONDepth::error` does.
//
// `JSONDepth` is the counter a SAX walk keeps: `Open` at every '[' and '{'
// (also inside values the decoder skips), `Close` at every ']' and '}'. The
// first `Open` past the bound returns false; the walk stops there and
// reports `error()` as its syntax error. Not thread-safe; one per walk.
#pragma once

#include "base/error.h"

namespace varnok::base {

inline constexpr int kMaxJSONDepth = 64;

class JSONDepth {
 public:
  // An array or object opens with `bracket`; false once it nests deeper
  // than kMaxJSONDepth.
  [[nodiscard]] bool Open(char bracket) {
    if (++depth_ <= kMaxJSONDepth) return true;
    if (!error_) error_ = Errorf("invalid character '{}' exceeded max depth", bracket);
    return false;
  }
  void Close() {
    if (depth_ > 0) --depth_;
  }
  // "invalid character '[' exceeded max depth" after a refused `Open`,
  // otherwise none.
  const Error& error() const { return error_; }

 private:
  int depth_ = 0;
  Error error_;
};

}  // namespace varnok::base
