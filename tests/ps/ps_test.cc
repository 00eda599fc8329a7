#include "ps/ps.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"

extern char** environ;

namespace varnok::ps {
namespace {

// A child running `program` with argument vector `argv`; killed and reaped
// when the test is done with it.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, raw.data(), environ), 0);
    // posix_spawn returns once the child has replaced its memory, a moment
    // before the kernel has laid out the new arguments: wait for them
    // (bounded), reading /proc directly.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 1000; ++i) {
      auto text = base::ReadFile(cmdline);
      if (text && !text->empty()) break;
      ::usleep(1000);
    }
  }
  ~Child() { Reap(); }
  pid_t pid() const { return pid_; }
  void Kill() { ::kill(pid_, SIGKILL); }
  // Waits until the child has exited but leaves it a zombie.
  void AwaitExitKeepZombie() {
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  void Reap() {
    if (reaped_) return;
    Kill();
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(ExeTest, RunningProcessReportsItsFirstArgument) {
  Child child("/bin/sleep", {"/bin/sleep", "30"});
  ExeInfo info = Exe(child.pid());
  EXPECT_FALSE(info.err) << info.err.message();
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.program, "/bin/sleep");
}

TEST(ExeTest, ProgramIsTheNameTheProcessWasInvokedAs) {
  Child child("/bin/sleep", {"varnok", "30"});
  ExeInfo info = Exe(child.pid());
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.program, "varnok");
}

TEST(ExeTest, ExitedProcessIsNotRunning) {
  pid_t pid;
  {
    Child child("/bin/sleep", {"sleep", "30"});
    pid = child.pid();
    child.Reap();
  }
  ExeInfo info = Exe(pid);
  EXPECT_FALSE(info.err) << info.err.message();
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.program, "");
}

TEST(ExeTest, ProcessWithoutArgumentsRunsWithEmptyProgram) {
  // A zombie has an empty argument vector, as kernel threads do.
  Child child("/bin/sleep", {"sleep", "30"});
  child.Kill();
  child.AwaitExitKeepZombie();
  ExeInfo info = Exe(child.pid());
  EXPECT_FALSE(info.err) << info.err.message();
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.program, "");
}

TEST(ExeTest, InvalidPids) {
  struct Case {
    int64_t pid;
    std::string error;
  };
  const Case cases[] = {
      {-5, "pid -5 is invalid: must be between 0 and 2147483647"},
      {-1, "pid -1 is invalid: must be between 0 and 2147483647"},
      {2147483648, "pid 2147483648 is invalid: must be between 0 and 2147483647"},
      {0, "invalid pid 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    ExeInfo info = Exe(c.pid);
    EXPECT_EQ(info.err.message(), c.error);
    EXPECT_FALSE(info.running);
  }
}

}  // namespace
}  // namespace varnok::ps
