// The agent on a bad link to its control plane, seen from outside: a path
// that dies without a word, calls that are never answered, a control plane
// back with a new authority, or one the agent must not trust.
#include <signal.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/relay.h"
#include "e2e/sandbox.h"

namespace varnok::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class LinkTest : public ::testing::Test {
 protected:
  // One plain file whose content names the version.
  static std::vector<StateFile> version(uint64_t v) {
    return {{.id = 501, .path = "etc/link/version", .content = fmt::format("v{}\n", v), .resource = "config"}};
  }
  std::string installed() const { return ReadFile(box_.root() / "etc/link/version"); }

  void awaitApplied(uint64_t v, size_t skip = 0) {
    ASSERT_TRUE(box_.AwaitMessage(fmt::format("manifest version {} processing completed successfully", v), skip))
        << ReadFile(box_.agentLog());
  }

  // Waits until the control plane has seen `n` calls of `method`.
  bool awaitCalls(const std::string& method, size_t n) {
    return box_.Await([&] { return box_.cp().Calls(method).size() >= n; });
  }

  Sandbox box_;
};

// A path that stops passing anything, without closing (a NAT that forgot
// the mapping): the keepalive pings go unanswered, the agent gives the
// connection up, connects again and applies the version announced next.
TEST_F(LinkTest, FrozenLinkIsNoticedAndTheNextVersionApplied) {
  box_.tuneControlPlane = [](controlplane::Options& o) { o.min_ping_interval_ms = 1000; };
  box_.WriteVersion(1, version(1));
  box_.StartControlPlane();
  auto relay = controlplane::Relay::Start(box_.cp().port());
  ASSERT_TRUE(relay) << relay.error().message();
  box_.agentPort = (*relay)->port();
  box_.WriteConfig("[Endpoint]\n\tKeepaliveSec = 10\n\tKeepaliveTimeoutSec = 2\n");
  box_.StartAgent();
  box_.Announce(1);
  awaitApplied(1);

  ASSERT_EQ((*relay)->Freeze(), 1u);
  // The control plane still holds the dead stream; the agent's next one
  // comes through a new relayed connection.
  ASSERT_TRUE(awaitCalls("EdgeNodePush", 2)) << ReadFile(box_.agentLog());
  EXPECT_EQ((*relay)->Accepted(), 2u);
  const size_t before = box_.Messages().size();
  box_.WriteVersion(2, version(2));
  box_.Announce(2);
  awaitApplied(2, before);
  EXPECT_EQ(installed(), "v2\n");
  EXPECT_THAT(box_.Messages(), Contains("push stream ended"));
  relay->reset();  // the control plane hears of the frozen stream's end
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// The path dies without a word while the update downloads over it: the
// download's streams end (the pings go unanswered), the agent connects
// again, and the version is applied over the new connection.
TEST_F(LinkTest, FrozenLinkDuringADownloadEndsItAndTheUpdateRecovers) {
  box_.tuneControlPlane = [](controlplane::Options& o) { o.min_ping_interval_ms = 1000; };
  std::vector<StateFile> files;
  for (uint64_t id = 1; id <= 2; ++id) {
    files.push_back({.id = 600 + id,
                     .path = fmt::format("srv/frozen/file{}", id),
                     .content = std::string(16 * 512, static_cast<char>('a' + id)),
                     .resource = fmt::format("frozen{}", id)});
  }
  box_.WriteVersion(1, files);
  box_.StartControlPlane();
  auto relay = controlplane::Relay::Start(box_.cp().port());
  ASSERT_TRUE(relay) << relay.error().message();
  box_.agentPort = (*relay)->port();
  box_.WriteConfig("[Endpoint]\n\tKeepaliveSec = 10\n\tKeepaliveTimeoutSec = 2\n");
  box_.StartAgent();
  box_.cp().SetChunkSize(512);
  box_.cp().SetChunkPause(std::chrono::milliseconds(300));  // some 5 s per file
  box_.Announce(1);
  ASSERT_TRUE(box_.AwaitMessage("downloading artifacts for manifest version 1")) << ReadFile(box_.agentLog());
  ASSERT_TRUE(awaitCalls("EdgeNodeFetchArtifactContent", 1)) << ReadFile(box_.agentLog());
  ASSERT_EQ((*relay)->Freeze(), 1u);
  ASSERT_TRUE(awaitCalls("EdgeNodePush", 2)) << ReadFile(box_.agentLog());
  box_.cp().SetChunkPause(std::chrono::milliseconds(0));
  awaitApplied(1);
  EXPECT_EQ(ReadFile(box_.root() / "srv/frozen/file1"), std::string(16 * 512, 'b'));
  EXPECT_EQ(ReadFile(box_.root() / "srv/frozen/file2"), std::string(16 * 512, 'c'));
  relay->reset();
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// A facts upload never answered ends at the call limit, and the session
// starts over; once the control plane answers, the node runs.
TEST_F(LinkTest, StalledFactsUploadEndsAtItsLimitAndTheSessionStartsOver) {
  box_.WriteVersion(1, version(1));
  box_.StartControlPlane();
  box_.cp().SetStall("EdgeNodeFacts", true);
  box_.WriteConfig("[Endpoint]\n\tGrpcCallTimeoutSec = 2\n");
  box_.StartAgent(false);
  ASSERT_TRUE(awaitCalls("EdgeNodeFacts", 2)) << ReadFile(box_.agentLog());
  EXPECT_THAT(box_.Messages(), Contains("failed to update facts"));
  box_.cp().SetStall("EdgeNodeFacts", false);
  ASSERT_TRUE(box_.Await([&] { return box_.cp().PushStreams() == 1; })) << ReadFile(box_.agentLog());
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// A finalisation never answered after DELETE ends at the call limit: the
// identity goes and the agent ends, as when the call fails.
TEST_F(LinkTest, StalledFinalizeEndsAtItsLimitAndTheNodeIsRemoved) {
  box_.WriteVersion(1, version(1));
  box_.StartControlPlane();
  box_.WriteConfig("[Endpoint]\n\tGrpcCallTimeoutSec = 2\n");
  box_.StartAgent();
  box_.Announce(1);
  awaitApplied(1);
  box_.cp().SetStall("EdgeNodeFinalizeSession", true);
  box_.cp().Push(controlplane::kPushDelete, 0);
  osutil::Exit exit = box_.WaitAgent();
  EXPECT_EQ(exit.code, 0) << exit.String() << ReadFile(box_.agentLog());
  EXPECT_EQ(box_.cp().Calls("EdgeNodeFinalizeSession").size(), 1u);
  EXPECT_THAT(box_.Messages(),
              Contains("An error has occurred when trying to delete node from Server! Finalize failed"));
  EXPECT_FALSE(fs::exists(box_.dir() / "identity" / "hashid"));
  EXPECT_FALSE(fs::exists(box_.dir() / "identity" / "client.key"));
}

// The control plane restarts with a new authority while the agent is in
// the middle of its challenge; once the CA file is replaced, the agent
// connects again (reading the file afresh) instead of asking for
// challenges on a connection that can no longer be made.
TEST_F(LinkTest, ControlPlaneBackWithANewAuthorityIsTrustedOnceTheCaFileIsReplaced) {
  box_.WriteVersion(1, version(1));
  box_.StartControlPlane();
  box_.cp().SetStall("EdgeNodeGetChallenge", true);
  box_.WriteConfig();
  box_.StartAgent(false);
  ASSERT_TRUE(awaitCalls("EdgeNodeGetChallenge", 1)) << ReadFile(box_.agentLog());
  box_.StopControlPlane();
  box_.StartControlPlane(true);  // same port, a CA the agent does not trust yet
  fs::copy_file(box_.cp().ca_file(), box_.caFile(), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(box_.Await([&] { return box_.cp().PushStreams() == 1; })) << ReadFile(box_.agentLog());
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(installed(), "v1\n");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// A control plane whose certificate the agent must not trust: the agent's
// error names the handshake's cause, and the runtime's own words come as
// the agent's JSON lines, never as plain text.
TEST_F(LinkTest, UntrustedControlPlaneIsNamedAndEveryLineIsJSON) {
  box_.StartControlPlane();
  box_.WriteConfig("[Endpoint]\n\tConnectRetryMaxSec = 1\n");
  box_.StopControlPlane();
  box_.StartControlPlane(true);
  box_.StartAgent(false);
  const std::string unreachable =
      "An error has occurred when trying to start Varnok agent! The Varnok server is unreacheable! Verify your "
      "internet connection to 127.0.0.1! Will try to reconnect in 1 seconds";
  ASSERT_TRUE(box_.Await([&] {
    const std::vector<std::string> messages = box_.Messages();
    return std::count(messages.begin(), messages.end(), unreachable) >= 2;
  })) << ReadFile(box_.agentLog());
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);

  bool named = false;
  for (const std::string& line : Lines(ReadFile(box_.agentLog()))) {
    SCOPED_TRACE(line);
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object());
    if (j.value("message", "") == unreachable) {
      EXPECT_THAT(j.value("error", ""), HasSubstr("certificate verify failed"));
      named = true;
    }
  }
  EXPECT_TRUE(named);
}

// A control plane that lost its store no longer knows the node's hash ID:
// the node drops it and enrols again with its token, instead of asking for
// challenges for ever.
TEST_F(LinkTest, NodeTheControlPlaneForgotEnrolsAgain) {
  box_.WriteVersion(1, version(1));
  box_.StartControlPlane();
  box_.WriteConfig();
  box_.StartAgent();
  EXPECT_EQ(box_.cp().Calls("EdgeNodeSubscribe").size(), 1u);
  box_.StopAgent(SIGTERM);
  box_.StopControlPlane();
  box_.tuneControlPlane = [](controlplane::Options& o) { o.known_nodes_only = true; };
  box_.StartControlPlane();
  box_.StartAgent();
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(box_.cp().Calls("EdgeNodeSubscribe").size(), 1u);  // this control plane's first
  EXPECT_THAT(box_.Messages(), Contains(HasSubstr("; enrolling again")));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e
