// The `doctor` command: checks of the node's setup, each on one line with
// its verdict, for an operator who wants to know what is off.
//
//   ok    configuration: /etc/varnok.conf loads, every value within its range
//   FAIL  TLS handshake: refused: connect 192.0.2.10:8443: connection refused
//   skip  control-plane certificate: no handshake
//   doctor: 1 of 14 checks failed
//
// In order: the configuration loads and its ranges hold; the token, the key
// files, the hash ID and the update lock file, and their modes; the CA file
// parses and its certificates are valid at the host's time ("clock" when
// the time is before a certificate's start: a board without a real-time
// clock that booted in 1970); the proxy, when one applies; the control
// plane's name resolves; a TLS handshake within a time limit (OpenSSL, the
// checks the agent's connection makes; the cause is named: refused,
// timeout, unknown CA, name mismatch, clock, expired, proxy) and the
// validity of the certificates it presented; free space in the stage; who
// holds the update lock; the agent's status file; the service manager's
// view. "skip" marks a check that an earlier failure made moot; it does
// not count as a failure of its own.
//
// It reads and connects, and never writes, creates, locks or removes
// anything. Exit code 0 when every check passed, 1 otherwise.
//
// Main thread only.
#pragma once

#include <ostream>
#include <string>

#include "app/commands.h"
#include "base/context.h"
#include "base/error.h"
#include "config/conf.h"

namespace varnok::app {

struct DoctorInput {
  std::string configFile;  // as given with -c; empty: the defaults
  base::Error loadError;   // LoadConfigFile's result
  const config::Config* config = nullptr;
  const Commands* commands = nullptr;
  // The agent's status file (metrics::StatusFilePath of the stage).
  std::string stateFile;
};

int RunDoctor(const base::ContextPtr& ctx, const DoctorInput& in, std::ostream& out);

}  // namespace varnok::app
