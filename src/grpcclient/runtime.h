// The gRPC runtime's process-wide settings: made once, at the top of main,
// before any thread or channel exists.
//
// The runtime reads some of its settings from the environment when it
// initialises. Each default below is set only where the environment does
// not name the variable already, so an operator can still choose otherwise
// (GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS=5000 restores gRPC's own).
// A default set here is the agent's own: the scripts and tools the agent
// runs do not inherit it (base/environment.h); an operator's value they do.
//
// Threads: not thread-safe (it edits the environment); call it before any
// thread starts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace varnok::grpcclient {

struct RuntimeDefault {
  std::string_view name;
  std::string_view value;
};

// The environment defaults that InstallRuntimeSettings sets.
std::span<const RuntimeDefault> RuntimeDefaults();

// Sets the environment defaults, turns off the lock-order checks of the
// runtime's mutexes, and makes the runtime create its event engine as a
// ClockEventEngine on `clock` (event_engine.h) instead of its own, whose
// timer thread wakes every second. Also keeps OpenSSL's state until the
// process ends: its clean-up at exit would otherwise run while the
// runtime's threads may still be reading and writing TLS records.
//
// The runtime's own log lines (its handshake failures among them) go
// through the agent's logger, one JSON object per line like every other,
// with the runtime's severity as the level and its source location under
// "runtime"; from error on until SetRuntimeLogLevel says otherwise.
void InstallRuntimeSettings(base::Clock& clock);

// `line` with the secrets the runtime prints blanked ("xxxxx"): the user
// information of a URL ("http://user:pass@proxy" becomes
// "http://xxxxx@proxy") and the value of an authorization header
// ("Proxy-Authorization:Basic ..." up to the next ',', '}' or line end).
// Every runtime line passes through it before it is logged.
std::string RedactRuntimeLine(std::string_view line);

// The least severity of the runtime's lines that are logged: "debug",
// "info" or "error" (any case). Errors: the unknown name, "runtime log
// level %q: want debug, info or error"; the level is then left alone.
base::Error SetRuntimeLogLevel(std::string_view level);

}  // namespace varnok::grpcclient
