// A TLS handshake with the control plane, without gRPC, that says exactly
// why it failed.
//
// `ProbeTLS` connects (directly or through a CONNECT proxy), offers "h2"
// with TLS 1.2 or newer, the server name the agent verifies (the host; an
// IP address is matched against the certificate's IP addresses), and
// verifies the chain against the CA file or, when that is empty, the
// system's trust store — the checks the agent's gRPC connection makes. It
// completes the handshake even when verification fails, to report every
// fact at once, and sends no application data. `Cause` names the failure
// as the operator acts on it.
//
// `ReadCertificates` and `CheckValidity` serve the CA file's own check.
//
// Blocking, bounded by the deadline and by the end of `ctx`; any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "netcheck/proxy.h"

namespace varnok::netcheck {

enum class Cause {
  kNone,
  kResolve,       // the name does not resolve
  kRefused,       // nothing listens (connection refused)
  kTimeout,       // no answer within the limit
  kConnect,       // another connection failure
  kProxy,         // the proxy could not be reached or refused the tunnel
  kUnknownCA,     // the chain does not lead to a trusted authority
  kNameMismatch,  // the certificate is not for the host
  kClock,         // a certificate starts after the host's clock
  kExpired,       // a certificate has ended
  kHandshake,     // anything else in TLS
};
const char* CauseName(Cause cause);  // "refused", "unknown CA", "clock", ...

struct CertInfo {
  std::string subject;  // one line, "CN=localhost"
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
};

struct ProbeTarget {
  std::string host;
  std::string port;
  std::string caFile;  // empty: the system's trust store
  std::optional<ProxyURL> proxy;
  std::chrono::steady_clock::time_point deadline;
  base::ContextPtr ctx;  // optional: its end ends the probe at once
};

struct ProbeResult {
  Cause cause = Cause::kNone;
  base::Error err;       // empty when the handshake and verification passed
  std::string protocol;  // "TLSv1.3"
  std::string alpn;      // "h2"
  std::vector<CertInfo> peer;  // the server's chain, leaf first
};

ProbeResult ProbeTLS(const ProbeTarget& target);

// The text of a CA file, read only when it is a regular file of at most
// 4 MiB (a bundle's size): what the path names is looked at before the
// open, so a device is never opened and a FIFO never waited on. Errors:
// "read PATH: not a regular file", "read PATH: larger than N bytes", and
// the system's open and read errors.
base::Result<std::string> ReadCaFile(const std::string& path);

// The certificates of a PEM file (read as ReadCaFile does); an error when
// it cannot be read or holds none.
base::Result<std::vector<CertInfo>> ReadCertificates(const std::string& path);

// kClock, kExpired or kNone for `cert` at `now`.
Cause CheckValidity(const CertInfo& cert, std::time_t now);

// "2027-01-04T09:50:00Z".
std::string FormatUTC(std::time_t t);

}  // namespace varnok::netcheck
