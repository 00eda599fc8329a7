// The operator's commands against the real agent and the local control
// plane: `status` (and --json) from the agent's status file, `doctor` in a
// good setup and in the faults operators meet (a stopped control plane, an
// untrusted CA, certificates that start after the host's clock), and the
// control-plane connection through an HTTP CONNECT proxy.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "controlplane/certs.h"
#include "controlplane/controlplane.h"
#include "e2e/connect_proxy.h"
#include "e2e/sandbox.h"
#include "testutil/built_command.h"

namespace varnok::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<StateFile> files() {
  return {{.id = 301, .path = "etc/op/app.conf", .content = "a=1\n", .resource = "conf"}};
}

class OperatorEndToEnd : public ::testing::Test {
 protected:
  // `varnok -c <sandbox config> <args...>`, its output and exit.
  osutil::Exit varnok(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", (box_.dir() / "varnok.conf").string()};
    all.insert(all.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(60));
    auto ran = osutil::Run(ctx, testutil::BuiltCommand(VARNOK_BINARY_DIR "/varnok", all));
    cancel();
    EXPECT_TRUE(ran.has_value());
    return ran ? *ran : osutil::Exit{};
  }
  nlohmann::json statusJSON() {
    osutil::Exit e = varnok({"status", "--json"});
    nlohmann::json j = nlohmann::json::parse(e.stdout_text, nullptr, false);
    EXPECT_TRUE(j.is_object()) << e.stdout_text;
    EXPECT_EQ(j["service"]["code"], static_cast<int8_t>(e.code)) << "the exit code is the service's";
    return j;
  }
  void awaitApplied(uint64_t version) {
    ASSERT_TRUE(box_.AwaitMessage(fmt::format("manifest version {} processing completed successfully", version)))
        << ReadFile(box_.agentLog());
  }
  // The line of `check` in doctor's output.
  static std::string line(const osutil::Exit& e, const std::string& check) {
    for (const std::string& l : Lines(e.stdout_text)) {
      if (l.size() > 6 && l.substr(6).starts_with(check + ":")) return l;
    }
    return "";
  }
  // A running agent with version 1 applied; the token owner-only, as
  // `install` writes it.
  void runningAgent(const std::string& extra = "") {
    box_.WriteVersion(1, files());
    box_.StartControlPlane();
    box_.WriteConfig(extra);
    ::chmod((box_.dir() / "identity" / "token").c_str(), 0600);
    box_.StartAgent();
    box_.Announce(1);
    awaitApplied(1);
  }

  Sandbox box_;
};

TEST_F(OperatorEndToEnd, StatusShowsTheRunningAgentAndItsEnd) {
  runningAgent();
  const fs::path stateFile = box_.stage() / "status.json";
  ASSERT_TRUE(box_.Await([&] { return fs::exists(stateFile); }));
  EXPECT_EQ(ModeOf(stateFile), 0600);

  nlohmann::json j;
  ASSERT_TRUE(box_.Await([&] {
    j = statusJSON();
    return j["agent"].is_object() && j["agent"]["last_update"].is_object();
  })) << j.dump();
  EXPECT_EQ(j["state_file"], stateFile.string());
  EXPECT_TRUE(j["agent_running"].get<bool>());
  EXPECT_TRUE(j["agent_error"].is_null());
  const nlohmann::json& a = j["agent"];
  EXPECT_EQ(a["pid"], box_.agent()->pid());
  EXPECT_EQ(a["session_state"], "running");
  EXPECT_EQ(a["current_version"], 1);
  EXPECT_EQ(a["target_version"], 1);
  EXPECT_TRUE(a["update"].is_null());
  EXPECT_EQ(a["last_update"]["version"], 1);
  EXPECT_EQ(a["last_update"]["result"], "succeeded");
  EXPECT_EQ(a["hash_id"], ReadFile(box_.dir() / "identity" / "hashid"));
  EXPECT_TRUE(a["written_at"].is_string());
  // The watcher's period is a second here.
  ASSERT_TRUE(box_.Await([&] { return statusJSON()["agent"]["drift_watcher"].is_object(); }));

  // The readable form: the service manager's line as before, then the agent.
  osutil::Exit plain = varnok({"status"});
  std::vector<std::string> lines = Lines(plain.stdout_text);
  ASSERT_GE(lines.size(), 8u) << plain.stdout_text;
  EXPECT_EQ(lines[0], j["service"]["message"].get<std::string>());
  EXPECT_EQ(plain.code, static_cast<uint8_t>(j["service"]["code"].get<int>()));
  EXPECT_THAT(lines[1], StartsWith(fmt::format("agent: running, pid {} (state written ", box_.agent()->pid())));
  EXPECT_THAT(lines, Contains("session: running"));
  EXPECT_THAT(lines, Contains("version: current 1, target 1"));
  EXPECT_THAT(lines, Contains("update: none running"));
  EXPECT_THAT(lines, Contains(StartsWith("last update: version 1 succeeded at ")));
  EXPECT_THAT(lines, Contains(StartsWith("drift watcher: last pass at ")));

  // A stopped control plane: the session goes back to connecting, and says
  // when it tries next.
  box_.StopControlPlane();
  ASSERT_TRUE(box_.Await([&] {
    j = statusJSON();
    return j["agent"]["session_state"] == "connect" && j["agent"]["next_retry"].is_object();
  })) << j.dump();
  EXPECT_EQ(j["agent"]["next_retry"]["what"], "connect");
  EXPECT_TRUE(j["agent"]["next_retry"]["at"].is_string());

  // After the agent's shutdown the file says so, and keeps the last result.
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
  j = statusJSON();
  EXPECT_FALSE(j["agent_running"].get<bool>());
  EXPECT_FALSE(j["agent"]["running"].get<bool>());
  EXPECT_EQ(j["agent"]["last_update"]["result"], "succeeded");
  EXPECT_THAT(Lines(varnok({"status"}).stdout_text), Contains(StartsWith("agent: not running (last state written ")));
}

TEST_F(OperatorEndToEnd, AnAgentKilledWithoutShutdownIsToldApart) {
  runningAgent();
  const pid_t pid = box_.agent()->pid();
  ASSERT_TRUE(box_.Await([&] { return statusJSON()["agent_running"] == true; }));
  box_.StopAgent(SIGKILL);
  nlohmann::json j = statusJSON();
  EXPECT_FALSE(j["agent_running"].get<bool>());
  EXPECT_TRUE(j["agent"]["running"].get<bool>());  // it had no time to say otherwise
  EXPECT_THAT(Lines(varnok({"status"}).stdout_text),
              Contains(StartsWith(fmt::format("agent: ended without shutting down, pid {} is gone", pid))));
  osutil::Exit e = varnok({"doctor"});
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(line(e, "agent"), StartsWith(fmt::format("FAIL  agent: pid {} ended without shutting down", pid)));
}

// A FIFO where the CA file should be: doctor names it and ends, instead of
// waiting for a writer that never comes.
TEST_F(OperatorEndToEnd, DoctorNamesACaFileThatIsAFifoAndEnds) {
  runningAgent();
  const fs::path fifo = box_.caFile();
  const fs::path saved = box_.dir() / "ca.saved";
  fs::rename(fifo, saved);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  osutil::Exit e = varnok({"doctor"});
  EXPECT_EQ(e.code, 1) << e.stdout_text;
  EXPECT_THAT(line(e, "CA file"), StartsWith("FAIL  CA file: read " + fifo.string() + ": not a regular file"))
      << e.stdout_text;
  EXPECT_THAT(line(e, "TLS handshake"), HasSubstr("not a regular file")) << e.stdout_text;
  fs::remove(fifo);
  fs::rename(saved, fifo);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(OperatorEndToEnd, DoctorPassesAGoodSetupAndNamesEachFault) {
  runningAgent();
  osutil::Exit good = varnok({"doctor"});
  EXPECT_EQ(good.code, 0) << good.stdout_text;
  for (const char* check : {"configuration", "token", "private key", "hash ID", "update lock file", "CA file",
                            "control-plane name", "TLS handshake", "control-plane certificate", "stage space",
                            "update lock", "agent", "service manager"}) {
    SCOPED_TRACE(check);
    EXPECT_THAT(line(good, check), StartsWith("ok ")) << good.stdout_text;
  }
  EXPECT_THAT(good.stdout_text, HasSubstr("doctor: all "));

  // A stopped control plane: nothing listens.
  box_.StopControlPlane();
  osutil::Exit stopped = varnok({"doctor"});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_THAT(line(stopped, "TLS handshake"), StartsWith("FAIL  TLS handshake: refused: ")) << stopped.stdout_text;
  EXPECT_THAT(stopped.stdout_text, HasSubstr("doctor: 1 of "));

  // A control plane whose certificate comes from another CA.
  box_.StartControlPlane(/*freshCA=*/true);
  osutil::Exit untrusted = varnok({"doctor"});
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_THAT(line(untrusted, "TLS handshake"), StartsWith("FAIL  TLS handshake: unknown CA: "))
      << untrusted.stdout_text;

  // An owner-only file that is not.
  ::chmod((box_.dir() / "identity" / "hashid").c_str(), 0644);
  EXPECT_THAT(line(varnok({"doctor"}), "hash ID"), HasSubstr("mode 0644, open to others; want 0600"));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(OperatorEndToEnd, DoctorNamesAStageOpenToEveryoneAndALockItCannotSee) {
  box_.StartControlPlane();
  box_.WriteConfig();
  fs::create_directories(box_.stage());
  ::chmod(box_.stage().c_str(), 0777);
  osutil::Exit open = varnok({"doctor"});
  EXPECT_EQ(open.code, 1);
  EXPECT_THAT(line(open, "stage space"), HasSubstr("writable by every user (mode 0777)")) << open.stdout_text;

  // A stage that is no directory: whether an update runs is unknown, not
  // "free".
  fs::remove_all(box_.stage());
  WriteFile(box_.stage(), "not a directory\n");
  osutil::Exit broken = varnok({"doctor"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(line(broken, "update lock"), StartsWith("skip  update lock: unknown: stat ")) << broken.stdout_text;
  fs::remove(box_.stage());
}

TEST_F(OperatorEndToEnd, DoctorNamesTheClockWhenCertificatesStartLater) {
  // Both certificates start two days from now: the host's clock is "before"
  // them, as on a board that booted in 1970.
  ASSERT_TRUE(controlplane::GenerateTLS((box_.dir() / "tls").string(), 2L * 24 * 3600).has_value());
  box_.WriteVersion(1, files());
  box_.StartControlPlane();
  box_.WriteConfig();
  osutil::Exit e = varnok({"doctor"});
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(line(e, "CA file"), StartsWith("FAIL  CA file: clock: the host's time ")) << e.stdout_text;
  EXPECT_THAT(line(e, "TLS handshake"), StartsWith("FAIL  TLS handshake: clock: ")) << e.stdout_text;
  EXPECT_THAT(line(e, "TLS handshake"), HasSubstr("is before the start of the certificate"));
  EXPECT_THAT(line(e, "control-plane certificate"), StartsWith("FAIL  control-plane certificate: clock: "));
}

TEST_F(OperatorEndToEnd, DoctorNamesACertificateForAnotherName) {
  // A second control plane on 127.0.0.2 with the sandbox's certificate,
  // which names localhost and 127.0.0.1 only.
  box_.StartControlPlane();
  controlplane::Options o;
  o.host = "127.0.0.2";
  o.tls_dir = (box_.dir() / "tls").string();
  o.keep_tls = true;
  auto other = controlplane::ControlPlane::Start(o);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  box_.WriteConfig(fmt::format("[Endpoint]\n\tAddress = 127.0.0.2\n\tPort = {}\n", (*other)->port()));
  osutil::Exit e = varnok({"doctor"});
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(line(e, "TLS handshake"), StartsWith("FAIL  TLS handshake: name mismatch: ")) << e.stdout_text;
  EXPECT_THAT(line(e, "TLS handshake"), HasSubstr("is not for 127.0.0.2"));
  (*other)->Shutdown();
}

TEST_F(OperatorEndToEnd, TheProxyEnvironmentIsHonoured) {
  ConnectProxy proxy({});
  ASSERT_GT(proxy.port(), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", proxy.port());
  box_.WriteVersion(1, files());
  box_.StartControlPlane();
  box_.WriteConfig();
  // The agent inherits it; nothing in this process dials through a proxy.
  ::setenv("https_proxy", url.c_str(), 1);
  box_.StartAgent();
  ::unsetenv("https_proxy");
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_GE(proxy.Tunnels(), 1u);
  EXPECT_THAT(box_.Messages(), Contains(fmt::format("connecting through proxy {} (from https_proxy)", url)));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(OperatorEndToEnd, AProxyEnvironmentThatDoesNotParseIsNotRepeatedWithItsPassword) {
  // No scheme and a digit first: the runtime's own parser would quote it.
  box_.WriteVersion(1, files());
  box_.StartControlPlane();
  box_.WriteConfig();
  ::setenv("https_proxy", "1edge:pa55word@127.0.0.1:9", 1);
  box_.StartAgent();
  ::unsetenv("https_proxy");
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(ReadFile(box_.agentLog()).find("pa55word"), std::string::npos) << ReadFile(box_.agentLog());
  EXPECT_THAT(box_.Messages(), Contains("the proxy environment is not used: gRPC connects directly"));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);

  // The same value with the control plane left out by no_proxy.
  ::setenv("https_proxy", "1edge:pa55word@127.0.0.1:9", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  box_.StartAgent();
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
  EXPECT_EQ(ReadFile(box_.agentLog()).find("pa55word"), std::string::npos) << ReadFile(box_.agentLog());
}

TEST_F(OperatorEndToEnd, DoctorReportsAConfigurationThatDoesNotLoad) {
  box_.StartControlPlane();
  box_.WriteConfig("[Scaling]\n\tMinWorkers = 0\n");
  osutil::Exit range = varnok({"doctor"});
  EXPECT_EQ(range.code, 1);
  EXPECT_THAT(line(range, "configuration"), HasSubstr("invalid value 0 for key \"MinWorkers\""));

  WriteFile(box_.dir() / "varnok.conf", "not a section\n");
  osutil::Exit broken = varnok({"doctor"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(line(broken, "configuration"), StartsWith("FAIL  configuration: "));
}

TEST_F(OperatorEndToEnd, TheSessionRunsThroughAProxyThatKeepsItsPasswordOutOfTheLogs) {
  ConnectProxy proxy({.credentials = "edge:pa55word"});
  ASSERT_GT(proxy.port(), 0);
  const std::string url = fmt::format("http://edge:pa55word@127.0.0.1:{}", proxy.port());
  const std::string redacted = fmt::format("http://edge:***@127.0.0.1:{}", proxy.port());
  runningAgent(fmt::format("[Endpoint]\n\tProxy = {}\n", url));

  EXPECT_GE(proxy.Tunnels(), 1u);
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_THAT(proxy.Requests().front(), StartsWith(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", box_.cp().port())));
  EXPECT_THAT(box_.Messages(), Contains(fmt::format("connecting through proxy {} (from configuration)", redacted)));
  EXPECT_EQ(ReadFile(box_.agentLog()).find("pa55word"), std::string::npos);

  osutil::Exit e = varnok({"doctor"});
  EXPECT_EQ(e.code, 0) << e.stdout_text;
  EXPECT_THAT(line(e, "proxy"), StartsWith(fmt::format("ok    proxy: {} (from configuration", redacted)));
  EXPECT_THAT(line(e, "TLS handshake"), StartsWith("ok ")) << e.stdout_text;
  EXPECT_EQ(e.stdout_text.find("pa55word"), std::string::npos);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(OperatorEndToEnd, APasswordWithAtSignsAndColonsStillGoesThroughTheProxy) {
  // Plain "@" and ":" and an escaped "%40" in the password: the session
  // runs through the tunnel, not past the proxy.
  ConnectProxy proxy({.credentials = "edge:p@ss@w:rd"});
  ASSERT_GT(proxy.port(), 0);
  runningAgent(fmt::format("[Endpoint]\n\tProxy = http://edge:p@ss%40w:rd@127.0.0.1:{}\n", proxy.port()));
  EXPECT_GE(proxy.Tunnels(), 1u);
  EXPECT_THAT(box_.Messages(),
              Contains(fmt::format("connecting through proxy http://edge:***@127.0.0.1:{} (from configuration)",
                                   proxy.port())));
  const std::string log = ReadFile(box_.agentLog());
  for (const char* secret : {"p@ss", "ss%40w", "w:rd"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(OperatorEndToEnd, AProxyThatRefusesIsNamed) {
  ConnectProxy proxy({.refuse = true});
  ASSERT_GT(proxy.port(), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", proxy.port());
  box_.WriteVersion(1, files());
  box_.StartControlPlane();
  box_.WriteConfig(fmt::format("[Endpoint]\n\tProxy = {}\n", url));
  box_.StartAgent(/*awaitSession=*/false);
  const std::string refusal =
      fmt::format("proxy {} refused the tunnel to 127.0.0.1:{}: HTTP/1.1 403 Forbidden", url, box_.cp().port());
  ASSERT_TRUE(box_.Await([&] {
    for (const nlohmann::json& l : box_.Log()) {
      if (l.value("error", "").find(refusal) != std::string::npos) return true;
    }
    return false;
  })) << ReadFile(box_.agentLog());

  osutil::Exit e = varnok({"doctor"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(line(e, "proxy"), fmt::format("FAIL  proxy: {} (from configuration)", refusal)) << e.stdout_text;
  EXPECT_EQ(line(e, "TLS handshake"), "skip  TLS handshake: the control plane cannot be reached");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e
