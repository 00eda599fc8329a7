#include "app/main.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/agent.h"
#include "app/commands.h"
#include "app/info.h"
#include "app/shutdown.h"
#include "app/signals.h"
#include "base/log.h"
#include "base/platform.h"
#include "config/conf.h"
#include "testutil/log_capture.h"

namespace varnok::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Operator commands that record their calls and answer with `result`.
struct FakeCommands {
  // One entry per call with its arguments in the text, such as "install tok true", so a single
  // string comparison covers both the choice of command and the values passed to it.
  std::vector<std::string> calls;
  // Read at the time of the call and shared by all five commands, so it has to be set before the
  // main body runs.
  CommandResult result;

  // The functions capture this, so the FakeCommands must outlive the table made from it and must
  // not be moved meanwhile. There is no entry for info, which gets its status line through Status.
  Commands table() {
    Commands c;
    c.Install = [this](const base::ContextPtr&, const std::string& token, bool accept) {
      calls.push_back(fmt::format("install {} {}", token, accept));
      return result;
    };
    c.Uninstall = [this](const base::ContextPtr&, bool accept, bool purge) {
      calls.push_back(fmt::format("uninstall {} {}", accept, purge));
      return result;
    };
    c.Status = [this](const base::ContextPtr&) {
      calls.push_back("status");
      return result;
    };
    c.Stop = [this](const base::ContextPtr&) {
      calls.push_back("stop");
      return result;
    };
    c.Start = [this](const base::ContextPtr&) {
      calls.push_back("start");
      return result;
    };
    return c;
  }
};

TEST(DispatchTest, RunsOneCommandPrintsItsLineAndReturnsItsCode) {
  Args none;
  Args start_service;
  start_service.Start = StartCmd{};
  Args install;
  install.Install = InstallCmd{"tok", true};
  Args uninstall;
  uninstall.Uninstall = UninstallCmd{false, true};
  Args status;
  status.Status = StatusCmd{};
  Args status_debug = status;
  status_debug.Debug = true;
  Args stop;
  stop.Stop = StopCmd{};
  // Only one subcommand ever comes from the parser; several at once show
  // the order of the checks.
  Args all;
  all.Install = InstallCmd{"t", false};
  all.Uninstall = UninstallCmd{};
  all.Status = StatusCmd{};
  all.Stop = StopCmd{};
  all.Start = StartCmd{};
  // From here each Args drops the subcommand that won the previous case, so the next one in the
  // order of checks has to win: install, uninstall, status, stop, start.
  Args from_uninstall = all;
  from_uninstall.Install.reset();
  Args from_status = from_uninstall;
  from_status.Uninstall.reset();
  Args from_stop = from_status;
  from_stop.Status.reset();

  struct Case {
    std::string name;
    Args args;
    std::string call;
    std::string line;
  };
  const Case cases[] = {
      {"no subcommand is a service start", none, "start", "the message\n"},
      {"start without foreground", start_service, "start", "the message\n"},
      {"install", install, "install tok true", "the message\n"},
      {"uninstall", uninstall, "uninstall false true", "the message\n"},
      {"status", status, "status", "the message\n"},
      {"status with debug shows the error", status_debug, "status", "the message (the cause)\n"},
      {"stop", stop, "stop", "the message\n"},
      {"install before the rest", all, "install t false", "the message\n"},
      {"uninstall before the rest", from_uninstall, "uninstall false false", "the message\n"},
      {"status before the rest", from_status, "status", "the message\n"},
      {"stop before start", from_stop, "stop", "the message\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommands fake;
    // Code 3 and the text are arbitrary, so they can only reach the caller by being passed through
    // from the command. The error is always set, which shows that it is printed only when Debug is
    // on.
    fake.result = {3, "the message", base::Error("the cause")};
    std::ostringstream out;
    EXPECT_EQ(RunMainBody(c.args, "varnok", fake.table(), out), 3);
    // ElementsAre with one item also fails when a second command was run.
    EXPECT_THAT(fake.calls, ::testing::ElementsAre(c.call));
    // The newline comes from the main body; the command's message has none.
    EXPECT_EQ(out.str(), c.line);
  }
}

// A file whose values only the foreground agent cannot use (no download
// worker, a divisor of 0): every operator command runs with it, and the
// agent is refused with the configuration error before it builds anything.
TEST(DispatchTest, OutOfRangeValuesRefuseOnlyTheForegroundAgent) {
  char tmpl[] = "/tmp/varnok-ranges-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string conf = (dir / "varnok.conf").string();
  // Two values of 0 in one file; the hash file path points into the temporary folder and is never
  // created.
  std::ofstream(conf) << "[Scaling]\n\tWorkersPerArtifact = 0\n\tMinWorkers = 0\n[HashID]\n\tFile = "
                      << (dir / "hashid").string() << "\n";
  // Starts from the defaults, so values left by an earlier test cannot mix with the ones loaded
  // here.
  config::InitConfig();
  base::Error loaded = config::LoadConfigFile(conf);
  // Loading must succeed in spite of the zeros: the ranges are checked only when a foreground
  // agent is started.
  ASSERT_FALSE(loaded) << loaded.message();

  // Builds an Args that names the configuration file, because the error message of the refused
  // agent quotes that path; the callback then selects the subcommand.
  auto with = [&](auto set) {
    Args a;
    a.ConfigFile = conf;
    set(a);
    return a;
  };
  struct Case {
    std::string name;
    Args args;
  };
  const Case commands[] = {
      {"info", with([](Args& a) { a.Info = InfoCmd{}; })},
      {"install", with([](Args& a) { a.Install = InstallCmd{"tok", true}; })},
      {"uninstall", with([](Args& a) { a.Uninstall = UninstallCmd{true, false}; })},
      {"status", with([](Args& a) { a.Status = StatusCmd{}; })},
      {"stop", with([](Args& a) { a.Stop = StopCmd{}; })},
      {"start through the service manager", with([](Args& a) { a.Start = StartCmd{}; })},
      {"no subcommand", with([](Args&) {})},
  };
  for (const Case& c : commands) {
    SCOPED_TRACE(c.name);
    FakeCommands fake;
    fake.result = {3, "the message", {}};
    std::ostringstream out;
    EXPECT_EQ(RunMainBody(c.args, "varnok", fake.table(), out), 3);
    // One call for info as well, which asks for the service status.
    EXPECT_EQ(fake.calls.size(), 1u);
    EXPECT_FALSE(out.str().empty());
  }

  // Created after the loop, so the single line expected below can only come from the foreground
  // start.
  testutil::LogCapture logs;
  FakeCommands fake;
  std::ostringstream out;
  const Args foreground = with([](Args& a) { a.Start = StartCmd{.Foreground = true}; });
  // The process test sees the same refusal as exit code 255.
  EXPECT_EQ(RunMainBody(foreground, "varnok", fake.table(), out), -1);
  // The foreground start must not fall back to a command of the service manager.
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(out.str(), "");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  // Only one error is reported, and it is about MinWorkers although WorkersPerArtifact comes first
  // in the file, so the order of the checks is not that of the file.
  EXPECT_EQ(lines[0]["error"], R"(invalid value 0 for key "MinWorkers" in section "Scaling": must be between 1 and 1000)");
  EXPECT_EQ(lines[0]["message"],
            "An error has occurred when trying to start Varnok agent! Verify informed config file " + conf);
  // Restores the defaults, or later tests in this process would see the zeros.
  config::InitConfig();
  fs::remove_all(dir);
}

// The error is added in parentheses only if there is one and the flag is set; the three calls
// cover each condition missing in turn, then both met.
TEST(DispatchTest, DebugWithoutErrorPrintsTheMessageAlone) {
  EXPECT_EQ(FormatCommandResult({0, "done it", {}}, true), "done it");
  EXPECT_EQ(FormatCommandResult({0, "done it", base::Error("x")}, false), "done it");
  EXPECT_EQ(FormatCommandResult({0, "done it", base::Error("x")}, true), "done it (x)");
}

class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-info-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config::InitConfig();
    // Points at a file that does not exist yet, so the output never depends on a hash file
    // installed on the machine.
    config::Mutable().HashID.File = (dir_ / "hashid").string();
  }
  void TearDown() override {
    config::InitConfig();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(InfoTest, FiveLinesAndTheStatusCode) {
  struct Case {
    CommandResult status;
    std::string word;
  };
  // Code 0 means running, 1 stopped, -1 a failed check, and other codes such as 2 and 7 not found.
  // An error outweighs the code: 2 with an error is a failed check with the cause in parentheses.
  const Case cases[] = {
      {{0, "", {}}, "running"},
      {{1, "", {}}, "stopped"},
      {{-1, "", {}}, "service check failed"},
      {{2, "", {}}, "service not found"},
      {{7, "", {}}, "service not found"},
      {{2, "", base::Error("no compatible service manager found")},
       "service check failed (no compatible service manager found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    FakeCommands fake;
    fake.result = c.status;
    Args args;
    args.Info = InfoCmd{};
    std::ostringstream out;
    // info returns the code of the status command unchanged, even when it is negative or unknown.
    EXPECT_EQ(RunMainBody(args, "varnok", fake.table(), out), c.status.code);
    EXPECT_THAT(fake.calls, ::testing::ElementsAre("status"));
    EXPECT_EQ(out.str(), fmt::format("architecture: {}\nos: linux\nversion: 1.22.0\nstatus: {}\nhashId: not found\n",
                                     base::BuildArch(), c.word));
  }
}

TEST_F(InfoTest, HashIdIsPrintedAsStored) {
  // The stored newline is kept and info adds its own, so the output ends with two.
  std::ofstream(dir_ / "hashid", std::ios::binary) << "9f2c-node\n";
  FakeCommands fake;
  std::ostringstream out;
  EXPECT_EQ(RunInfo(base::Background(), fake.table(), config::Get().HashID.File, out), 0);
  EXPECT_THAT(out.str(), ::testing::EndsWith("status: running\nhashId: 9f2c-node\n\n"));
}

TEST_F(InfoTest, UnreadableHashIdIsNotFound) {
  // A directory in place of the file fails on reading even for root, whom permission bits would
  // not stop.
  fs::create_directory(dir_ / "hashid");
  FakeCommands fake;
  std::ostringstream out;
  RunInfo(base::Background(), fake.table(), config::Get().HashID.File, out);
  EXPECT_THAT(out.str(), ::testing::EndsWith("hashId: not found\n"));
}

// The architecture is compared only on x86-64 and 32-bit ARM builds; elsewhere just the system
// name is checked.
TEST(BuildTargetTest, ShortNames) {
#if defined(__x86_64__)
  EXPECT_EQ(base::BuildArch(), "amd64");
#elif defined(__arm__)
  EXPECT_EQ(base::BuildArch(), "arm");
#endif
  EXPECT_EQ(base::BuildOS(), "linux");
}

TEST(GroupNamesTest, SplitAndDeduplicate) {
  struct Case {
    std::string in;
    std::vector<std::string> names;
    bool repeated;
  };
  // Names are compared byte for byte, with no trimming and no case folding. Empty input gives no
  // names at all, while "," splits into two empty names, of which one is kept and the other counts
  // as repeated.
  const Case cases[] = {
      {"", {}, false},
      {"a", {"a"}, false},
      {"a,b,a,,b", {"a", "b", ""}, true},
      {"a, b,a ", {"a", " b", "a "}, false},
      {",", {""}, true},
      {"x,y,z", {"x", "y", "z"}, false},
      {"B,b,B", {"B", "b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    GroupNames g = SplitGroupNames(c.in);
    EXPECT_EQ(g.names, c.names);
    EXPECT_EQ(g.repeated, c.repeated);
  }
}

TEST(EnrollNameTest, HostNameDefaultAndOverride) {
  std::vector<std::string> lines;
  // The sink writes into a local vector, so it has to be removed before this test returns.
  log::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  auto host = [] { return base::Result<std::string>("edge-host"); };
  auto no_host = [] { return base::Result<std::string>(base::Err(base::Error("host name unavailable"))); };

  EXPECT_EQ(ResolveEnrollName(host, "New Edge Node", ""), "edge-host");
  EXPECT_EQ(ResolveEnrollName(host, "New Edge Node", "edge-01"), "edge-01");
  // Neither the host name nor the override may log anything, so the single line counted below
  // belongs to the failed lookup.
  EXPECT_TRUE(lines.empty());
  // The fallback name is used only when the lookup fails and no override is given.
  EXPECT_EQ(ResolveEnrollName(no_host, "New Edge Node", ""), "New Edge Node");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"warn","error":"host name unavailable")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("message":"Unable to get Hostname from os")"));
  EXPECT_EQ(ResolveEnrollName(no_host, "New Edge Node", "edge-01"), "edge-01");
  log::SetOutput({});
}

TEST(ShutdownStepsTest, RunLastFirstOnce) {
  std::vector<int> order;
  {
    ShutdownSteps steps;
    steps.Arrange([&] { order.push_back(1); });
    steps.Arrange([&] { order.push_back(2); });
    steps.Arrange([&] { order.push_back(3); });
    steps.Run();
    // Arranged after Run(), so it is left for the destructor at the end of the block. That the
    // result is 3, 2, 1, 4 also shows that the destructor does not repeat the first three steps.
    steps.Arrange([&] { order.push_back(4); });
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 4}));
}

// Real signals sent to this process; SIGUSR1 keeps the test runner's own
// SIGINT/SIGTERM handling out of it.
TEST(SignalWatcherTest, FirstSignalCancelsSecondExits) {
  // Bounded: a watcher that never reacts fails with a deadline instead.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(30), base::RealClock());
  auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Background(), base::Seconds(30), base::RealClock());
  std::atomic<int> seconds{0};
  base::Chan<int> second_seen(1);
  {
    SignalWatcher watcher({SIGUSR1}, cancel, [&] {
      ++seconds;
      second_seen.TrySend(1);
    });
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ctx->Wait();
    EXPECT_EQ(ctx->Err(), base::kCanceled);
    EXPECT_EQ(seconds.load(), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_TRUE(second_seen.Recv(wait_ctx).has_value());
    EXPECT_EQ(seconds.load(), 1);
    watcher.Stop();
  }
  cancel();
  wait_cancel();
  // The previous disposition is back.
  struct sigaction now = {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalWatcherDeathTest, SecondSignalEndsTheProcessWithCode2) {
  // The watcher works with a thread, and this style runs the test program afresh for the child
  // instead of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first callback does nothing, so only the second signal can end the child with 2. If it
  // never does, the loop gives up after about 10 seconds and the code 99 makes the test fail.
  EXPECT_EXIT(
      {
        SignalWatcher watcher({SIGTERM}, [] {}, [] { ::_exit(2); });
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGTERM);
        // Bounded: the watcher thread ends the process long before this.
        for (int i = 0; i < 1000; ++i) ::usleep(10'000);
        ::_exit(99);
      },
      ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace varnok::app
