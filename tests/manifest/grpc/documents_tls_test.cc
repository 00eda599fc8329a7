// The manifest documents and the sync feedback through the real session
// client, against the local control plane over TLS on loopback.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "grpcclient/client.h"
#include "manifest/coordinator.h"
#include "manifest/documents.h"
#include "manifest/fakes.h"
#include "manifest/fsm_manifest.h"
#include "manifest/grpc_conn.h"

namespace varnok::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace varnok::manifest::testing;

// Builds the whole chain for each test: a control plane, a client connected to it, and a fake
// artifact manager whose journal shows what the decoded documents asked for.
class DocumentsTLSTest : public ::testing::Test {
 protected:
  // The control plane has to start first, since the client's port and CA file are read from it.
  void SetUp() override {
    controlplane::Options o;
    o.tls_dir = dir_.path() + "/tls";
    o.chunk_size = 16;  // documents arrive in many chunks
    o.require_session = false;
    auto cp = controlplane::ControlPlane::Start(o);
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    grpcclient::Options opts;
    opts.Address = "127.0.0.1";
    opts.Port = std::to_string(cp_->port());
    opts.CaFile = cp_->ca_file();
    opts.ConnectTimeoutSec = 10;
    client_ = std::make_unique<grpcclient::Client>(opts, base::RealClock());
    ASSERT_FALSE(client_->Connect(base::Background()));
    conn_ = std::make_shared<ClientConn>(*client_);
    am_ = std::make_shared<FakeArtifactManager>(journal_);
  }
  void TearDown() override {
    // The client goes first, while the control plane it is connected to still exists.
    client_.reset();
    cp_.reset();
  }

  // Each call builds a new Documents over the same connection, artifact manager and flag. The
  // address given here is the one quoted in the "verify your internet connection to" errors.
  Documents Docs() {
    return Documents(*conn_, *am_, DocumentSettings{"127.0.0.1", config::LocationConfig{}}, base::RealClock(),
                     traces_, requestFull_);
  }

  // Declared first and so destroyed last, after the objects that use files below it. The journal
  // likewise precedes the artifact manager, which keeps a reference to it.
  TempDir dir_;
  LogCapture logs_;
  Journal journal_;
  std::unique_ptr<controlplane::ControlPlane> cp_;
  std::unique_ptr<grpcclient::Client> client_;
  std::shared_ptr<ClientConn> conn_;
  std::shared_ptr<FakeArtifactManager> am_;
  tracer::TraceManager traces_;
  std::atomic<bool> requestFull_{false};
};

TEST_F(DocumentsTLSTest, FullManifest) {
  // The document is 79 characters long, so with a chunk size of 16 it has to be put together from
  // several chunks before it can be parsed.
  cp_->SetManifest(5, R"({"version":5,"artifacts":[{"id":1,"signature":"aa"},{"id":2,"signature":"bb"}]})");
  Documents docs = Docs();
  base::Result<uint64_t> got = docs.fetchManifest(base::Background(), 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 5u);
  EXPECT_THAT(journal_.Calls(), ElementsAre("AddArtifact(5,1,aa)", "AddArtifact(5,2,bb)"));

  // Version 9 was never set. The error must carry both the client-side wrapping and the control
  // plane's own text.
  got = docs.fetchManifest(base::Background(), 9);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("fetch manifest failed: verify your internet connection to 127.0.0.1 - "));
  EXPECT_THAT(got.error().message(), HasSubstr("manifest version 9 not found"));
}

// Documents past their bound are refused while they arrive: the client
// stops receiving at the bound, and the target is left as it was.
TEST_F(DocumentsTLSTest, DocumentsLargerThanTheirBoundAreRefusedWhileTheyArrive) {
  const std::string padding(4 * 1024 * 1024, ' ');  // 262144 chunks of 16 bytes
  cp_->SetManifest(5, R"({"version":5,"artifacts":[{"id":1,"signature":"aa"}]})" + padding);
  cp_->SetCommitLog(4, R"([{"version":5,"artifactactions":[{"id":1,"signature":"a","action":"A"}]}])" + padding);
  std::atomic<size_t> chunks{0};
  cp_->SetChunkHook([&](const std::string&, size_t) {
    ++chunks;
    return true;
  });
  DocumentSettings settings{"127.0.0.1", config::LocationConfig{}, 4096, 4096};
  Documents docs(*conn_, *am_, settings, base::RealClock(), traces_, requestFull_);

  base::Result<uint64_t> got = docs.fetchManifest(base::Background(), 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "fetch manifest failed: manifest is larger than 4096 bytes (Services.MaxManifestBytes)");
  // Some chunks are in flight when the call is cancelled (the transport's
  // window), far from all of them.
  EXPECT_LT(chunks.load(), 131072u);

  chunks = 0;
  CommitLogFetch log = docs.fetchManifestCommitLog(base::Background(), 4, 5);
  EXPECT_EQ(log.err.message(),
            "fetch manifest commit log failed: commit log is larger than 4096 bytes (Services.MaxCommitLogBytes)");
  EXPECT_LT(chunks.load(), 131072u);
  EXPECT_TRUE(journal_.Calls().empty());

  // At the bound itself a document is taken.
  cp_->SetManifest(6, R"({"version":6,"artifacts":[]})" + std::string(4096 - 28, ' '));
  got = docs.fetchManifest(base::Background(), 6);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 6u);
}

TEST_F(DocumentsTLSTest, TracedCommitLogReportsToTheControlPlane) {
  const std::string trace = R"("TraceContext":{"client-id":"cp","trace-id":"4bf92f3577b34da6a3ce929d0e0e4736",)"
                            R"("span-id":"00f067aa0ba902b7","trace-flags":1})";
  // Two versions, 5 and 6, with one action each. Both carry the same trace id, which puts their
  // trace lines into one trace.
  cp_->SetCommitLog(4, R"([{"version":5,"artifactactions":[{"id":11,"signature":"s","action":"A",)" + trace +
                           R"(}]},{"version":6,"artifactactions":[{"id":12,"action":"D",)" + trace + R"(}]}])");
  Documents docs = Docs();
  CommitLogFetch got = docs.fetchManifestCommitLog(base::Background(), 4, 6);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.lastVersion, 6u);
  // More than 16 received shows that the count covers more than the first chunk.
  EXPECT_GT(got.received, 16u);
  // Both actions are filed under the last version, 6, although artifact 11 was listed under 5. The
  // removal has no signature, hence the empty third argument.
  EXPECT_THAT(journal_.Calls(), ElementsAre("SetTargetVersionBase", "SetStartTime", "AddArtifact(6,11,s)",
                                            "DelArtifactCommitLog(6,12,)"));
  // The lines are sent by the session client's trace thread, one call after
  // the other (one trace).
  std::vector<std::string> traces;
  // Polls for at most 1000 times 10 ms, about ten seconds, and stops as soon as five lines have
  // arrived.
  for (int i = 0; i < 1000 && traces.size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    traces = cp_->Traces();
  }
  ASSERT_EQ(traces.size(), 5u);
  EXPECT_THAT(traces[0], HasSubstr("\torchestrator.client\t"));
  EXPECT_THAT(traces[1], HasSubstr("\tSet to add\tINFO\t"));
  EXPECT_THAT(traces[3], HasSubstr("\tSet to remove\tINFO\t"));

  // No commit log after version 6: the session client's error is wrapped.
  got = docs.fetchManifestCommitLog(base::Background(), 6, 7);
  EXPECT_THAT(got.err.message(),
              HasSubstr("fetch manifest commit log failed: verify your internet connection to 127.0.0.1 - "));
}

TEST_F(DocumentsTLSTest, CommitLogUpdateSendsTheSyncFeedback) {
  config::Config cfg;
  cfg.Stage.DirPath = dir_.path();
  cfg.Services.CommitLogEnabled = true;
  cp_->SetCommitLog(4, R"([{"version":5,"artifactactions":[{"id":1,"signature":"a","action":"A"}]}])");
  // The random source, the recorder and the memory hook keep their defaults, as this path does not
  // back off.
  ManifestDeps deps;
  deps.clock = &base::RealClock();
  deps.config = &cfg;
  deps.traces = &traces_;
  Manifest m(conn_, am_, deps);
  // A current version other than 0 lets the update use the commit log stored under 4.
  m.setCurrentVersion(4);
  ASSERT_TRUE(m.claimMarker(5));
  m.VersionUpdate(base::Background(), 5);
  EXPECT_EQ(m.currentVersion(), 5u);
  // Read from the control plane's side, which proves that the feedback really crossed the
  // connection.
  EXPECT_THAT(cp_->Feedback(), ElementsAre(5u));
  EXPECT_TRUE(logs_.Has("info", "apply manifest commit log 5 finished"));

  // The state machine drives the coordinator through its own interface.
  FsmManifest fsm(m);
  EXPECT_EQ(fsm.GetNotificationChannel(), m.GetNotificationChannel());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the handler returns its ending error instead of waiting for a
  // push.
  cancel();
  EXPECT_EQ(fsm.HandlePushNotifications(ctx).message(), "push receiving ended");
}

}  // namespace
}  // namespace varnok::manifest
