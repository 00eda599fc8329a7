#include "osutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::osutil {
namespace {

// The argument list starts with argv[0], hence "sh" before the flag. An output descriptor of -1
// leaves both streams captured in the Exit.
Command Sh(const std::string& script) { return Command{"/bin/sh", {"sh", "-c", script}, "", -1}; }

// Uses non-fatal checks because gtest's fatal ones need a function returning void. After a failed
// start or wait the caller receives a default Exit, and the failure is already recorded.
Exit MustRun(const Command& cmd) {
  auto proc = Process::Start(cmd);
  EXPECT_TRUE(proc.has_value()) << proc.error().message();
  if (!proc) return {};
  auto exit = (*proc)->Wait();
  EXPECT_TRUE(exit.has_value()) << exit.error().message();
  return exit ? *exit : Exit{};
}

TEST(ProcessTest, CapturesStdoutAndStderrSeparately) {
  Exit exit = MustRun(Sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(exit.stdout_text, "out");
  EXPECT_EQ(exit.stderr_text, "err");
  EXPECT_EQ(exit.code, 3);
  EXPECT_EQ(exit.signal, 0);
  EXPECT_FALSE(exit.Success());
  EXPECT_EQ(exit.String(), "exit status 3");
  // A non-zero exit converts to an error with the same text as String().
  EXPECT_EQ(exit.Err().message(), "exit status 3");
}

// Children get the mask set for them, not the process's current one (which
// the agent clears while it installs files), and the process keeps its own.
// Kept last in this file's order of effects: it sets the mask for every
// later spawn of this test program, to the mask it had anyway.
TEST(ProcessTest, ChildrenStartWithTheirOwnFileCreationMask) {
  const mode_t start = ::umask(0);
  ::umask(start);
  SetChildFileCreationMask(027);
  ::umask(0);
  Exit exit = MustRun(Sh("umask"));
  EXPECT_EQ(::umask(0), 0u);  // the process's own is unchanged
  EXPECT_EQ(exit.stdout_text, "0027\n");
  SetChildFileCreationMask(start);
  ::umask(start);
  char want[8];
  std::snprintf(want, sizeof want, "%04o\n", static_cast<unsigned>(start));
  EXPECT_EQ(MustRun(Sh("umask")).stdout_text, want);
}

TEST(ProcessTest, CleanExitIsSuccess) {
  Exit exit = MustRun(Command{"/bin/true"});
  EXPECT_TRUE(exit.Success());
  EXPECT_EQ(exit.code, 0);
  EXPECT_FALSE(exit.Err());
}

// With no shell in between, the semicolon, the substitution and the quotes reach echo as plain
// characters; echo only joins its arguments with blanks.
TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  Exit exit = MustRun(Command{"/bin/echo", {"echo", "a;b", "$(id)", "'c'"}});
  EXPECT_EQ(exit.stdout_text, "a;b $(id) 'c'\n");
}

// If one stream were drained to its end before the other, the child would block on the full second
// pipe and neither side could go on.
TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 1 MiB on each stream, far above a pipe's buffer, written alternately.
  Exit exit = MustRun(Sh("i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
                         "i=$((i+1)); done"));
  EXPECT_TRUE(exit.Success());
  // 16 rounds of 65536 bytes are 1048576, which is 1 << 20.
  EXPECT_EQ(exit.stdout_text.size(), 1u << 20);
  EXPECT_EQ(exit.stderr_text.size(), 1u << 20);
}

TEST(ProcessTest, StdinIsEmpty) {
  // cat runs until end of file, so it returns at once only if its input is empty; an inherited
  // terminal would keep it waiting.
  Exit exit = MustRun(Command{"/bin/cat"});
  EXPECT_TRUE(exit.Success());
  EXPECT_EQ(exit.stdout_text, "");
}

TEST(ProcessTest, RunsInTheGivenDirectory) {
  Exit exit = MustRun(Command{"/bin/pwd", {}, "/tmp"});
  EXPECT_EQ(exit.stdout_text, "/tmp\n");
}

TEST(ProcessTest, OutputFdReceivesBothStreams) {
  char name[] = "/tmp/varnok-process-XXXXXX";
  int fd = ::mkostemp(name, O_CLOEXEC | O_APPEND);
  ASSERT_GE(fd, 0);
  // With a descriptor given, both streams go to it in the order written, and nothing is captured.
  Exit exit = MustRun(Command{"/bin/sh", {"sh", "-c", "echo one; echo two >&2; echo three"}, "", fd});
  EXPECT_TRUE(exit.Success());
  EXPECT_EQ(exit.stdout_text, "");
  char buf[64] = {};
  // 4 + 4 + 6 = 14 bytes. pread starts at offset 0 wherever the writes left the file position, and
  // the zeroed buffer keeps a spare byte as terminator.
  ASSERT_EQ(::pread(fd, buf, sizeof buf - 1, 0), 14);
  EXPECT_EQ(std::string(buf), "one\ntwo\nthree\n");
  // The caller still owns its descriptor.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
  ::unlink(name);
}

TEST(ProcessTest, ChildDoesNotInheritParentDescriptors) {
  // One close-on-exec descriptor and one opened the careless way, at
  // numbers no child opens by itself: the child must see neither.
  int cloexec_fd = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD_CLOEXEC, 60);
  // F_DUPFD gives a copy with close-on-exec cleared, even though the source descriptor has it set.
  // The copy gets the lowest free number from 70 upwards.
  int plain_fd = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 70);
  ASSERT_GE(cloexec_fd, 60);
  ASSERT_GE(plain_fd, 70);
  // Confirms the premise: exec by itself would leave this descriptor open, so the launcher has to
  // deal with it.
  ASSERT_EQ(::fcntl(plain_fd, F_GETFD), 0);
  // The shell looks up each number in its own /proc entry.
  Exit exit = MustRun(Sh(fmt::format("for fd in {} {}; do [ -e /proc/$$/fd/$fd ] && echo open || echo closed; done",
                                     cloexec_fd, plain_fd)));
  ::close(cloexec_fd);
  ::close(plain_fd);
  EXPECT_EQ(exit.stdout_text, "closed\nclosed\n");
}

// Blocked and ignored signals survive exec unless they are reset. A child that kept SIGTERM
// blocked would sleep out its 30 seconds instead of ending on the signal.
TEST(ProcessTest, ChildStartsWithDefaultSignalsEvenWhenTheParentBlocksThem) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old_pipe), 0);

  auto proc = Process::Start(Command{"/bin/sleep", {"sleep", "30"}});
  // The test process gets its settings back before any further assertion, so an early return
  // cannot leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(proc.has_value());
  // Signal returns an error object, which is false when the signal was delivered.
  ASSERT_FALSE((*proc)->Signal(SIGTERM));
  auto exit = (*proc)->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(exit->String(), "signal: terminated");
}

TEST(ProcessTest, SignalKillsAndWaitReportsIt) {
  auto proc = Process::Start(Command{"/bin/sleep", {"sleep", "30"}});
  ASSERT_TRUE(proc.has_value());
  EXPECT_GT((*proc)->pid(), 0);
  ASSERT_FALSE((*proc)->Signal(SIGKILL));
  auto exit = (*proc)->Wait();
  ASSERT_TRUE(exit.has_value());
  // A child ended by a signal has no exit status: code is then -1 and the signal number is
  // reported separately.
  EXPECT_EQ(exit->code, -1);
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_EQ(exit->Err().message(), "signal: killed");
  // After the child was reaped nothing is signalled any more.
  EXPECT_EQ((*proc)->Signal(SIGKILL).message(), "os: process already finished");
}

TEST(ProcessTest, WaitReturnsWhenAGrandchildKeepsThePipesOpen) {
  // The background sleep inherits the output pipes. Waiting for end of file would last as long as
  // that sleep, about 30 seconds, so the child's own exit has to be enough, without losing what it
  // printed.
  Exit exit = MustRun(Sh("echo started; sleep 30 & exit 0"));
  EXPECT_TRUE(exit.Success());
  EXPECT_EQ(exit.stdout_text, "started\n");
}

// A failed exec must surface from Start itself and not as an exit code. The bare name "sh" is
// refused without a search, since program paths have to be absolute.
TEST(ProcessTest, StartFailuresNameTheProgram) {
  struct Case {
    Command cmd;
    std::string error;
  } cases[] = {
      {Command{"/nonexistent/program"}, "fork/exec /nonexistent/program: no such file or directory"},
      {Command{"sh"}, "fork/exec sh: program path is not absolute"},
  };
  char not_executable[] = "/tmp/varnok-process-XXXXXX";
  int fd = ::mkostemp(not_executable, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  // Copied into a vector because the third case contains a temporary file name known only at run
  // time.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({Command{not_executable}, fmt::format("fork/exec {}: permission denied", not_executable)});
  for (const auto& c : all) {
    SCOPED_TRACE(c.cmd.path);
    auto proc = Process::Start(c.cmd);
    ASSERT_FALSE(proc.has_value());
    EXPECT_EQ(proc.error().message(), c.error);
  }
  ::unlink(not_executable);
}

TEST(ProcessTest, DestroyingAnUnwaitedProcessKillsIt) {
  pid_t pid;
  {
    // The handle is destroyed at the end of this block without Wait having been called.
    auto proc = Process::Start(Command{"/bin/sleep", {"sleep", "30"}});
    ASSERT_TRUE(proc.has_value());
    pid = (*proc)->pid();
  }
  // Killed and reaped: no zombie is left for us to collect.
  int status = 0;
  // waitpid gives 0 for a child still running and its PID for one waiting to be collected. -1 with
  // ECHILD means there is no such child left.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace varnok::osutil

namespace varnok::osutil {
namespace {

TEST(RunTest, ReturnsExitAndOutput) {
  // A non-zero exit is still a successful Run: the error side is kept for failed starts and
  // cancellation.
  auto exit = osutil::Run(base::Background(), Command{"/bin/sh", {"sh", "-c", "echo hi; exit 4"}});
  ASSERT_TRUE(exit.has_value()) << exit.error().message();
  EXPECT_EQ(exit->code, 4);
  EXPECT_EQ(exit->stdout_text, "hi\n");
  EXPECT_EQ(exit->Err().message(), "exit status 4");
}

// The script uses exec so that sleep replaces the shell; the kill then hits the sleeping process
// directly and leaves no orphan.
TEST(RunTest, CancellationKillsTheChild) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller;
  // The child reports when it runs; only then is the context cancelled.
  Command cmd{"/bin/sh", {"sh", "-c", "echo ready >&2; exec sleep 30"}};
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Sends the child's output into the pipe, where the cancelling thread waits for it.
  cmd.output_fd = p[1];
  canceller = std::thread([&, read_fd = p[0]] {
    // Blocks until the first byte of "ready" arrives, so the cancel cannot come before the child
    // runs.
    char c;
    (void)::read(read_fd, &c, 1);
    cancel();
  });
  auto exit = DefaultProcessRunner().Run(ctx, cmd);
  // Joined before the pipe is closed, as the thread reads from p[0].
  canceller.join();
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(exit.has_value());
  EXPECT_EQ(exit.error().message(), "signal: killed");
  // One error carries both facts: its text says how the child ended, and base::Is finds the
  // cancellation that caused it.
  EXPECT_TRUE(base::Is(exit.error(), base::kCanceled));
}

TEST(RunTest, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  char marker[] = "/tmp/varnok-run-XXXXXX";
  ASSERT_NE(::mkdtemp(marker), nullptr);
  std::string file = std::string(marker) + "/ran";
  // touch would create the file, so its absence below shows that no child was run.
  auto exit = osutil::Run(ctx, Command{"/bin/touch", {"touch", file}});
  ASSERT_FALSE(exit.has_value());
  EXPECT_TRUE(base::Is(exit.error(), base::kCanceled));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  ::rmdir(marker);
}

TEST(RunTest, StartFailureIsReturned) {
  auto exit = osutil::Run(base::Background(), Command{"/nonexistent"});
  ASSERT_FALSE(exit.has_value());
  EXPECT_EQ(exit.error().message(), "fork/exec /nonexistent: no such file or directory");
}

// The runner seam: a fake that overrides Start is driven by the shared Run.
class ScriptedRunner : public ProcessRunner {
 public:
  // Keeps the requested command and starts a harmless real process instead, so the inherited Run
  // has a genuine handle to wait on.
  base::Result<std::unique_ptr<Process>> Start(const Command& cmd) override {
    seen.push_back(cmd);
    return Process::Start(Command{"/bin/sh", {"sh", "-c", "echo fake"}});
  }
  std::vector<Command> seen;
};

TEST(RunTest, RunnerSeamSeesTheCommand) {
  ScriptedRunner runner;
  // systemctl is not executed: the output comes from the substitute, while the recorded arguments
  // are those asked for here.
  auto exit = runner.Run(base::Background(), Command{"/usr/bin/systemctl", {"systemctl", "status", "varnok"}});
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->stdout_text, "fake\n");
  ASSERT_EQ(runner.seen.size(), 1u);
  EXPECT_EQ(runner.seen[0].args, (std::vector<std::string>{"systemctl", "status", "varnok"}));
}

}  // namespace
}  // namespace varnok::osutil
