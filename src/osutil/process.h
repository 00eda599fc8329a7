// Child processes run from an argument vector.
//
// `Process::Start` runs a program by absolute path with an explicit argument
// vector (never through a shell), standard input read from /dev/null, the
// agent's environment, default signal dispositions and an empty signal mask,
// and no file descriptor of the agent other than the output it is given.
// Standard output and standard error either go to one caller-owned
// descriptor (`Command::output_fd`) or are captured separately in memory.
//
// `Process::Wait` blocks until the child has ended and returns how it ended
// together with the captured output; it reads both pipes while the child
// runs, so a chatty child never stalls on a full pipe. `Signal` may be
// called from any thread, also while another thread is in `Wait`: it never
// signals a process ID that has already been reaped (and possibly reused).
//
// `ProcessRunner` is the seam through which the agent starts processes, so
// tests can substitute a fake. `Run` starts a command and waits for it,
// killing the child with SIGKILL when the context ends first.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace varnok::osutil {

struct Command {
  // Absolute path of the program; no search path is used.
  std::string path;
  // The argument vector including argv[0]; when empty, argv is {path}.
  std::vector<std::string> args;
  // Working directory of the child; empty keeps the agent's.
  std::string dir;
  // -1: capture standard output and standard error separately. Otherwise
  // both go to this descriptor, which stays owned by the caller.
  int output_fd = -1;
};

// How a child ended.
struct Exit {
  // The exit status when the child exited, -1 when a signal ended it.
  int code = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  bool core_dumped = false;
  // Captured output (empty when the output went to `output_fd`).
  std::string stdout_text;
  std::string stderr_text;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
  // Empty on success, otherwise an error with the text of String().
  base::Error Err() const;
};

// A started child. Destroying a Process that was never waited for kills the
// child with SIGKILL and reaps it, so no zombie is left behind.
class Process {
 public:
  virtual ~Process() = default;

  // Starts `cmd`. The error names the program and the cause, e.g.
  // "fork/exec /bin/nope: no such file or directory". The child starts with
  // default signal dispositions, an empty signal mask and the file-creation
  // mask set by SetChildFileCreationMask (the process's own until then).
  static base::Result<std::unique_ptr<Process>> Start(const Command& cmd);

  virtual pid_t pid() const = 0;
  // Sends `sig` to the child (not to its process group). After the child
  // has been reaped this returns an error and sends nothing.
  virtual base::Error Signal(int sig) = 0;
  // Blocks until the child has ended, then returns its exit and captured
  // output. Call once, from one thread.
  virtual base::Result<Exit> Wait() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  virtual base::Result<std::unique_ptr<Process>> Start(const Command& cmd) = 0;

  // Starts `cmd` and waits for it. When `ctx` ends first the child gets
  // SIGKILL and the result is an error whose text is the exit text
  // ("signal: killed") and which wraps ctx->Err(). A context that has
  // already ended starts nothing and returns ctx->Err(). A child that exits
  // non-zero is not an error here: check `Exit::Err()`.
  virtual base::Result<Exit> Run(const base::ContextPtr& ctx, const Command& cmd);
};

// The runner that starts real child processes. Stateless; never destroyed.
ProcessRunner& DefaultProcessRunner();

// DefaultProcessRunner().Run(ctx, cmd).
base::Result<Exit> Run(const base::ContextPtr& ctx, const Command& cmd);

// The file-creation mask every child process starts with from now on,
// whatever the process's own mask is when it starts the child. Start-up
// sets it to the mask the process was started with, before anything
// changes the process's own: the agent clears its mask while it installs
// files with the exact bits of their records, and the scripts it runs then
// (and the operator commands they start, `varnok install` among them) must
// not create files that everyone may write.
void SetChildFileCreationMask(mode_t mask);

}  // namespace varnok::osutil
