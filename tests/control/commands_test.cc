#include "control/commands.h"

#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"

namespace varnok::control {
namespace {

using testing::FakeRunner;
using testing::TempRoot;

// The fake runner looks answers up by the whole command line, path and arguments joined by single
// spaces. A command that differs in one character counts as unscripted and succeeds with empty
// output, so a mismatch here shows up as a wrong outcome and not as a missing answer.
const std::string kShow = "/bin/systemctl show varnok --property=MainPID";
const std::string kSysVStatus = "/bin/service varnok status";

// A host shape and the tool answers for one command outcome.
using Setup = std::function<void(const TempRoot&, FakeRunner&)>;

// Leaves the unit file out on purpose: the manager is detected but the service counts as not
// installed. Rows that need an installed service start from systemdInstalled instead.
void systemdHost(const TempRoot& r, FakeRunner&) {
  r.MakeDir("/run/systemd/system");
  r.MakeDir("/etc/systemd/system");
}
void systemdInstalled(const TempRoot& r, FakeRunner& f) {
  systemdHost(r, f);
  r.WriteFile("/etc/systemd/system/varnok.service", "unit");
}
// Creates nothing under /run/systemd, so that systemd is not detected and the status query goes
// through the service tool in kSysVStatus.
void sysvInstalled(const TempRoot& r, FakeRunner&) {
  r.WriteFile("/sbin/init");
  r.WriteFile("/etc/init.d/varnok", "script");
}
// The query of /run/systemd/system/ fails with "not a directory".
void brokenDetection(const TempRoot& r, FakeRunner&) { r.WriteFile("/run/systemd"); }
// The query of the unit file fails with "not a directory".
void brokenUnitDir(const TempRoot& r, FakeRunner&) {
  r.MakeDir("/run/systemd/system");
  // With a plain file where a directory belongs, lstat of varnok.service below it fails for a
  // reason other than absence. That separates "unable to determine" (-1) from the "not installed"
  // result (2) that systemdHost leads to.
  r.WriteFile("/etc/systemd/system");
}

// One row of an outcome table. An empty err means that the result must carry no error text,
// because the comparison is for equality and not for a prefix.
struct Case {
  std::string name;
  // Runs before the command, on a root and runner made for this row alone, so scripted answers and
  // files do not leak into the next row.
  Setup setup;
  int code;
  std::string message;
  std::string err;  // "$ROOT" stands for the filesystem root
};

// Expands each "$ROOT" in an expected text, since the temporary directory's name is known only at
// run time. With root "/tmp/x", "$ROOT/a: $ROOT/b" is replaced at 0, the search resumes at 6,
// finds the second marker at 10 and gives "/tmp/x/a: /tmp/x/b".
std::string subst(std::string s, const std::string& root) {
  // Resuming after the inserted root, and not at its start, keeps the loop finite even if the root
  // itself contained the marker.
  for (size_t at = s.find("$ROOT"); at != std::string::npos; at = s.find("$ROOT", at + root.size())) {
    s.replace(at, 5, root);
  }
  return s;
}

// Wires an Env to members of the fixture. GoogleTest builds a new fixture for each test, so roots,
// recorded calls and output start empty every time.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    env_.root = root_.path();
    env_.runner = &runner_;
    env_.in = &in_;
    env_.out = &out_;
    exe_ = root_.path() + "/build/varnok";
    root_.WriteFile("/build/varnok", "#!/bin/sh\necho agent\n");
    // Captures the fixture and reads exe_ when called, so a test may still change exe_ after
    // construction. Copies of env_ keep this function and therefore still name the executable
    // under root_, even when their own root is another directory.
    env_.executable = [this]() -> base::Result<std::string> { return exe_; };
  }

  // Runs one outcome case on a fresh root and fake runner: `run` calls the
  // command (and may look at what the runner saw), then the result is
  // checked against the case.
  void ExpectOutcome(const Case& c, const std::function<CommandResult(Env&, FakeRunner&)>& run) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    FakeRunner runner;
    c.setup(root, runner);
    // The copy replaces only root and runner. Input, output and executable remain the fixture's,
    // so a row that needs typed answers must set env.in inside `run`.
    Env env = env_;
    env.root = root.path();
    env.runner = &runner;
    CommandResult r = run(env, runner);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    // The root is substituted here because each row has its own temporary directory, which did not
    // exist when the table was built.
    EXPECT_EQ(r.error.message(), subst(c.err, root.path()));
  }

  TempRoot root_;
  FakeRunner runner_;
  std::istringstream in_;
  std::ostringstream out_;
  Env env_;
  std::string exe_;
  base::ContextPtr ctx_ = base::Background();
};

// ---- Start, Stop, Status ----

TEST_F(CommandsTest, StatusOutcomes) {
  const Case cases[] = {
      {"detection failed", brokenDetection, -1, "Status command failed",
       "failed while checking for host's service manager: lstat $ROOT/run/systemd/system/: not a directory"},
      {"no manager", [](const TempRoot&, FakeRunner&) {}, 2, "Status command failed",
       "no compatible service manager found"},
      {"check failed", brokenUnitDir, -1, "Status command failed",
       "unable to determine if the service is installed: lstat $ROOT/etc/systemd/system/varnok.service: not a "
       "directory"},
      {"not installed", systemdHost, 2, "Status command failed", "service is not installed or could not be found"},
      {"query failed", [](const TempRoot& r, FakeRunner& f) {
         // An exit code other than zero makes the fake return "exit status 1" as the error, with
         // the tool's error text beside it. The expected message joins the two as "no script: exit
         // status 1".
         sysvInstalled(r, f);
         r.MakeDir("/etc/init.d");
         f.On(kSysVStatus, {"", "no script", 1});
       }, -2, "Status command failed", "unable to determine if the service is running: no script: exit status 1"},
      {"running", [](const TempRoot& r, FakeRunner& f) {
         systemdInstalled(r, f);
         // Only the output is given, so the exit code stays 0. The PID in the message is read from
         // this text.
         f.On(kShow, {"MainPID=42\n"});
       }, 0, "Varnok service is running with PID 42", ""},
      {"not running", [](const TempRoot& r, FakeRunner& f) {
         systemdInstalled(r, f);
         // A successful query that reports PID 0 means there is no main process, which is a normal
         // "not running" answer and carries no error.
         f.On(kShow, {"MainPID=0\n"});
       }, 1, "Varnok service is not running", ""},
      {"status unknown", [](const TempRoot& r, FakeRunner& f) {
         systemdInstalled(r, f);
         // On systemd a failing query ends as an unknown status with the text "not implemented";
         // the tool's own "bus" text does not reach the user, unlike in the SysV row above.
         f.On(kShow, {"", "bus", 1});
       }, -2, "Status command failed", "not implemented"},
  };
  for (const Case& c : cases) {
    ExpectOutcome(c, [&](Env& env, FakeRunner&) { return Status(env, ctx_); });
  }
}

TEST_F(CommandsTest, StopOutcomes) {
  const Case cases[] = {
      {"detection failed", brokenDetection, -1, "Stop command failed",
       "failed while checking for host's service manager: lstat $ROOT/run/systemd/system/: not a directory"},
      {"no manager", [](const TempRoot&, FakeRunner&) {}, -1, "no compatible service manager found", ""},
      {"check failed", brokenUnitDir, -1, "Stop command failed",
       "unable to determine if the service is installed: lstat $ROOT/etc/systemd/system/varnok.service: not a "
       "directory"},
      {"not installed", systemdHost, 2, "Stop command failed", "service is not installed or could not be found"},
      {"query failed", [](const TempRoot& r, FakeRunner& f) {
         sysvInstalled(r, f);
         r.MakeDir("/etc/init.d");
         f.On(kSysVStatus, {"", "no script", 1});
       }, -2, "Stop command failed", "failed to get service status: no script: exit status 1"},
      {"not running", [](const TempRoot& r, FakeRunner& f) {
         systemdInstalled(r, f);
         f.On(kShow, {"MainPID=0\n"});
       }, 1, "Varnok service is not running.", ""},
      {"status unknown counts as not running", [](const TempRoot& r, FakeRunner& f) {
         systemdInstalled(r, f);
         // The same failing query that makes Status return -2 is taken by Stop as nothing to stop,
         // and no error is reported.
         f.On(kShow, {"", "bus", 1});
       }, 1, "Varnok service is not running.", ""},
      {"stopped", [](const TempRoot& r, FakeRunner& f) {
         systemdInstalled(r, f);
         // The stop command itself is not scripted, so the fake lets it succeed with empty output.
         f.On(kShow, {"MainPID=42\n"});
       }, 1, "Varnok service was stopped", ""},
      {"stop failed", [](const TempRoot& r, FakeRunner& f) {
         systemdInstalled(r, f);
         f.On(kShow, {"MainPID=42\n"});
         f.On("/bin/systemctl stop varnok", {"", "Access denied", 1});
       }, 0, "Stop command failed", "failed to stop Varnok: Access denied: exit status 1"},
  };
  for (const Case& c : cases) {
    ExpectOutcome(c, [&](Env& env, FakeRunner&) { return Stop(env, ctx_); });
  }
}

// Start queries the status, calls the back end, waits on the clock and queries again. The rows
// break this chain at each point, and `starts` tells on which side of the wait a row ends.
TEST_F(CommandsTest, StartOutcomes) {
  struct StartCase {
    Case c;
    bool starts;  // the back-end's start is called (and the wait runs)
  };
  const StartCase cases[] = {
      {{"detection failed", brokenDetection, -1, "Start command failed",
        "failed while checking for host's service manager: lstat $ROOT/run/systemd/system/: not a directory"},
       false},
      {{"no manager", [](const TempRoot&, FakeRunner&) {}, 2,
        "no compatible service manager found. You can run the Varnok with the following command: varnok start "
        "--foreground",
        ""},
       false},
      {{"check failed", brokenUnitDir, -1, "Start command failed",
        "unable to determine if the service is installed: lstat $ROOT/etc/systemd/system/varnok.service: not a "
        "directory"},
       false},
      {{"not installed", systemdHost, 2, "Start command failed", "service is not installed or could not be found"},
       false},
      {{"query failed before", [](const TempRoot& r, FakeRunner& f) {
          sysvInstalled(r, f);
          r.MakeDir("/etc/init.d");
          f.On(kSysVStatus, {"", "no script", 1});
        }, -2, "Start command failed", "failed to check service status: no script: exit status 1"},
       false},
      {{"already running", [](const TempRoot& r, FakeRunner& f) {
          systemdInstalled(r, f);
          f.On(kShow, {"MainPID=42\n"});
        }, 0, "Varnok service is already running with PID 42", ""},
       false},
      {{"start failed", [](const TempRoot& r, FakeRunner& f) {
          systemdInstalled(r, f);
          // The start command is issued here but fails before the wait, so `starts` is false and
          // the check on recorded calls has to name this row as an exception.
          f.On(kShow, {"MainPID=0\n"});
          f.On("/bin/systemctl start varnok", {"", "Job failed", 1});
        }, -2, "Start command failed", "failed to start service: Job failed: exit status 1"},
       false},
      {{"started", [](const TempRoot& r, FakeRunner& f) {
          systemdInstalled(r, f);
          // The answers are used in turn: the query before the start sees PID 0, the one after the
          // wait sees 77. A single On answer could not describe this change.
          f.OnSeq(kShow, {{"MainPID=0\n"}, {"MainPID=77\n"}});
        }, 0, "Varnok service started with PID 77", ""},
       true},
      {{"unknown status is a reason to start", [](const TempRoot& r, FakeRunner& f) {
          systemdInstalled(r, f);
          f.OnSeq(kShow, {{"", "bus", 1}, {"MainPID=77\n"}});
        }, 0, "Varnok service started with PID 77", ""},
       true},
      {{"started but not running", [](const TempRoot& r, FakeRunner& f) {
          systemdInstalled(r, f);
          // The one answer repeats, so the query after the wait still reports PID 0 and the start
          // is judged a failure although the start command succeeded.
          f.On(kShow, {"MainPID=0\n"});
        }, -2, "Start command failed", "service was started but failed to run. Check system/application logs"},
       true},
      {{"query failed after", [](const TempRoot& r, FakeRunner& f) {
          sysvInstalled(r, f);
          r.MakeDir("/etc/init.d");
          // The first answer lets Start go on to the back end and the second fails the query after
          // the wait. The wording matches the "query failed before" row, so the recorded start
          // call is what proves how far the command got.
          f.OnSeq(kSysVStatus, {{"1\n"}, {"", "gone", 1}});
        }, -2, "Start command failed", "failed to check service status: gone: exit status 1"},
       true},
  };
  for (const StartCase& sc : cases) {
    ExpectOutcome(sc.c, [&](Env& env, FakeRunner& runner) {
      CommandResult r;
      if (sc.starts) {
        // Replaces real time, so the wait after the start costs no wall-clock delay. The clock
        // lives only in this block; ExpectOutcome does not use env once `run` has returned.
        base::ManualClock clock;
        env.clock = &clock;
        // Start blocks this thread while it waits, so a second thread has to move the clock. It
        // first waits until someone is waiting on the clock, because an advance made too early
        // would be spent before the wait begins.
        std::thread advancer([&clock] {
          if (clock.AwaitWaiters(1)) clock.Advance(base::Seconds(1));
        });
        r = Start(env, ctx_);
        // The thread refers to the local clock and must finish before the clock is destroyed.
        advancer.join();
      } else {
        r = Start(env, ctx_);
      }
      bool started = false;
      for (const std::string& call : runner.calls) {
        // The two tools order their words differently: systemctl takes the verb before the service
        // name, the service tool after it. Both endings are needed to recognise a start on either
        // kind of host.
        started |= call.ends_with(" start varnok") || call.ends_with(" varnok start");
      }
      EXPECT_EQ(started, sc.starts || sc.c.name == "start failed");
      return r;
    });
  }
}

// A process exit status keeps only the low eight bits, so the negative codes in the tables wrap
// modulo 256: 256 - 1 = 255 and 256 - 2 = 254.
TEST_F(CommandsTest, CodesAsTheShellSeesThem) {
  EXPECT_EQ(static_cast<uint8_t>(-1), 255);
  EXPECT_EQ(static_cast<uint8_t>(-2), 254);
}

// ---- Install ----

TEST_F(CommandsTest, InstallWithoutServiceManagerPreparesTheHost) {
  // Defaults are accepted and a token is given, so no input is read. The missing service manager
  // is reported only after the executable, directories and token are in place, and these are not
  // undone.
  CommandResult r = Install(env_, ctx_, "T0k3n", true);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.message, "Install command failed");
  EXPECT_EQ(r.error.message(),
            "no compatible service manager found. You can still run Varnok with the following command: varnok start "
            "--foreground");

  EXPECT_EQ(root_.Read("/usr/local/sbin/varnok"), "#!/bin/sh\necho agent\n");
  // The source was written as an ordinary file without execute permission, so this mode must be
  // set by the copy and cannot come from the source.
  EXPECT_EQ(root_.Mode("/usr/local/sbin/varnok"), 0755u);
  EXPECT_EQ(root_.Mode("/usr/local/sbin"), 0700u);
  EXPECT_EQ(root_.Mode("/etc/kelvo"), 0600u);
  EXPECT_EQ(root_.Mode("/var/lib/kelvo"), 0600u);
  EXPECT_EQ(root_.Mode("/var/log/kelvo"), 0600u);
  EXPECT_EQ(root_.Read("/etc/kelvo/token"), "T0k3n");
  EXPECT_EQ(root_.Mode("/etc/kelvo/token"), 0600u);
  EXPECT_EQ(out_.str(), subst("Creating directory $ROOT/usr/local/sbin/\n"
                              "Binary copied\n"
                              "Creating directory $ROOT/etc/kelvo\n"
                              "Creating directory $ROOT/var/lib/kelvo\n"
                              "Creating directory $ROOT/var/log/kelvo\n"
                              "Token written successfully to $ROOT/etc/kelvo/token\n",
                              root_.path()));
  // The token may reach its file but must not be echoed to the terminal.
  EXPECT_EQ(out_.str().find("T0k3n"), std::string::npos);
}

TEST_F(CommandsTest, InstallOnSystemd) {
  systemdHost(root_, runner_);
  // The lines answer the prompts in order: "y" to the copy, "y" to registering a token, "secret"
  // as the token, and an empty line that takes the default, yes, for the service scripts.
  in_.str("y\ny\nsecret\n\n");
  CommandResult r = Install(env_, ctx_, "", false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "Varnok was installed successfully");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(root_.Read("/etc/kelvo/token"), "secret");
  EXPECT_TRUE(root_.Exists("/etc/systemd/system/varnok.service"));
  // The exact list also proves that installing enables the service but does not start it.
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"/bin/systemctl reset-failed", "/bin/systemctl enable varnok"}));
  // Prompts end without a newline, since on a terminal the user's Enter supplies it. In the
  // captured text the next output therefore follows directly on the same line.
  EXPECT_EQ(out_.str(), subst("Varnok client will be copied to /usr/local/sbin/. Do you want to continue? [Y/n]: "
                              "Creating directory $ROOT/usr/local/sbin/\n"
                              "Binary copied\n"
                              "Creating directory $ROOT/etc/kelvo\n"
                              "Creating directory $ROOT/var/lib/kelvo\n"
                              "Creating directory $ROOT/var/log/kelvo\n"
                              "Would you like to register an authentication token now? [Y/n]: "
                              "Enter authentication token: "
                              "Token written successfully to $ROOT/etc/kelvo/token\n"
                              "Will create systemd (/run/systemd/system/) scripts for Varnok. Continue? [Y/n]: ",
                              root_.path()));
}

// `(umask 000; varnok install -y ...)`, as a self-upgrade script may run it:
// nothing the install leaves is writable by others.
TEST_F(CommandsTest, InstallUnderAnEmptyMaskLeavesNothingWorldWritable) {
  systemdHost(root_, runner_);
  const mode_t old = ::umask(0);
  CommandResult r = Install(env_, ctx_, "secret", true);
  ::umask(old);
  ASSERT_EQ(r.code, 0) << r.message << " " << r.error.message();
  EXPECT_EQ(root_.Mode("/etc/systemd/system/varnok.service"), 0644u);
  EXPECT_EQ(root_.Mode("/usr/local/sbin/varnok"), 0755u);
  EXPECT_EQ(root_.Mode("/etc/kelvo/token"), 0600u);
  for (const char* dir : {"/usr/local/sbin", "/etc/kelvo", "/var/lib/kelvo", "/var/log/kelvo"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(root_.Mode(dir) & 0022, 0u);
  }
}

// The first question comes before any change to the host, so "n" leaves no directory behind and
// the given token is not written either. A refusal has its own code, 1, and is not an error.
TEST_F(CommandsTest, InstallRefusedCopiesNothing) {
  in_.str("n\n");
  CommandResult r = Install(env_, ctx_, "T", false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Installation aborted");
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(root_.Exists("/usr/local/sbin"));
  EXPECT_FALSE(root_.Exists("/etc/kelvo"));
}

TEST_F(CommandsTest, InstallServiceStepRefusedKeepsTheRest) {
  systemdHost(root_, runner_);
  // Copy: default; token: no, but the given token is still written; service: no.
  in_.str("\nn\nn\n");
  CommandResult r = Install(env_, ctx_, "given", false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "Installation partially completed (no service file was created)");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(root_.Read("/etc/kelvo/token"), "given");
  EXPECT_TRUE(root_.Exists("/usr/local/sbin/varnok"));
  EXPECT_FALSE(root_.Exists("/etc/systemd/system/varnok.service"));
  // Refusing the service step must also keep the service tool from being called, and the command
  // still counts as successful with code 0.
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(CommandsTest, InstallBackendFailureUndoesTheServiceStep) {
  root_.MakeDir("/run/systemd/system");  // no /etc/systemd/system: the unit cannot be written
  // Makes the clean-up fail as well. The returned error must stay that of the original failure,
  // while the clean-up's own failure is only printed.
  runner_.On("/bin/systemctl daemon-reload", {"", "bus down", 1});
  CommandResult r = Install(env_, ctx_, "T", true);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.message, "Install command failed");
  std::string unit = root_("/etc/systemd/system/varnok.service");
  EXPECT_EQ(r.error.message(), "failed to install service: failed to write systemd service file " + unit + ": open " +
                                   unit + ": no such file or directory");
  // The undo takes back the copied executable but leaves the token and its directory, so a later
  // attempt still finds them.
  EXPECT_FALSE(root_.Exists("/usr/local/sbin/varnok"));
  EXPECT_TRUE(root_.Exists("/etc/kelvo/token"));
  // Writing the unit fails before reset-failed or enable is reached, so the recorded calls come
  // from the undo alone.
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"/bin/systemctl disable varnok", "/bin/systemctl daemon-reload"}));
  EXPECT_TRUE(out_.str().ends_with("failed to remove service: failed to reload systemd configuration, check logs (bus "
                                   "down)\n"));
}

// The undo of a failed service step removes the installed executable only
// when this run put it there: run from the installed file itself (a
// re-install), that file is the only copy of the agent.
TEST_F(CommandsTest, InstallBackendFailureRemovesOnlyTheCopyItMade) {
  struct ExecCase {
    std::string name;
    std::string runFrom;  // the running executable, under the root
    std::string linkAt;   // if set, a symbolic link to the installed file run instead
    // Whether the installed file must still exist after the failed install has been undone.
    bool kept;
  };
  const ExecCase cases[] = {
      {"run from a build", "/build/varnok", "", false},
      {"run from the installed file", "/usr/local/sbin/varnok", "", true},
      {"run through a link to the installed file", "/usr/local/sbin/varnok", "/usr/bin/varnok", true},
  };
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.WriteFile(c.runFrom, "#!/bin/sh\necho agent\n");
    // The link's target is the file's real path inside the temporary root. The plain
    // "/usr/local/sbin/varnok" would point at the host's own filesystem.
    if (!c.linkAt.empty()) root.Symlink(root(c.runFrom), c.linkAt);
    root.MakeDir("/run/systemd/system");  // no /etc/systemd/system: the unit cannot be written
    std::ostringstream out;
    Env env = env_;
    env.root = root.path();
    env.out = &out;
    // In the link case the reported path differs from the install path although both lead to one
    // file, so comparing path strings would not be enough to protect it.
    std::string exe = root(c.linkAt.empty() ? c.runFrom : c.linkAt);
    env.executable = [exe]() -> base::Result<std::string> { return exe; };
    CommandResult r = Install(env, ctx_, "T", true);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.message, "Install command failed");
    EXPECT_TRUE(r.error.message().starts_with("failed to install service: failed to write systemd service file"))
        << r.error.message();
    EXPECT_EQ(root.Exists("/usr/local/sbin/varnok"), c.kept);
    if (c.kept) {
      // Existence alone is too weak a check: copying a file onto itself can leave it in place but
      // emptied.
      EXPECT_EQ(root.Read("/usr/local/sbin/varnok"), "#!/bin/sh\necho agent\n");
    }
  }
}

TEST_F(CommandsTest, InstallLeavesExistingDirectoriesAlone) {
  root_.MakeDir("/usr/local/sbin");
  // The mode passed to mkdir is narrowed by the process's umask, so it is set explicitly. 0755
  // here and 0750 below differ from the 0700 and 0600 that Install gives to directories it
  // creates, which makes any change visible.
  ASSERT_EQ(::chmod(root_("/usr/local/sbin").c_str(), 0755), 0);
  root_.MakeDir("/etc/kelvo");
  ASSERT_EQ(::chmod(root_("/etc/kelvo").c_str(), 0750), 0);
  // Longer than the new token on purpose. If the file were overwritten without being truncated,
  // "new" would leave "new-and-longer" behind.
  root_.WriteFile("/etc/kelvo/token", "old-and-longer");
  ASSERT_EQ(::chmod(root_("/etc/kelvo/token").c_str(), 0644), 0);
  // The result is ignored: this root has no service manager, so the command ends in that error
  // after the steps examined here are done.
  Install(env_, ctx_, "new", true);
  EXPECT_EQ(root_.Mode("/usr/local/sbin"), 0755u);
  EXPECT_EQ(root_.Mode("/etc/kelvo"), 0750u);
  EXPECT_EQ(root_.Read("/etc/kelvo/token"), "new");
  // A token file left readable by others is narrowed to its owner.
  EXPECT_EQ(root_.Mode("/etc/kelvo/token"), 0600u);
  // The text is matched without a trailing slash, so it would catch the message printed with or
  // without one.
  EXPECT_EQ(out_.str().find("Creating directory " + root_("/etc/kelvo")), std::string::npos);
  EXPECT_EQ(out_.str().find("Creating directory " + root_("/usr/local/sbin")), std::string::npos);
}

TEST_F(CommandsTest, InstallDirectoryNotCreatable) {
  struct DirCase {
    // The link's target does not exist, so the directory appears to be missing, yet mkdir refuses
    // because the name is taken. Unlike a permission bit, this also stops the superuser.
    std::string dangling;  // a dangling link where a directory must be created
    std::string want;
  };
  const DirCase cases[] = {
      {"/usr/local/sbin",
       "cannot create directory $ROOT/usr/local/sbin/: mkdir $ROOT/usr/local/sbin: file exists"},
      {"/var/log/kelvo", "cannot create directory $ROOT/var/log/kelvo: mkdir $ROOT/var/log/kelvo: file exists"},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.dangling);
    TempRoot root;
    root.Symlink("/nonexistent/target", c.dangling);
    Env env = env_;
    env.root = root.path();
    CommandResult r = Install(env, ctx_, "T", true);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.message, "Install command failed");
    EXPECT_EQ(r.error.message(), subst(c.want, root.path()));
  }
}

TEST_F(CommandsTest, InstallCopyFailure) {
  // Works after construction because the executable function reads exe_ at call time. The copy
  // then fails on its source, and the message names both the destination and the missing source.
  exe_ = root_.path() + "/missing/varnok";
  CommandResult r = Install(env_, ctx_, "T", true);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.message, "Install command failed");
  EXPECT_EQ(r.error.message(), subst("error copying binary to $ROOT/usr/local/sbin/varnok: stat "
                                     "$ROOT/missing/varnok: no such file or directory",
                                     root_.path()));
}

// Fires `hook` the first time the text written so far contains `marker`.
class HookBuf : public std::stringbuf {
 public:
  // The hook runs inside the code under test, which lets a test change the process's state at a
  // chosen point in the middle of a command.
  HookBuf(std::string marker, std::function<void()> hook) : marker_(std::move(marker)), hook_(std::move(hook)) {}

 protected:
  // Called when the stream is flushed, not on each write, so the hook fires only if the writer
  // flushes after the marker.
  int sync() override {
    // Searches everything written so far, so a marker written in pieces is still found. The
    // exchange empties hook_ before the call, so the hook runs once even if it flushes the same
    // stream again.
    if (hook_ && str().find(marker_) != std::string::npos) std::exchange(hook_, nullptr)();
    return std::stringbuf::sync();
  }

 private:
  std::string marker_;
  std::function<void()> hook_;
};

TEST_F(CommandsTest, InstallDirectoryNotWritable) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes open files of their own (/proc/self/maps)
  // while checking, and fail without descriptors.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
  // Running as the superuser, permissions never refuse a file; running out
  // of descriptors right after the copy does.
  struct rlimit old {};
  // The old limits are kept because the lowered one applies to the whole process, including the
  // test framework and the tests that follow.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  HookBuf buf("Binary copied\n", [] {
    // dup returns the lowest free descriptor, and closing it frees that number again. With 0, 1
    // and 2 open it yields 3; a limit of 3 allows only 0 to 2, so the next open fails while the
    // descriptors already open go on working.
    int lowest = ::dup(0);
    ::close(lowest);
    struct rlimit low {};
    ::getrlimit(RLIMIT_NOFILE, &low);
    // Only the soft limit is lowered. The hard limit keeps its value, so the old setting can be
    // restored without special rights.
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &low);
  });
  std::ostream out(&buf);
  Env env = env_;
  env.out = &out;
  CommandResult r = Install(env, ctx_, "T", true);
  // Must come before the checks, since reporting a failure and removing the temporary root may
  // need descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.message, "Install command failed");
  std::string dir = root_("/etc/kelvo");
  // Only the beginning is compared, up to the point where the system's own reason for the failed
  // open follows.
  EXPECT_TRUE(r.error.message().starts_with("destination " + dir +
                                            " either is not writable or needs special permission such as "
                                            "root/sudoer user: open " + dir + "/dirpermtestXXXXXX: "))
      << r.error.message();
}

TEST_F(CommandsTest, AuthTokenPrompts) {
  struct TokenCase {
    std::string name;
    std::string given;
    // Skips the yes/no question only. Without a given token the user is still asked to type one,
    // as the "typed, defaults" row shows.
    bool accept_defaults;
    std::string input;
    std::string want_file;  // "" : no file
    std::string want_output;
  };
  const std::string ask = "Would you like to register an authentication token now? [Y/n]: ";
  const std::string enter = "Enter authentication token: ";
  const TokenCase cases[] = {
      {"given, defaults", "tok", true, "", "tok", "Token written successfully to $ROOT/etc/kelvo/token\n"},
      {"typed, defaults", "", true, "typed\n", "typed",
       enter + "Token written successfully to $ROOT/etc/kelvo/token\n"},
      {"given, answered no", "tok", false, "n\n", "tok",
       ask + "Token written successfully to $ROOT/etc/kelvo/token\n"},
      {"none, answered no", "", false, "n\n", "", ask + "No authentication token informed\n"},
      {"input ended", "", false, "", "", ask + "No authentication token informed\n"},
      {"input ended at the token", "", true, "", "", enter + "No authentication token informed\n"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    // The function does not create the directory; without it the write fails, as the next test
    // relies on.
    root.MakeDir("/etc/kelvo");
    std::istringstream in(c.input);
    std::ostringstream out;
    Env env = env_;
    env.root = root.path();
    env.in = &in;
    env.out = &out;
    promptForAuthToken(env, c.accept_defaults, c.given);
    EXPECT_EQ(out.str(), subst(c.want_output, root.path()));
    // Reading a missing file also yields "", so a row that expects no file has to check for
    // absence explicitly.
    if (c.want_file.empty()) {
      EXPECT_FALSE(root.Exists("/etc/kelvo/token"));
    } else {
      EXPECT_EQ(root.Read("/etc/kelvo/token"), c.want_file);
    }
  }
}

TEST_F(CommandsTest, AuthTokenWriteFailureIsReportedWithoutTheToken) {
  // No /etc/kelvo directory.
  promptForAuthToken(env_, true, "s3cr3t");
  // Comparing the whole output, not just a part, is what proves that the token is not mentioned in
  // the failure message.
  EXPECT_EQ(out_.str(), subst("Error writing token to $ROOT/etc/kelvo/token: open $ROOT/etc/kelvo/token: no such "
                              "file or directory\n",
                              root_.path()));
}

// ---- Uninstall ----

TEST_F(CommandsTest, UninstallOutcomes) {
  // Adds to the common row what Uninstall also depends on: the typed answers and whether
  // directories are purged.
  struct UCase {
    Case c;
    std::string input;
    bool purge;
  };
  const UCase cases[] = {
      {{"detection failed", brokenDetection, -1, "Uninstall command failed",
        "failed while checking for host's service manager: lstat $ROOT/run/systemd/system/: not a directory"},
       "", false},
      {{"refused to continue after a failed stop", [](const TempRoot& r, FakeRunner& f) {
          systemdInstalled(r, f);
          // The input "y\nn\n" first agrees to stop the service and then, once the stop has
          // failed, declines to go on. The stop's error is passed on without a prefix of its own.
          f.On(kShow, {"MainPID=42\n"});
          f.On("/bin/systemctl stop varnok", {"", "Access denied", 1});
        }, 1, "Uninstall command aborted.", "Access denied: exit status 1"},
       "y\nn\n", false},
      {{"back-end uninstall failed", [](const TempRoot& r, FakeRunner& f) {
          systemdInstalled(r, f);
          // The status query is left unscripted, so it succeeds without naming a PID and the row
          // gets as far as the disable command.
          f.On("/bin/systemctl disable varnok", {"", "Access denied", 1});
        }, -1, "Uninstall command failed", "failed to remove service: Access denied: exit status 1"},
       "", false},
      {{"done", systemdInstalled, 0, "Varnok was uninstalled successfully", ""}, "", false},
      {{"no manager", [](const TempRoot&, FakeRunner&) {}, 0, "Varnok was uninstalled successfully", ""}, "", true},
  };
  for (const UCase& uc : cases) {
    ExpectOutcome(uc.c, [&](Env& env, FakeRunner&) {
      // Made anew for each row, so leftover answers cannot reach the next one. It has to live only
      // until Uninstall returns.
      std::istringstream in(uc.input);
      env.in = &in;
      return Uninstall(env, ctx_, false, uc.purge);
    });
  }
}

TEST_F(CommandsTest, UninstallStopsARunningServiceAndPurges) {
  systemdInstalled(root_, runner_);
  root_.WriteFile("/usr/local/sbin/varnok", "bin");
  root_.WriteFile("/etc/kelvo/client.key", "k");
  // A file two levels down makes the purge prove that it removes whole trees and not just empty
  // directories.
  root_.WriteFile("/var/lib/kelvo/artifacts/a", "a");
  root_.WriteFile("/var/log/kelvo/edge-services.log", "l");
  runner_.On(kShow, {"MainPID=42\n"});
  in_.str("\n");
  CommandResult r = Uninstall(env_, ctx_, false, true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "Varnok was uninstalled successfully");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(out_.str(), "Varnok is still running. Would you like to stop the service before continuing? [Y/n]: "
                        "Service stopped.\n");
  // The order matters: the service is stopped before it is disabled, and systemd is reloaded last.
  // The fake tool touches no files, so the missing unit file checked below was deleted by the
  // command itself.
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{kShow, "/bin/systemctl stop varnok",
                                                     "/bin/systemctl disable varnok", "/bin/systemctl daemon-reload"}));
  for (const char* gone : {"/usr/local/sbin/varnok", "/etc/systemd/system/varnok.service", "/etc/kelvo",
                           "/var/lib/kelvo", "/var/log/kelvo"}) {
    EXPECT_FALSE(root_.Exists(gone)) << gone;
  }
}

TEST_F(CommandsTest, UninstallWithoutPurgeKeepsDirectories) {
  systemdInstalled(root_, runner_);
  root_.WriteFile("/usr/local/sbin/varnok", "bin");
  root_.WriteFile("/etc/kelvo/token", "t");
  root_.MakeDir("/var/lib/kelvo");
  root_.MakeDir("/var/log/kelvo");
  runner_.On(kShow, {"MainPID=42\n"});
  // Accepting defaults stops the service without asking.
  CommandResult r = Uninstall(env_, ctx_, true, false);
  EXPECT_EQ(r.code, 0);
  // The question is missing from the output, which shows that accepting defaults answers it
  // without printing it.
  EXPECT_EQ(out_.str(), "Service stopped.\n");
  EXPECT_FALSE(root_.Exists("/usr/local/sbin/varnok"));
  EXPECT_TRUE(root_.Exists("/etc/kelvo/token"));
  EXPECT_TRUE(root_.Exists("/var/lib/kelvo"));
  EXPECT_TRUE(root_.Exists("/var/log/kelvo"));
}

TEST_F(CommandsTest, UninstallLeavesARunningServiceWhenAskedTo) {
  systemdInstalled(root_, runner_);
  runner_.On(kShow, {"MainPID=42\n"});
  // "n" leaves the service running but does not cancel the uninstall: the stop command is absent
  // from the calls, while disable and reload still follow and the code is 0.
  in_.str("n\n");
  CommandResult r = Uninstall(env_, ctx_, false, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{kShow, "/bin/systemctl disable varnok",
                                                     "/bin/systemctl daemon-reload"}));
}

TEST_F(CommandsTest, UninstallContinuesAfterAFailedStopWhenAskedTo) {
  systemdInstalled(root_, runner_);
  runner_.On(kShow, {"MainPID=42\n"});
  runner_.On("/bin/systemctl stop varnok", {"", "Access denied", 1});
  // The first "y" agrees to the stop, the second to carrying on after it failed. Compare the
  // "y\nn\n" row in UninstallOutcomes, which aborts with code 1.
  in_.str("y\ny\n");
  CommandResult r = Uninstall(env_, ctx_, false, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(root_.Exists("/etc/systemd/system/varnok.service"));
  EXPECT_EQ(out_.str(), "Varnok is still running. Would you like to stop the service before continuing? [Y/n]: "
                        "Failed to stop the service. Would you like to continue either way? [Y/n]: ");
}

TEST_F(CommandsTest, UninstallPurgeErrors) {
  // /var/lib is a file: the stage and hash ID removals fail and are printed,
  // but only the last removal's outcome is returned.
  root_.WriteFile("/var/lib", "x");
  CommandResult r = Uninstall(env_, ctx_, true, true);
  // The failed removals do not change the code, and no error is returned because the later removal
  // under /var/log succeeds.
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.error);
  // Each failed removal is printed on a line of its own.
  const std::string prefix = "error cleaning directory " + root_("/var/lib/kelvo") + " (";
  std::string printed = out_.str();
  ASSERT_TRUE(printed.starts_with(prefix)) << printed;
  size_t eol = printed.find('\n');
  ASSERT_NE(eol, std::string::npos);
  // Both removals target the same directory and fail alike, so the output must be its first line,
  // newline included, written exactly twice.
  EXPECT_EQ(printed, printed.substr(0, eol + 1) + printed.substr(0, eol + 1));
  EXPECT_EQ(printed[eol - 1], ')');

  // The reverse case: now the last removal is the one that fails, so its error is returned as well
  // as printed, though the code and message still report success.
  TempRoot root;
  root.WriteFile("/var/log", "x");
  Env env = env_;
  env.root = root.path();
  std::ostringstream out;
  env.out = &out;
  r = Uninstall(env, ctx_, true, true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "Varnok was uninstalled successfully");
  EXPECT_TRUE(r.error.message().starts_with("error cleaning directory " + root("/var/log/kelvo") + " ("))
      << r.error.message();
  EXPECT_EQ(out.str(), r.error.message() + "\n");
}

// ---- what the command line prints ----

TEST(CommandLineText, ResultLineAndInfoStatusWord) {
  // The flag asks for the error to be appended in parentheses. A result without an error gets none
  // even when the flag is true.
  CommandResult plain{1, "Varnok service is not running", {}};
  CommandResult failed{2, "Status command failed", base::Error("no compatible service manager found")};
  EXPECT_EQ(FormatCommandResult(plain, true), "Varnok service is not running");
  EXPECT_EQ(FormatCommandResult(failed, false), "Status command failed");
  EXPECT_EQ(FormatCommandResult(failed, true), "Status command failed (no compatible service manager found)");

  struct WordCase {
    CommandResult r;
    std::string want;
  };
  // Without an error the code alone picks the word. With one, the word is "service check failed"
  // whatever the code would give: code 2 reads "service not found" when plain, but not in the last
  // row.
  const WordCase cases[] = {
      {{0, "", {}}, "running"},
      {{1, "", {}}, "stopped"},
      {{-1, "", {}}, "service check failed"},
      {{2, "", {}}, "service not found"},
      {{-2, "", {}}, "service not found"},
      {failed, "service check failed (no compatible service manager found)"},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.r.code);
    EXPECT_EQ(InfoStatusWord(c.r), c.want);
  }
}

}  // namespace
}  // namespace varnok::control
