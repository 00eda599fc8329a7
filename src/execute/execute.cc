#include "execute/execute.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/select.h"
#include "base/task.h"
#include "base/text.h"
#include "common/files.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Result;

namespace {

// Whether two bytes form valid UTF-8: two ASCII characters, or one two-byte
// sequence (lead byte C2-DF, then a continuation byte).
bool ValidUTF8(unsigned char a, unsigned char b) {
  if (a < 0x80) return b < 0x80;
  return a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
}

// Opens the services log for appending. A new log gets exactly 0644: the
// agent runs with a file-creation mask of 0 once it has installed anything,
// and a log that other users could write to would let them forge what the
// scripts reported. An existing log keeps its permission bits.
Result<int> OpenServicesLog(const std::string& path) {
  base::Result<common::File> file = common::OpenForWritingWithMode(path, O_APPEND, 0644);
  if (!file) return base::Err(file.error());
  return file->Release();
}

// What the waiter delivers: empty for a clean exit, else the exit status
// text ("exit status 3") or the wait failure.
using ExitChan = base::Chan<Error>;

}  // namespace

Result<bool> hasShebang(const std::string& path) {
  Result<base::UniqueFd> fd = base::Open(path, O_RDONLY);
  if (!fd) return base::Err(fd.error());
  unsigned char buf[2];
  size_t got = 0;
  Error err;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd->Get(), buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::Path("read", path, errno);
      break;
    }
    if (n == 0) {
      err = Error(got == 0 ? "EOF" : "unexpected EOF");
      break;
    }
    got += static_cast<size_t>(n);
  }
  fd->Reset();
  if (err) return base::Err(err);
  if (!ValidUTF8(buf[0], buf[1])) return base::Err(Error("invalid script encoding"));
  return buf[0] == '#' && buf[1] == '!';
}

Error executeArtifact(const base::ContextPtr& ctx, const ExecTarget* artifact, const ExecOptions& options) {
  if (artifact == nullptr) {
    log::Error().Msg("executeArtifact: received nil artifact");
    return Error("invalid artifact: nil");
  }
  const ExecTarget& a = *artifact;
  if (a.ContentType != kScriptContentType) {
    log::Debug().Msgf("skip running artifact {} with content type: {}", a.ID, a.ContentType);
    return {};
  }

  auto [run_ctx, cancel] = base::WithCancel(ctx);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  log::Debug().Msgf("executing artifact ID {} (resource ID {}) [{}]", a.ID, a.ResourceID, a.FileName);
  const std::string path = base::CleanPath(a.FileName);
  auto shebang = hasShebang(path);
  if (!shebang) return shebang.error();

  osutil::Command cmd;
  if (*shebang) {
    log::Info().Msgf("executing {} using shebang line", path);
    cmd.path = path;
    cmd.args = {path};
  } else {
    log::Info().Msgf("executing {} {}", "/bin/sh", path);
    cmd.path = "/bin/sh";
    cmd.args = {"/bin/sh", path};
  }

  // The child writes into the services log through its own copy of the
  // descriptor; ours is closed when this function returns.
  common::File log_file;
  if (auto fd = OpenServicesLog(options.services_log_file); !fd) {
    log::Warn().Err(fd.error()).Msg("An error has occurred when trying to open or create services log file.");
    // The output is discarded.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) log_file = common::File(null_fd, "/dev/null");
  } else {
    log_file = common::File(*fd, options.services_log_file);
    Error err = log_file.Write(fmt::format("[{}] - Executing: {}\n", base::FormatRFC3339(options.clock->Now()), path));
    if (err) log::Error().Err(err).Msg("failed to write to services output file");
  }
  struct CloseOnExit {
    common::File& f;
    bool is_log;
    ~CloseOnExit() {
      Error err = f.Close();
      if (err && is_log) log::Warn().Err(err).Msg("An error has occurred when trying to close services log file.");
    }
  } close_on_exit{log_file, log_file.path() != "/dev/null"};
  cmd.output_fd = log_file.fd();  // -1 only when even /dev/null failed: output is then captured and dropped

  auto startFailed = [&](const Error& cause) {
    return base::Errorf("failed to start executing artifact ID {} (resource ID {}) [{}]: {}", a.ID, a.ResourceID,
                        path, cause);
  };
  // The waiter is started before the child, so that a thread that cannot be
  // created leaves no child without one: it gets the child through `child`
  // (closed without one when the child does not start). It owns what it
  // touches, and the result queue has room for its one value, so it
  // finishes even when nobody takes the result any more (after SIGKILL this
  // function returns without waiting). Without a group of the caller's, the
  // call's own group waits for it on return.
  auto child = std::make_shared<base::Chan<std::shared_ptr<osutil::Process>>>(1);
  auto exited = std::make_shared<ExitChan>(1);
  std::optional<base::TaskGroup> ownWaiters;
  base::TaskGroup* waiters = options.waiters;
  if (waiters == nullptr) waiters = &ownWaiters.emplace();
  Error spawnErr = waiters->Spawn([child, exited] {
    std::optional<std::shared_ptr<osutil::Process>> proc = child->Recv(nullptr);
    if (!proc) return;
    auto exit = (*proc)->Wait();
    exited->TrySend(exit ? exit->Err() : exit.error());
  });
  if (spawnErr) return startFailed(spawnErr);

  auto started = options.runner->Start(cmd);
  if (!started) {
    child->Close();
    return startFailed(started.error());
  }
  std::shared_ptr<osutil::Process> proc = std::move(*started);
  child->TrySend(proc);

  auto ticker = options.clock->NewTicker(kExecProgressInterval);
  bool finished = false;
  bool cancelled = false;
  Error result;
  while (!finished && !cancelled) {
    base::Select()
        .Recv(*exited,
              [&](std::optional<Error> exit_err) {
                finished = true;
                Error cause = exit_err.value_or(Error());
                if (cause) {
                  result = base::Errorf("{} when executing artifact ID {} (resource ID {}) [{}]", cause, a.ID,
                                        a.ResourceID, path);
                } else {
                  log::Info().Msgf("finished executing artifact ID {} (resource ID {}) [{}]", a.ID, a.ResourceID,
                                   path);
                }
              })
        .Recv(ticker->C(),
              [&](std::optional<base::WallTime>) {
                if (options.progress != nullptr && options.progress->TrySend(std::monostate{})) {
                  log::Debug().Msgf("sent progress notification during execution of artifact ID {} [{}]", a.ID,
                                    path);
                }
              })
        .Done(run_ctx, [&] { cancelled = true; })
        .Wait();
  }
  if (finished) return result;

  ticker->Stop();
  log::Info().Msgf("context cancelled, terminating execution of artifact ID {} (resource ID {}) [{}]", a.ID,
                   a.ResourceID, path);
  // The child alone, not its process group. Fails only for a child that has
  // exited already, which the wait below sees at once.
  (void)proc->Signal(SIGTERM);
  auto timer = options.clock->NewTimer(options.termination_timeout);
  bool exited_in_time = false;
  base::Select()
      .Recv(*exited, [&](std::optional<Error>) { exited_in_time = true; })
      .Recv(timer->C(), [&](std::optional<base::WallTime>) {})
      .Wait();
  timer->Stop();
  if (exited_in_time) {
    return Error(fmt::format("terminated execution of artifact ID {} (resource ID {}) [{}]", a.ID, a.ResourceID, path),
                 ctx->Err());
  }
  log::Warn().Msgf("timeout reached ({}) when terminating execution of artifact ID {} (resource ID {}) [{}], "
                   "sending SIGKILL",
                   base::FormatDuration(options.termination_timeout), a.ID, a.ResourceID, path);
  (void)proc->Signal(SIGKILL);  // as for SIGTERM
  return Error(fmt::format("killed execution of artifact ID {} (resource ID {}) [{}]", a.ID, a.ResourceID, path),
               ctx->Err());
}

}  // namespace varnok::artifactmanager
