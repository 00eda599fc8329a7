// Runs the built executable as a child process, as operators and service
// managers do.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "controlplane/controlplane.h"
#include "osutil/process.h"
#include "testutil/built_command.h"

namespace varnok::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// VARNOK_BINARY_DIR has to expand to a string literal, because it is joined to the file name by
// literal concatenation. The foreground test also expects this exact path inside the agent's
// start-up log line.
const std::string kBinary = VARNOK_BINARY_DIR "/varnok";
// Applies to one call of run() or stopAgent(), not to a whole test, so a test that starts several
// children can take a multiple of it.
constexpr base::Duration kLimit = base::Seconds(30);

// The default code of -1 stands for a child that could not be run; it equals none of the exit
// codes the tests expect (0, 1, 2 and 255).
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the executable to its end and returns its exit code with both output streams kept apart. A
// child that cannot be run is reported here as a test failure, and the caller goes on with a
// default Ran.
Ran run(std::vector<std::string> args) {
  osutil::Command cmd = testutil::BuiltCommand(kBinary, args);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
  auto exit = osutil::Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(exit.has_value()) << exit.error().message();
  // EXPECT_TRUE records the failure but does not return, so this check has to come before exit is
  // dereferenced.
  if (!exit) return {};
  return {exit->code, exit->stdout_text, exit->stderr_text};
}

// A final newline adds no extra entry, so "a\n" and "a" both give one line, while blank lines in
// between are kept and empty text gives no lines. The tests that expect exactly one line of output
// rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A file that cannot be opened reads as an empty string, which lets awaitPidFile() poll for a file
// that does not exist yet.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every line is one JSON object: "level" first, then the event's fields,
// then "time" and "message" last.
std::vector<nlohmann::ordered_json> parseLog(const std::string& err) {
  // Used with regex_match, so the whole value must fit: whole seconds followed by Z or a numeric
  // offset. A time with fractional seconds is refused.
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  std::vector<nlohmann::ordered_json> out;
  for (const std::string& line : lines(err)) {
    SCOPED_TRACE(line);
    // With exceptions turned off, a line that is not JSON gives a discarded value, which
    // is_object() then reports as false. The ordered type keeps the keys as they were written; the
    // plain json type sorts them, and the position checks below would mean nothing.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object());
    // Stops lines that are too short for the index arithmetic below. A skipped line is missing
    // from the result, so later entries move up, but the test has already failed by then.
    if (!j.is_object() || j.size() < 3) {
      ADD_FAILURE() << "not a log line";
      continue;
    }
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "level");
    // For the keys level, error, time, message the size is 4, so index 2 has to be "time".
    EXPECT_EQ(keys[keys.size() - 2], "time");
    EXPECT_EQ(keys.back(), "message");
    // The extra parentheses keep the commas of the braced list from being taken as separators of
    // macro arguments.
    EXPECT_THAT((std::vector<std::string>{"trace", "debug", "info", "warn", "error", "fatal", "panic"}),
                ::testing::Contains(j["level"].get<std::string>()));
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), kTime));
    out.push_back(std::move(j));
  }
  return out;
}

// Each entry must hold a string under "message": operator[] on a const object does not insert a
// missing key, and get throws for a value of another type.
std::vector<std::string> messages(const std::vector<nlohmann::ordered_json>& log) {
  std::vector<std::string> out;
  for (const auto& j : log) out.push_back(j["message"].get<std::string>());
  return out;
}

// The version text is spelled out here and again in the info tests, so a new version number means
// changing all of them together.
TEST(BinaryTest, VersionAndHelp) {
  Ran version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "Varnok Version 1.22.0\n");
  EXPECT_EQ(version.err, "");

  Ran help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, StartsWith("Varnok Version 1.22.0\n"));
  for (const char* sub : {"info", "start", "status", "stop", "install", "uninstall"}) {
    // Each subcommand has to stand alone on its line with its description indented by two spaces
    // below, so a mere mention of the word elsewhere in the help does not match.
    EXPECT_THAT(help.out, HasSubstr(std::string("\n") + sub + "\n  "));
  }
  EXPECT_THAT(help.out, HasSubstr("starts varnok service either directly or via OS service manager [default command]"));
}

TEST(BinaryTest, UsageErrorOnStandardOutputWithCode2) {
  Ran r = run({"--no-such-option"});
  EXPECT_EQ(r.code, 2);
  std::vector<std::string> out = lines(r.out);
  // Has to be an ASSERT, since back() on an empty vector is undefined.
  ASSERT_FALSE(out.empty());
  EXPECT_THAT(out.back(), StartsWith("error: "));
  EXPECT_THAT(out.back(), HasSubstr("--no-such-option"));
  EXPECT_EQ(r.err, "");
}

TEST(BinaryTest, MissingConfigFileEndsWith255BeforeTheMainBody) {
  Ran r = run({"-c", "/missing", "start", "-f"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "");
  auto log = parseLog(r.err);
  // The exact count shows that nothing was logged after the error, and it protects the indexing
  // that follows.
  ASSERT_EQ(log.size(), 2u) << r.err;
  EXPECT_EQ(log[0]["level"], "info");
  EXPECT_EQ(log[0]["message"], "reading configuration file /missing");
  EXPECT_EQ(log[1]["level"], "error");
  // value() falls back to an empty string when the key is absent, so a missing "error" field shows
  // up as a failed match instead of an exception.
  EXPECT_THAT(log[1].value("error", ""), HasSubstr("/missing"));
  EXPECT_EQ(log[1]["message"],
            "An error has occurred when trying to start Varnok agent! Verify informed config file /missing");
}

// What is not a configuration file is refused at once with 255, by the
// agent and the operator commands alike: a device that never ends (no
// memory is exhausted), a FIFO (no wait for a writer), a directory, a file
// past the 1 MiB bound.
TEST(BinaryTest, NonRegularOrOversizedConfigFileEndsWith255) {
  char tmpl[] = "/tmp/varnok-conf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.conf").string();
  {
    std::ofstream out(big, std::ios::binary);
    out << "[Endpoint]\n";
    out << "# " << std::string((1 << 20), 'x') << "\n";
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {dir.string(), "read " + dir.string() + ": is a directory"},
      {big, "read " + big + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    for (const char* sub : {"start", "status"}) {
      SCOPED_TRACE(c.path + " " + sub);
      std::vector<std::string> args = {"-c", c.path, sub};
      if (std::string(sub) == "start") args.push_back("-f");
      Ran r = run(args);
      EXPECT_EQ(r.code, 255);
      EXPECT_EQ(r.out, "");
      auto log = parseLog(r.err);
      ASSERT_EQ(log.size(), 2u) << r.err;
      EXPECT_EQ(log[1].value("error", ""), c.error);
      EXPECT_EQ(log[1]["message"],
                "An error has occurred when trying to start Varnok agent! Verify informed config file " + c.path);
    }
  }
  fs::remove_all(dir);
}

// Values out of their range refuse the foreground agent like a bad file;
// operator commands still work with the same file.
TEST(BinaryTest, OutOfRangeValuesEndTheAgentWith255) {
  // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/varnok-ranges-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string conf = (dir / "varnok.conf").string();
  const std::string hashid = (dir / "hashid").string();
  // The largest long: 9223372036854775807 where long has 8 bytes, otherwise 2147483647. The
  // expected error quotes the number in full and names the allowed range.
  const std::string tooBig = sizeof(long) == 8 ? "9223372036854775807" : "2147483647";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[Scaling]\nMinWorkers = 0\n",
       R"(invalid value 0 for key "MinWorkers" in section "Scaling": must be between 1 and 1000)"},
      {"[Scaling]\nMinWorkers = " + tooBig + "\n", "invalid value " + tooBig +
                                                    R"( for key "MinWorkers" in section "Scaling": must be between 1 and 1000)"},
      {"[Endpoint]\nPerChunkTimeoutSec = " + tooBig + "\n",
       "invalid value " + tooBig + R"( for key "PerChunkTimeoutSec" in section "Endpoint": must be between 1 and 86400)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the child reads it. Each case text ends with a newline so that the next section header
    // starts its own line, and the hash file is kept inside the temporary folder.
    std::ofstream(conf, std::ios::trunc) << c.text << "[HashID]\nFile = " << hashid << "\n";
    Ran r = run({"-c", conf, "start", "-f"});
    // An exit status keeps only the low 8 bits, so a main body that returns -1 is seen by the
    // parent as 255.
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, "");
    auto log = parseLog(r.err);
    ASSERT_EQ(log.size(), 2u) << r.err;
    EXPECT_EQ(log[0]["message"], "reading configuration file " + conf);
    EXPECT_EQ(log[1]["level"], "error");
    EXPECT_EQ(log[1].value("error", ""), c.error);
    EXPECT_EQ(log[1]["message"],
              "An error has occurred when trying to start Varnok agent! Verify informed config file " + conf);

    // The commands print their own outcome (here without a service manager
    // `stop` fails with its own -1) and log no configuration error.
    Ran info = run({"-c", conf, "info"});
    // The hash file is never created in this test, hence "not found". The exit code is not
    // compared, as it follows the service status of the machine.
    EXPECT_THAT(info.out, ::testing::EndsWith("\nhashId: not found\n"));
    EXPECT_THAT(info.err, ::testing::Not(HasSubstr("Verify informed config file")));
    for (const char* command : {"status", "stop"}) {
      SCOPED_TRACE(command);
      Ran ran = run({"-c", conf, command});
      // Only the number of lines is fixed; their text depends on the machine's service manager.
      EXPECT_EQ(lines(ran.out).size(), 1u) << ran.out;
      EXPECT_THAT(ran.err, ::testing::Not(HasSubstr("Verify informed config file")));
    }
  }
  fs::remove_all(dir);
}

TEST(BinaryTest, NoSubcommandIsAServiceStartNotTheAgent) {
  Ran r = run({"-d"});
  EXPECT_EQ(lines(r.out).size(), 1u) << r.out;
  auto log = parseLog(r.err);
  // "Initializing" is among the first messages of a foreground agent, so its absence shows that no
  // agent was started in this process.
  EXPECT_THAT(messages(log), ::testing::Not(::testing::Contains("Initializing")));
}

TEST(BinaryTest, InfoPrintsFiveLines) {
  char tmpl[] = "/tmp/varnok-info-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path conf = dir / "varnok.conf";
  std::ofstream(conf) << "[HashID]\n\tFile = " << (dir / "hashid").string() << "\n";

  // Here -c follows the subcommand, while the second run below puts it in front; both positions
  // must be accepted.
  Ran r = run({"info", "-c", conf.string()});
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  EXPECT_THAT(out[0], ::testing::MatchesRegex("architecture: (arm|arm64|amd64|386)"));
  EXPECT_EQ(out[1], "os: linux");
  EXPECT_EQ(out[2], "version: 1.22.0");
  EXPECT_THAT(out[3], StartsWith("status: "));
  EXPECT_EQ(out[4], "hashId: not found");
  // Build and test machines are containers without a service manager.
  if (out[3] == "status: service check failed (no compatible service manager found)") {
    EXPECT_EQ(r.code, 2);
  }

  // Written without a newline, so the one at the end of the expected output is the one info adds
  // itself. The temporary stream closes the file before the next run.
  std::ofstream(dir / "hashid") << "node-hash-1";
  r = run({"-c", conf.string(), "info"});
  EXPECT_THAT(r.out, ::testing::EndsWith("\nhashId: node-hash-1\n"));
  fs::remove_all(dir);
}

// Foreground agents run against a local control plane on loopback, with
// every path of their configuration inside a temporary folder.
class ForegroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Differs on purpose from the PIDFile entry in the configuration below: the tests wait on this
    // path, so they pass only if --pid-file takes precedence over the file.
    pid_file_ = (dir_ / "varnok.pid").string();
    controlplane::Options o;
    o.tls_dir = (dir_ / "tls").string();
    auto cp = controlplane::ControlPlane::Start(o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use cp_
    // without checking it.
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    const std::string d = dir_.string();
    fs::create_directories(dir_ / "stage");
    std::ofstream(dir_ / "token") << "app-test-token\n";
    // conf_ is assigned inside the constructor argument, so the path written and the one later
    // passed with -c are the same string. The control plane has to be running already, because its
    // port and CA file go into the text. The retry delays of one second keep a failed first
    // attempt from using up much of the test's time.
    std::ofstream(conf_ = (dir_ / "varnok.conf").string())
        << "[Endpoint]\n\tAddress = 127.0.0.1\n\tPort = " << cp_->port()
        << "\n\tConnectRetrySec = 1\n\tChallengeRetrySec = 1\n"
        << "[TLS]\n\tPublicKeyFile = " << d << "/client.pub\n\tPrivateKeyFile = " << d
        << "/client.key\n\tCaFile = " << cp_->ca_file() << "\n"
        << "[Token]\n\tFile = " << d << "/token\n"
        << "[HashID]\n\tFile = " << d << "/hashid\n"
        << "[Stage]\n\tDirPath = " << d << "/stage/\n\tChangesetRemovePath = " << d
        << "/stage/rm\n\tChangesetAddPath = " << d << "/stage/add\n\tArtifactList = " << d
        << "/stage/list\n\tStartupFlagPath = " << d << "/stage/flag\n"
        << "[Services]\n\tLogFile = " << d << "/services.log\n"
        << "[Daemon]\n\tPIDFile = " << d << "/default.pid\n";
  }
  // The control plane goes first, since its TLS folder lies inside the directory that is removed
  // next.
  void TearDown() override {
    cp_.reset();
    fs::remove_all(dir_);
  }

  // Starts an agent in the foreground; killed if it outlives the test's limit.
  std::unique_ptr<osutil::Process> startAgent(std::vector<std::string> args) {
    // Puts the option in front of the caller's arguments, giving for example: -c, the file, start,
    // -f.
    args.insert(args.begin(), {"-c", conf_});
    osutil::Command cmd = testutil::BuiltCommand(kBinary, args);
    auto proc = osutil::Process::Start(cmd);
    EXPECT_TRUE(proc.has_value()) << proc.error().message();
    // Null when the start failed, so callers must check the pointer before using it.
    return proc ? std::move(*proc) : nullptr;
  }

  // Waits (bounded) until the PID file names `pid`.
  bool awaitPidFile(pid_t pid) {
    // 1000 rounds of 10 ms give a bound of about 10 seconds. The comparison is for the exact text,
    // so a missing, half-written or stale file just leads to another round.
    for (int i = 0; i < 1000; ++i) {
      if (readFile(pid_file_) == std::to_string(pid)) return true;
      ::usleep(10'000);
    }
    return false;
  }

  // Signals the agent and collects how it ended; SIGKILL after the limit.
  osutil::Exit stopAgent(osutil::Process& agent, int sig) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
    base::CancelRegistration watchdog = ctx->OnCancel([&agent] { (void)agent.Signal(SIGKILL); });
    EXPECT_FALSE(agent.Signal(sig));
    auto exit = agent.Wait();
    watchdog.Reset();
    cancel();
    EXPECT_TRUE(exit.has_value());
    return exit ? *exit : osutil::Exit{};
  }

  fs::path dir_;
  std::string pid_file_;
  std::string conf_;
  std::unique_ptr<controlplane::ControlPlane> cp_;
};

TEST_F(ForegroundTest, SecondAgentIsRefusedByThePidFile) {
  // The group list holds repeats and an empty name: the second a and the second b are dropped, and
  // the empty name counts as a group, which leaves a, b and "".
  auto first = startAgent({"start", "-f", "--pid-file", pid_file_, "-n", "edge-01", "-g", "a,b,a,,b"});
  ASSERT_TRUE(first);
  // The first agent must own the PID file before the second one starts, otherwise the second could
  // claim it.
  ASSERT_TRUE(awaitPidFile(first->pid()));

  // Enrolled and holding its push stream.
  ASSERT_TRUE(cp_->AwaitPushStreams(1, std::chrono::seconds(30)));
  ASSERT_EQ(cp_->Enrolments().size(), 1u);
  EXPECT_EQ(cp_->Enrolments()[0].enroll_name, "edge-01");
  EXPECT_EQ(cp_->Enrolments()[0].group_names, (std::vector<std::string>{"a", "b", ""}));

  Ran second = run({"-c", conf_, "--pid-file", pid_file_, "start", "--foreground"});
  EXPECT_EQ(second.code, 1);
  // The refusal is the only error; the components built before the guard
  // are then taken down.
  std::vector<nlohmann::ordered_json> errors;
  for (const auto& line : parseLog(second.err)) {
    if (line["level"] == "error") errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u) << second.err;
  EXPECT_EQ(errors[0]["error"], "varnok agent already running");
  EXPECT_EQ(errors[0]["message"],
            "An error has occurred when trying to start Varnok agent! Verify if another instance of agent is "
            "running, if it's not, try to remove PID file: " +
                pid_file_);
  // A refused agent must neither overwrite nor remove the file of the one that is running.
  EXPECT_EQ(readFile(pid_file_), std::to_string(first->pid()));

  osutil::Exit exit = stopAgent(*first, SIGTERM);
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_FALSE(fs::exists(pid_file_));
  std::vector<std::string> log = messages(parseLog(exit.stderr_text));
  // Four start-up messages and at least "done"; this also keeps begin() + 4 inside the vector.
  ASSERT_GE(log.size(), 5u);
  // The order matters here: the configuration is read first, then the name is announced, and the
  // warning about repeated groups comes after "Initializing".
  EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 4),
              ::testing::ElementsAre(
                  "reading configuration file " + conf_, "Kelvo Orchestrator (" + kBinary + ") started as edge-01",
                  "Initializing",
                  "Each group name should only be used once. Repeated group names are removed as they are "
                  "considered the same."));
  EXPECT_THAT(log, ::testing::Contains("done"));
}

// An agent whose output pipe has lost its reader (the operator command
// that started it has ended) goes on: a write to a closed pipe is an error
// of that write, never a signal that ends the agent.
TEST_F(ForegroundTest, ClosedOutputPipeDoesNotEndTheAgent) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  osutil::Command cmd = testutil::BuiltCommand(kBinary, {"-c", conf_, "-d", "start", "-f", "--pid-file", pid_file_});
  cmd.output_fd = p[1];
  auto agent = osutil::Process::Start(cmd);
  ::close(p[1]);
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  ASSERT_TRUE(awaitPidFile((*agent)->pid())) << "the agent ended before taking its PID file";
  ASSERT_TRUE(cp_->AwaitPushStreams(1, std::chrono::seconds(30)));
  osutil::Exit exit = stopAgent(**agent, SIGTERM);
  EXPECT_EQ(exit.signal, 0) << exit.String();
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_FALSE(fs::exists(pid_file_));
}

// Agents started at the same instant: exactly one runs, every other one is
// refused with 1 at once and leaves the winner's PID file alone.
TEST_F(ForegroundTest, OfAgentsStartedTogetherExactlyOneRuns) {
  constexpr int kAgents = 8;
  // Each agent waits in a shell until the go file appears, so that they
  // all start within a few milliseconds of each other.
  const std::string go = (dir_ / "go").string();
  std::vector<std::unique_ptr<osutil::Process>> agents;
  for (int i = 0; i < kAgents; ++i) {
    osutil::Command agent = testutil::BuiltCommand(kBinary, {"-c", conf_, "start", "-f", "--pid-file", pid_file_});
    osutil::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"/bin/sh", "-c",
                "i=0; while [ ! -e \"$0\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; exec \"$@\"", go};
    cmd.args.insert(cmd.args.end(), agent.args.begin(), agent.args.end());
    auto proc = osutil::Process::Start(cmd);
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    agents.push_back(std::move(*proc));
  }
  std::ofstream(go) << "";
  // Each agent's end, collected as it comes.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::optional<osutil::Exit>> exits(kAgents);
  int ended = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kAgents; ++i) {
    waiters.emplace_back([&, i] {
      auto exit = agents[i]->Wait();
      std::lock_guard<std::mutex> lock(mu);
      exits[i] = exit ? *exit : osutil::Exit{};
      ++ended;
      changed.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended >= kAgents - 1; });
  }
  std::vector<int> running;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (int i = 0; i < kAgents; ++i) {
      if (!exits[i]) {
        running.push_back(i);
      } else {
        SCOPED_TRACE(i);
        EXPECT_EQ(exits[i]->code, 1) << exits[i]->String() << exits[i]->stderr_text;
        EXPECT_THAT(exits[i]->stderr_text, HasSubstr("\"error\":\"varnok agent already running\""));
      }
    }
  }
  EXPECT_EQ(running.size(), 1u);
  if (running.size() == 1) {
    EXPECT_TRUE(awaitPidFile(agents[running[0]]->pid()));
  }
  for (int i : running) EXPECT_FALSE(agents[i]->Signal(SIGTERM));
  for (std::thread& t : waiters) t.join();  // bounded: every agent has been told to end
  for (int i : running) EXPECT_EQ(exits[i]->code, 0) << exits[i]->String();
  EXPECT_FALSE(fs::exists(pid_file_));
}

TEST_F(ForegroundTest, StalePidFileIsOverwrittenAndInterruptEndsWith0) {
  // Not a number, so it cannot name a running process and must not block the start.
  std::ofstream(pid_file_) << "abc";
  auto agent = startAgent({"-d", "start", "-f", "--pid-file", pid_file_});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(awaitPidFile(agent->pid()));

  osutil::Exit exit = stopAgent(*agent, SIGINT);
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_FALSE(fs::exists(pid_file_));
  auto log = parseLog(exit.stderr_text);
  EXPECT_THAT(messages(log), ::testing::Contains("overwriting PID file with PID " + std::to_string(agent->pid())));
  EXPECT_THAT(messages(log), ::testing::Contains("done"));
}

}  // namespace
}  // namespace varnok::app
