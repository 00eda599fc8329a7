// The agent end to end: the built executable against the local control
// plane over TLS, inside a sandbox folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "e2e/sandbox.h"

namespace varnok::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr uint64_t kAppConf = 101, kMotd = 102, kSetup = 103, kData = 104, kLegacy = 105, kLegacyUninstall = 106,
                   kExtra = 107;

// Lines of the services log that follow the "Executing" line of `script`.
std::vector<std::string> scriptOutput(const std::string& log, const std::string& script) {
  std::vector<std::string> lines = Lines(log);
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : lines) {
    if (line.find(" - Executing: ") != std::string::npos && line.front() == '[') {
      in = line.ends_with(" - Executing: " + script);
      continue;
    }
    if (in) out.push_back(line);
  }
  return out;
}

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// The PEM text of a new Ed25519 key: its private key, or its public key.
std::string newKeyPEM(bool privatePart) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (privatePart) {
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio.get(), key.get());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// How long a SIGTERM may take: well inside what service managers wait, and
// far below the gRPC call limit (300 s) that used to hold it up.
constexpr std::chrono::seconds kShutdownLimit{5};

// What a script reports as its file-creation mask when it gets the mask the
// agent was started with (this test's own): the agent clears its own while
// it installs files, and that must not reach the scripts it runs.
std::string agentStartMask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return fmt::format("umask: {:04o}", static_cast<unsigned>(mask));
}

class EndToEnd : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (box_.root() / rel).string(); }

  // The first version: a configuration resource (two plain files) whose
  // creation runs the setup script, the setup script (installed after the
  // configuration), a data file, and a legacy file whose removal runs an
  // uninstall script.
  std::vector<StateFile> version1() const {
    const std::string setup = fmt::format(
        "#!/bin/sh\n"
        "echo \"setup read: $(cat {conf})\"\n"
        "test -e {flag} && echo \"startup flag present\"\n"
        "echo \"changeset add entries: $(wc -l < {add})\"\n"
        "echo \"umask: $(umask)\"\n",
        fmt::arg("conf", at("etc/demo/app.conf")), fmt::arg("flag", box_.startupFlag().string()),
        fmt::arg("add", box_.changesetAdd().string()));
    const std::string uninstall = fmt::format(
        "echo \"uninstalling legacy; file still there: $(test -e {legacy} && echo yes || echo no)\"\n",
        fmt::arg("legacy", at("etc/demo/legacy.conf")));
    return {
        {.id = kAppConf,
         .path = "etc/demo/app.conf",
         .content = "color=blue\n",
         .resource = "config",
         .mode = "0640",
         .dependencies = {{{"target", "setup"}, {"relation", "run_on_create"}}}},
        {.id = kMotd, .path = "etc/demo/motd", .content = "welcome, version 1\n", .resource = "config"},
        {.id = kSetup,
         .path = "opt/demo/setup.sh",
         .content = setup,
         .resource = "setup",
         .content_type = "application/x-sh",
         .mode = "0750",
         .dependencies = {{{"target", "config"}, {"relation", "install_before"}}}},
        {.id = kData, .path = "srv/demo/data.txt", .content = "some data\n", .resource = "data", .mode = "0600"},
        {.id = kLegacy,
         .path = "etc/demo/legacy.conf",
         .content = "old=true\n",
         .resource = "legacy",
         .dependencies = {{{"target", "legacy-uninstall"}, {"relation", "run_on_remove"}}}},
        {.id = kLegacyUninstall,
         .path = "opt/demo/legacy-uninstall.sh",
         .content = uninstall,
         .resource = "legacy-uninstall",
         .content_type = "application/x-sh",
         .mode = "0644"},
    };
  }

  // The second version: the motd changes, the legacy resources go, an extra
  // resource comes.
  std::vector<StateFile> version2() const {
    std::vector<StateFile> files;
    for (StateFile f : version1()) {
      if (f.id == kLegacy || f.id == kLegacyUninstall) continue;
      if (f.id == kMotd) f.content = "welcome, version 2\n";
      files.push_back(f);
    }
    files.push_back({.id = kExtra, .path = "etc/demo/extra.conf", .content = "extra=1\n", .resource = "extra"});
    return files;
  }

  void start(const std::string& extraConfig = "") {
    box_.StartControlPlane();
    box_.WriteConfig(extraConfig);
    box_.StartAgent();
  }

  // Waits for the agent to report `version` applied.
  void awaitApplied(uint64_t version, size_t skip = 0) {
    ASSERT_TRUE(box_.AwaitMessage(fmt::format("manifest version {} processing completed successfully", version), skip))
        << ReadFile(box_.agentLog());
  }

  std::set<std::string> artifactList() const {
    std::vector<std::string> lines = Lines(ReadFile(box_.artifactList()));
    return {lines.begin(), lines.end()};
  }

  Sandbox box_;
};

TEST_F(EndToEnd, FullManifestIsAppliedInDependencyOrder) {
  box_.WriteVersion(1, version1());
  start();
  box_.Announce(1);
  awaitApplied(1);

  EXPECT_EQ(ReadFile(at("etc/demo/app.conf")), "color=blue\n");
  EXPECT_EQ(ModeOf(at("etc/demo/app.conf")), 0640);
  EXPECT_EQ(ReadFile(at("etc/demo/motd")), "welcome, version 1\n");
  EXPECT_EQ(ModeOf(at("etc/demo/motd")), 0644);
  EXPECT_EQ(ModeOf(at("opt/demo/setup.sh")), 0750);
  EXPECT_EQ(ReadFile(at("srv/demo/data.txt")), "some data\n");
  EXPECT_EQ(ModeOf(at("srv/demo/data.txt")), 0600);
  EXPECT_EQ(ModeOf(at("opt/demo")), 0750);  // directories the agent creates

  // The script ran after the configuration was in place, while the
  // changeset files and the startup flag existed (all six artifacts are new).
  EXPECT_THAT(scriptOutput(ReadFile(box_.servicesLog()), at("opt/demo/setup.sh")),
              ::testing::ElementsAre("setup read: color=blue", "startup flag present", "changeset add entries: 6",
                                     agentStartMask()));
  // Nothing asked for the uninstall script.
  EXPECT_THAT(ReadFile(box_.servicesLog()), Not(HasSubstr("legacy-uninstall.sh")));

  // Gone once the apply completed.
  EXPECT_FALSE(fs::exists(box_.changesetAdd()));
  EXPECT_FALSE(fs::exists(box_.changesetRemove()));
  EXPECT_FALSE(fs::exists(box_.startupFlag()));
  EXPECT_EQ(artifactList(), (std::set<std::string>{at("etc/demo/app.conf"), at("etc/demo/motd"),
                                                   at("opt/demo/setup.sh"), at("srv/demo/data.txt"),
                                                   at("etc/demo/legacy.conf"), at("opt/demo/legacy-uninstall.sh")}));

  osutil::Exit exit = box_.StopAgent(SIGTERM);
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_THAT(box_.Messages(), Contains("done"));
  EXPECT_FALSE(fs::exists(box_.pidFile()));
}

TEST_F(EndToEnd, SecondVersionChangesRemovesAndAdds) {
  box_.WriteVersion(1, version1());
  start();
  box_.Announce(1);
  awaitApplied(1);

  box_.WriteVersion(2, version2());
  box_.Announce(2);
  awaitApplied(2);

  EXPECT_EQ(ReadFile(at("etc/demo/motd")), "welcome, version 2\n");
  EXPECT_EQ(ReadFile(at("etc/demo/extra.conf")), "extra=1\n");
  EXPECT_FALSE(fs::exists(at("etc/demo/legacy.conf")));
  // The uninstall script ran after the legacy file was removed, and was
  // deleted afterwards.
  const std::string services = ReadFile(box_.servicesLog());
  EXPECT_THAT(scriptOutput(services, at("opt/demo/legacy-uninstall.sh")),
              ::testing::ElementsAre("uninstalling legacy; file still there: no"));
  EXPECT_FALSE(fs::exists(at("opt/demo/legacy-uninstall.sh")));
  // The configuration resource kept its artifacts: no second setup run.
  EXPECT_EQ(count(Lines(services), "setup read: color=blue"), 1u);

  EXPECT_EQ(artifactList(), (std::set<std::string>{at("etc/demo/app.conf"), at("etc/demo/motd"),
                                                   at("opt/demo/setup.sh"), at("srv/demo/data.txt"),
                                                   at("etc/demo/extra.conf")}));
  EXPECT_FALSE(fs::exists(box_.changesetAdd()));
  EXPECT_FALSE(fs::exists(box_.changesetRemove()));
  EXPECT_EQ(box_.StopAgent(SIGINT).code, 0);
}

TEST_F(EndToEnd, DriftIsRepairedAndIgnoredPathsAreLeftAlone) {
  // The operator keeps their own motd.
  WriteFile(at("etc/demo/motd"), "the operator's motd\n");
  WriteFile(box_.stage() / "manifest_ignore_path", "# mine\n" + at("etc/demo/motd") + "\n");
  box_.WriteVersion(1, version1());
  start();
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(ReadFile(at("etc/demo/motd")), "the operator's motd\n");
  EXPECT_EQ(ReadFile(at("srv/demo/data.txt")), "some data\n");

  // A changed and a removed installed file come back (the watcher checks
  // every second); the ignored one stays as the operator left it.
  WriteFile(at("srv/demo/data.txt"), "changed by hand\n");
  fs::remove(at("etc/demo/app.conf"));
  EXPECT_TRUE(box_.Await([&] {
    return ReadFile(at("srv/demo/data.txt")) == "some data\n" && ReadFile(at("etc/demo/app.conf")) == "color=blue\n";
  })) << ReadFile(box_.agentLog());
  EXPECT_EQ(ModeOf(at("srv/demo/data.txt")), 0600);
  EXPECT_EQ(ReadFile(at("etc/demo/motd")), "the operator's motd\n");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(EndToEnd, DeleteEmptiesTheNodeAndEndsTheAgent) {
  box_.WriteVersion(1, version1());
  start();
  box_.Announce(1);
  awaitApplied(1);
  ASSERT_TRUE(fs::exists(box_.dir() / "identity" / "hashid"));

  box_.cp().Push(controlplane::kPushDelete, 0);
  osutil::Exit exit = box_.WaitAgent();
  EXPECT_EQ(exit.code, 0) << exit.String();

  for (const char* rel : {"etc/demo/app.conf", "etc/demo/motd", "opt/demo/setup.sh", "srv/demo/data.txt",
                          "etc/demo/legacy.conf"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(fs::exists(at(rel)));
  }
  // The uninstall script ran for the removed legacy resource.
  EXPECT_THAT(scriptOutput(ReadFile(box_.servicesLog()), at("opt/demo/legacy-uninstall.sh")),
              ::testing::ElementsAre("uninstalling legacy; file still there: no"));
  EXPECT_FALSE(fs::exists(box_.stage() / "artifacts"));
  EXPECT_FALSE(fs::exists(box_.stage() / "contents"));
  // The node's identity is gone and the session was finalised.
  EXPECT_FALSE(fs::exists(box_.dir() / "identity" / "hashid"));
  EXPECT_FALSE(fs::exists(box_.dir() / "identity" / "client.key"));
  EXPECT_EQ(box_.cp().Finalizations(), 1);
  EXPECT_THAT(box_.Messages(), Contains("applying empty manifest"));
  EXPECT_THAT(box_.Messages(), Contains("done"));
}

TEST_F(EndToEnd, AgentKilledDuringAnApplyConvergesAfterRestart) {
  const fs::path started = box_.dir() / "script-started";
  const fs::path release = box_.dir() / "script-release";
  std::vector<StateFile> files = version1();
  // The setup script now waits (bounded) for the test to let it go.
  for (StateFile& f : files) {
    if (f.id != kSetup) continue;
    f.content = fmt::format(
        "#!/bin/sh\n"
        "touch {started}\n"
        "i=0\n"
        "while [ ! -e {release} ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "echo \"setup finished\"\n",
        fmt::arg("started", started.string()), fmt::arg("release", release.string()));
  }
  box_.WriteVersion(1, files);
  start();
  box_.Announce(1);
  ASSERT_TRUE(box_.Await([&] { return fs::exists(started); })) << ReadFile(box_.agentLog());

  // Killed in the middle of Phase 3: the changeset files and the startup
  // flag tell other software that the apply did not complete.
  EXPECT_EQ(box_.StopAgent(SIGKILL).signal, SIGKILL);
  EXPECT_TRUE(fs::exists(box_.changesetAdd()));
  EXPECT_TRUE(fs::exists(box_.startupFlag()));
  EXPECT_TRUE(fs::exists(box_.pidFile()));  // stale
  WriteFile(release, "");

  const size_t before = box_.Messages().size();
  box_.StartAgent();
  box_.cp().Push(controlplane::kPushVersion, 1);
  awaitApplied(1, before);

  EXPECT_EQ(ReadFile(at("etc/demo/app.conf")), "color=blue\n");
  EXPECT_EQ(ReadFile(at("srv/demo/data.txt")), "some data\n");
  EXPECT_FALSE(fs::exists(box_.changesetAdd()));
  EXPECT_FALSE(fs::exists(box_.startupFlag()));
  EXPECT_EQ(artifactList().size(), 6u);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(EndToEnd, HashMismatchResetsThenALaterAnnouncementSucceeds) {
  box_.WriteVersion(1, version1());
  start();
  // The content served for the data file no longer matches its record.
  box_.cp().SetArtifactContent(kData, "tampered\n");
  box_.Announce(1);
  ASSERT_TRUE(box_.AwaitMessage("resetting in-memory state for clean recovery on next attempt"))
      << ReadFile(box_.agentLog());
  ASSERT_TRUE(box_.AwaitMessage("backoff returning from sleep"));
  EXPECT_THAT(box_.Messages(), Contains("backoff sleeping 0 seconds before requesting full manifest"));
  bool named = false;
  for (const auto& line : box_.Log()) {
    if (line.value("error", "").find(fmt::format("artifact {}: invalid hash", kData)) != std::string::npos) named = true;
  }
  EXPECT_TRUE(named) << ReadFile(box_.agentLog());
  EXPECT_FALSE(fs::exists(at("srv/demo/data.txt")));

  // Served correctly again and announced again: applied.
  box_.cp().SetArtifactContent(kData, "some data\n");
  box_.cp().Push(controlplane::kPushVersion, 1);
  awaitApplied(1);
  EXPECT_EQ(ReadFile(at("srv/demo/data.txt")), "some data\n");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(EndToEnd, CommitLogModeReportsTheVersionAndTracesTheActions) {
  box_.WriteVersion(1, version1());
  start("[Services]\n\tCommitLogEnabled = true\n");
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_THAT(box_.Messages(), Contains("current version is 0 (initial state), using full manifest for version 1"));

  box_.WriteVersion(2, version2());
  box_.Announce(2);
  awaitApplied(2);
  EXPECT_THAT(box_.Messages(), Contains("applying manifest commit log version 2"));
  EXPECT_THAT(box_.Messages(), Contains("apply manifest commit log 2 finished"));
  EXPECT_EQ(box_.cp().Feedback(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ReadFile(at("etc/demo/motd")), "welcome, version 2\n");
  EXPECT_FALSE(fs::exists(at("etc/demo/legacy.conf")));

  // The traced actions reached the control plane: their events, the
  // changeset entries of what was installed, and one finish for the trace.
  // The lines go out one call after the other, behind the update.
  auto with = [&](const std::string& text) {
    auto traces = box_.cp().Traces();
    return std::count_if(traces.begin(), traces.end(),
                         [&](const std::string& line) { return line.find("\t" + text + "\t") != std::string::npos; });
  };
  EXPECT_TRUE(box_.Await([&] { return with("Finished manifest application") == 1; }));
  EXPECT_EQ(with("Set to add"), 2);  // the motd and the extra file
  EXPECT_EQ(with("Set to remove"), 2);
  EXPECT_EQ(with("Changeset Add"), 2);
  EXPECT_EQ(with("Finished manifest application"), 1);
  for (const std::string& line : box_.cp().Traces()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 16);
  }
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(EndToEnd, SessionIdentifierWithAControlByteIsRefusedAndTheNextOneServes) {
  box_.WriteVersion(1, version1());
  box_.StartControlPlane();
  // The gRPC runtime aborts the process on any session-bound call that
  // carries this identifier.
  box_.cp().SetNextSessions({"e2e\x01session"});
  box_.WriteConfig();
  box_.StartAgent();  // only a session with a good identifier gets here
  EXPECT_THAT(box_.Messages(), Contains("challenge solution not accepted (session identifier cannot be sent as "
                                        "metadata: byte 0x01 at offset 3). retrying in 1 seconds"));
  const auto sessions = box_.cp().Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(box_.cp().Calls("EdgeNodePush").at(0).sessionid, sessions[1]);
  for (const auto& call : box_.cp().Calls()) EXPECT_NE(call.sessionid, sessions[0]) << call.method;

  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(EndToEnd, MismatchedKeyFilesPaceTheChallengeCalls) {
  box_.StartControlPlane();
  box_.WriteConfig("[Endpoint]\n\tChallengeRetrySec = 3600\n");
  // An enrolled node whose two key files do not belong together.
  WriteFile(box_.dir() / "identity" / "client.key", newKeyPEM(true));
  WriteFile(box_.dir() / "identity" / "client.pub", newKeyPEM(false));
  WriteFile(box_.dir() / "identity" / "hashid", "e2e-hash-id");
  box_.StartAgent(false);
  ASSERT_TRUE(box_.AwaitMessage("failed signing solution")) << ReadFile(box_.agentLog());

  // The next challenge is an hour away; the interrupt ends the wait.
  osutil::Exit exit = box_.StopAgent(SIGTERM, kShutdownLimit);
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_EQ(box_.cp().Calls("EdgeNodeGetChallenge").size(), 1u);
  EXPECT_EQ(count(box_.Messages(), "failed signing solution"), 1u);
  EXPECT_TRUE(box_.cp().Calls("EdgeNodeSolveChallenge").empty());
}

TEST_F(EndToEnd, StalledChallengeSolutionDoesNotHoldUpTheShutdown) {
  box_.StartControlPlane();
  box_.cp().SetStall("EdgeNodeSolveChallenge", true);
  box_.WriteConfig();  // GrpcCallTimeoutSec: the default 300 s
  box_.StartAgent(false);
  ASSERT_TRUE(box_.Await([&] { return box_.cp().Calls("EdgeNodeSolveChallenge").size() == 1; }))
      << ReadFile(box_.agentLog());

  osutil::Exit exit = box_.StopAgent(SIGTERM, kShutdownLimit);
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_THAT(box_.Messages(), Contains("done"));
}

TEST_F(EndToEnd, TraceRepliesHeldOpenHoldUpNeitherTheUpdateNorTheShutdown) {
  box_.WriteVersion(1, version1());
  box_.StartControlPlane();
  box_.cp().SetHoldTraces(true);  // no SendTrace reply stream ever ends
  box_.WriteConfig("[Services]\n\tCommitLogEnabled = true\n");
  box_.StartAgent();
  box_.Announce(1);
  awaitApplied(1);
  box_.WriteVersion(2, version2());
  box_.Announce(2);
  awaitApplied(2);  // the traced commit-log actions did not wait for the replies

  // The first line of the version's trace went out and its call is still
  // open; the others wait behind it, off the update's path.
  EXPECT_TRUE(box_.Await([&] { return !box_.cp().Traces().empty() && box_.cp().OpenTraceCalls() > 0; }));

  osutil::Exit exit = box_.StopAgent(SIGTERM, kShutdownLimit);
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_TRUE(box_.Await([&] { return box_.cp().OpenTraceCalls() == 0; }));
}

// The control plane goes away while trace calls are open and lines wait
// behind them; the agent, reconnecting to nothing, still stops at once.
TEST_F(EndToEnd, TraceCallsOpenWhenTheControlPlaneDiesHoldUpNoShutdown) {
  box_.WriteVersion(1, version1());
  box_.StartControlPlane();
  box_.cp().SetHoldTraces(true);
  box_.WriteConfig("[Services]\n\tCommitLogEnabled = true\n");
  box_.StartAgent();
  box_.Announce(1);
  awaitApplied(1);
  box_.WriteVersion(2, version2());
  box_.Announce(2);
  awaitApplied(2);
  EXPECT_TRUE(box_.Await([&] { return !box_.cp().Traces().empty() && box_.cp().OpenTraceCalls() > 0; }));

  box_.StopControlPlane();
  osutil::Exit exit = box_.StopAgent(SIGTERM, kShutdownLimit);
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_THAT(box_.Messages(), Contains("done"));
}

TEST_F(EndToEnd, MalformedPushMessagesEachLeadToAReconnectAndTheNextVersion) {
  // A length that runs past the end, a tag without its value, a varint of
  // eleven bytes, field number 0.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length past the end", std::string("\x7a\xff\xff\xff\x0f", 5)},
      {"tag without value", std::string("\x08", 1)},
      {"eleven-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"field number 0", std::string("\x00\x00", 2)},
  };
  box_.WriteVersion(1, version1());
  start();
  box_.Announce(1);
  awaitApplied(1);
  uint64_t version = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t streams = box_.cp().Calls("EdgeNodePush").size();
    const size_t before = box_.Messages().size();
    box_.cp().PushRaw(tc.bytes);
    // The agent ends that stream and opens a new one.
    ASSERT_TRUE(box_.Await([&] {
      return box_.cp().Calls("EdgeNodePush").size() == streams + 1 && box_.cp().PushStreams() == 1;
    })) << ReadFile(box_.agentLog());

    std::vector<StateFile> files = version1();
    ++version;
    for (StateFile& f : files) {
      if (f.id == kMotd) f.content = fmt::format("welcome, version {}\n", version);
    }
    box_.WriteVersion(version, files);
    box_.Announce(version);
    awaitApplied(version, before);
    EXPECT_EQ(ReadFile(at("etc/demo/motd")), fmt::format("welcome, version {}\n", version));
  }
  EXPECT_EQ(count(box_.Messages(), "push stream ended"), std::size(cases));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e

namespace varnok::e2e {
namespace {

// Lines of the agent's log whose message starts with `prefix`.
size_t countPrefixed(const std::vector<std::string>& messages, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

// Version 2 changes the motd; its first download is refused by a content
// that does not match its record, after the motd's new stage files were
// already fetched. The retry after the recovery reset installs the new motd.
TEST_F(EndToEnd, AVersionChangedDuringARecoveryRetryEndsWithTheNewContent) {
  box_.WriteVersion(1, version1());
  start();
  box_.Announce(1);
  awaitApplied(1);
  ASSERT_EQ(ReadFile(at("etc/demo/motd")), "welcome, version 1\n");

  box_.WriteVersion(2, version2());
  box_.cp().SetArtifactContent(kExtra, "tampered\n");
  const size_t before = box_.Messages().size();
  box_.Announce(2);
  ASSERT_TRUE(box_.AwaitMessage("resetting in-memory state for clean recovery on next attempt", before))
      << ReadFile(box_.agentLog());
  ASSERT_TRUE(box_.AwaitMessage("backoff returning from sleep", before));

  box_.cp().SetArtifactContent(kExtra, "extra=1\n");
  box_.cp().Push(controlplane::kPushVersion, 2);
  awaitApplied(2, before);
  EXPECT_EQ(ReadFile(at("etc/demo/motd")), "welcome, version 2\n");
  EXPECT_EQ(ReadFile(at("etc/demo/extra.conf")), "extra=1\n");
  EXPECT_FALSE(fs::exists(at("etc/demo/legacy.conf")));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// A previous run's artifact list names 20,000 files that no version wants
// any more: the first apply removes every one of them and lists them in the
// changeset remove file, which a script of the version reads while it runs.
TEST_F(EndToEnd, TwentyThousandUnwantedListedPathsAreRemovedAndListed) {
  constexpr int kOrphans = 20'000;
  std::string list;
  for (int i = 0; i < kOrphans; ++i) {
    const std::string path = at(fmt::format("old/d{}/f{}", i / 1000, i));
    if (i % 1000 == 0) fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "");
    list += path + "\n";
  }
  WriteFile(box_.artifactList(), list);
  const std::string sample = at("old/d7/f7654");
  const std::string report = fmt::format(
      "#!/bin/sh\n"
      "echo \"remove entries: $(wc -l < {rm})\"\n"
      "grep -c -x {sample} {rm}\n",
      fmt::arg("rm", box_.changesetRemove().string()), fmt::arg("sample", sample));
  box_.WriteVersion(1, {{.id = kAppConf,
                         .path = "etc/demo/app.conf",
                         .content = "color=blue\n",
                         .resource = "config",
                         .dependencies = {{{"target", "report"}, {"relation", "run_on_create"}}}},
                        {.id = kSetup,
                         .path = "opt/demo/report.sh",
                         .content = report,
                         .resource = "report",
                         .content_type = "application/x-sh",
                         .mode = "0750"}});
  start();
  box_.Announce(1);
  awaitApplied(1);

  EXPECT_THAT(box_.Messages(), Contains(fmt::format(
                                   "startup cleanup: removed {} orphaned artifacts from previous session", kOrphans)));
  for (int d = 0; d < kOrphans / 1000; ++d) {
    SCOPED_TRACE(d);
    const fs::path dir = at(fmt::format("old/d{}", d));
    EXPECT_TRUE(fs::is_empty(dir));
  }
  EXPECT_THAT(scriptOutput(ReadFile(box_.servicesLog()), at("opt/demo/report.sh")),
              ::testing::ElementsAre(fmt::format("remove entries: {}", kOrphans), "1"));
  EXPECT_EQ(artifactList(), (std::set<std::string>{at("etc/demo/app.conf"), at("opt/demo/report.sh")}));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// With commit logs on, a drifted file is repaired from the current
// version's full manifest, once, and the agent then stays quiet.
TEST_F(EndToEnd, DriftIsRepairedWithCommitLogsOn) {
  box_.WriteVersion(1, version1());
  start("[Services]\n\tCommitLogEnabled = true\n");
  box_.Announce(1);
  awaitApplied(1);

  const size_t before = box_.Messages().size();
  WriteFile(at("srv/demo/data.txt"), "changed by hand\n");
  ASSERT_TRUE(box_.AwaitMessage("reapplying manifest version 1 from its full manifest", before))
      << ReadFile(box_.agentLog());
  awaitApplied(1, before);
  EXPECT_EQ(ReadFile(at("srv/demo/data.txt")), "some data\n");
  EXPECT_EQ(ModeOf(at("srv/demo/data.txt")), 0600);
  const std::vector<std::string> messages = box_.Messages();
  const std::vector<std::string> after(messages.begin() + static_cast<long>(before), messages.end());
  EXPECT_THAT(after, Not(Contains("manifest version 1 already applied, no updates to process")));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// Version 2 is announced once, while the failed update of version 1 sleeps
// its back-off and still holds the marker: it is remembered and applied
// when the marker clears.
TEST_F(EndToEnd, AVersionAnnouncedDuringABackoffSleepIsAppliedWithoutASecondAnnouncement) {
  constexpr uint64_t kBroken = 999;
  std::vector<StateFile> v1 = version1();
  v1.push_back({.id = kBroken, .path = "etc/demo/broken.conf", .content = "broken\n", .resource = "broken"});
  box_.WriteVersion(1, v1);
  // The back-off steps after failures are half, three quarters and all of
  // BackoffTime: draws between 0 and 4, 6 and 8 seconds.
  start("[Services]\n\tBackoffTime = 8\n");
  box_.cp().SetArtifactContent(kBroken, "tampered\n");
  box_.Announce(1);

  // Version 1 fails until a sleep of 2 seconds or more is drawn, which
  // leaves no doubt that the next announcement arrives during the sleep.
  auto lastDraw = [](const std::vector<std::string>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      int seconds = -1;
      if (std::sscanf(it->c_str(), "backoff sleeping %d seconds", &seconds) == 1) return seconds;
    }
    return -1;
  };
  int drawn = -1;
  for (size_t attempt = 1; attempt <= 8; ++attempt) {
    ASSERT_TRUE(box_.Await([&] { return countPrefixed(box_.Messages(), "backoff sleeping ") >= attempt; }))
        << ReadFile(box_.agentLog());
    drawn = lastDraw(box_.Messages());
    if (drawn >= 2) break;
    ASSERT_TRUE(box_.Await([&] {
      return count(box_.Messages(), "Cleaning up after manifest version 1 processing") >= attempt;
    }));
    // Announced again; an announcement that still meets the marker of the
    // ending update is repeated.
    size_t refused = count(box_.Messages(), "already applying manifest version 1");
    box_.cp().Push(controlplane::kPushVersion, 1);
    ASSERT_TRUE(box_.Await([&] {
      const std::vector<std::string> messages = box_.Messages();
      if (countPrefixed(messages, "backoff sleeping ") > attempt) return true;
      if (const size_t r = count(messages, "already applying manifest version 1"); r > refused) {
        refused = r;
        box_.cp().Push(controlplane::kPushVersion, 1);
      }
      return false;
    })) << ReadFile(box_.agentLog());
  }
  ASSERT_GE(drawn, 2) << ReadFile(box_.agentLog());

  box_.WriteVersion(2, version2());
  box_.Announce(2);
  awaitApplied(2);
  EXPECT_EQ(count(box_.Messages(), "cannot handle new manifest version 2: still applying manifest version 1"), 1u);
  EXPECT_EQ(ReadFile(at("etc/demo/motd")), "welcome, version 2\n");
  EXPECT_EQ(ReadFile(at("etc/demo/extra.conf")), "extra=1\n");
  EXPECT_FALSE(fs::exists(at("etc/demo/broken.conf")));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// One path changes hands between versions: version 1's "data" resource has
// an uninstall hook at opt/demo/hook.sh, version 2 drops both and a new
// resource installs another file at that path. The new file stays, and the
// hook that runs is version 1's.
TEST_F(EndToEnd, APathTakenOverByANewResourceKeepsItsNewFileAndTheOldHookRuns) {
  const fs::path marks = box_.dir() / "marks";
  fs::create_directories(marks);
  const std::vector<StateFile> v1 = {
      {.id = 601, .path = "srv/demo/data.txt", .content = "data\n", .resource = "data",
       .dependencies = {{{"target", "hook"}, {"relation", "run_on_remove"}}}},
      {.id = 602, .path = "opt/demo/hook.sh", .content = fmt::format("echo old >> {}\n", (marks / "ran").string()),
       .resource = "hook", .content_type = "application/x-sh", .mode = "0755"},
  };
  box_.WriteVersion(1, v1);
  start();
  box_.Announce(1);
  awaitApplied(1);
  const std::vector<StateFile> v2 = {
      {.id = 611, .path = "opt/demo/hook.sh", .content = "#!/bin/sh\necho new\n", .resource = "newhook",
       .content_type = "application/x-sh", .mode = "0700"},
  };
  box_.WriteVersion(2, v2);
  const size_t before = box_.Messages().size();
  box_.Announce(2);
  awaitApplied(2, before);
  EXPECT_EQ(box_.RootDiff(v2), "");
  EXPECT_EQ(ReadFile(marks / "ran"), "old\n");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// An artifact that keeps its ID and moves: nothing stays at its old path.
TEST_F(EndToEnd, AMovedArtifactLeavesNothingAtItsOldPath) {
  const std::vector<StateFile> v1 = {{.id = 701, .path = "etc/old/app.conf", .content = "v1\n", .resource = "app"}};
  box_.WriteVersion(1, v1);
  start();
  box_.Announce(1);
  awaitApplied(1);
  const std::vector<StateFile> v2 = {{.id = 701, .path = "etc/new/app.conf", .content = "v2\n", .resource = "app"}};
  box_.WriteVersion(2, v2);
  const size_t before = box_.Messages().size();
  box_.Announce(2);
  awaitApplied(2, before);
  EXPECT_EQ(box_.RootDiff(v2), "");
  EXPECT_EQ(artifactList(), (std::set<std::string>{at("etc/new/app.conf")}));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// Drift that keeps the modification time: a rewrite with the old time put
// back, and a mode change. Both are repaired.
TEST_F(EndToEnd, DriftWithTheOldModificationTimeAndAModeChangeIsRepaired) {
  const std::vector<StateFile> v1 = {
      {.id = 801, .path = "etc/demo/secret.conf", .content = "secret=1\n", .resource = "conf", .mode = "0600"},
      {.id = 802, .path = "etc/demo/other.conf", .content = "other\n", .resource = "conf"},
  };
  box_.WriteVersion(1, v1);
  start();
  box_.Announce(1);
  awaitApplied(1);
  struct stat st {};
  ASSERT_EQ(::stat(at("etc/demo/other.conf").c_str(), &st), 0);
  WriteFile(at("etc/demo/other.conf"), "OTHER\n");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("etc/demo/other.conf").c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(at("etc/demo/secret.conf").c_str(), 0666), 0);
  EXPECT_TRUE(box_.Await([&] { return box_.RootDiff(v1).empty(); })) << box_.RootDiff(v1);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// Killed in the middle of its first apply, then started again with a
// version that lacks some of the files that apply had placed: they go.
TEST_F(EndToEnd, FilesOfAnApplyKilledHalfWayGoWhenTheNextVersionLacksThem) {
  const fs::path started = box_.dir() / "script-started";
  const fs::path release = box_.dir() / "script-release";
  std::vector<StateFile> v1 = version1();
  for (StateFile& f : v1) {
    if (f.id != kSetup) continue;
    f.content = fmt::format(
        "#!/bin/sh\n"
        "touch {started}\n"
        "i=0\n"
        "while [ ! -e {release} ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n",
        fmt::arg("started", started.string()), fmt::arg("release", release.string()));
  }
  box_.WriteVersion(1, v1);
  start();
  box_.Announce(1);
  ASSERT_TRUE(box_.Await([&] { return fs::exists(started); })) << ReadFile(box_.agentLog());
  EXPECT_EQ(box_.StopAgent(SIGKILL).signal, SIGKILL);
  WriteFile(release, "");
  ASSERT_TRUE(fs::exists(at("srv/demo/data.txt")));

  std::vector<StateFile> v2;
  for (const StateFile& f : version1()) {
    if (f.id == kData || f.id == kLegacy || f.id == kLegacyUninstall || f.id == kSetup) continue;
    v2.push_back(f);
  }
  for (StateFile& f : v2) f.dependencies = nlohmann::json::array();
  box_.WriteVersion(2, v2);
  const size_t before = box_.Messages().size();
  box_.StartAgent();
  box_.Announce(2);
  awaitApplied(2, before);
  EXPECT_EQ(box_.RootDiff(v2), "");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e

namespace varnok::e2e {
namespace {

// The push stream ends every second while a slow download runs: the update
// is not bound to the stream, and the version is applied.
TEST_F(EndToEnd, APushStreamEndingDuringASlowDownloadLeavesTheUpdateRunning) {
  std::vector<StateFile> files;
  for (uint64_t id = 1; id <= 4; ++id) {
    files.push_back({.id = 200 + id,
                     .path = fmt::format("srv/slow/file{}", id),
                     .content = std::string(20 * 512, static_cast<char>('a' + id)),
                     .resource = fmt::format("slow{}", id)});
  }
  box_.WriteVersion(1, files);
  start();
  box_.cp().SetChunkSize(512);
  box_.cp().SetChunkPause(std::chrono::milliseconds(400));  // some 8 s per file
  box_.Announce(1);
  ASSERT_TRUE(box_.AwaitMessage("downloading artifacts for manifest version 1")) << ReadFile(box_.agentLog());
  // Bounded: at most 30 stream ends until the version is in.
  const std::string done = "manifest version 1 processing completed successfully";
  // Each pass ends the stream the agent holds (once it has reconnected) half
  // a second after it opened.
  bool applied = false;
  int ended = 0;  // streams ended while the update ran
  for (int i = 0; i < 30 && !applied; ++i) {
    if (!box_.cp().AwaitPushStreams(1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    applied = count(box_.Messages(), done) > 0;
    if (applied) break;
    box_.cp().ClosePushStreams();
    ++ended;
  }
  EXPECT_TRUE(applied) << "not applied while the stream kept ending\n" << ReadFile(box_.agentLog());
  EXPECT_GE(ended, 2);
  awaitApplied(1);
  EXPECT_TRUE(ReadFile(at("srv/slow/file1")) == std::string(20 * 512, 'b'));
  EXPECT_EQ(countPrefixed(box_.Messages(), "an error has occurred when trying to fetch artifact id"), 0u)
      << ReadFile(box_.agentLog());
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e

namespace varnok::e2e {
namespace {

// A commit log whose entries carry no version is a gap: the agent fetches
// the full manifest and reports only the version it applied. A full
// manifest without a version is refused: nothing installed is removed and
// nothing is reported.
TEST_F(EndToEnd, OddCommitLogsAndManifestsAreNeitherAppliedNorReported) {
  box_.WriteVersion(1, version1());
  start("[Services]\n\tCommitLogEnabled = true\n");
  box_.Announce(1);
  awaitApplied(1);

  uint64_t version = 1;
  for (std::string log : {std::string(R"([{"artifactactions":[]}])"), std::string("[null]"), std::string("[{}]")}) {
    SCOPED_TRACE(log);
    box_.cp().SetCommitLog(version, log);
    const size_t fetches = box_.cp().Calls("EdgeNodeFetchManifest").size();
    const size_t before = box_.Messages().size();
    ++version;
    std::vector<StateFile> files = version1();
    for (StateFile& f : files) {
      if (f.id == kMotd) f.content = fmt::format("welcome, version {}\n", version);
    }
    box_.WriteVersion(version, files);
    box_.Announce(version);
    awaitApplied(version, before);
    EXPECT_EQ(box_.cp().Calls("EdgeNodeFetchManifest").size(), fetches + 1);
    EXPECT_EQ(ReadFile(at("etc/demo/motd")), fmt::format("welcome, version {}\n", version));
  }
  EXPECT_EQ(box_.cp().Feedback(), (std::vector<uint64_t>{1, 2, 3, 4}));

  for (std::string doc : {std::string("{}"), std::string(R"({"artifacts":[]})")}) {
    SCOPED_TRACE(doc);
    const size_t before = box_.Messages().size();
    ++version;
    box_.cp().SetCommitLog(4, "[]");  // the empty log leads to the full manifest
    box_.cp().SetManifest(version, doc);
    box_.cp().Push(controlplane::kPushVersion, version);
    ASSERT_TRUE(box_.AwaitMessage(fmt::format("An error has occurred when trying to fetch full manifest version {}!", version), before))
        << ReadFile(box_.agentLog());
    EXPECT_EQ(ReadFile(at("etc/demo/motd")), "welcome, version 4\n");
    EXPECT_TRUE(fs::exists(at("etc/demo/app.conf")));
  }
  EXPECT_THAT(box_.Messages(), Not(Contains("manifest version 0 processing completed successfully")));
  EXPECT_EQ(box_.cp().Feedback(), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e

namespace varnok::e2e {
namespace {

// A manifest past Services.MaxManifestBytes is refused while it arrives,
// with an error that names the bound; what is installed stays.
TEST_F(EndToEnd, AManifestPastItsBoundIsRefused) {
  box_.WriteVersion(1, version1());
  start("[Services]\n\tMaxManifestBytes = 65536\n");
  box_.Announce(1);
  awaitApplied(1);
  const size_t before = box_.Messages().size();
  box_.cp().SetManifest(2, R"({"version":2,"artifacts":[],"x":")" + std::string(1 << 20, 'x') + "\"}");
  box_.cp().Push(controlplane::kPushVersion, 2);
  ASSERT_TRUE(box_.AwaitMessage("An error has occurred when trying to fetch full manifest version 2!", before))
      << ReadFile(box_.agentLog());
  std::string error;
  for (const nlohmann::json& line : box_.Log()) {
    if (line.value("message", "") == "An error has occurred when trying to fetch full manifest version 2!") {
      error = line.value("error", "");
    }
  }
  EXPECT_EQ(error, "fetch manifest failed: manifest is larger than 65536 bytes (Services.MaxManifestBytes)");
  EXPECT_EQ(ReadFile(at("etc/demo/motd")), "welcome, version 1\n");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e

namespace varnok::e2e {
namespace {

// More files than download workers, and the push stream ends again and
// again while they download: the downloads that start while the session is
// being set up again wait for it instead of failing, and the version the
// update applied is reported to the control plane.
TEST_F(EndToEnd, DownloadsStartedBetweenSessionsSucceedAndTheVersionIsReported) {
  std::vector<StateFile> files;
  for (uint64_t id = 1; id <= 8; ++id) {
    files.push_back({.id = 300 + id,
                     .path = fmt::format("srv/queued/file{}", id),
                     .content = std::string(6 * 512, static_cast<char>('a' + id)),
                     .resource = fmt::format("queued{}", id)});
  }
  box_.WriteVersion(1, files);
  start("[Services]\n\tCommitLogEnabled = true\n[Scaling]\n\tMinWorkers = 2\n");
  box_.cp().SetChunkSize(512);
  box_.cp().SetChunkPause(std::chrono::milliseconds(250));  // some 1.5 s per file
  box_.Announce(1);
  ASSERT_TRUE(box_.AwaitMessage("downloading artifacts for manifest version 1")) << ReadFile(box_.agentLog());
  const std::string done = "manifest version 1 processing completed successfully";
  bool applied = false;
  int ended = 0;
  for (int i = 0; i < 40 && !applied; ++i) {
    if (!box_.cp().AwaitPushStreams(1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    applied = count(box_.Messages(), done) > 0;
    if (applied) break;
    box_.cp().ClosePushStreams();
    ++ended;
  }
  EXPECT_TRUE(applied) << ReadFile(box_.agentLog());
  EXPECT_GE(ended, 2);
  EXPECT_EQ(countPrefixed(box_.Messages(), "an error has occurred when trying to fetch artifact id"), 0u)
      << ReadFile(box_.agentLog());
  EXPECT_TRUE(box_.Await([&] { return box_.cp().Feedback() == std::vector<uint64_t>{1}; }))
      << ReadFile(box_.agentLog());
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e

namespace varnok::e2e {
namespace {

// The control plane goes away while an update downloads: the update
// outlives the session and waits for the next one, and a SIGTERM then ends
// the agent, update and all, within the shutdown limit; nothing of the
// version is installed or reported.
TEST_F(EndToEnd, AnUpdateLeftWithoutASessionEndsWithTheShutdown) {
  std::vector<StateFile> files;
  for (uint64_t id = 1; id <= 6; ++id) {
    files.push_back({.id = 400 + id,
                     .path = fmt::format("srv/orphan/file{}", id),
                     .content = std::string(40 * 512, static_cast<char>('a' + id)),
                     .resource = fmt::format("orphan{}", id)});
  }
  box_.WriteVersion(1, files);
  start("[Services]\n\tCommitLogEnabled = true\n[Scaling]\n\tMinWorkers = 2\n");
  box_.cp().SetChunkSize(512);
  box_.cp().SetChunkPause(std::chrono::milliseconds(200));
  box_.Announce(1);
  ASSERT_TRUE(box_.AwaitMessage("downloading artifacts for manifest version 1")) << ReadFile(box_.agentLog());
  box_.StopControlPlane();
  ASSERT_TRUE(box_.AwaitMessage("An error has occurred when trying to apply manifest! Verify your internet "
                                "connection to 127.0.0.1!"))
      << ReadFile(box_.agentLog());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the agent tries to connect again meanwhile
  const auto begun = std::chrono::steady_clock::now();
  osutil::Exit exit = box_.StopAgent(SIGTERM, kShutdownLimit);
  EXPECT_EQ(exit.code, 0) << ReadFile(box_.agentLog());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kShutdownLimit);
  EXPECT_THAT(box_.Messages(), Not(Contains("manifest version 1 processing completed successfully")));
  EXPECT_FALSE(fs::exists(at("srv/orphan/file1")));
}

}  // namespace
}  // namespace varnok::e2e
