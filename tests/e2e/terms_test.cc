// The operator's terms end to end: a byte-rate cap held on the wire, and
// an apply deferred by the operator's command, against the local control
// plane with the built executable.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "controlplane/controlplane.h"
#include "e2e/sandbox.h"
#include "testutil/built_command.h"

namespace varnok::e2e {
namespace {

using std::chrono::steady_clock;

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}
size_t countPrefixed(const std::vector<std::string>& v, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

class TermsEndToEnd : public ::testing::Test {
 protected:
  void start(const std::string& extraConfig) {
    box_.StartControlPlane();
    box_.WriteConfig(extraConfig);
    box_.StartAgent();
  }
  void awaitApplied(uint64_t version) {
    ASSERT_TRUE(box_.AwaitMessage(fmt::format("manifest version {} processing completed successfully", version)))
        << ReadFile(box_.agentLog());
  }
  // What `varnok status` (with `args`) prints.
  std::string status(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"-c", (box_.dir() / "varnok.conf").string(), "status"};
    all.insert(all.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(60), base::RealClock());
    auto ran = osutil::Run(ctx, testutil::BuiltCommand(VARNOK_BINARY_DIR "/varnok", all));
    cancel();
    return ran ? ran->stdout_text : std::string();
  }
  nlohmann::json statusJSON() { return nlohmann::json::parse(status({"--json"}), nullptr, false); }
  // What `varnok plan` (with `args`) prints, and its exit code.
  std::pair<int, std::string> plan(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"-c", (box_.dir() / "varnok.conf").string(), "plan"};
    all.insert(all.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(60), base::RealClock());
    auto ran = osutil::Run(ctx, testutil::BuiltCommand(VARNOK_BINARY_DIR "/varnok", all));
    cancel();
    return ran ? std::pair(ran->code, ran->stdout_text) : std::pair(-1, std::string());
  }
  // A version of one small file.
  void writeSmallVersion(uint64_t version) {
    box_.WriteVersion(version, {{.id = 401, .path = "etc/terms/app.conf",
                                 .content = fmt::format("version={}\n", version), .resource = "conf"}});
  }

  Sandbox box_;
};

// 4 MiB under a cap of 256 KiB/s: at least 14 s, and no 10 s of what the
// control plane sends holds more than 10 % over the cap, with the default
// workers and with many more (the cap admits only so many streams).
class ByteRateCapEndToEnd : public TermsEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ByteRateCapEndToEnd, HoldsOnTheWire) {
  constexpr size_t kCap = 256 * 1024;
  std::vector<StateFile> files;
  for (uint64_t i = 0; i < 16; ++i) {
    files.push_back({.id = 500 + i,
                     .path = fmt::format("srv/big/part{}", i),
                     .content = std::string(256 * 1024, static_cast<char>('a' + i)),
                     .resource = fmt::format("part{}", i)});
  }
  box_.WriteVersion(1, files);
  start(fmt::format("[Scaling]\n\tMaxDownloadBytesPerSec = {}\n\tMinWorkers = {}\n", kCap, GetParam()));
  const auto begun = steady_clock::now();
  box_.Announce(1);
  ASSERT_TRUE(box_.Await([&] {
    return count(box_.Messages(), "manifest version 1 processing completed successfully") > 0;
  })) << ReadFile(box_.agentLog());
  const double took = std::chrono::duration<double>(steady_clock::now() - begun).count();
  EXPECT_GE(took, 14.0);
  const size_t most = box_.cp().MostArtifactBytesWithin(std::chrono::seconds(10));
  EXPECT_LE(static_cast<double>(most), 1.1 * 10 * kCap) << "most bytes within 10 s: " << most;
  EXPECT_EQ(ReadFile(box_.root() / "srv/big/part3"), std::string(256 * 1024, 'd'));
  EXPECT_EQ(countPrefixed(box_.Messages(), "an error has occurred when trying to fetch artifact id"), 0u)
      << ReadFile(box_.agentLog());
  std::printf("4 MiB at a cap of %zu B/s, %d workers: %.1f s, at most %zu bytes within 10 s (%.1f %% of the cap)\n",
              kCap, GetParam(), took, most, 100.0 * static_cast<double>(most) / (10.0 * kCap));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, ByteRateCapEndToEnd, ::testing::Values(10, 40));

// A command that says no twice and then yes delays the apply by two
// retries; status --json shows the deferral meanwhile.
TEST_F(TermsEndToEnd, DeferralCommandDelaysTheApplyUntilItAgrees) {
  writeSmallVersion(1);
  const std::string counter = (box_.dir() / "asked").string();
  start(fmt::format("[Update]\n\tDeferCommand = \"n=$(cat {0} 2>/dev/null || echo 0); n=$((n+1)); echo $n > {0}; "
                    "[ $n -ge 3 ]\"\n\tDeferRetrySec = 2\n\tMaxDeferSec = 3600\n",
                    counter));
  box_.Announce(1);
  ASSERT_TRUE(box_.Await([&] { return countPrefixed(box_.Messages(), "manifest version 1 deferred: ") >= 1; }))
      << ReadFile(box_.agentLog());
  EXPECT_FALSE(fs::exists(box_.root() / "etc/terms/app.conf"));
  nlohmann::json status = statusJSON();
  ASSERT_TRUE(box_.Await([&] {
    status = statusJSON();
    return status.is_object() && status["agent"].is_object() && status["agent"]["update"].is_object() &&
           status["agent"]["update"].value("phase", "") == "deferred";
  })) << status.dump();
  EXPECT_EQ(status["agent"]["update"]["deferral"]["reason"], "exit status 1");
  EXPECT_NE(this->status().find("\ndeferred: since "), std::string::npos) << this->status();
  awaitApplied(1);
  const std::vector<std::string> messages = box_.Messages();
  EXPECT_EQ(countPrefixed(messages, "manifest version 1 deferred: the deferral command said not now (exit status 1)"),
            2u);
  EXPECT_EQ(count(messages, "the deferral command allows manifest version 1: applying it"), 1u);
  EXPECT_EQ(ReadFile(box_.root() / "etc/terms/app.conf"), "version=1\n");
  EXPECT_EQ(ReadFile(counter), "3\n");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// What `plan --json` shows during a deferral is what the apply then does:
// the removed file goes, the new and changed files get this version's
// content, the unchanged one stays, the script runs; afterwards nothing is
// pending.
TEST_F(TermsEndToEnd, PlanDuringADeferralIsWhatTheApplyThenDoes) {
  const fs::path go = box_.dir() / "go";
  const std::string ran = (box_.dir() / "hook-ran").string();
  { std::ofstream(go) << "yes\n"; }
  const auto files = [&](uint64_t version) {
    std::vector<StateFile> v = {
        {.id = 411, .path = "etc/terms/changed.conf", .content = fmt::format("version={}\n", version),
         .resource = "changed"},
        {.id = 412, .path = "etc/terms/same.conf", .content = "same\n", .resource = "same"}};
    if (version == 1) v.push_back({.id = 413, .path = "etc/terms/gone.conf", .content = "gone\n", .resource = "gone"});
    if (version == 2) {
      v.push_back({.id = 414, .path = "etc/terms/new.conf", .content = "new\n", .resource = "new"});
      v.push_back({.id = 415, .path = "etc/terms/hook.sh", .content = "#!/bin/sh\necho ran >> " + ran + "\n",
                   .resource = "hook", .content_type = "text/x-shellscript", .mode = "0755"});
    }
    return v;
  };
  box_.WriteVersion(1, files(1));
  start(fmt::format("[Update]\n\tDeferCommand = test -e {}\n\tDeferRetrySec = 1\n\tMaxDeferSec = 3600\n",
                    go.string()));
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(plan().first, 0) << plan().second;  // applied: nothing pending

  fs::remove(go);
  box_.WriteVersion(2, files(2));
  box_.Announce(2);
  ASSERT_TRUE(box_.Await([&] { return countPrefixed(box_.Messages(), "manifest version 2 deferred: ") >= 1; }))
      << ReadFile(box_.agentLog());
  auto [code, out] = plan({"--json"});
  ASSERT_EQ(code, 1) << out;
  const nlohmann::json shown = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << out;
  EXPECT_EQ(shown["pending"], true);
  EXPECT_EQ(shown["state"], "pending");
  EXPECT_EQ(shown["version"], 2);
  EXPECT_EQ(shown["current_version"], 1);
  const nlohmann::json& summary = shown["plan"]["summary"];
  EXPECT_EQ(summary["remove"], 1) << out;
  EXPECT_EQ(summary["install"]["new"], 2) << out;
  EXPECT_EQ(summary["install"]["changed"], 1) << out;
  EXPECT_EQ(summary["install"]["unchanged"], 1) << out;
  EXPECT_EQ(summary["execute"], 0) << out;  // no relation asks for the script to run
  auto [plainCode, plain] = plan();
  EXPECT_EQ(plainCode, 1);
  EXPECT_NE(plain.find("pending: manifest version 2 (current 1)"), std::string::npos) << plain;
  // Nothing of it is done yet.
  EXPECT_TRUE(fs::exists(box_.root() / "etc/terms/gone.conf"));
  EXPECT_EQ(ReadFile(box_.root() / "etc/terms/changed.conf"), "version=1\n");

  { std::ofstream(go) << "yes\n"; }
  awaitApplied(2);
  for (const nlohmann::json& step : shown["plan"]["steps"]) {
    const fs::path path = step["path"].get<std::string>();
    SCOPED_TRACE(step.dump());
    if (step["action"] == "remove") {
      EXPECT_FALSE(fs::exists(path));
    } else if (step["action"] == "install") {
      const std::vector<StateFile> v2 = files(2);
      auto f = std::find_if(v2.begin(), v2.end(), [&](const StateFile& x) { return x.id == step["artifact"]; });
      ASSERT_NE(f, v2.end());
      EXPECT_EQ(path, box_.root() / f->path);
      EXPECT_EQ(ReadFile(path), f->content);
    }
  }
  auto [after, afterOut] = plan({"--json"});
  EXPECT_EQ(after, 0) << afterOut;
  EXPECT_EQ(nlohmann::json::parse(afterOut, nullptr, false)["state"], "applied") << afterOut;
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// A command that never agrees is overruled once MaxDeferSec has passed.
TEST_F(TermsEndToEnd, DeferralIsOverruledAfterItsLimit) {
  writeSmallVersion(1);
  start("[Update]\n\tDeferCommand = exit 1\n\tDeferRetrySec = 1\n\tMaxDeferSec = 3\n");
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(count(box_.Messages(), "manifest version 1 was deferred for 3s, the longest allowed: applying it now"), 1u)
      << ReadFile(box_.agentLog());
  EXPECT_GE(countPrefixed(box_.Messages(), "manifest version 1 deferred: "), 2u);
  EXPECT_EQ(ReadFile(box_.root() / "etc/terms/app.conf"), "version=1\n");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// SIGTERM during a deferral ends the agent within 5 s, with nothing applied.
TEST_F(TermsEndToEnd, TerminationEndsADeferralAtOnce) {
  writeSmallVersion(1);
  start("[Update]\n\tDeferCommand = exit 1\n\tDeferRetrySec = 60\n\tMaxDeferSec = 3600\n");
  box_.Announce(1);
  ASSERT_TRUE(box_.Await([&] { return countPrefixed(box_.Messages(), "manifest version 1 deferred: ") >= 1; }))
      << ReadFile(box_.agentLog());
  const auto sent = steady_clock::now();
  osutil::Exit exit = box_.StopAgent(SIGTERM, std::chrono::seconds(5));
  const double took = std::chrono::duration<double>(steady_clock::now() - sent).count();
  EXPECT_EQ(exit.code, 0) << exit.String();
  EXPECT_LT(took, 5.0);
  EXPECT_FALSE(fs::exists(box_.root() / "etc/terms/app.conf"));
  EXPECT_EQ(count(box_.Messages(), "deferral of manifest version 1 ended: the update was cancelled"), 1u)
      << ReadFile(box_.agentLog());
}

// A newer version announced during a deferral replaces the plan: the plan
// shown is the newer version's, compared with what is installed (the files
// the replaced version would have removed and the newer one keeps are not
// removed). An agent killed during the deferral leaves no plan shown as
// pending; the agent started again defers, plans and applies the version
// anew.
TEST_F(TermsEndToEnd, ThePlanFollowsANewerVersionAndAKilledAgentLeavesNothingPending) {
  const fs::path go = box_.dir() / "go";
  { std::ofstream(go) << "yes\n"; }
  const auto file = [](uint64_t id, const std::string& name, const std::string& content) {
    return StateFile{.id = id, .path = "etc/terms/" + name, .content = content, .resource = name};
  };
  box_.WriteVersion(1, {file(421, "keep.conf", "1\n"), file(422, "back.conf", "1\n"), file(423, "same.conf", "s\n")});
  start(fmt::format("[Update]\n\tDeferCommand = test -e {}\n\tDeferRetrySec = 1\n\tMaxDeferSec = 3600\n",
                    go.string()));
  box_.Announce(1);
  awaitApplied(1);

  fs::remove(go);
  box_.WriteVersion(2, {file(421, "keep.conf", "1\n")});
  box_.Announce(2);
  const auto planOf = [&](uint64_t version) {
    nlohmann::json shown;
    const bool seen = box_.Await([&] {
      shown = nlohmann::json::parse(plan({"--json"}).second, nullptr, false);
      return shown.is_object() && shown["state"] == "pending" && shown["version"] == version;
    });
    EXPECT_TRUE(seen) << shown.dump() << ReadFile(box_.agentLog());
    return shown;
  };
  EXPECT_EQ(planOf(2)["plan"]["summary"]["remove"], 2);

  box_.WriteVersion(3, {file(421, "keep.conf", "1\n"), file(422, "back.conf", "3\n"), file(423, "same.conf", "s\n")});
  box_.Announce(3);
  const nlohmann::json shown = planOf(3);
  const nlohmann::json& summary = shown["plan"]["summary"];
  EXPECT_EQ(summary["remove"], 0) << shown.dump();
  EXPECT_EQ(summary["install"]["changed"], 1) << shown.dump();
  EXPECT_EQ(summary["install"]["unchanged"], 2) << shown.dump();

  // Killed mid-deferral: its plan is not shown as pending.
  EXPECT_EQ(box_.StopAgent(SIGKILL).signal, SIGKILL);
  auto [killedCode, killed] = plan({"--json"});
  EXPECT_EQ(killedCode, 2) << killed;
  EXPECT_EQ(nlohmann::json::parse(killed, nullptr, false)["pending"], false) << killed;

  box_.StartAgent();
  // The agent started again shows nothing pending until it has planned
  // the version anew.
  auto [idleCode, idle] = plan({"--json"});
  EXPECT_EQ(nlohmann::json::parse(idle, nullptr, false)["pending"], false) << idle;
  box_.Announce(3);
  // A new process knows nothing installed: every file is copied again.
  const nlohmann::json again = planOf(3);
  EXPECT_EQ(again["current_version"], 0) << again.dump();
  EXPECT_EQ(again["plan"]["summary"]["remove"], 0) << again.dump();
  EXPECT_EQ(again["plan"]["summary"]["install"]["new"], 3) << again.dump();
  { std::ofstream(go) << "yes\n"; }
  awaitApplied(3);
  EXPECT_EQ(ReadFile(box_.root() / "etc/terms/keep.conf"), "1\n");
  EXPECT_EQ(ReadFile(box_.root() / "etc/terms/back.conf"), "3\n");
  EXPECT_EQ(ReadFile(box_.root() / "etc/terms/same.conf"), "s\n");
  auto [after, afterOut] = plan({"--json"});
  EXPECT_EQ(after, 0) << afterOut;
  EXPECT_EQ(nlohmann::json::parse(afterOut, nullptr, false)["state"], "applied") << afterOut;
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e
