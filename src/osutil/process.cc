#include "osutil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/environment.h"
#include "base/mutex.h"

namespace varnok::osutil {

using base::Error;
using base::Result;

namespace {

// The C library's description of a signal, lower-cased the way Go prints it
// ("killed", "terminated", "segmentation fault").
std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string text = d;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A copy of `fd` numbered 3 or above, close-on-exec. The child's
// descriptors 0-2 are then built by dup2 from descriptors that none of
// those dup2 calls can overwrite, whatever numbers the originals had.
int DupHigh(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

Error SpawnError(const std::string& path, int code) {
  return base::Errorf("fork/exec {}: {}", path, Error::FromErrno(code));
}

// Owns the spawn attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class ChildProcess final : public Process {
 public:
  ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {
    // A pidfd tells Wait when the child itself has ended, even while a
    // grandchild still holds the output pipes open. Without one (kernels
    // before 5.3) Wait reads the pipes to their end instead.
    if (out_fd_ >= 0) {
      long fd = ::syscall(SYS_pidfd_open, pid_, 0);
      pidfd_ = fd >= 0 ? static_cast<int>(fd) : -1;
      if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    }
  }

  ~ChildProcess() override {
    {
      base::MutexLock lock(mu_);
      if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
    }
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    CloseFd(pidfd_);
  }

  pid_t pid() const override { return pid_; }

  Error Signal(int sig) override {
    base::MutexLock lock(mu_);
    if (reaped_) return Error("os: process already finished");
    if (::kill(pid_, sig) != 0) return Error::FromErrno(errno);
    return {};
  }

  Result<Exit> Wait() override {
    Exit exit;
    if (out_fd_ >= 0) ReadOutput(exit);

    // Wait without reaping first, so that Signal, which holds mu_, can never
    // hit a process ID that was reaped and handed to another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return base::Err(base::Errorf("wait: {}", Error::FromErrno(errno)));
    }
    int status = 0;
    {
      base::MutexLock lock(mu_);
      pid_t r;
      while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (r < 0) return base::Err(base::Errorf("wait: {}", Error::FromErrno(errno)));
    }
    if (WIFEXITED(status)) {
      exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit.code = -1;
      exit.signal = WTERMSIG(status);
      exit.core_dumped = WCOREDUMP(status);
    }
    return exit;
  }

 private:
  // Appends what is readable on `fd` to `out`; closes `fd` at its end.
  // Returns false when the descriptor would block.
  static bool Drain(int& fd, std::string& out) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      CloseFd(fd);  // end of file, or a read error that will not go away
      return true;
    }
  }

  // Reads both pipes at once until they end or, with a pidfd, until the
  // child has ended and what it wrote has been read.
  void ReadOutput(Exit& exit) {
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      pollfd fds[3];
      nfds_t n = 0;
      int out_i = -1, err_i = -1, pid_i = -1;
      if (out_fd_ >= 0) { out_i = static_cast<int>(n); fds[n++] = {out_fd_, POLLIN, 0}; }
      if (err_fd_ >= 0) { err_i = static_cast<int>(n); fds[n++] = {err_fd_, POLLIN, 0}; }
      if (pidfd_ >= 0) { pid_i = static_cast<int>(n); fds[n++] = {pidfd_, POLLIN, 0}; }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (out_i >= 0 && fds[out_i].revents != 0) Drain(out_fd_, exit.stdout_text);
      if (err_i >= 0 && fds[err_i].revents != 0) Drain(err_fd_, exit.stderr_text);
      if (pid_i >= 0 && fds[pid_i].revents != 0) {
        // The child has ended: everything it wrote is in the pipes now.
        // Take it and stop; a grandchild keeping the pipes open must not
        // keep Wait from returning.
        if (out_fd_ >= 0) Drain(out_fd_, exit.stdout_text);
        if (err_fd_ >= 0) Drain(err_fd_, exit.stderr_text);
        break;
      }
    }
    CloseFd(out_fd_);
    CloseFd(err_fd_);
  }

  const pid_t pid_;
  int out_fd_;
  int err_fd_;
  int pidfd_ = -1;
  base::Mutex mu_;
  bool reaped_ VARNOK_GUARDED_BY(mu_) = false;
};

class RealProcessRunner final : public ProcessRunner {
 public:
  Result<std::unique_ptr<Process>> Start(const Command& cmd) override { return Process::Start(cmd); }
};

// The mask children get, or -1 to leave them the process's own.
std::atomic<int> g_childMask{-1};

// posix_spawn gives the child the caller's file-creation mask and has no
// attribute for another one, so the process's mask is switched for the
// length of the spawn and switched back. The mask is process-wide: a file
// another thread creates in that window gets the children's mask, which is
// the narrower one whenever the agent has cleared its own (files the agent
// creates for itself set their bits explicitly). Spawns take turns so
// that the restored mask is always the one found.
std::mutex g_spawnMaskMu;

}  // namespace

void SetChildFileCreationMask(mode_t mask) { g_childMask.store(static_cast<int>(mask & 0777)); }

std::string Exit::String() const {
  std::string s = signal != 0 ? "signal: " + SignalText(signal) : fmt::format("exit status {}", code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

Error Exit::Err() const { return Success() ? Error() : Error(String()); }

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  if (cmd.path.empty() || cmd.path.front() != '/') {
    return base::Err(base::Errorf("fork/exec {}: program path is not absolute", cmd.path));
  }

  // Descriptors used only until the child has been spawned.
  struct Fds {
    int out_r = -1, out_w = -1, err_r = -1, err_w = -1, target = -1;
    ~Fds() {
      for (int* fd : {&out_r, &out_w, &err_r, &err_w, &target}) CloseFd(*fd);
    }
  } fds;

  int out_child, err_child;
  if (cmd.output_fd < 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Err(SpawnError(cmd.path, errno));
    fds.out_r = p[0];
    fds.out_w = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Err(SpawnError(cmd.path, errno));
    fds.err_r = p[0];
    fds.err_w = p[1];
    for (int* fd : {&fds.out_w, &fds.err_w}) {
      if (*fd < 3) {
        int high = DupHigh(*fd);
        if (high < 0) return base::Err(SpawnError(cmd.path, errno));
        CloseFd(*fd);
        *fd = high;
      }
    }
    out_child = fds.out_w;
    err_child = fds.err_w;
  } else {
    fds.target = DupHigh(cmd.output_fd);
    if (fds.target < 0) return base::Err(SpawnError(cmd.path, errno));
    out_child = err_child = fds.target;
  }

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, out_child, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_child, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !cmd.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
  // Everything is opened close-on-exec, but a library may not be; the child
  // gets descriptors 0-2 and nothing else.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The agent blocks or handles signals for its own use; the child starts
  // with an empty mask and default dispositions, so SIGTERM reaches it.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return base::Err(SpawnError(cmd.path, rc));

  std::vector<std::string> args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The agent's environment, less what the agent set for its libraries.
  std::vector<char*> env = base::ChildEnvironment();
  pid_t pid = -1;
  if (const int childMask = g_childMask.load(); childMask >= 0) {
    std::lock_guard<std::mutex> lock(g_spawnMaskMu);
    const mode_t own = ::umask(static_cast<mode_t>(childMask));
    rc = posix_spawn(&pid, cmd.path.c_str(), &setup.actions, &setup.attr, argv.data(), env.data());
    ::umask(own);
  } else {
    rc = posix_spawn(&pid, cmd.path.c_str(), &setup.actions, &setup.attr, argv.data(), env.data());
  }
  if (rc != 0) return base::Err(SpawnError(cmd.path, rc));

  // The parent keeps only the read ends, non-blocking so that Wait can
  // drain them without stalling once the child has ended.
  int out_r = -1, err_r = -1;
  if (cmd.output_fd < 0) {
    std::swap(out_r, fds.out_r);
    std::swap(err_r, fds.err_r);
    ::fcntl(out_r, F_SETFL, O_NONBLOCK);
    ::fcntl(err_r, F_SETFL, O_NONBLOCK);
  }
  return std::make_unique<ChildProcess>(pid, out_r, err_r);
}

Result<Exit> ProcessRunner::Run(const base::ContextPtr& ctx, const Command& cmd) {
  if (Error err = ctx->Err()) return base::Err(err);
  auto started = Start(cmd);
  if (!started) return base::Err(started.error());
  Process& proc = **started;

  std::atomic<bool> killed{false};
  base::CancelRegistration reg = ctx->OnCancel([&] {
    killed.store(true);
    (void)proc.Signal(SIGKILL);  // fails only for a child that has exited: Wait sees it
  });
  Result<Exit> exit = proc.Wait();
  reg.Reset();  // the action has finished and will not run again

  if (exit && killed.load() && !exit->Success()) return base::Err(Error(exit->String(), ctx->Err()));
  return exit;
}

ProcessRunner& DefaultProcessRunner() {
  static RealProcessRunner* runner = new RealProcessRunner();
  return *runner;
}

Result<Exit> Run(const base::ContextPtr& ctx, const Command& cmd) { return DefaultProcessRunner().Run(ctx, cmd); }

}  // namespace varnok::osutil
