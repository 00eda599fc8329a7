/*
 * Runs executeArtifact against real child processes: the tests write small shell scripts into a
 * temporary folder, run them, and check the returned error, the captured log messages and the
 * services log. Time comes from a manual clock, so the ten-second termination timeout and the
 * five-minute progress interval pass as soon as a test advances it, while real-time limits just
 * bound a hang. Tests that act on a running script follow a fixed order: run it on a second
 * thread, wait on a FIFO until the script is ready, wait until the timer or ticker exists, then
 * advance. hasShebang, which reads the start of a script, is also tested directly.
 */
#include "execute/execute.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "testutil/thread_starter.h"

namespace varnok::artifactmanager {
namespace {

namespace fs = std::filesystem;
using base::Error;

// A file that cannot be opened reads as an empty string, so tests that care whether a file exists
// ask fs::exists instead.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A ManualClock that also reports every timer created, so a test advances
// time only once the termination timer is armed.
class NotifyingClock final : public base::Clock {
 public:
  base::WallTime Now() const override { return manual.Now(); }
  base::MonoTime Monotonic() const override { return manual.Monotonic(); }
  std::unique_ptr<base::Timer> NewTimer(base::Duration d) override {
    // The timer is created before it is reported, so a test that receives the report can advance
    // the clock at once and still reach the timer's deadline.
    auto t = manual.NewTimer(d);
    timers_created.TrySend(d);
    return t;
  }
  // Tickers are passed on without a report. Otherwise the progress ticker's period could arrive in
  // timers_created ahead of the termination timeout that the SIGKILL test expects to receive
  // first.
  std::unique_ptr<base::Ticker> NewTicker(base::Duration period) override { return manual.NewTicker(period); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return manual.AfterFunc(d, std::move(fn));
  }

  base::ManualClock manual;
  base::Chan<base::Duration> timers_created{16};
};

// A field missing from the JSON line is stored as an empty string.
struct LogLine {
  std::string level, message, error;
};

// Members are destroyed in reverse order of declaration, so waiters_ goes before threads_, whose
// starter it is built with, and before the clock and progress queue. Keep that order when adding
// members.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-exec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // With no mask in force, the mode of a newly created services log is the one the code under
    // test asks for, not one narrowed by the environment of the test run.
    old_mask_ = ::umask(0);
    log::SetLevel(log::Level::kDebug);
    // Lines can arrive from the thread running executeArtifact while the test thread searches
    // them, hence the lock around lines_.
    log::SetOutput([this](std::string_view line) {
      auto j = nlohmann::json::parse(line);
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back({j.value("level", ""), j.value("message", ""), j.value("error", "")});
    });
    options_.services_log_file = Path("services.log");
    options_.termination_timeout = base::Seconds(10);
    options_.progress = &progress_;
    options_.clock = &clock_;
    options_.runner = &osutil::DefaultProcessRunner();
    options_.waiters = &waiters_;
  }
  void TearDown() override {
    // The sink captures this, so it is detached before the fixture and its mutex are destroyed.
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
    ::umask(old_mask_);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The IDs 7 (artifact) and 9 (resource) are the ones that appear in the expected messages. Mode
  // matters because a script with a shebang is executed directly, while one without is handed to
  // /bin/sh and needs no executable bit.
  ExecTarget Script(const std::string& name, const std::string& content, mode_t mode) {
    std::ofstream(Path(name), std::ios::binary) << content;
    ::chmod(Path(name).c_str(), mode);
    return ExecTarget{7, 9, Path(name), kScriptContentType};
  }

  // All three fields must match exactly; leaving `error` out therefore also requires that the line
  // carries no error text.
  bool Logged(const std::string& level, const std::string& message, const std::string& error = "") {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.level == level && l.message == message && l.error == error) return true;
    }
    return false;
  }

  // Waits (at most 10 s of real time) until `fifo` receives a line.
  static bool AwaitFifo(const std::string& fifo) {
    // O_NONBLOCK lets the open return before there is a writer. The script's own `echo >` blocks
    // until this reader exists, so neither side can miss the other, whichever comes first.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // POLLIN is checked because poll also returns 1 for a mere hang-up or error, which would not
    // prove that the script wrote its line.
    bool ok = ::poll(&p, 1, 10000) == 1 && (p.revents & POLLIN);
    ::close(fd);
    return ok;
  }

  // A bounded real-time receive from the progress queue.
  bool AwaitProgress() {
    // The deadline needs the real clock: clock_ stands still unless a test advances it, so a
    // timeout on it would not expire.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    bool got = progress_.Recv(ctx).has_value();
    cancel();
    return got;
  }

  std::string dir_;
  mode_t old_mask_ = 0;
  NotifyingClock clock_;
  ProgressChan progress_{100};
  testutil::ThreadStarterFake threads_;
  base::TaskGroup waiters_{nullptr, threads_.Starter()};
  ExecOptions options_;
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

TEST_F(ExecuteTest, NilArtifact) {
  Error err = executeArtifact(base::Background(), nullptr, options_);
  EXPECT_EQ(err.message(), "invalid artifact: nil");
  EXPECT_TRUE(Logged("error", "executeArtifact: received nil artifact"));
}

// The waiter is started before the child: when its thread cannot be
// created, the script is not run at all and the error says why.
TEST_F(ExecuteTest, AWaiterThatCannotStartRunsNothing) {
  ExecTarget t = Script("s.sh", "touch " + Path("ran") + "\n", 0644);
  threads_.RefuseFrom(1);
  Error err = executeArtifact(base::Background(), &t, options_);
  EXPECT_EQ(err.message(), "failed to start executing artifact ID 7 (resource ID 9) [" + t.FileName +
                               "]: cannot start task: " + Error::FromErrno(EAGAIN).message());
  EXPECT_FALSE(fs::exists(Path("ran")));

  threads_.Allow();
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success here. Running the
  // same target again shows that the refused start left the task group usable.
  ASSERT_FALSE(executeArtifact(base::Background(), &t, options_));
  EXPECT_TRUE(fs::exists(Path("ran")));
  EXPECT_EQ(threads_.Started(), 1);
}

TEST_F(ExecuteTest, PlainFileIsNotRun) {
  // The file is executable on purpose: the content type alone must keep it from running.
  ExecTarget t = Script("plain", "touch " + Path("ran") + "\n", 0755);
  t.ContentType = "text/x-sh";
  EXPECT_FALSE(executeArtifact(base::Background(), &t, options_));
  EXPECT_FALSE(fs::exists(Path("ran")));
  EXPECT_FALSE(fs::exists(Path("services.log")));
  EXPECT_TRUE(Logged("debug", "skip running artifact 7 with content type: text/x-sh"));
}

TEST_F(ExecuteTest, ScriptWithoutShebangRunsThroughShAndLogsItsOutput) {
  ExecTarget t = Script("s.sh", "echo out\necho err >&2\necho more\n", 0644);
  // The header and the info messages show the cleaned path, whereas the debug message checked last
  // keeps the name as it was given.
  t.FileName = dir_ + "//./s.sh";  // cleaned before use
  ASSERT_FALSE(executeArtifact(base::Background(), &t, options_));
  std::string path = Path("s.sh");
  EXPECT_EQ(ReadAll(Path("services.log")),
            "[" + base::FormatRFC3339(clock_.Now()) + "] - Executing: " + path + "\nout\nerr\nmore\n");
  EXPECT_TRUE(Logged("info", "executing /bin/sh " + path));
  EXPECT_TRUE(Logged("info", "finished executing artifact ID 7 (resource ID 9) [" + path + "]"));
  EXPECT_TRUE(Logged("debug", "executing artifact ID 7 (resource ID 9) [" + t.FileName + "]"));
}

TEST_F(ExecuteTest, ServicesLogIsAppendedAndNeverWorldWritable) {
  ExecTarget t = Script("s.sh", "echo one\n", 0644);
  ASSERT_FALSE(executeArtifact(base::Background(), &t, options_));
  // Created under a file-creation mask of 0, yet not group or world writable.
  EXPECT_EQ(fs::status(Path("services.log")).permissions(), fs::perms(0644));

  ::chmod(Path("services.log").c_str(), 0600);
  // The second run finds an existing log, whose tighter mode 0600 must survive: 0644 applies at
  // creation only. Both headers carry the same time because the clock has not moved.
  ASSERT_FALSE(executeArtifact(base::Background(), &t, options_));
  EXPECT_EQ(fs::status(Path("services.log")).permissions(), fs::perms(0600));
  std::string header = "[" + base::FormatRFC3339(clock_.Now()) + "] - Executing: " + t.FileName + "\n";
  EXPECT_EQ(ReadAll(Path("services.log")), header + "one\n" + header + "one\n");
}

TEST_F(ExecuteTest, UnopenableServicesLogStillRunsTheScript) {
  options_.services_log_file = Path("missing-dir/services.log");
  ExecTarget t = Script("s.sh", "echo lost; touch " + Path("ran") + "\n", 0644);
  ASSERT_FALSE(executeArtifact(base::Background(), &t, options_));
  EXPECT_TRUE(fs::exists(Path("ran")));
  EXPECT_TRUE(Logged("warn", "An error has occurred when trying to open or create services log file.",
                     "open " + Path("missing-dir/services.log") + ": no such file or directory"));
}

TEST_F(ExecuteTest, ShebangScriptRunsItselfWhenExecutable) {
  // `$0` is the path the script was started by, so finding it in the output shows that the file
  // itself was executed.
  ExecTarget t = Script("s", "#!/bin/sh\necho via shebang \"$0\"\n", 0755);
  ASSERT_FALSE(executeArtifact(base::Background(), &t, options_));
  EXPECT_TRUE(Logged("info", "executing " + t.FileName + " using shebang line"));
  EXPECT_NE(ReadAll(Path("services.log")).find("via shebang " + t.FileName + "\n"), std::string::npos);
}

TEST_F(ExecuteTest, ShebangScriptWithoutExecutableBitFailsToStart) {
  // The same mode is enough for a script without a shebang, which sh merely reads. Here the kernel
  // refuses the exec, and that is reported as a failed start, not as an exit status.
  ExecTarget t = Script("s", "#!/bin/sh\necho hi\n", 0644);
  Error err = executeArtifact(base::Background(), &t, options_);
  EXPECT_EQ(err.message(), "failed to start executing artifact ID 7 (resource ID 9) [" + t.FileName +
                               "]: fork/exec " + t.FileName + ": permission denied");
}

TEST_F(ExecuteTest, NonZeroExitFailsWithTheStatusFirst) {
  ExecTarget t = Script("s.sh", "exit 3\n", 0644);
  Error err = executeArtifact(base::Background(), &t, options_);
  EXPECT_EQ(err.message(), "exit status 3 when executing artifact ID 7 (resource ID 9) [" + t.FileName + "]");
  // The wrapped error keeps the bare status, without the artifact's description.
  EXPECT_EQ(err.Unwrap().message(), "exit status 3");
}

TEST_F(ExecuteTest, UnreadableOrShortScriptsAreNotStarted) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {"x", "unexpected EOF"},
      {"\xff\xfe echo", "invalid script encoding"},
      {"\xe2\x82\xac", "invalid script encoding"},  // the first two bytes of a three-byte character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ExecTarget t = Script("s.sh", c.content, 0755);
    EXPECT_EQ(executeArtifact(base::Background(), &t, options_).message(), c.error);
  }
  // The script's first bytes are checked before the services log is opened, so none of these cases
  // leaves a log behind.
  EXPECT_FALSE(fs::exists(Path("services.log")));
  ExecTarget missing{1, 2, Path("missing.sh"), kScriptContentType};
  EXPECT_EQ(executeArtifact(base::Background(), &missing, options_).message(),
            "open " + Path("missing.sh") + ": no such file or directory");
}

TEST(HasShebangTest, Table) {
  char tmpl[] = "/tmp/varnok-shebang-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/f";
  struct Case {
    std::string content;
    bool shebang;
    std::string error;
  } cases[] = {
      {"#!/bin/sh\n", true, ""},   {"#!", true, ""},          {"# !", false, ""}, {"echo", false, ""},
      {"\xc3\xa9t\xc3\xa9", false, ""},  // é: a valid two-byte sequence
      {"!#", false, ""},           {"#", false, "unexpected EOF"}, {"", false, "EOF"},
      {"\x80#", false, "invalid script encoding"}, {"#\xff", false, "invalid script encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto r = hasShebang(file);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.shebang);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A directory can be opened for reading but not read, so the message begins with "read" where a
  // missing file gives "open".
  EXPECT_EQ(hasShebang(tmpl).error().message(), std::string("read ") + tmpl + ": is a directory");
  fs::remove_all(tmpl);
}

TEST_F(ExecuteTest, CancellationTerminatesAScriptThatHonoursSigterm) {
  // `exec` replaces the shell with sleep, so the child is a single process, and it dies of SIGTERM
  // by default.
  ExecTarget t = Script("s.sh", "exec sleep 30\n", 0644);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();  // the child is started all the same, then terminated
  Error err = executeArtifact(ctx, &t, options_);
  EXPECT_EQ(err.message(), "terminated execution of artifact ID 7 (resource ID 9) [" + t.FileName + "]");
  // The message does not mention cancellation, but callers can still recognise it through the
  // error chain.
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  EXPECT_TRUE(Logged("info", "context cancelled, terminating execution of artifact ID 7 (resource ID 9) [" +
                                 t.FileName + "]"));
}

TEST_F(ExecuteTest, ScriptIgnoringSigtermIsKilledAfterTheTimeout) {
  ASSERT_EQ(::mkfifo(Path("ready").c_str(), 0600), 0);
  // An ignored signal stays ignored across exec, so sleep disregards SIGTERM too. The FIFO is
  // written after the trap is set; a cancel before that could end the script by SIGTERM and miss
  // the kill path.
  ExecTarget t = Script("s.sh", "trap '' TERM\necho > " + Path("ready") + "\nexec sleep 30\n", 0644);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] { return executeArtifact(c, &t, options_); });

  ASSERT_TRUE(AwaitFifo(Path("ready")));
  cancel();
  auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
  // Advancing before the timer exists would be lost: a timer created afterwards would count its 10
  // s from the later time, and the script would not be killed.
  auto armed = clock_.timers_created.Recv(wait_ctx);
  wait_cancel();
  ASSERT_TRUE(armed.has_value());
  EXPECT_EQ(*armed, base::Seconds(10));
  clock_.manual.Advance(base::Seconds(10));

  Error err = run.get();
  EXPECT_EQ(err.message(), "killed execution of artifact ID 7 (resource ID 9) [" + t.FileName + "]");
  EXPECT_TRUE(Logged("warn", "timeout reached (10s) when terminating execution of artifact ID 7 (resource ID 9) [" +
                                 t.FileName + "], sending SIGKILL"));
}

TEST_F(ExecuteTest, LongRunningScriptSendsProgressEveryFiveMinutes) {
  ASSERT_EQ(::mkfifo(Path("ready").c_str(), 0600), 0);
  ExecTarget t = Script("s.sh", "echo > " + Path("ready") + "\nexec sleep 30\n", 0644);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] { return executeArtifact(c, &t, options_); });
  ASSERT_TRUE(AwaitFifo(Path("ready")));
  // The ticker must exist before the clock moves, or its first period would start late and the 299
  // s and 300 s checks below would be off.
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));  // the progress ticker

  clock_.manual.Advance(base::Seconds(299));
  EXPECT_FALSE(progress_.TryRecv().has_value());
  for (int i = 0; i < 3; ++i) {
    // The first step completes the interval begun above (299 + 1 = 300 s); the next two add 300 s
    // each, ending at 900 s. Each notification is received before the next advance, so each one is
    // tied to its own tick.
    clock_.manual.Advance(i == 0 ? base::Seconds(1) : base::Seconds(300));
    ASSERT_TRUE(AwaitProgress()) << "tick " << i;
  }
  // Fifteen minutes in, the script is still running: length alone never ends it.
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // No clock advance is needed after this: sleep honours SIGTERM, so the run ends as "terminated"
  // without reaching the timeout.
  cancel();
  EXPECT_EQ(run.get().message(), "terminated execution of artifact ID 7 (resource ID 9) [" + t.FileName + "]");
  EXPECT_TRUE(Logged("debug", "sent progress notification during execution of artifact ID 7 [" + t.FileName + "]"));
}

}  // namespace
}  // namespace varnok::artifactmanager
