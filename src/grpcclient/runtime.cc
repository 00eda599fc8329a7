#include "grpcclient/runtime.h"

#include <cctype>
#include <string>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <openssl/crypto.h>

#include "base/environment.h"
#include "base/log.h"
#include "grpcclient/event_engine.h"

namespace varnok::grpcclient {
namespace {

// The client channel's backup poller reads every connection that nobody
// else polls, every 5 s by default. Nothing of the agent's depends on it:
// a connection attempt waits on a completion queue, and while a session
// lasts the push receiver is always reading, which polls every connection
// of the process. Once a minute keeps it as a safety net for a connection
// left without a reader, at a twelfth of its wake-ups.
constexpr RuntimeDefault kDefaults[] = {
    {"GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "60000"},
};

constexpr std::string_view kRedacted = "xxxxx";

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// The runtime prints a failed connection's channel arguments whole: the
// proxy's URL with its user and password, and the CONNECT request's
// Proxy-Authorization header (the same pair in base64). Both are blanked:
// the user information of every URL, and the value of every
// authorization header, up to the end of the argument.
std::string RedactRuntimeLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  constexpr std::string_view kAuth = "authorization:";
  size_t i = 0;
  while (i < line.size()) {
    if (line.substr(i, 3) == "://") {
      out += "://";
      i += 3;
      const size_t stop = line.find_first_of("/,}\n\r\" @", i);
      if (stop != std::string_view::npos && line[stop] == '@') {
        out += kRedacted;
        i = stop;
      }
      continue;
    }
    if (IEquals(line.substr(i, kAuth.size()), kAuth)) {
      out += line.substr(i, kAuth.size());
      i += kAuth.size();
      size_t stop = line.find_first_of(",}\n\r\"", i);  // the value runs on past spaces
      if (stop == std::string_view::npos) stop = line.size();
      if (stop > i) out += kRedacted;
      i = stop;
      continue;
    }
    out += line[i++];
  }
  return out;
}

namespace {

// The runtime's line as one of the agent's, its secrets blanked. Called on
// any of the runtime's threads; the logger is safe from all of them.
void RuntimeLog(gpr_log_func_args* args) {
  log::Event event(args->severity == GPR_LOG_SEVERITY_ERROR  ? log::Level::kError
                   : args->severity == GPR_LOG_SEVERITY_INFO ? log::Level::kInfo
                                                             : log::Level::kDebug);
  std::string_view file = args->file != nullptr ? args->file : "";
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  event.Str("runtime", fmt::format("{}:{}", file, args->line)).Msg(RedactRuntimeLine(args->message != nullptr ? args->message : ""));
}

}  // namespace

std::span<const RuntimeDefault> RuntimeDefaults() { return kDefaults; }

base::Error SetRuntimeLogLevel(std::string_view level) {
  std::string lower(level);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  gpr_log_severity severity;
  if (lower == "debug") {
    severity = GPR_LOG_SEVERITY_DEBUG;
  } else if (lower == "info") {
    severity = GPR_LOG_SEVERITY_INFO;
  } else if (lower == "error") {
    severity = GPR_LOG_SEVERITY_ERROR;
  } else {
    return base::Errorf("runtime log level {:?}: want debug, info or error", std::string(level));
  }
  gpr_set_log_verbosity(severity);
  return {};
}

void InstallRuntimeSettings(base::Clock& clock) {
  // OpenSSL registers its clean-up with the C library's exit unless told
  // otherwise by its first initialisation. That clean-up frees the
  // library's tables and per-thread keys while threads of the RPC runtime
  // may still be in a TLS read, or ending: a crash at exit, or their
  // per-thread state lost. Exit reclaims the memory anyway.
  ::OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // For the runtime alone: the programs the agent runs do not inherit them.
  for (const RuntimeDefault& d : kDefaults) base::SetOwnEnv(d.name, d.value);
  // The runtime's mutexes are Abseil's; a build of Abseil without NDEBUG
  // (Debian's) checks every lock against a global graph of lock orders,
  // under one global lock: a few per cent of a download's CPU, and
  // contention between all download workers. Deadlocks are found in tests.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(RuntimeLog);
  grpc_event_engine::experimental::SetEventEngineFactory(
      [&clock] { return std::make_unique<ClockEventEngine>(clock); });
}

}  // namespace varnok::grpcclient
