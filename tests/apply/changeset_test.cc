/*
 * Runs the functions that write the changeset files and the start-up flag and that close traces,
 * against an ArtifactManager working in a temporary directory, then reads back the files and the
 * trace lines sent. A test declares artifacts through Target and Removed, which add rows to the
 * fixture and rebuild the manager's version state, and then calls the function under test. The
 * manager holds pointers to the fixture's cfg_ and traces_ and shares sender_, so a test can
 * change a path or plant a tracer after SetUp and the manager sees it.
 */
#include "apply/changeset.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifactmanager/artifactmanager.h"
#include "testutil/am_test_util.h"
#include "testutil/version_builder.h"
#include "tracer/tracer.h"

namespace varnok::artifactmanager {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::StartsWith;

// Records every trace line sent to the control plane.
class RecordingSender final : public tracer::TraceSender {
 public:
  base::Error SendTrace(const base::ContextPtr&, std::string_view line) override {
    // Guards lines_, so that a send on another thread can overlap with Lines().
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  // Returns a copy, which the caller can walk through without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Splits at tabs and keeps empty fields, so positions stay fixed: "a\t\tb" gives "a", "", "b". An
// empty line gives one empty field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // For the last field `tab` is npos, and npos - start is a count larger than what is left,
    // which substr cuts to the end of the line.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}
// Zero-based positions among the 17 fields of a trace line. A change in the line's layout must be
// followed here.
constexpr size_t kSpanField = 5;
constexpr size_t kParentField = 6;
constexpr size_t kMessageField = 14;

// The newlines are dropped and a final one adds no empty element, so an empty file gives an empty
// vector. A last line without a newline still counts.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream ss(ReadFile(path));
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A failed stat for whatever reason reads as absent, and since stat follows links, so does a
// dangling link.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class ChangesetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask belongs to the whole process. It is fixed here so that file modes are predictable,
    // and put back in TearDown even when a test has set its own.
    oldMask_ = ::umask(022);
    dir_ = TempDir();
    cfg_.Stage.DirPath = dir_ + "/";
    cfg_.Stage.ChangesetAddPath = dir_ + "/add";
    cfg_.Stage.ChangesetRemovePath = dir_ + "/rm";
    cfg_.Stage.StartupFlagPath = dir_ + "/flag";
    cfg_.TraceServer.TraceTTL = 60;
    Deps deps = QuietDeps(clock_, &cfg_);
    // Lets a test plant a tracer before the call and look one up afterwards.
    deps.traces = &traces_;
    am_ = New(std::make_shared<FakeConn>(), dir_ + "/", "", base::Seconds(60), 1, std::move(deps));
    am_->SetTraceSender(sender_);
    am_->SetStartTime(clock_.Now());
  }
  void TearDown() override {
    // The manager goes first, while its stage directory still exists.
    am_.reset();
    std::filesystem::remove_all(dir_);
    ::umask(oldMask_);
  }

  // A decoded record for `id` and its meta in the target (or current)
  // version, with these flags and trace context.
  // The state is built again from every row so far, through the version
  // builder: the current version, the target of version 2 that lacks the
  // removed artifacts, the kept records, then the decoded ones.
  void Target(uint64_t id, const std::string& path, uint8_t flags = metaFlag::isNew, TraceContextPtr trace = nullptr) {
    // The trace is moved into the row. A test that wants to see what becomes of the context keeps
    // its own pointer to it, as `traced` does in the first test.
    targetRows_.push_back({id, "s" + std::to_string(id), flags, std::move(trace)});
    decoded_.push_back(Record(id, path));
    Rebuild();
  }
  // `decoded` and `kept` choose where the removed artifact's record can be found. With both false
  // it has no record at all, though its row is still in the current version.
  void Removed(uint64_t id, const std::string& path, bool decoded = true, bool kept = false) {
    currentRows_.push_back({id, "s" + std::to_string(id)});
    if (decoded) decoded_.push_back(Record(id, path));
    if (kept) kept_.push_back(Record(id, path));
    Rebuild();
  }
  // A failed ASSERT here returns from Rebuild alone: the test that called Target or Removed is
  // marked as failed but runs on.
  void Rebuild() {
    VersionState& vs = am_->state();
    ASSERT_FALSE(AddToCurrent(vs, currentRows_));
    ASSERT_FALSE(BuildTarget(vs, 2, targetRows_, /*markRemovals=*/!currentRows_.empty()));
    for (const ArtifactPtr& r : kept_) Keep(vs, r);
    for (const ArtifactPtr& r : decoded_) vs.keepDecoded(r);
  }
  std::vector<MetaRow> currentRows_, targetRows_;
  std::vector<ArtifactPtr> decoded_, kept_;
  // Each artifact gets a resource of its own, with the same ID.
  static ArtifactPtr Record(uint64_t id, const std::string& path) {
    ArtifactPtr a = makeArtifact(path);
    a->ID = id;
    a->ResourceID = id;
    a->Resource = makeResource(Resource{"text/plain", "0644", "", "", {}});
    return a;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& l : sender_->Lines()) out.push_back(Fields(l)[kMessageField]);
    return out;
  }

  mode_t oldMask_ = 022;
  base::ManualClock clock_;
  tracer::TraceManager traces_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  config::Config cfg_;
  std::string dir_;
  // Declared last, so that it is destroyed before cfg_ and traces_, to which it holds pointers.
  std::unique_ptr<ArtifactManager> am_;
};

// A plain entry is the bare path, a traced one is path:trace:span:client. Artifact 3 has an empty
// span and client, which are filled with "000000" and "0000"; artifact 4 keeps "cpspan" and
// "client-b".
TEST_F(ChangesetTest, PlainAndTracedEntries) {
  Target(1, "/opt/plain");
  Target(2, "/opt/unchanged", 0);  // not new, changed or reused: not listed
  TraceContextPtr traced = makeTrace("trace-a", "", "");
  Target(3, "/opt/traced", metaFlag::isNew, traced);
  Target(4, "/opt/changed", metaFlag::hasChanged, makeTrace("trace-b", "cpspan", "client-b"));
  // The commit-log decoding left the agent's span ID for artifact 4.
  auto tr = tracer::NewTracer(1, "trace-b", 1, "client-b", nullptr, clock_);
  // Span IDs are remembered by artifact ID. The event for artifact 4 must carry this one as its
  // own span and the context's "cpspan" as its parent.
  tr->SetKeySpanID(4, "agentspan4");
  traces_.SetTrace("trace-b", tr);
  Removed(9, "/opt/gone");

  ASSERT_FALSE(generateChangesetFile(*am_));
  EXPECT_THAT(FileLines(cfg_.Stage.ChangesetAddPath),
              UnorderedElementsAre("/opt/plain", "/opt/traced:trace-a:000000:0000",
                                   "/opt/changed:trace-b:cpspan:client-b"));
  EXPECT_THAT(FileLines(cfg_.Stage.ChangesetRemovePath), ElementsAre("/opt/gone"));
  // The replacements are kept in the meta.
  EXPECT_EQ(traced->spanId, "000000");
  EXPECT_EQ(traced->clientId, "0000");
  // The state's meta shares the context with `traced`, so both show the filled-in values.
  EXPECT_EQ(am_->state().targetMeta(3)->spanId(), "000000");

  // One event per traced entry reaches the control plane; START and END do not.
  EXPECT_THAT(Messages(), ElementsAre("Changeset Add", "Changeset Add"));
  for (const std::string& line : sender_->Lines()) {
    std::vector<std::string> f = Fields(line);
    ASSERT_EQ(f.size(), 17u);
    // Field 3 is the trace ID. The spans are checked for trace-b alone, because the tracer of
    // trace-a is created during the call and its span is not known here.
    if (f[3] == "trace-b") {
      EXPECT_EQ(f[kSpanField], "agentspan4");  // the span opened when the action was read
      EXPECT_EQ(f[kParentField], "cpspan");
    }
  }
  EXPECT_TRUE(am_->GetTraceCache().Has("trace-a"));
  EXPECT_TRUE(am_->GetTraceCache().Has("trace-b"));
  EXPECT_NE(traces_.GetTrace("trace-a"), nullptr);  // created for the entry
}

// The three removals follow the lookup of a record: artifact 1 has a decoded one, artifact 2 only
// a kept one, artifact 3 neither. A missing record costs that one entry and does not fail the
// call.
TEST_F(ChangesetTest, RemovalOnlyUpdateAndRecordFallbacks) {
  LogCapture logs;
  Removed(1, "/opt/one");
  Removed(2, "/opt/two", false, true);  // stage files were gone: the kept record serves
  Removed(3, "/opt/three", false, false);
  ASSERT_FALSE(generateChangesetFile(*am_));
  EXPECT_EQ(ReadFile(cfg_.Stage.ChangesetAddPath), "");
  EXPECT_THAT(FileLines(cfg_.Stage.ChangesetRemovePath), UnorderedElementsAre("/opt/one", "/opt/two"));
  EXPECT_EQ(logs.Count("artifact 2 using keepDecodedArtifacts fallback (file was corrupted/missing during decode)"),
            1u);
  EXPECT_EQ(logs.Count("artifact 3 not found in decodedArtifacts or keepDecodedArtifacts - skipping changeset entry"),
            1u);

  ASSERT_FALSE(deleteChangesetFiles(*am_));
  EXPECT_FALSE(Exists(cfg_.Stage.ChangesetAddPath));
  EXPECT_FALSE(Exists(cfg_.Stage.ChangesetRemovePath));
  ASSERT_FALSE(deleteChangesetFiles(*am_));  // already gone: nothing to report
  EXPECT_EQ(logs.Count("failed to remove manifest changeset-add file"), 0u);
}

// Neither artifact carries a trace, yet the call needs the sender: without it the call fails
// before an entry is written, and the remove file is not even created.
TEST_F(ChangesetTest, WithoutTheControlPlaneClientNothingIsListed) {
  am_->SetTraceSender(nullptr);
  Target(1, "/opt/plain");
  Removed(2, "/opt/gone");
  base::Error err = generateChangesetFile(*am_);
  EXPECT_EQ(err.message(), "failed to get gRPC client connection");
  EXPECT_EQ(ReadFile(cfg_.Stage.ChangesetAddPath), "");
  EXPECT_FALSE(Exists(cfg_.Stage.ChangesetRemovePath));
  EXPECT_EQ(close_traces(*am_).message(), "failed to get gRPC client connection");
}

// The add file is written first. Its directory does not exist, so opening it gives ENOENT and the
// call ends there, although a removal is waiting to be listed.
TEST_F(ChangesetTest, AddFileThatCannotBeCreatedLeavesTheRemoveFileUnwritten) {
  cfg_.Stage.ChangesetAddPath = dir_ + "/missing/add";
  Removed(2, "/opt/gone");
  base::Error err = generateChangesetFile(*am_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_FALSE(Exists(cfg_.Stage.ChangesetRemovePath));
}

TEST_F(ChangesetTest, StartupOrphansAreAppendedAfterTheRegularEntries) {
  LogCapture logs;
  // An empty list is a success and needs no remove file.
  ASSERT_FALSE(addToChangesetDeleteFile(*am_));
  EXPECT_EQ(logs.Count("removed artifact list has no elements to save"), 1u);

  am_->state().noteRemovedPath(FilePath("/old/x"));
  am_->state().noteRemovedPath(FilePath("/old/y"));
  base::Error err = addToChangesetDeleteFile(*am_);  // no remove file: not created here
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ENOENT);
  // After a failure the paths stay in the list, so a later call can still write them.
  EXPECT_EQ(RemovedPaths(am_->state()).size(), 2u);

  Removed(1, "/opt/one");
  // Must come before the append, which opens the remove file but does not create it.
  ASSERT_FALSE(generateChangesetFile(*am_));
  ASSERT_FALSE(addToChangesetDeleteFile(*am_));
  std::vector<std::string> lines = FileLines(cfg_.Stage.ChangesetRemovePath);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "/opt/one");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()), UnorderedElementsAre("/old/x", "/old/y"));
  // The list is emptied once the paths have been written, in contrast to the failed call above.
  EXPECT_THAT(RemovedPaths(am_->state()), IsEmpty());
}

// Many start-up orphans fill the write buffer several times over; every
// path is written once and leaves the list.
TEST_F(ChangesetTest, TwentyThousandStartupOrphansAreAllAppended) {
  // Each path is 51 characters, 52 with its newline, so the appended text comes to 1,040,000
  // bytes.
  constexpr size_t kOrphans = 20'000;
  std::set<std::string> want;
  for (size_t i = 0; i < kOrphans; ++i) {
    std::string path = fmt::format("/srv/old/application/data/orphaned-file-{:06}.conf", i);
    am_->state().noteRemovedPath(FilePath(path));
    // The move comes last because it may leave `path` empty.
    want.insert(std::move(path));
  }
  // There is no removal to list, so this leaves an empty remove file and the orphans are its whole
  // content.
  ASSERT_FALSE(generateChangesetFile(*am_));
  ASSERT_FALSE(addToChangesetDeleteFile(*am_));
  std::vector<std::string> lines = FileLines(cfg_.Stage.ChangesetRemovePath);
  // The line count catches a path written twice, which the comparison of sets below would hide.
  EXPECT_EQ(lines.size(), kOrphans);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), want);
  EXPECT_THAT(RemovedPaths(am_->state()), IsEmpty());
}

TEST_F(ChangesetTest, StartupFlagOnlyAtTheFirstApplication) {
  // Version 4 is applied without any artifact. The version alone tells that this is not the first
  // application, so no flag is written and the call still succeeds.
  ASSERT_FALSE(AddToCurrent(am_->state(), {}, 4));
  ASSERT_FALSE(generateStartupFlagFile(*am_));
  EXPECT_FALSE(Exists(cfg_.Stage.StartupFlagPath));

  am_->state().forgetAll();  // the recovery reset: no version applied
  ::umask(0);
  ASSERT_FALSE(generateStartupFlagFile(*am_));
  // With the mask at 0, nothing but the mode given by the code can clear the write bits of group
  // and others.
  EXPECT_EQ(Perm(cfg_.Stage.StartupFlagPath), 0644u);

  // An existing flag is neither truncated nor given other bits.
  WriteFile(cfg_.Stage.StartupFlagPath, "kept");
  // A mode other than 0644, so that a reset of the mode would show.
  ASSERT_EQ(::chmod(cfg_.Stage.StartupFlagPath.c_str(), 0600), 0);
  ASSERT_FALSE(generateStartupFlagFile(*am_));
  EXPECT_EQ(ReadFile(cfg_.Stage.StartupFlagPath), "kept");
  EXPECT_EQ(Perm(cfg_.Stage.StartupFlagPath), 0600u);

  ASSERT_FALSE(deleteStartupFlagFile(*am_));
  EXPECT_FALSE(Exists(cfg_.Stage.StartupFlagPath));
}

// The two masks err in opposite directions: 0 lets through any extra bit asked for at creation,
// while 077 would cut 0644 down to 0600.
TEST_F(ChangesetTest, BookkeepingFilesGet0644WhateverTheMask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // Both files must go before each pass; otherwise the second would meet files made under the
    // first mask.
    std::filesystem::remove(cfg_.Stage.ChangesetAddPath);
    std::filesystem::remove(cfg_.Stage.ChangesetRemovePath);
    ::umask(mask);
    Target(1, "/opt/plain");
    ASSERT_FALSE(generateChangesetFile(*am_));
    EXPECT_EQ(Perm(cfg_.Stage.ChangesetAddPath), 0644u);
    EXPECT_EQ(Perm(cfg_.Stage.ChangesetRemovePath), 0644u);
  }
  // An existing file is replaced by a new one: 0644 again, new content.
  ASSERT_EQ(::chmod(cfg_.Stage.ChangesetAddPath.c_str(), 0666), 0);
  // Without a target there is nothing to add, so an empty file proves that the old "/opt/plain"
  // line is gone.
  am_->state().dropTarget();
  ASSERT_FALSE(generateChangesetFile(*am_));
  EXPECT_EQ(Perm(cfg_.Stage.ChangesetAddPath), 0644u);
  EXPECT_EQ(ReadFile(cfg_.Stage.ChangesetAddPath), "");
}

// Three artifacts share trace-x and a fourth has no trace. Closing must send one pair of events
// for the trace, not one per artifact.
TEST_F(ChangesetTest, EachTraceIsFinishedOnce) {
  for (uint64_t id : {1, 2, 3}) {
    Target(id, "/opt/f" + std::to_string(id), metaFlag::isNew, makeTrace("trace-x", "cpspan", "client-x"));
  }
  Target(4, "/opt/untraced");
  auto tr = tracer::NewTracer(1, "trace-x", 1, "client-x", nullptr, clock_);
  // Different spans tell which of the three finished the trace. The test leaves that choice open
  // and reads it from the line that was sent.
  for (uint64_t id : {1, 2, 3}) tr->SetKeySpanID(id, "agentspan" + std::to_string(id));
  traces_.SetTrace("trace-x", tr);

  ASSERT_FALSE(close_traces(*am_));
  EXPECT_THAT(Messages(), ElementsAre("Finished manifest application", "END"));
  std::vector<std::string> lines = sender_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string span = Fields(lines[0])[kSpanField];
  EXPECT_THAT(span, StartsWith("agentspan"));
  // Both events belong to the same span, that of the artifact that finished the trace.
  EXPECT_EQ(Fields(lines[1])[kSpanField], span);
  EXPECT_EQ(traces_.GetTrace("trace-x"), nullptr);
  // The remembered span of the artifact that finished the trace is forgotten.
  const uint64_t finisher = std::stoull(span.substr(std::string("agentspan").size()));
  // `tr` keeps the tracer alive after the trace manager has dropped it, so it can still be asked.
  EXPECT_EQ(tr->GetKeySpanID(finisher), "");

  ASSERT_FALSE(close_traces(*am_));  // nothing held any more
  // The sender's lines are never cleared, so an unchanged count means that the second call sent
  // nothing.
  EXPECT_EQ(sender_->Lines().size(), 2u);
}

}  // namespace
}  // namespace varnok::artifactmanager
