// The agent against a control plane that goes away, streams that stall or
// are cut, push streams closed over and over, TLS handshakes that fail, and
// SIGKILL at random points: every run ends converged, with exactly the
// published files installed.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>

#include "fault/fault_fixture.h"

namespace varnok::fault {
namespace {

// The hook script of a version: marks that it started, then waits (bounded,
// a minute) for the test to release it.
std::string waitingHook(const path& started, const path& release) {
  return fmt::format(
      "#!/bin/sh\n"
      "touch {started}\n"
      "i=0\n"
      "while [ ! -e {release} ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
      "echo \"hook released\"\n",
      fmt::arg("started", started.string()), fmt::arg("release", release.string()));
}

size_t calls(Sandbox& box, const std::string& method) { return box.cp().Calls(method).size(); }

TEST_F(FaultRun, ControlPlaneRestartedDuringADownload) {
  box_.WriteVersion(1, VersionFiles(1));
  start();
  // Slow chunks, so the download is under way when the control plane goes.
  box_.cp().SetChunkPause(std::chrono::milliseconds(100));
  auto downloading = std::make_shared<std::atomic<bool>>(false);
  box_.cp().SetChunkHook([downloading](const std::string& method, size_t index) {
    if (method == "EdgeNodeFetchArtifactContent" && index >= 2) downloading->store(true);
    return true;
  });
  publish(1);
  ASSERT_TRUE(box_.Await([&] { return downloading->load(); })) << ReadFile(box_.agentLog());
  box_.StopControlPlane();

  box_.StartControlPlane();
  ASSERT_TRUE(awaitConverged(1, 0)) << ReadFile(box_.agentLog());
  expectAllChecks(VersionFiles(1));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(FaultRun, ControlPlaneRestartedDuringAnApply) {
  box_.WriteVersion(1, VersionFiles(1));
  start();
  publish(1);
  ASSERT_TRUE(awaitConverged(1, 0)) << ReadFile(box_.agentLog());

  fs::create_directories(box_.dir() / "marks");
  const path started = box_.dir() / "marks" / "hook-started", release = box_.dir() / "marks" / "hook-release";
  const std::vector<StateFile> v2 = VersionFiles(2, waitingHook(started, release));
  box_.WriteVersion(2, v2);
  publish(2);
  ASSERT_TRUE(box_.Await([&] { return fs::exists(started); })) << ReadFile(box_.agentLog());
  box_.StopControlPlane();
  WriteFile(release, "");

  box_.StartControlPlane();
  ASSERT_TRUE(awaitConverged(2, 0)) << ReadFile(box_.agentLog());
  expectAllChecks(v2);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(FaultRun, ChunkStreamsStallingPastThePerChunkLimitAreRetried) {
  box_.WriteVersion(1, VersionFiles(1));
  start("[Endpoint]\n\tPerChunkTimeoutSec = 1\n");
  // The first two streams of the large file stop sending for 3 s in the
  // middle; the server's side then goes on, into a call the agent gave up.
  auto stalls = std::make_shared<std::atomic<int>>(0);
  box_.cp().SetChunkHook([stalls](const std::string& method, size_t index) {
    if (method == "EdgeNodeFetchArtifactContent" && index == 5 && stalls->fetch_add(1) < 2) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return true;
  });
  publish(1);
  ASSERT_TRUE(awaitConverged(1, 0)) << ReadFile(box_.agentLog());
  EXPECT_GE(stalls->load(), 3);  // two stalled streams, then one that completed
  expectAllChecks(VersionFiles(1));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(FaultRun, StreamsCutInTheMiddleAreRetried) {
  box_.WriteVersion(1, VersionFiles(1));
  start();
  auto cuts = std::make_shared<std::atomic<int>>(0);
  box_.cp().SetChunkHook([cuts](const std::string& method, size_t index) {
    return !(method == "EdgeNodeFetchArtifactContent" && index == 7 && cuts->fetch_add(1) < 3);
  });
  publish(1);
  ASSERT_TRUE(awaitConverged(1, 0)) << ReadFile(box_.agentLog());
  EXPECT_GE(cuts->load(), 4);
  expectAllChecks(VersionFiles(1));

  // Cut on a version change too: the previous file stays whole until the
  // new one is complete.
  box_.cp().SetCutAfterBytes(6 * 4096);
  box_.WriteVersion(2, VersionFiles(2));
  publish(2);
  ASSERT_TRUE(box_.Await([&] { return calls(box_, "EdgeNodeFetchArtifactContent") >= 8; }));
  EXPECT_TRUE(ReadFile(at("srv/app/data.bin")) == LargeContent(1));
  box_.cp().SetCutAfterBytes(0);
  ASSERT_TRUE(awaitConverged(2, 0)) << ReadFile(box_.agentLog());
  expectAllChecks(VersionFiles(2));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(FaultRun, PushStreamClosedAgainAndAgain) {
  box_.WriteVersion(1, VersionFiles(1));
  start();
  publish(1);
  ASSERT_TRUE(awaitConverged(1, 0)) << ReadFile(box_.agentLog());

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const size_t opened = calls(box_, "EdgeNodePush");
    box_.cp().ClosePushStreams();
    ASSERT_TRUE(box_.Await([&] { return calls(box_, "EdgeNodePush") > opened && box_.cp().PushStreams() == 1; }))
        << ReadFile(box_.agentLog());
  }
  // Still one node, one process, and the next version arrives.
  EXPECT_EQ(box_.cp().Enrolments().size(), 1u);
  box_.WriteVersion(2, VersionFiles(2));
  publish(2);
  ASSERT_TRUE(awaitConverged(2, 0)) << ReadFile(box_.agentLog());
  expectAllChecks(VersionFiles(2));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(FaultRun, FailingTLSHandshakesUntilTheRightCertificateReturns) {
  box_.WriteVersion(1, VersionFiles(1));
  box_.StartControlPlane();
  box_.WriteConfig();
  box_.StopControlPlane();
  // Same address, a certificate from a CA the agent does not trust.
  box_.StartControlPlane(/*freshCA=*/true);
  box_.StartAgent(/*awaitSession=*/false);
  auto count = [&](const std::string& part) {
    std::vector<std::string> m = box_.Messages();
    return std::count_if(m.begin(), m.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  };
  // Two dials that failed.
  ASSERT_TRUE(box_.Await([&] { return count("The Varnok server is unreacheable!") >= 2; }))
      << ReadFile(box_.agentLog());
  EXPECT_EQ(count("connected"), 0);
  EXPECT_TRUE(box_.cp().Calls().empty());  // no call got through
  box_.StopControlPlane();

  box_.StartControlPlane();
  ASSERT_TRUE(box_.cp().AwaitPushStreams(1, e2e::kWaitLimit)) << ReadFile(box_.agentLog());
  publish(1);
  ASSERT_TRUE(awaitConverged(1, 0)) << ReadFile(box_.agentLog());
  expectAllChecks(VersionFiles(1));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(FaultRun, TokenQuotedInARefusalStaysOutOfTheLog) {
  box_.WriteVersion(1, VersionFiles(1));
  box_.StartControlPlane();
  // A control plane that quotes the request back in its refusals.
  box_.cp().FailNext("EdgeNodeSubscribe", 2, 7, fmt::format("enrolment token \"{}\" is not known", kToken));
  box_.WriteConfig();
  box_.StartAgent();
  EXPECT_EQ(calls(box_, "EdgeNodeSubscribe"), 3u);
  publish(1);
  ASSERT_TRUE(awaitConverged(1, 0)) << ReadFile(box_.agentLog());
  expectAllChecks(VersionFiles(1));
  // The refusals were logged, without the token.
  const std::string log = ReadFile(box_.agentLog());
  EXPECT_NE(log.find("is not known"), std::string::npos) << log;
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// What a writer killed while replacing a file leaves beside it goes with the
// file, when a later version removes the file: during an apply, and in the
// clean-up after a restart.
TEST_F(FaultRun, LeftoverOfAKilledReplacementGoesWithItsFile) {
  box_.WriteVersion(2, VersionFiles(2));
  start();
  publish(2);
  ASSERT_TRUE(awaitConverged(2, 0)) << ReadFile(box_.agentLog());
  const path leftover = box_.root() / "opt" / "app" / ".even.txt.varnok-tmp";
  WriteFile(leftover, "half of a new ev");

  // Version 3 has no even.txt: the apply removes it.
  box_.WriteVersion(3, VersionFiles(3));
  publish(3);
  ASSERT_TRUE(awaitConverged(3, 0)) << ReadFile(box_.agentLog());
  expectInstalled(VersionFiles(3));

  // Version 4 has it again; the agent is killed, and version 5 (without
  // it) comes after the restart: the clean-up of the previous run's files
  // removes it.
  box_.WriteVersion(4, VersionFiles(4));
  publish(4);
  ASSERT_TRUE(awaitConverged(4, 0)) << ReadFile(box_.agentLog());
  WriteFile(leftover, "half of a new ev");
  EXPECT_EQ(box_.StopAgent(SIGKILL).signal, SIGKILL);
  box_.WriteVersion(5, VersionFiles(5));
  (void)box_.cp().LoadState();
  box_.StartAgent();
  ASSERT_TRUE(awaitConverged(5, 0)) << ReadFile(box_.agentLog());
  expectAllChecks(VersionFiles(5));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(FaultRun, KilledAtRandomPointsOfASequenceOfUpdates) {
  const char* fixed = ::getenv("VARNOK_FAULT_SEED");
  const uint64_t seed = fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::printf("fault seed: %llu (VARNOK_FAULT_SEED repeats it)\n", static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  box_.WriteVersion(1, VersionFiles(1));
  start();
  constexpr uint64_t kVersions = 6;
  size_t reportsBefore = 0;  // the last version's reports by agents since killed
  for (uint64_t v = 1; v <= kVersions; ++v) {
    SCOPED_TRACE(fmt::format("version {}, seed {}", v, seed));
    box_.WriteVersion(v, VersionFiles(v));
    publish(v);
    // Anywhere from before the download to after the apply.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    EXPECT_EQ(box_.StopAgent(SIGKILL).signal, SIGKILL);
    reportsBefore = successes(kVersions);
    box_.StartAgent();
  }
  ASSERT_TRUE(awaitConverged(kVersions, reportsBefore)) << ReadFile(box_.agentLog());
  expectAllChecks(VersionFiles(kVersions));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(FaultRun, ManifestPathsPlaceNothingButTheFileItself) {
  // A directory outside the install root, reached through a symbolic link
  // inside it.
  const path outside = box_.dir() / "outside";
  fs::create_directories(outside);
  fs::create_directories(box_.root() / "links");
  fs::create_symlink(outside, box_.root() / "links" / "out");
  const std::vector<StateFile> files = {
      {.id = 11, .path = "a/b/../../dotdot.txt", .content = "dotdot\n", .resource = "r1"},
      {.id = 12, .path = "./c//d/./e.txt", .content = "dots and slashes\n", .resource = "r2"},
      {.id = 13, .path = "links/out/through-link.txt", .content = "through a link\n", .resource = "r3"},
      {.id = 14, .path = "../beside-root.txt", .content = "beside the root\n", .resource = "r4"},
  };
  box_.WriteVersion(1, files);
  start();
  publish(1);
  ASSERT_TRUE(awaitConverged(1, 0)) << ReadFile(box_.agentLog());

  EXPECT_EQ(ReadFile(box_.root() / "dotdot.txt"), "dotdot\n");
  EXPECT_EQ(ReadFile(box_.root() / "c" / "d" / "e.txt"), "dots and slashes\n");
  EXPECT_EQ(ReadFile(outside / "through-link.txt"), "through a link\n");
  EXPECT_EQ(ReadFile(box_.dir() / "beside-root.txt"), "beside the root\n");
  // Nothing else in the link's target, and nothing but the link and the
  // two files under the root.
  std::set<std::string> inOutside, inRoot;
  for (const auto& e : fs::recursive_directory_iterator(outside)) inOutside.insert(e.path().filename().string());
  EXPECT_EQ(inOutside, (std::set<std::string>{"through-link.txt"}));
  for (const auto& e : fs::recursive_directory_iterator(box_.root())) {
    if (!e.is_directory() || e.is_symlink()) inRoot.insert(e.path().lexically_relative(box_.root()).string());
  }
  EXPECT_EQ(inRoot, (std::set<std::string>{"dotdot.txt", "c/d/e.txt", "links/out"}));
  expectNoSecret();
  expectModes();
  expectConfined({outside, box_.dir() / "beside-root.txt"});
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::fault
