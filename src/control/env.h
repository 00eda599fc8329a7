// The host as the service control commands see it.
//
// Every fixed absolute path the commands and back-ends touch
// (/usr/local/sbin/varnok, /etc/systemd/system/..., /run/systemd/system/,
// /etc/kelvo/token, ...) goes through `Env::Path`, which prefixes the
// filesystem root: empty on a real host, a temporary directory in tests.
// Service tools run through `CommandRunner`, by their real absolute path;
// tests substitute a fake that records the arguments and answers with
// scripted output. The clock serves the one wait of the start command; the
// streams carry the prompts and the progress lines printed by the commands.
//
// An Env is built once and only read afterwards; the commands run on one
// thread. `DefaultEnv()` is the real host: no root prefix, real child
// processes, the real clock, standard input and output, /proc/self/exe.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace varnok::control {

// What a run of an external program gave: both outputs in full, and the
// start failure or the non-zero exit ("exit status 3", "signal: killed").
struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  base::Error err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program at the absolute `path` with `args` (not including the
  // program name) and waits for it; the program is killed when `ctx` ends.
  virtual ExecResult Run(const base::ContextPtr& ctx, const std::string& path,
                         const std::vector<std::string>& args) = 0;
};

// Runs real child processes through `execCommand`.
CommandRunner& RealCommandRunner();

struct Env {
  // Prefix of every fixed absolute path; empty on a real host.
  std::string root;
  CommandRunner* runner = &RealCommandRunner();
  base::Clock* clock = &base::RealClock();
  std::istream* in = nullptr;   // standard input when null
  std::ostream* out = nullptr;  // standard output when null
  // The running executable to copy on install; `getExec` when empty.
  std::function<base::Result<std::string>()> executable;

  // `abs` (an absolute path) under the filesystem root.
  std::string Path(std::string_view abs) const { return root + std::string(abs); }
  std::istream& In() const;
  std::ostream& Out() const;
  base::Result<std::string> Executable() const;
  ExecResult Exec(const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args) const {
    return runner->Run(ctx, path, args);
  }
};

// The real host. Never destroyed.
const Env& DefaultEnv();

}  // namespace varnok::control
