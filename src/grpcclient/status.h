// gRPC status errors as error values.
//
// A failed call becomes an error whose text is Go's status error text,
// "rpc error: code = Unavailable desc = connection refused", and whose cause
// is the sentinel of its code, so callers test the code with `StatusCode`
// (or `base::Is(err, StatusSentinel(code))`) even after the error has been
// wrapped. Codes are gRPC's numbers (0 OK ... 16 Unauthenticated).
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::grpcclient {

inline constexpr int kCodeCanceled = 1;
inline constexpr int kCodeDeadlineExceeded = 4;
inline constexpr int kCodeNotFound = 5;
inline constexpr int kCodeInternal = 13;
inline constexpr int kCodeUnavailable = 14;
inline constexpr int kCodeUnauthenticated = 16;

// Go's name of a status code ("DeadlineExceeded"); "Code(n)" when unknown.
std::string CodeName(int code);
// The kind of failure a status code says (base/error.h): Canceled is ours;
// Unknown, DeadlineExceeded, ResourceExhausted, Aborted, Internal and
// Unavailable are transient; the other codes permanent. Status errors carry
// it through their code's sentinel.
base::ErrorKind StatusKind(int code);
// The sentinel that status errors of `code` wrap. REQUIRES: 1 <= code <= 16.
const base::Error& StatusSentinel(int code);
// An error for a failed status (code != 0); empty for code 0.
base::Error StatusError(int code, std::string_view message);
// The status code carried by `err` or any error it wraps.
std::optional<int> StatusCode(const base::Error& err);

// True when `err` is a status error with code Internal whose message holds
// "cardinality violation: received no response message from
// non-server-streaming RPC": how a client stream that the server ended
// without a reply is reported.
bool isNoResponseCardinalityViolation(const base::Error& err);

}  // namespace varnok::grpcclient
