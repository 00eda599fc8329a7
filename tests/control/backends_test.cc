#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "control/bsdinit.h"
#include "control/commands.h"
#include "control/launchd.h"
#include "control/systemd.h"
#include "control/sysvinit.h"
#include "fakes.h"
#include "osutil/process.h"

namespace varnok::control {
namespace {

using testing::FakeRunner;
using testing::TempRoot;

// The test framework builds a new fixture for each test, so files, recorded calls and output start
// empty. Copies of env_ still point at runner_ and out_ here until a test replaces the pointers.
class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    env_.root = root_.path();
    env_.runner = &runner_;
    env_.out = &out_;
  }

  TempRoot root_;
  FakeRunner runner_;
  std::ostringstream out_;
  Env env_;
  base::ContextPtr ctx_ = base::Background();
};

// A file that cannot be opened gives an empty string, so a missing reference file shows up as a
// content mismatch in the calling test. Binary mode keeps the bytes as stored, which the exact
// comparisons need.
std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(VARNOK_SOURCE_DIR) + "/tests/control/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- detection ----

TEST_F(BackendTest, DetectionOrder) {
  // An empty `want` means that the search succeeds and finds nothing, which is not the same as an
  // error.
  struct Case {
    std::string name;
    std::function<void(const TempRoot&)> setup;
    std::string want;  // Name() of the chosen manager, "" for none
  };
  const Case cases[] = {
      {"bare host", [](const TempRoot&) {}, ""},
      {"systemd and init.d", [](const TempRoot& r) {
         // The init and init.d entries of this row would by themselves give SysVinit, as the next
         // row shows, so the result proves that systemd is asked first.
         r.MakeDir("/run/systemd/system");
         r.WriteFile("/sbin/init");
         r.MakeDir("/etc/init.d");
       }, "systemd (/run/systemd/system/)"},
      {"sysv", [](const TempRoot& r) {
         r.WriteFile("/sbin/init");
         r.MakeDir("/etc/init.d");
       }, "SysVinit (/etc/init.d/)"},
      {"sysv before bsd", [](const TempRoot& r) {
         // Both the SysV and the BSD conditions hold here. Swapping the two checks would turn this
         // row into BSD Init.
         r.WriteFile("/sbin/init");
         r.MakeDir("/etc/init.d");
         r.WriteFile("/etc/rc.conf");
       }, "SysVinit (/etc/init.d/)"},
      {"bsd", [](const TempRoot& r) {
         r.WriteFile("/sbin/init");
         r.WriteFile("/etc/rc.conf");
       }, "BSD Init (/usr/local/etc/rc.d/)"},
      {"init is a link", [](const TempRoot& r) {
         // The target exists and the SysV and BSD markers are there too, yet nothing is chosen:
         // /sbin/init must itself be a plain file, and a link to one does not count.
         r.WriteFile("/lib/systemd/systemd");
         r.Symlink("/lib/systemd/systemd", "/sbin/init");
         r.MakeDir("/etc/init.d");
         r.WriteFile("/etc/rc.conf");
       }, ""},
      {"init.d without init", [](const TempRoot& r) { r.MakeDir("/etc/init.d"); }, ""},
      {"launchd", [](const TempRoot& r) { r.WriteFile("/sbin/launchd"); }, "Launchd (/Library/LaunchDaemons/)"},
      {"launchd is a link", [](const TempRoot& r) {
         r.WriteFile("/opt/launchd");
         r.Symlink("/opt/launchd", "/sbin/launchd");
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own root, because files left by one row would change what the next one
    // detects.
    TempRoot root;
    c.setup(root);
    Env env = env_;
    env.root = root.path();
    auto m = initServiceManager(env);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // The result has two levels: has_value() says that the search ran without error, and the
    // pointer inside is null when no manager matched.
    if (c.want.empty()) {
      EXPECT_EQ(m->get(), nullptr);
    } else {
      ASSERT_NE(m->get(), nullptr);
      EXPECT_EQ((*m)->Name(), c.want);
    }
  }
}

TEST_F(BackendTest, DetectionErrorEndsTheSearch) {
  // /run/systemd is a file: the query of /run/systemd/system/ fails with
  // "not a directory", which is neither yes nor no.
  root_.WriteFile("/run/systemd");
  // On its own this file selects launchd. Its presence shows that the failed query is returned at
  // once and not passed over in favour of a later candidate.
  root_.WriteFile("/sbin/launchd");
  auto m = initServiceManager(env_);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "lstat " + root_("/run/systemd/system/") + ": not a directory");
}

TEST_F(BackendTest, MissingDefinitionIsNotInstalledForEveryBackend) {
  const systemd s(env_);
  const sysvinit v(env_);
  const bsdinit b(env_);
  const launchd l(env_);
  // The element type is spelled out because a bare braced list of four different pointer types has
  // no common type to deduce.
  for (const ServiceManager* m : std::initializer_list<const ServiceManager*>{&s, &v, &b, &l}) {
    SCOPED_TRACE(m->Name());
    auto installed = m->IsServiceInstalled(ctx_);
    ASSERT_TRUE(installed.has_value());
    EXPECT_FALSE(*installed);
  }
  root_.WriteFile("/etc/systemd/system/varnok.service");
  root_.WriteFile("/etc/init.d/varnok");
  root_.WriteFile("/usr/local/etc/rc.d/varnok");
  root_.WriteFile("/Library/LaunchDaemons/com.kelvo.Varnok.plist");
  // The same four objects are asked again, so this also shows that the earlier "not installed"
  // answer is not remembered.
  for (const ServiceManager* m : std::initializer_list<const ServiceManager*>{&s, &v, &b, &l}) {
    SCOPED_TRACE(m->Name());
    auto installed = m->IsServiceInstalled(ctx_);
    ASSERT_TRUE(installed.has_value());
    EXPECT_TRUE(*installed);
  }
}

// ---- status parsing ----

struct StatusCase {
  std::string name;
  FakeRunner::Answer answer;
  ServiceStatus status;
  int pid;
  std::string err;
};

// Uses the non-fatal checks so that a wrong status does not hide a wrong pid or error. The
// caller's trace names the row.
void checkStatus(const StatusCase& c, const StatusResult& got) {
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.pid, c.pid);
  EXPECT_EQ(got.err.message(), c.err);
}

TEST_F(BackendTest, SystemdStatus) {
  const std::string cmd = "/bin/systemctl show varnok --property=MainPID";
  // At most one final line feed is accepted: "MainPID=4321\n" gives 4321, but a second line feed
  // makes the value unreadable. An unreadable value counts as stopped with pid 0 and no error. A
  // failed run gives StatusCheckFailed even though its output holds a usable pid, and its error
  // text is not passed on.
  const StatusCase cases[] = {
      {"running", {"MainPID=4321\n"}, StatusRunning, 4321, ""},
      {"no final line feed", {"MainPID=4321"}, StatusRunning, 4321, ""},
      {"stopped", {"MainPID=0\n"}, StatusStopped, 0, ""},
      {"unreadable", {"MainPID=abc\n"}, StatusStopped, 0, ""},
      {"two line feeds", {"MainPID=4321\n\n"}, StatusStopped, 0, ""},
      {"empty", {""}, StatusStopped, 0, ""},
      {"run failed", {"MainPID=4321\n", "Failed to connect to bus", 1}, StatusCheckFailed, 0, ""},
  };
  // Without the unit file Status would answer StatusNotFound and run no command, so none of the
  // rows would reach the parser.
  root_.WriteFile("/etc/systemd/system/varnok.service");
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On(cmd, c.answer);
    Env env = env_;
    env.runner = &runner;
    checkStatus(c, systemd(env).Status(ctx_));
    EXPECT_EQ(runner.calls, std::vector<std::string>{cmd});
  }
}

TEST_F(BackendTest, SystemdStatusWithoutUnitAsksNothing) {
  StatusResult s = systemd(env_).Status(ctx_);
  EXPECT_EQ(s.status, StatusNotFound);
  EXPECT_EQ(s.pid, 0);
  EXPECT_FALSE(s.err);
  EXPECT_TRUE(runner_.calls.empty());

  // An absent path means "not found" without an error. A path that cannot be examined, here
  // because a parent is a file, is a failed check that carries the error.
  root_.WriteFile("/etc/systemd/system");  // a file where the directory belongs
  s = systemd(env_).Status(ctx_);
  EXPECT_EQ(s.status, StatusCheckFailed);
  EXPECT_EQ(s.err.message(), "lstat " + root_("/etc/systemd/system/varnok.service") + ": not a directory");
}

TEST_F(BackendTest, SysVInitStatus) {
  // The output must be exactly "0\n" to count as running; "0" alone is stopped. The pid is -1 in
  // each row, running or not, and a failed run counts as stopped but keeps its error. No init
  // script is written first: unlike the systemd back-end, this one runs its command without it.
  const StatusCase cases[] = {
      {"running", {"0\n"}, StatusRunning, -1, ""},
      {"stopped", {"1\n"}, StatusStopped, -1, ""},
      {"zero without line feed", {"0"}, StatusStopped, -1, ""},
      {"run failed", {"0\n", "varnok: unrecognized service", 1}, StatusStopped, -1,
       "varnok: unrecognized service: exit status 1"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On("/bin/service varnok status", c.answer);
    Env env = env_;
    env.runner = &runner;
    checkStatus(c, sysvinit(env).Status(ctx_));
  }
}

TEST_F(BackendTest, BSDInitStatus) {
  // The wording decides the status, and the pid is read afterwards, so a bad pid leaves the
  // service running with an error. Without the final dot, 812 has already been read and is kept
  // beside the error. A failed run is no error when the output says "not running", but it is one
  // when the output is not recognised.
  const StatusCase cases[] = {
      {"running", {"varnok is running as pid 812.\n"}, StatusRunning, 812, ""},
      {"not running, run failed", {"varnok is not running.\n", "", 1}, StatusStopped, -1, ""},
      {"pid not a number", {"varnok is running as pid abc.\n"}, StatusRunning, -1, "expected integer"},
      {"pid without dot", {"varnok is running as pid 812\n"}, StatusRunning, 812, "input does not match format"},
      {"pid at the end", {"varnok is running as pid"}, StatusRunning, -1, "unexpected EOF"},
      {"other output, run failed", {"huh\n", "service: not found", 1}, StatusStopped, -1,
       "service: not found: exit status 1"},
      {"nothing", {""}, StatusStopped, -1, ""},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On("/usr/sbin/service varnok onestatus", c.answer);
    Env env = env_;
    env.runner = &runner;
    checkStatus(c, bsdinit(env).Status(ctx_));
  }
}

TEST_F(BackendTest, LaunchdStatus) {
  const std::string listed =
      "{\n\t\"LimitLoadToSessionType\" = \"System\";\n\t\"Label\" = \"com.kelvo.Varnok\";\n"
      "\t\"PID\" = 77;\n\t\"Program\" = \"/usr/local/sbin/varnok\";\n};\n";
  // The digits in the PID line may be missing. In "first match decides", `"PID" = x;` does not
  // match, `"PID" = ;` matches with no digits and ends the search as stopped, and the 5 is never
  // reached. In the next row 12x fails to match, so the search goes on to 5. The value 99999999999
  // does not fit a 32-bit int and counts as stopped. A failed run gives pid 0 where the other
  // stopped rows give -1.
  const StatusCase cases[] = {
      {"running", {listed}, StatusRunning, 77, ""},
      {"loaded, not running", {"{\n\t\"Label\" = \"com.kelvo.Varnok\";\n};\n"}, StatusStopped, -1, ""},
      {"empty pid", {"\t\"PID\" = ;\n"}, StatusStopped, -1, ""},
      {"first match decides", {"\"PID\" = x;\n\"PID\" = ;\n\"PID\" = 5;\n"}, StatusStopped, -1, ""},
      {"later line after a non-match", {"\"PID\" = 12x;\n\"PID\" = 5;\n"}, StatusRunning, 5, ""},
      {"too large", {"\"PID\" = 99999999999;\n"}, StatusStopped, -1, ""},
      {"run failed", {listed, "Could not find service", 113}, StatusStopped, 0, ""},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On("/bin/launchctl list com.kelvo.Varnok", c.answer);
    Env env = env_;
    env.runner = &runner;
    checkStatus(c, launchd(env).Status(ctx_));
  }
}

// ---- command lines and errors ----

TEST_F(BackendTest, StartAndStopCommandLines) {
  const systemd s(env_);
  const sysvinit v(env_);
  const bsdinit b(env_);
  const launchd l(env_);
  // No answers are registered: the fake runner then reports success with empty output, so every
  // start and stop succeeds and the recorded calls are what is under test.
  for (const ServiceManager* m : std::initializer_list<const ServiceManager*>{&s, &v, &b, &l}) {
    EXPECT_FALSE(m->Start(ctx_));
    StopResult stop = m->Stop(ctx_);
    EXPECT_TRUE(stop.stopped);
    EXPECT_FALSE(stop.err);
  }
  // The four back-ends share runner_ through their copies of the Env, so the calls appear in loop
  // order. The BSD "one" forms work even when rc.conf does not enable the service.
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{
                               "/bin/systemctl start varnok",
                               "/bin/systemctl stop varnok",
                               "/bin/service varnok start",
                               "/bin/service varnok stop",
                               "/usr/sbin/service varnok onestart",
                               "/usr/sbin/service varnok onestop",
                               "/bin/launchctl start com.kelvo.Varnok",
                               "/bin/launchctl stop com.kelvo.Varnok",
                           }));
}

TEST_F(BackendTest, StartAndStopFailuresCarryTheToolsErrorText) {
  runner_.On("/bin/systemctl start varnok", {"", "Job failed", 1});
  runner_.On("/bin/systemctl stop varnok", {"", "Access denied", 4});
  runner_.On("/bin/launchctl start com.kelvo.Varnok", {"", "no such job", 3});
  // The tool's error text goes in front of the run error, and Unwrap() gives the run error back:
  // "Job failed: exit status 1" wraps "exit status 1".
  base::Error err = systemd(env_).Start(ctx_);
  EXPECT_EQ(err.message(), "Job failed: exit status 1");
  EXPECT_EQ(err.Unwrap().message(), "exit status 1");
  StopResult stop = systemd(env_).Stop(ctx_);
  EXPECT_FALSE(stop.stopped);
  EXPECT_EQ(stop.err.message(), "Access denied: exit status 4");
  // launchd gives the run error alone.
  EXPECT_EQ(launchd(env_).Start(ctx_).message(), "exit status 3");
}

TEST_F(BackendTest, SystemdInstallAndUninstall) {
  root_.MakeDir("/etc/systemd/system");
  // The flag decides whether the unit is also enabled. With true the calls are reset-failed and
  // enable; with false, as in the second install over the existing file, just reset-failed.
  ASSERT_FALSE(systemd(env_).Install(ctx_, true));
  EXPECT_EQ(root_.Read("/etc/systemd/system/varnok.service"), readTestdata("varnok.service"));
  ASSERT_FALSE(systemd(env_).Install(ctx_, false));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"/bin/systemctl reset-failed", "/bin/systemctl enable varnok",
                                                     "/bin/systemctl reset-failed"}));
  // Drops the install calls so that the next list holds those of the uninstall alone. The reload
  // comes after the disable.
  runner_.calls.clear();
  ASSERT_FALSE(systemd(env_).Uninstall(ctx_));
  EXPECT_FALSE(root_.Exists("/etc/systemd/system/varnok.service"));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"/bin/systemctl disable varnok", "/bin/systemctl daemon-reload"}));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(BackendTest, SystemdInstallErrors) {
  // No /etc/systemd/system directory.
  base::Error err = systemd(env_).Install(ctx_, true);
  EXPECT_EQ(err.message(), "failed to write systemd service file " + root_("/etc/systemd/system/varnok.service") +
                               ": open " + root_("/etc/systemd/system/varnok.service") +
                               ": no such file or directory");
  // From here each step is made to work in turn so that the next one can fail: first writing the
  // file, then reset-failed, then enable. These messages put the run error first and the tool's
  // text in parentheses, the reverse of the order Start uses.
  root_.MakeDir("/etc/systemd/system");
  runner_.On("/bin/systemctl reset-failed", {"", "bus down", 1});
  EXPECT_EQ(systemd(env_).Install(ctx_, true).message(), "failed to reload systemd daemon: exit status 1 (bus down)");
  // Registering the same command again replaces its answer. Without this the install would stop
  // here and never reach the enable step.
  runner_.On("/bin/systemctl reset-failed", {});
  runner_.On("/bin/systemctl enable varnok", {"", "bad unit", 1});
  EXPECT_EQ(systemd(env_).Install(ctx_, true).message(), "failed to enable varnok unit: exit status 1 (bad unit)");
}

TEST_F(BackendTest, SystemdUninstallDisableFailures) {
  struct Case {
    std::string stderr_text;
    std::string want;  // "" : the uninstall goes on
  };
  // The first row differs in letter case from the usual system message, so the match that lets the
  // uninstall go on ignores case. The "does not exist" wording does not match and ends the
  // uninstall, as any other text in the table does.
  const Case cases[] = {
      {"Failed to disable unit: No Such File or directory", ""},
      {"Failed to disable unit: Unit file varnok.service does not exist.", "Failed to disable unit: Unit file "
                                                                           "varnok.service does not exist.: exit "
                                                                           "status 1"},
      {"Access denied", "Access denied: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    // Written anew for each row, because a row whose failure is passed over deletes the file.
    root_.WriteFile("/etc/systemd/system/varnok.service", "x");
    FakeRunner runner;
    runner.On("/bin/systemctl disable varnok", {"", c.stderr_text, 1});
    Env env = env_;
    env.runner = &runner;
    base::Error err = systemd(env).Uninstall(ctx_);
    EXPECT_EQ(err.message(), c.want);
    // The unit file survives exactly when an error is returned, so a refused disable leaves the
    // installation in place.
    EXPECT_EQ(root_.Exists("/etc/systemd/system/varnok.service"), !c.want.empty());
  }
  // Without a unit file the uninstall still reloads; a failed reload is reported.
  ASSERT_FALSE(removeFile(root_("/etc/systemd/system/varnok.service")));
  runner_.On("/bin/systemctl daemon-reload", {"", "bus down", 1});
  EXPECT_EQ(systemd(env_).Uninstall(ctx_).message(), "failed to reload systemd configuration, check logs (bus down)");
}

TEST_F(BackendTest, SysVInstallAndUninstall) {
  root_.MakeDir("/etc/init.d");
  ASSERT_FALSE(sysvinit(env_).Install(ctx_, true));
  EXPECT_EQ(root_.Read("/etc/init.d/varnok"), readTestdata("varnok.sysvinit"));
  // The init script is run as a program, so it needs the execute bits as well as the right
  // content.
  EXPECT_EQ(root_.Mode("/etc/init.d/varnok"), 0755u);
  EXPECT_TRUE(runner_.calls.empty());

  // The stop comes before the removal. If it fails, the uninstall ends there and keeps the script,
  // so the service can still be controlled through it.
  runner_.On("/bin/service varnok stop", {"", "permission denied", 1});
  EXPECT_EQ(sysvinit(env_).Uninstall(ctx_).message(), "permission denied: exit status 1");
  EXPECT_TRUE(root_.Exists("/etc/init.d/varnok"));
  runner_.On("/bin/service varnok stop", {});
  EXPECT_FALSE(sysvinit(env_).Uninstall(ctx_));
  EXPECT_FALSE(root_.Exists("/etc/init.d/varnok"));
  EXPECT_FALSE(sysvinit(env_).Uninstall(ctx_));  // already gone
  EXPECT_EQ(out_.str(), "");
}

TEST_F(BackendTest, SysVInstallWriteError) {
  EXPECT_EQ(sysvinit(env_).Install(ctx_, true).message(),
            "failed to write sysvinit service file " + root_("/etc/init.d/varnok") + ": open " +
                root_("/etc/init.d/varnok") + ": no such file or directory");
}

TEST_F(BackendTest, BSDInstallAndUninstall) {
  root_.MakeDir("/usr/local/etc/rc.d");
  ASSERT_FALSE(bsdinit(env_).Install(ctx_, true));
  EXPECT_EQ(root_.Read("/usr/local/etc/rc.d/varnok"), readTestdata("varnok.rcd"));
  EXPECT_EQ(root_.Mode("/usr/local/etc/rc.d/varnok"), 0755u);
  // Enabling at boot is left to the administrator: the install prints this hint to the Env's
  // stream and runs no command.
  EXPECT_EQ(out_.str(), "\nAdd varnok_enable=\"YES\" to /etc/rc.conf to enable varnok to start on boot\n\n");
  EXPECT_TRUE(runner_.calls.empty());

  // Running: stopped first (its failure does not matter), then removed.
  runner_.On("/usr/sbin/service varnok onestatus", {"varnok is running as pid 9.\n"});
  runner_.On("/usr/sbin/service varnok onestop", {"", "nope", 1});
  EXPECT_FALSE(bsdinit(env_).Uninstall(ctx_));
  EXPECT_FALSE(root_.Exists("/usr/local/etc/rc.d/varnok"));
  EXPECT_EQ(runner_.calls,
            (std::vector<std::string>{"/usr/sbin/service varnok onestatus", "/usr/sbin/service varnok onestop"}));

  runner_.calls.clear();
  // When the status says "not running" the stop command is left out. The script is already gone by
  // now, and the uninstall still succeeds.
  runner_.On("/usr/sbin/service varnok onestatus", {"varnok is not running.\n", "", 1});
  EXPECT_FALSE(bsdinit(env_).Uninstall(ctx_));
  EXPECT_EQ(runner_.calls, std::vector<std::string>{"/usr/sbin/service varnok onestatus"});
}

TEST_F(BackendTest, LaunchdInstallAndUninstall) {
  root_.MakeDir("/Library/LaunchDaemons");
  // launchctl is given the path with the scratch root in front, so the expected command lines must
  // be built from the same path.
  const std::string plist = root_("/Library/LaunchDaemons/com.kelvo.Varnok.plist");
  ASSERT_FALSE(launchd(env_).Install(ctx_, true));
  EXPECT_EQ(root_.Read("/Library/LaunchDaemons/com.kelvo.Varnok.plist"), readTestdata("com.kelvo.Varnok.plist"));
  ASSERT_FALSE(launchd(env_).Uninstall(ctx_));
  EXPECT_FALSE(root_.Exists("/Library/LaunchDaemons/com.kelvo.Varnok.plist"));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"/bin/launchctl load " + plist, "/bin/launchctl unload " + plist}));

  // The plist was removed above, and this failing install writes it again before the load, which
  // is why the file exists in the last check. The failed unload then leaves it there: removal
  // comes after a successful unload.
  runner_.On("/bin/launchctl load " + plist, {"", "load failed", 5});
  EXPECT_EQ(launchd(env_).Install(ctx_, true).message(), "load failed: exit status 5");
  runner_.On("/bin/launchctl unload " + plist, {"", "unload failed", 5});
  EXPECT_EQ(launchd(env_).Uninstall(ctx_).message(), "unload failed: exit status 5");
  EXPECT_TRUE(root_.Exists("/Library/LaunchDaemons/com.kelvo.Varnok.plist"));
  EXPECT_EQ(out_.str(), "");
}

// Every service definition gets exactly its bits, whatever the creation
// mask of the operator's shell (umask 000 included) and whatever bits an
// earlier file had: the service manager runs them as root.
TEST_F(BackendTest, DefinitionsGetTheirModesUnderAnyMask) {
  root_.MakeDir("/etc/systemd/system");
  root_.MakeDir("/etc/init.d");
  root_.MakeDir("/usr/local/etc/rc.d");
  root_.MakeDir("/Library/LaunchDaemons");
  struct Case {
    std::string file;
    mode_t want;
    std::function<base::Error()> install;
  };
  const Case cases[] = {
      {"/etc/systemd/system/varnok.service", 0644, [&] { return systemd(env_).Install(ctx_, true); }},
      {"/etc/init.d/varnok", 0755, [&] { return sysvinit(env_).Install(ctx_, true); }},
      {"/usr/local/etc/rc.d/varnok", 0755, [&] { return bsdinit(env_).Install(ctx_, true); }},
      {"/Library/LaunchDaemons/com.kelvo.Varnok.plist", 0644, [&] { return launchd(env_).Install(ctx_, true); }},
  };
  for (const Case& c : cases) {
    for (bool existed : {false, true}) {
      SCOPED_TRACE(c.file + (existed ? " over a world-writable file" : " new"));
      if (existed) {
        root_.WriteFile(c.file, "old");
        ASSERT_EQ(::chmod(root_(c.file).c_str(), 0666), 0);
      } else {
        (void)removeFile(root_(c.file));
      }
      const mode_t old = ::umask(0);
      base::Error err = c.install();
      ::umask(old);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(root_.Mode(c.file), c.want);
      EXPECT_NE(root_.Read(c.file), "old");
    }
  }
}

// `service` is where the distribution put it: the traditional path first,
// then /usr/sbin (Debian 12 has only that one), /sbin and /usr/bin. With
// none of them the run names the traditional path.
TEST_F(BackendTest, SysVFindsTheServiceProgram) {
  struct Case {
    std::vector<std::string> present;  // executable files
    std::vector<std::string> plain;    // present but not executable
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, "/bin/service"},
      {{"/usr/sbin/service"}, {}, "/usr/sbin/service"},
      {{"/sbin/service"}, {}, "/sbin/service"},
      {{"/usr/bin/service"}, {}, "/usr/bin/service"},
      {{"/bin/service", "/usr/sbin/service"}, {}, "/bin/service"},
      {{"/usr/sbin/service", "/usr/bin/service"}, {"/bin/service"}, "/usr/sbin/service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempRoot root;
    for (const std::string& p : c.present) {
      root.WriteFile(p, "#!/bin/sh\n");
      ASSERT_EQ(::chmod(root(p).c_str(), 0755), 0);
    }
    for (const std::string& p : c.plain) root.WriteFile(p, "");
    FakeRunner runner;
    Env env = env_;
    env.root = root.path();
    env.runner = &runner;
    (void)sysvinit(env).Status(ctx_);
    (void)sysvinit(env).Start(ctx_);
    (void)sysvinit(env).Stop(ctx_);
    EXPECT_EQ(runner.calls, (std::vector<std::string>{c.want + " varnok status", c.want + " varnok start",
                                                      c.want + " varnok stop"}));
  }
}

// ---- the definition files ----

TEST(ServiceDefinitions, MatchTheReferenceFilesByteForByte) {
  EXPECT_EQ(generateSystemdContent(varnokSystemdUnit()), readTestdata("varnok.service"));
  EXPECT_EQ(sysvinitScript(), readTestdata("varnok.sysvinit"));
  EXPECT_EQ(bsdinitScript(), readTestdata("varnok.rcd"));
  EXPECT_EQ(launchdPlist(), readTestdata("com.kelvo.Varnok.plist"));
  // The plist ends without a line feed. An editor that adds one to the reference file would break
  // the comparison above.
  EXPECT_NE(launchdPlist().back(), '\n');
  // Holds the eight-space indentation and the whole line in place, apart from the comparison with
  // the reference file.
  EXPECT_NE(bsdinitScript().find("\n        echo \"Uninstalling Varnok.\"\n"), std::string_view::npos);
}

TEST(ServiceDefinitions, UnitShape) {
  std::string unit = generateSystemdContent(varnokSystemdUnit());
  // Counts occurrences by restarting the search one character after each hit. A key with a leading
  // line feed matches at the start of a line, so "\nAfter=" does not count longer names ending in
  // "After="; "PIDFile=" has none and is refused anywhere.
  auto count = [&](std::string_view key) {
    size_t n = 0;
    for (size_t at = unit.find(key); at != std::string::npos; at = unit.find(key, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("PIDFile="), 0u);
  EXPECT_EQ(count("\nAfter="), 1u);
  EXPECT_EQ(count("\nExecStart="), 1u);
  EXPECT_TRUE(unit.ends_with("\nWantedBy=multi-user.target\n"));
}

TEST(ServiceDefinitions, GenerateSystemdContentOptionalAndRepeatedLines) {
  // Fills the optional fields as well as the required ones. Each element of a list becomes its own
  // line in the given order, so two `after` entries give two After= lines, and values are written
  // as they are, quotes included.
  SystemdUnit u;
  u.unit.description = "d";
  u.unit.after = {"a.target", "b.target"};
  u.service.type = "forking";
  u.service.pid_file = "/run/x.pid";
  u.service.user = "u";
  u.service.exec_start = {"/bin/a", "/bin/b 'q'"};
  u.service.restart = "always";
  u.service.restart_sec = "1";
  u.service.start_limit_interval = "5s";
  u.service.start_limit_burst = "2";
  u.service.kill_mode = "process";
  u.service.kill_signal = "SIGINT";
  u.install.wanted_by = "default.target";
  EXPECT_EQ(generateSystemdContent(u),
            "[Unit]\nDescription=d\nAfter=a.target\nAfter=b.target\n\n[Service]\nType=forking\n"
            "PIDFile=/run/x.pid\nUser=u\nExecStart=/bin/a\nExecStart=/bin/b 'q'\nRestart=always\nRestartSec=1\n"
            "StartLimitInterval=5s\nStartLimitBurst=2\nKillMode=process\nKillSignal=SIGINT\n\n[Install]\n"
            "WantedBy=default.target\n");
}

// The generated files as the host's own tools read them. Each check is
// skipped when its tool is missing.
class DefinitionToolsTest : public ::testing::Test {
 protected:
  // Asks the shell through `command -v`, whose exit status is zero when the tool can be found on
  // the PATH.
  static bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Returns the raw status from std::system, which is 0 when the command ran and exited with 0.
  // The callers compare it with 0 and do not decode other values.
  int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  // The directory part of `name` must exist already. The non-fatal check is needed because the
  // fatal ones return without a value and cannot be used in a function that returns a string.
  std::string write(const std::string& name, std::string_view content) {
    std::string p = root_.path() + "/" + name;
    EXPECT_FALSE(writeContentToFile(p, content));
    return p;
  }
  TempRoot root_;
};

TEST_F(DefinitionToolsTest, ScriptsParseWithSh) {
  if (!have("sh")) GTEST_SKIP() << "sh not installed";
  // With -n the shell parses the script without executing it, so nothing is started or stopped.
  EXPECT_EQ(run("sh -n " + write("varnok.sysv", sysvinitScript())), 0);
  EXPECT_EQ(run("sh -n " + write("varnok.rcd", bsdinitScript())), 0);
}

// Runs "/bin/service varnok <action>" as the init script at `script` under
// the shell `shell`, the way a SysV host would under its /bin/sh.
class ScriptRunner final : public CommandRunner {
 public:
  ScriptRunner(std::string shell, std::string script) : shell_(std::move(shell)), script_(std::move(script)) {}
  ExecResult Run(const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args) override {
    // Anything but the SysV service command gives an error instead of running, so a wrongly chosen
    // back-end fails the test and does not touch the host.
    if (path != kSysVService || args.size() != 2 || args[0] != "varnok") {
      return {"", "", base::Error("unexpected command " + path)};
    }
    // The script is passed as an argument to the shell, so its own first line does not choose the
    // interpreter and the same file can run under each shell.
    return execCommand(ctx, shell_, {script_, args[1]});
  }

 private:
  std::string shell_, script_;
};

// The init script under dash (Debian's /bin/sh) and bash: the status branch
// tells the agent named in the PID file from anything else, so `status`
// reports it and `stop` stops it, through the back-end and the commands.
TEST_F(DefinitionToolsTest, SysVScriptStatusAndStopUnderPosixShells) {
  if (!have("ps")) GTEST_SKIP() << "ps not installed";
  const std::string pidFile = root_("/run/varnok.pid");
  std::string script(sysvinitScript());
  const std::string pidLine = "SERVICEPID=/var/run/$SERVICENAME.pid";
  ASSERT_NE(script.find(pidLine), std::string::npos);
  script.replace(script.find(pidLine), pidLine.size(), "SERVICEPID=" + pidFile);
  root_.WriteFile("/sbin/init");
  root_.MakeDir("/run");
  root_.MakeDir("/etc/init.d");
  const std::string scriptPath = write("etc/init.d/varnok", script);
  ASSERT_EQ(::chmod(scriptPath.c_str(), 0755), 0);
  // The agent: a long sleep whose program path ends in "varnok".
  root_.MakeDir("/bin");
  ASSERT_FALSE(copyFile("/bin/sleep", root_("/bin/varnok")));
  ASSERT_EQ(::chmod(root_("/bin/varnok").c_str(), 0755), 0);

  int shells = 0;
  for (const std::string shell : {"/bin/dash", "/bin/bash"}) {
    if (::access(shell.c_str(), X_OK) != 0) continue;
    ++shells;
    SCOPED_TRACE(shell);
    ScriptRunner runner(shell, scriptPath);
    Env env;
    env.root = root_.path();
    env.runner = &runner;
    std::ostringstream out;
    env.out = &out;
    base::ContextPtr ctx = base::Background();
    auto status = [&] { return execCommand(ctx, shell, {scriptPath, "status"}).stdout_text; };

    // No PID file, an empty one, or one that names another program: not
    // running. (The caller's own processes, this test among them, have
    // "varnok" in their names: they must not count.)
    ASSERT_FALSE(root_.Exists("/run/varnok.pid"));
    EXPECT_EQ(status(), "1\n");
    ASSERT_FALSE(writeContentToFile(pidFile, ""));
    EXPECT_EQ(status(), "1\n");
    auto other = osutil::Process::Start(osutil::Command{"/bin/sleep", {"sleep", "30"}});
    ASSERT_TRUE(other.has_value()) << other.error().message();
    ASSERT_FALSE(writeContentToFile(pidFile, std::to_string((*other)->pid())));
    EXPECT_EQ(status(), "1\n");
    EXPECT_EQ(Status(env, ctx).code, 1);
    // Text that is not a process ID: `ps ax` or `ps x` would list every
    // process, this test's among them; "-1" and "0" name no one process.
    for (const char* text : {"ax", "x", "abc", "-1", "0", "0042", "42abc"}) {
      SCOPED_TRACE(text);
      ASSERT_FALSE(writeContentToFile(pidFile, text));
      EXPECT_EQ(status(), "1\n");
    }

    auto agent = osutil::Process::Start(osutil::Command{root_("/bin/varnok"), {root_("/bin/varnok"), "30"}});
    ASSERT_TRUE(agent.has_value()) << agent.error().message();
    ASSERT_FALSE(writeContentToFile(pidFile, std::to_string((*agent)->pid())));
    // posix_spawn returns a moment before the child's new arguments are
    // laid out: wait for them (bounded).
    const std::string cmdline = "/proc/" + std::to_string((*agent)->pid()) + "/cmdline";
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(cmdline, std::ios::binary);
      std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (args.find("varnok") != std::string::npos) break;
      ::usleep(1000);
    }
    EXPECT_EQ(status(), "0\n");
    CommandResult st = Status(env, ctx);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(st.message, "Varnok service is running with PID -1");

    CommandResult stop = Stop(env, ctx);
    EXPECT_EQ(stop.code, 1);
    EXPECT_EQ(stop.message, "Varnok service was stopped");
    EXPECT_FALSE(stop.error) << stop.error.message();
    auto exit = (*agent)->Wait();  // bounded: the sleep ends by itself
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGKILL);
    EXPECT_FALSE(root_.Exists("/run/varnok.pid"));
    EXPECT_EQ(status(), "1\n");
    (void)(*other)->Signal(SIGKILL);
    (void)(*other)->Wait();
  }
  if (shells == 0) GTEST_SKIP() << "neither dash nor bash installed";
}

// `service varnok start` returns at once and its caller stops reading the
// pipes it handed over; the agent started in the background must not be
// tied to them: it writes its log lines to its log file and keeps running.
TEST_F(DefinitionToolsTest, SysVStartedAgentOutlivesTheCallersPipes) {
  if (!have("ps")) GTEST_SKIP() << "ps not installed";
  int shells = 0;
  for (const std::string shell : {"/bin/dash", "/bin/bash"}) {
    if (::access(shell.c_str(), X_OK) != 0) continue;
    ++shells;
    SCOPED_TRACE(shell);
    TempRoot root;
    const std::string pidFile = root("/run/varnok.pid");
    const std::string logFile = root("/log/kelvo/varnok.log");
    const std::string go = root("/go");
    std::string script(sysvinitScript());
    auto replaceLine = [&script](const std::string& from, const std::string& to) {
      size_t at = script.find(from);
      if (at != std::string::npos) script.replace(at, from.size(), to);
    };
    replaceLine("SERVICEPATH=\"/usr/local/sbin/\"", "SERVICEPATH=\"" + root("/sbin/") + "\"");
    replaceLine("SERVICEPID=/var/run/$SERVICENAME.pid", "SERVICEPID=" + pidFile);
    replaceLine("SERVICELOG=/var/log/kelvo/varnok.log", "SERVICELOG=" + logFile);
    root.MakeDir("/run");
    root.WriteFile("/init.d/varnok", script);
    ASSERT_EQ(::chmod(root("/init.d/varnok").c_str(), 0755), 0);
    // The agent: once its caller has gone (the test says so through a
    // file), it prints a line, records its PID and stays.
    root.WriteFile("/sbin/varnok",
                   "#!/bin/sh\n"
                   "i=0\n"
                   "while [ ! -e " + go + " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                   "echo \"first log line\"\n"
                   "echo \"first log line\" >&2\n"
                   "for a; do case $a in --pid-file=*) printf %s $$ > ${a#--pid-file=};; esac; done\n"
                   "exec sleep 30\n");
    ASSERT_EQ(::chmod(root("/sbin/varnok").c_str(), 0755), 0);

    base::ContextPtr ctx = base::Background();
    ExecResult started = execCommand(ctx, shell, {root("/init.d/varnok"), "start"});
    ASSERT_FALSE(started.err) << started.err.message() << started.stderr_text;
    root.WriteFile("/go");
    std::string pid;
    for (int i = 0; i < 1000 && pid.empty(); ++i) {
      pid = root.Read("/run/varnok.pid");
      if (pid.empty()) ::usleep(10'000);
    }
    ASSERT_FALSE(pid.empty()) << "the agent died before recording its PID";
    EXPECT_EQ(::kill(std::stoi(pid), 0), 0);
    EXPECT_EQ(root.Read("/log/kelvo/varnok.log"), "first log line\nfirst log line\n");
    EXPECT_EQ(execCommand(ctx, shell, {root("/init.d/varnok"), "stop"}).err.message(), "");
  }
  if (shells == 0) GTEST_SKIP() << "neither dash nor bash installed";
}

TEST_F(DefinitionToolsTest, UnitPassesSystemdAnalyze) {
  if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed";
  // The name must keep its .service suffix, since systemd takes the unit type from it.
  std::string unit = write("varnok.service", generateSystemdContent(varnokSystemdUnit()));
  EXPECT_EQ(run("systemd-analyze verify " + unit), 0);
}

TEST_F(DefinitionToolsTest, PlistIsWellFormedXML) {
  if (!have("xmllint")) GTEST_SKIP() << "xmllint not installed";
  // --nonet keeps the parser from fetching a document type over the network. The check covers
  // well-formed XML, not whether the keys mean anything to launchd.
  EXPECT_EQ(run("xmllint --noout --nonet " + write("com.kelvo.Varnok.plist", launchdPlist())), 0);
}

}  // namespace
}  // namespace varnok::control
