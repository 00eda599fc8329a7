// The operator's service commands of the built executable, run as an
// operator runs them.
//
// HostTest runs them on this host as it is; it needs a host without a
// service manager (build and test containers) and skips elsewhere.
// NamespaceTest runs install, start, status, stop and uninstall inside a
// private mount namespace in which /etc, /var, /run, /usr/local/sbin and the
// directory of /bin/systemctl are overlays whose writable layers live in a
// temporary folder: everything the executable writes lands there, where the
// test reads it, and the host's own directories are never written. The
// systemctl in that namespace is a shell script that records its arguments
// and answers as systemctl does. Without the superuser, mount namespaces or
// overlays the test skips.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/platform.h"
#include "osutil/process.h"
#include "testutil/built_command.h"

namespace varnok::control {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kBinary = VARNOK_BINARY_DIR "/varnok";
constexpr base::Duration kRunLimit = base::Seconds(60);

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

Ran run(const osutil::Command& cmd) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRunLimit, base::RealClock());
  base::Result<osutil::Exit> exit = osutil::Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(exit.has_value()) << exit.error().message();
  if (!exit) return {};
  EXPECT_EQ(exit->signal, 0) << exit->String() << "\n" << exit->stderr_text;
  return {exit->code, exit->stdout_text, exit->stderr_text};
}

Ran run(const std::string& program, const std::vector<std::string>& args) {
  osutil::Command cmd;
  cmd.path = program;
  cmd.args = {program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return run(cmd);
}

// The built executable with `args`.
Ran varnokOnHost(const std::vector<std::string>& args) { return run(testutil::BuiltCommand(kBinary, args)); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Permission bits without following a final link, or nullopt when absent.
std::optional<mode_t> modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

bool present(const fs::path& p) { return modeOf(p).has_value(); }

bool isLink(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The service manager the executable would find on this host, as its
// detection tests see it; empty when there is none.
std::string hostServiceManager() {
  struct stat st {};
  if (::lstat("/run/systemd/system/", &st) == 0 && S_ISDIR(st.st_mode)) return "systemd";
  if (present("/sbin/init") && !isLink("/sbin/init")) {
    if (present("/etc/init.d/")) return "SysV init";
    if (present("/etc/rc.conf")) return "BSD init";
  }
  if (present("/sbin/launchd") && !isLink("/sbin/launchd")) return "launchd";
  return "";
}

// ---------------------------------------------------------------------------
// This host, without a service manager.

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string manager = hostServiceManager(); !manager.empty()) {
      GTEST_SKIP() << "this host has a service manager (" << manager << ")";
    }
  }
};

TEST_F(HostTest, CommandsReportTheMissingServiceManager) {
  const std::string kStartHint =
      "no compatible service manager found. You can run the Varnok with the following command: varnok start "
      "--foreground";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"status"}, 2, "Status command failed\n"},
      {{"--debug", "status"}, 2, "Status command failed (no compatible service manager found)\n"},
      {{"status", "-d"}, 2, "Status command failed (no compatible service manager found)\n"},
      {{"start"}, 2, kStartHint + "\n"},
      // The message is the whole story here: there is no error to add.
      {{"-d", "start"}, 2, kStartHint + "\n"},
      // No subcommand is a service start, not the agent.
      {{}, 2, kStartHint + "\n"},
      {{"stop"}, 255, "no compatible service manager found\n"},
      {{"--debug", "stop"}, 255, "no compatible service manager found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("varnok {}", fmt::join(c.args, " ")));
    Ran r = varnokOnHost(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    bool debug = false;
    for (const std::string& a : c.args) debug = debug || a == "-d" || a == "--debug";
    // Logs go to standard error; without --debug these commands log nothing.
    if (!debug) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(HostTest, InfoPrintsFiveLinesAndExitsWithTheStatusCode) {
  char tmpl[] = "/tmp/varnok-ctl-info-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path conf = dir / "varnok.conf";
  writeFile(conf, fmt::format("[HashID]\n\tFile = {}\n", (dir / "hashid").string()));
  const std::string head = fmt::format("architecture: {}\nos: {}\nversion: 1.22.0\n", base::BuildArch(),
                                       base::BuildOS());
  const std::string status = "status: service check failed (no compatible service manager found)\n";

  Ran r = varnokOnHost({"-c", conf.string(), "info"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, head + status + "hashId: not found\n");

  // The error is part of the status word whether or not --debug is given.
  writeFile(dir / "hashid", "4f1c9e-node");
  r = varnokOnHost({"info", "--debug", "-c", conf.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, head + status + "hashId: 4f1c9e-node\n");
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// A private mount namespace with throw-away /etc, /var, /run, /usr/local/sbin
// and a fake systemctl.

std::string unshareProgram() {
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

const char kUnit[] =
    "[Unit]\n"
    "Description=varnok\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User=root\n"
    "ExecStart=/bin/sh -c 'exec /usr/local/sbin/varnok start --foreground >> /var/log/kelvo/varnok.log 2>&1'\n"
    "Restart=on-failure\n"
    "RestartSec=2\n"
    "StartLimitInterval=10s\n"
    "StartLimitBurst=3\n"
    "KillMode=control-group\n"
    "KillSignal=SIGTERM\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// What systemctl does for the commands the agent runs: `start` makes the
// service run as PID 4321, `stop` ends it, `show` reports it.
const char kFakeSystemctl[] = R"sh(#!/bin/sh
echo "$*" >> {calls}
case "$1" in
	show) echo "MainPID=$(cat {state} 2>/dev/null || echo 0)" ;;
	start) echo 4321 > {state} ;;
	stop) echo 0 > {state} ;;
	reset-failed|daemon-reload) ;;
	enable) echo "Created symlink /etc/systemd/system/multi-user.target.wants/$2.service." >&2 ;;
	disable) echo "Removed /etc/systemd/system/multi-user.target.wants/$2.service." >&2 ;;
	*) echo "Unknown command verb $1." >&2; exit 1 ;;
esac
)sh";

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unshare_ = unshareProgram();
    if (unshare_.empty()) GTEST_SKIP() << "no unshare program";
    // In a user namespace the host's root-owned directories under the
    // overlays are not writable, so only the superuser can run this.
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
    if (std::string manager = hostServiceManager(); !manager.empty()) {
      GTEST_SKIP() << "this host has a service manager (" << manager << ")";
    }
    // An installation on the host would show through the overlays.
    for (const char* p : {"/usr/local/sbin/varnok", "/etc/kelvo", "/var/lib/kelvo", "/var/log/kelvo",
                          "/etc/systemd/system/varnok.service"}) {
      if (present(p)) GTEST_SKIP() << p << " exists on this host";
    }

    char tmpl[] = "/tmp/varnok-ctl-ns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::error_code ec;
    const fs::path bin = fs::canonical("/bin", ec);
    ASSERT_FALSE(ec) << ec.message();
    layers_ = {{"/etc", "etc"}, {"/var", "var"}, {"/run", "run"}, {"/usr/local/sbin", "sbin"}, {bin, "bin"}};
    for (const Layer& l : layers_) {
      // The folder must stay visible from inside the namespace.
      ASSERT_FALSE(dir_.string().starts_with(l.target.string() + "/")) << dir_ << " is under " << l.target;
      fs::create_directories(upperOf(l.name));
      fs::create_directories(dir_ / "work" / l.name);
    }

    // Can this process make a mount namespace with an overlay? Tried on
    // folders of our own first.
    fs::create_directories(dir_ / "probe" / "lower");
    fs::create_directories(dir_ / "probe" / "upper");
    fs::create_directories(dir_ / "probe" / "work");
    fs::create_directories(dir_ / "probe" / "merged");
    const fs::path p = dir_ / "probe";
    Ran probe = inNamespace(fmt::format("set -eu\nmount -t overlay overlay -o lowerdir={0}/lower,upperdir={0}/upper,"
                                        "workdir={0}/work {0}/merged\necho ok > {0}/merged/file\n",
                                        p.string()),
                            {});
    if (probe.code != 0 || readFile(p / "upper" / "file") != "ok\n") {
      GTEST_SKIP() << "no private mount namespace with overlays here: " << probe.err;
    }

    const fs::path fake = upperOf("bin") / "systemctl";
    writeFile(fake, fmt::format(fmt::runtime(kFakeSystemctl), fmt::arg("calls", calls().string()),
                                fmt::arg("state", (dir_ / "systemctl.state").string())));
    fs::permissions(fake, fs::perms(0755));
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  struct Layer {
    fs::path target;
    std::string name;
  };

  fs::path upperOf(const std::string& name) const { return dir_ / "upper" / name; }

  // Where a path of the namespace lands when the executable writes it.
  fs::path written(const std::string& abs) const {
    for (const Layer& l : layers_) {
      const std::string prefix = l.target.string() + "/";
      if (abs.starts_with(prefix)) return upperOf(l.name) / abs.substr(prefix.size());
    }
    ADD_FAILURE() << abs << " is not inside an overlay";
    return {};
  }

  fs::path calls() const { return dir_ / "systemctl.calls"; }

  // The arguments of every systemctl run since the last call.
  std::vector<std::string> takeCalls() {
    std::vector<std::string> out = lines(readFile(calls()));
    fs::remove(calls());
    return out;
  }

  Ran inNamespace(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
    a.insert(a.end(), args.begin(), args.end());
    return run(unshare_, a);
  }

  // Runs the executable with `args` inside a fresh namespace over the same
  // writable layers. `set -e` makes a failed mount end the run before the
  // executable starts.
  Ran varnok(const std::vector<std::string>& args) {
    std::string script = "set -eu\n";
    for (const Layer& l : layers_) {
      script += fmt::format("mount -t overlay overlay -o lowerdir={},upperdir={},workdir={} {}\n", l.target.string(),
                            upperOf(l.name).string(), (dir_ / "work" / l.name).string(), l.target.string());
    }
    script += "exec \"$@\"\n";
    Ran r = inNamespace(script, testutil::BuiltCommand(kBinary, args).args);
    for (const char* token : {kToken, kToken2}) {
      EXPECT_THAT(r.out, Not(HasSubstr(token)));
      EXPECT_THAT(r.err, Not(HasSubstr(token)));
    }
    return r;
  }

  static constexpr char kToken[] = "enrol-7d41f0a9c2e8";
  static constexpr char kToken2[] = "enrol-second-93bb5e";

  std::string unshare_;
  fs::path dir_;
  std::vector<Layer> layers_;
};

TEST_F(NamespaceTest, InstallRunUninstall) {
  const mode_t mask = ::umask(0);
  ::umask(mask);

  // No service manager in the namespace yet: everything but the service.
  Ran r = varnok({"-d", "install", "--yes", "--auth-token", kToken});
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(lines(r.out), ElementsAre("Binary copied", "Creating directory /etc/kelvo",
                                        "Creating directory /var/lib/kelvo", "Creating directory /var/log/kelvo",
                                        "Token written successfully to /etc/kelvo/token",
                                        "Install command failed (no compatible service manager found. You can still "
                                        "run Varnok with the following command: varnok start --foreground)"));
  const fs::path installed = written("/usr/local/sbin/varnok");
  EXPECT_EQ(modeOf(installed), 0755);
  EXPECT_TRUE(readFile(installed) == readFile(kBinary)) << "the installed executable differs from " << kBinary;
  for (const char* d : {"/etc/kelvo", "/var/lib/kelvo", "/var/log/kelvo"}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(fs::is_directory(written(d)));
    EXPECT_EQ(modeOf(written(d)), 0600);
  }
  const fs::path token = written("/etc/kelvo/token");
  EXPECT_EQ(readFile(token), kToken);
  EXPECT_EQ(modeOf(token), 0600);
  EXPECT_THAT(takeCalls(), IsEmpty());

  // With systemd: the unit is written and enabled; the prepared
  // directories are left as they are and the token is replaced.
  fs::create_directories(written("/run/systemd/system/x").parent_path());
  r = varnok({"-d", "install", "-y", "--auth-token", kToken2});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(lines(r.out), ElementsAre("Binary copied", "Token written successfully to /etc/kelvo/token",
                                        "Varnok was installed successfully"));
  const fs::path unit = written("/etc/systemd/system/varnok.service");
  EXPECT_EQ(readFile(unit), kUnit);
  EXPECT_EQ(modeOf(unit), 0666 & ~mask);
  EXPECT_EQ(readFile(token), kToken2);
  EXPECT_EQ(modeOf(token), 0600);
  EXPECT_EQ(modeOf(written("/etc/kelvo")), 0600);
  EXPECT_THAT(takeCalls(), ElementsAre("reset-failed", "enable varnok"));

  const std::string show = "show varnok --property=MainPID";
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::vector<std::string> calls;
  };
  const Step steps[] = {
      {{"status"}, 1, "Varnok service is not running\n", {show}},
      {{"start"}, 0, "Varnok service started with PID 4321\n", {show, "start varnok", show}},
      {{"status"}, 0, "Varnok service is running with PID 4321\n", {show}},
      {{"start"}, 0, "Varnok service is already running with PID 4321\n", {show}},
      {{"stop"}, 1, "Varnok service was stopped\n", {show, "stop varnok"}},
      {{"stop"}, 1, "Varnok service is not running.\n", {show}},
      {{"start"}, 0, "Varnok service started with PID 4321\n", {show, "start varnok", show}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("varnok {}", fmt::join(s.args, " ")));
    r = varnok(s.args);
    EXPECT_EQ(r.code, s.code);
    EXPECT_EQ(r.out, s.out);
    EXPECT_THAT(takeCalls(), ElementsAreArray(s.calls));
  }

  // The running service is stopped first (--yes accepts), then everything
  // goes: unit, executable, and with --purge the three directories.
  r = varnok({"uninstall", "--yes", "--purge"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Service stopped.\nVarnok was uninstalled successfully\n");
  EXPECT_THAT(takeCalls(), ElementsAre(show, "stop varnok", "disable varnok", "daemon-reload"));
  for (const char* p : {"/etc/systemd/system/varnok.service", "/usr/local/sbin/varnok", "/etc/kelvo",
                        "/var/lib/kelvo", "/var/log/kelvo"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(present(written(p)));
  }

  r = varnok({"-d", "status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "Status command failed (service is not installed or could not be found)\n");
  EXPECT_THAT(takeCalls(), IsEmpty());
}

}  // namespace
}  // namespace varnok::control
