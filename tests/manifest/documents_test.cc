/*
 * Exercises Documents, which fetches and decodes full manifests and commit logs and turns them
 * into calls on an artifact manager. Fake connections serve the JSON, a shared journal records
 * connection and artifact manager calls in order, and the tests compare returned versions, exact
 * error texts, log lines and that journal. The decode methods are driven directly with text, while
 * the fetch methods add the transport step and wrap failures with the configured address. A
 * recurring rule is that a document which fails to decode leaves the target untouched, whereas a
 * version gap found while applying a commit log keeps the changes made before it.
 */
#include "manifest/documents.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_depth.h"
#include "manifest/fakes.h"
#include "manifest/json_stream.h"
#include "testutil/stack.h"

namespace varnok::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace varnok::manifest::testing;

// Splits on tabs and keeps empty fields, so "a\t\tb" yields "a", "" and "b", and an empty line
// yields one empty field. Field positions in a trace line therefore stay fixed even when a value
// is blank.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // On the last field tab is npos, and npos - start is still a huge count, which substr clamps
    // to the end of the string.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Wires one Documents to fakes that write to the same journal. Members are constructed in
// declaration order, not in the order of the initializer list, so journal_ has to stay above conn_
// and am_, and docs_ has to stay last because it is built from the members before it.
class DocumentsTest : public ::testing::Test {
 protected:
  DocumentsTest() : conn_(journal_), am_(journal_), docs_(conn_, am_, Settings(), clock_, traces_, requestFull_) {}

  static DocumentSettings Settings() {
    DocumentSettings s;
    s.address = "cp.example";
    // The city and the other names here come back in the location attributes test and in the last
    // field of a trace line, and the address appears in the wrapped fetch errors, so changing them
    // breaks those expectations.
    s.location = config::LocationConfig{"eu-west-1", "Europe", "Ireland", "Dublin"};
    return s;
  }

  // The artifact-manager calls, without the progress and start-time ones.
  std::vector<std::string> TargetCalls() {
    std::vector<std::string> out;
    for (auto& c : journal_.Calls()) {
      // Matching is by prefix for additions and deletions and by whole name for the base call. A
      // new journal entry starting with "Add" or "Del" would show up in the lists that tests
      // compare exactly.
      if (c.rfind("Add", 0) == 0 || c.rfind("Del", 0) == 0 || c == "SetTargetVersionBase") out.push_back(c);
    }
    return out;
  }

  LogCapture logs_;
  Journal journal_;
  FakeConn conn_;
  FakeArtifactManager am_;
  base::ManualClock clock_;
  tracer::TraceManager traces_;
  // Raised when an empty commit log array arrives although a newer version was announced; it asks
  // for a full manifest without reporting an error.
  std::atomic<bool> requestFull_{false};
  Documents docs_;
};

// --- full manifest -----------------------------------------------------------------

TEST_F(DocumentsTest, FullManifestDecodingFollowsGoRules) {
  struct Case {
    std::string name;
    std::string doc;
    // The version the push notification announced. It may differ from the one in the document, and
    // the document's version is the one expected back and in the calls: the null fields row
    // announces 5, carries 4 and expects 4.
    uint64_t notified;
    std::string error;  // empty: success
    uint64_t version;
    std::vector<std::string> adds;
  };
  // Two things follow from the rows taken together. Additions carry the document's version even
  // when that key comes after the artifacts, so they have to wait until the document is read. For
  // the same reason a bad second element leaves no trace of a good first one. The largest version,
  // 18446744073709551615, is accepted and one more is an error. The literal before "d" is split
  // because a hex escape would otherwise take the d as another digit.
  const std::vector<Case> cases = {
      {"plain", R"({"version":10,"artifacts":[{"id":1,"signature":"s1"},{"id":2,"signature":"s2"}]})", 10, "", 10,
       {"AddArtifact(10,1,s1)", "AddArtifact(10,2,s2)"}},
      {"version after the artifacts", R"({"artifacts":[{"signature":"s1","id":1}],"version":4})", 4, "", 4,
       {"AddArtifact(4,1,s1)"}},
      {"keys in any letter case", R"({"VERSION":3,"Artifacts":[{"ID":1,"SignaTure":"a"}]})", 3, "", 3,
       {"AddArtifact(3,1,a)"}},
      {"long s folds like Go, dotted I does not", "{\"ver\xC5\xBFion\":3,\"artifacts\":[{\"id\":7,\"\xC5\xBFignature\":\"k\",\"\xC4\xB0" "d\":8}]}", 3, "", 3,
       {"AddArtifact(3,7,k)"}},
      {"unknown keys and trailing text ignored",
       R"({"version":1,"x":{"a":[1,{"b":null}]},"artifacts":[{"id":1,"signature":"s","extra":true}]} garbage{)", 1,
       "", 1, {"AddArtifact(1,1,s)"}},
      {"null fields keep zero values", R"({"version":4,"artifacts":[{"id":null,"signature":null}]})", 5, "", 4,
       {"AddArtifact(4,0,)"}},
      {"null element is a zero element", R"({"version":2,"artifacts":[null]})", 2, "", 2, {"AddArtifact(2,0,)"}},
      {"null artifacts", R"({"version":2,"artifacts":null})", 2, "", 2, {}},
      {"later artifacts key wins", R"({"version":2,"artifacts":[{"id":1}],"artifacts":[{"id":2}]})", 2, "", 2,
       {"AddArtifact(2,2,)"}},
      {"later duplicate key wins", R"({"version":2,"version":3,"artifacts":[{"id":1,"id":9}]})", 3, "", 3,
       {"AddArtifact(3,9,)"}},
      {"largest version", R"({"version":18446744073709551615})", 1, "", 18446744073709551615ULL, {}},
      {"string version", R"({"version":"1","artifacts":[{"id":1}]})", 1,
       "json: cannot unmarshal string into Go struct field fullManifest.version of type uint64", 0, {}},
      {"negative id after a good element", R"({"version":1,"artifacts":[{"id":1},{"id":-1}]})", 1,
       "json: cannot unmarshal number -1 into Go struct field artifactEntry.artifacts.id of type uint64", 0, {}},
      {"negative zero", R"({"version":-0})", 1,
       "json: cannot unmarshal number -0 into Go struct field fullManifest.version of type uint64", 0, {}},
      {"fractional id", R"({"artifacts":[{"id":1.5}]})", 1,
       "json: cannot unmarshal number 1.5 into Go struct field artifactEntry.artifacts.id of type uint64", 0, {}},
      {"exponent id", R"({"artifacts":[{"id":1e3}]})", 1,
       "json: cannot unmarshal number 1e3 into Go struct field artifactEntry.artifacts.id of type uint64", 0, {}},
      {"overflowing version", R"({"version":18446744073709551616})", 1,
       "json: cannot unmarshal number 18446744073709551616 into Go struct field fullManifest.version of type uint64",
       0, {}},
      {"number signature", R"({"artifacts":[{"id":1,"signature":5}]})", 1,
       "json: cannot unmarshal number into Go struct field artifactEntry.artifacts.signature of type string", 0, {}},
      {"object for the array", R"({"artifacts":{"id":1}})", 1,
       "json: cannot unmarshal object into Go struct field fullManifest.artifacts of type "
       "[]manifest.artifactEntry",
       0, {}},
      {"number element", R"({"artifacts":[3]})", 1,
       "json: cannot unmarshal number into Go struct field fullManifest.artifacts of type manifest.artifactEntry", 0,
       {}},
      {"first type error wins", R"({"version":true,"artifacts":[{"id":"x"}]})", 1,
       "json: cannot unmarshal bool into Go struct field fullManifest.version of type uint64", 0, {}},
      {"document is an array", "[]", 1, "json: cannot unmarshal array into Go value of type manifest.fullManifest", 0,
       {}},
      {"empty body", "", 1, "EOF", 0, {}},
      {"white space only", " \n\t", 1, "EOF", 0, {}},
      {"cut short", R"({"version":1,"artifacts":[{"id":1})", 1, "unexpected EOF", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A journal and recorder per row keep the calls of one document from mixing with those of the
    // next. The connection can be shared, since the text is handed to the decoder directly.
    Journal local;
    FakeArtifactManager recorder(local);
    std::atomic<bool> flag{false};
    Documents docs(conn_, recorder, Settings(), clock_, traces_, flag);
    base::Result<uint64_t> got = docs.decodeManifest(c.doc, c.notified);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test function, so the rows after it do not run.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.version);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Compared unfiltered and in order for failing rows too, where the expected list is empty: a
    // rejected document must not reach the artifact manager at all.
    EXPECT_THAT(local.Calls(), ElementsAreArray(c.adds));
  }
}

TEST_F(DocumentsTest, SyntaxErrorIsReportedWhateverTypeErrorsCameFirst) {
  // The string version is a type error and the "[}" after it is a syntax error. A type error is
  // held back while reading goes on, so the later syntax error replaces it; between two type
  // errors the first one is kept.
  base::Result<uint64_t> got = docs_.decodeManifest(R"({"version":"x", "artifacts": [}])", 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("syntax error"));
  EXPECT_THAT(journal_.Calls(), IsEmpty());
}

// The announced version is a hint, not a limit. 12 against 10 is returned with a log line, and 9
// against 10 is returned as well, but without the line about a replaced target version.
TEST_F(DocumentsTest, NewerManifestVersionIsLoggedAndReturned) {
  base::Result<uint64_t> got = docs_.decodeManifest(R"({"version":12,"artifacts":[]})", 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 12u);
  EXPECT_TRUE(logs_.Has("info",
                        "manifest version was updated since the push notification was received - replacing target "
                        "version to 12."));
  EXPECT_THAT(journal_.Calls(), IsEmpty());

  got = docs_.decodeManifest(R"({"version":9,"artifacts":[]})", 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 9u);
  EXPECT_EQ(logs_.Find("manifest version was updated since the push notification was received - replacing target "
                       "version to 9.").size(),
            0u);
}

TEST_F(DocumentsTest, SameIDTwiceKeepsTheLaterSignature) {
  // Both additions are accepted and the target is keyed by id, so the second one overwrites the
  // first.
  ASSERT_TRUE(docs_.decodeManifest(R"({"version":3,"artifacts":[{"id":4,"signature":"old"},{"id":4,"signature":"new"}]})", 3));
  EXPECT_EQ(am_.Target().at(4).signature, "new");
}

TEST_F(DocumentsTest, AddArtifactErrorStopsAtOnce) {
  // The fake records the call before failing, which is why the first addition is in the list. The
  // second is missing because the loop ends at the first error, and that error comes back without
  // a prefix; wrapping belongs to the fetch methods.
  am_.addError = base::Error("bad signature");
  base::Result<uint64_t> got =
      docs_.decodeManifest(R"({"version":3,"artifacts":[{"id":1,"signature":"a"},{"id":2,"signature":"b"}]})", 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), am_.addError);
  EXPECT_THAT(TargetCalls(), ElementsAre("AddArtifact(3,1,a)"));
}

TEST_F(DocumentsTest, FetchManifestWrapsErrorsWithTheAddress) {
  const base::Error cause("stream receive interrupted");
  // A transport failure gets the "fetch manifest failed" prefix, while a body that arrives but
  // cannot be parsed gets "decode manifest failed". The original error must stay reachable through
  // base::Is, not just as text.
  conn_.manifestError = cause;
  base::Result<uint64_t> got = docs_.fetchManifest(base::Background(), 7);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "fetch manifest failed: verify your internet connection to cp.example - stream receive interrupted");
  EXPECT_TRUE(base::Is(got.error(), cause));

  conn_.manifestError = {};
  // With the transport error cleared, the document now breaks off right after a key, which moves
  // the failure to the decode stage.
  conn_.SetManifest(7, R"({"version":)");
  got = docs_.fetchManifest(base::Background(), 7);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "decode manifest failed: verify your internet connection to cp.example - unexpected EOF");

  conn_.SetManifest(7, R"({"version":7,"artifacts":[{"id":1,"signature":"a"}]})");
  got = docs_.fetchManifest(base::Background(), 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7u);
}

// --- commit log ------------------------------------------------------------------

std::string Entry(uint64_t version, const std::string& actions) {
  // Doubled braces are fmt's escape for literal ones. The actions argument is ready JSON, joined
  // with commas by the caller and inserted as is; an empty string gives an empty array.
  return fmt::format(R"({{"version":{},"signature":"x","artifactactions":[{}]}})", version, actions);
}
std::string Action(uint64_t id, const std::string& action, const std::string& sig = "s") {
  // Values are not escaped, so ids, signatures and actions used here must not contain quotes or
  // backslashes. The default signature "s" is what shows up in the expected delete calls.
  return fmt::format(R"({{"id":{},"signature":"{}","action":"{}"}})", id, sig, action);
}

TEST_F(DocumentsTest, CommitLogAddsAndDeletesWithTheLastVersion) {
  am_.current[1] = {"c1", "", "", ""};
  am_.current[2] = {"c2", "", "", ""};
  // Starting from ids 1 and 2, version 5 adds 3 and deletes 1, version 6 adds 4, and version 7
  // deletes 4 and replaces 2. That leaves 2 and 3. The actions "a", "Add" and "" are skipped
  // without an error, because just the exact strings "A" and "D" count.
  const std::string doc = "[" + Entry(5, Action(3, "A", "n3") + "," + Action(1, "D")) + "," +
                          Entry(6, Action(4, "A", "n4") + "," + Action(9, "a") + "," + Action(8, "Add") + "," +
                                       Action(7, "")) +
                          "," + Entry(7, Action(4, "D") + "," + Action(2, "A", "n2")) + "]";
  base::Result<CommitLogDecoded> got = docs_.decodeManifestCommitLog(doc, 4, 7);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->lastVersion, 7u);
  EXPECT_FALSE(got->alreadyApplied);
  // The base call must come first, so that changes are made on top of the current artifacts. Each
  // change carries 7, the version of the last entry, even where it came from entry 5 or 6.
  EXPECT_THAT(TargetCalls(),
              ElementsAre("SetTargetVersionBase", "AddArtifact(7,3,n3)", "DelArtifactCommitLog(7,1,s)",
                          "AddArtifact(7,4,n4)", "DelArtifactCommitLog(7,4,s)", "AddArtifact(7,2,n2)"));
  auto target = am_.Target();
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(target.at(2).signature, "n2");
  EXPECT_EQ(target.at(3).signature, "n3");
  EXPECT_TRUE(logs_.Has("info", "processing 3 commit log entries (versions 5 to 7)"));
  EXPECT_EQ(am_.startTime, clock_.Now());
  // None of these actions has a trace context, so no trace line may be sent.
  EXPECT_THAT(conn_.sender->Lines(), IsEmpty());
}

TEST_F(DocumentsTest, CommitLogGapStopsAndKeepsEarlierChanges) {
  // Entries 5 and 6 follow each other, 8 does not follow 6. The gap is noticed when entry 8 is
  // reached, after the changes of the first two have been made.
  const std::string doc =
      "[" + Entry(5, Action(1, "A")) + "," + Entry(6, Action(2, "A")) + "," + Entry(8, Action(3, "A")) + "]";
  base::Result<CommitLogDecoded> got = docs_.decodeManifestCommitLog(doc, 4, 8);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode manifest commit log failed: no sequential version between 6 and 8");
  EXPECT_TRUE(logs_.Has(
      "error",
      "commit log version gap detected: expected version 7 but got 8 (missing version 7), will switch to full manifest"));
  // The two earlier additions stay and already carry version 8, the last one in the log, although
  // entry 8 itself was not applied. Callers must not take the target's version as proof that the
  // log was complete.
  EXPECT_THAT(TargetCalls(), ElementsAre("SetTargetVersionBase", "AddArtifact(8,1,s)", "AddArtifact(8,2,s)"));
}

TEST_F(DocumentsTest, CommitLogFirstEntryIsNotCheckedAgainstCurrent) {
  // Sequence is checked between neighbouring entries. The jump from the current version 5 to a
  // first entry of 20 is accepted.
  base::Result<CommitLogDecoded> got = docs_.decodeManifestCommitLog("[" + Entry(20, Action(1, "A")) + "]", 5, 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lastVersion, 20u);
}

// An entry without a version cannot be placed between the node's version
// and the one announced: the log is refused before the target changes.
TEST_F(DocumentsTest, CommitLogEntryWithoutAVersionIsRefused) {
  struct Case {
    std::string name;
    std::string doc;
    std::string error;
  };
  // A missing, null or zero version counts as the same thing, and entries are numbered from 1 in
  // the message. The rows with a valid neighbour show that position does not matter: a good entry
  // 5 before the bad one is not applied either.
  const std::vector<Case> cases = {
      {"entry without version", "[" + std::string(R"({"artifactactions":[)") + Action(1, "A") + "]}]",
       "decode manifest commit log failed: entry 1 has no version"},
      {"null entry", "[null]", "decode manifest commit log failed: entry 1 has no version"},
      {"empty entry", "[{}]", "decode manifest commit log failed: entry 1 has no version"},
      {"version zero", "[" + Entry(0, Action(1, "A")) + "]", "decode manifest commit log failed: entry 1 has no version"},
      {"later entry without version", "[" + Entry(5, Action(1, "A")) + R"(,{"artifactactions":[]}])",
       "decode manifest commit log failed: entry 2 has no version"},
      {"first entry without version", "[" + std::string(R"({"artifactactions":[]})") + "," + Entry(9, "") + "]",
       "decode manifest commit log failed: entry 1 has no version"},
      {"null version", R"([{"version":null,"artifactactions":[]}])",
       "decode manifest commit log failed: entry 1 has no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal local;
    FakeArtifactManager recorder(local);
    std::atomic<bool> flag{false};
    Documents docs(conn_, recorder, Settings(), clock_, traces_, flag);
    base::Result<CommitLogDecoded> got = docs.decodeManifestCommitLog(c.doc, 4, 9);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_THAT(local.Calls(), IsEmpty());
    // The refusal is reported through the error alone; the flag for a full manifest is left to the
    // empty array case.
    EXPECT_FALSE(flag.load());
  }
}

// A full manifest without a version names nothing the node could record:
// it is refused, and the target stays as it was.
TEST_F(DocumentsTest, FullManifestWithoutAVersionIsRefused) {
  // A null document decodes like an empty object, and an explicit zero like a missing version. The
  // announced 5 must not be used in its place.
  for (std::string doc : {std::string("{}"), std::string("null"), std::string(R"({"artifacts":[{"id":1,"signature":"a"}]})"),
                          std::string(R"({"version":null,"artifacts":[]})"), std::string(R"({"version":0,"artifacts":[]})")}) {
    SCOPED_TRACE(doc);
    Journal local;
    FakeArtifactManager recorder(local);
    std::atomic<bool> flag{false};
    Documents docs(conn_, recorder, Settings(), clock_, traces_, flag);
    base::Result<uint64_t> got = docs.decodeManifest(doc, 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "manifest has no version");
    EXPECT_THAT(local.Calls(), IsEmpty());
  }
}

TEST_F(DocumentsTest, CommitLogTypeErrorChangesNothing) {
  // Entry 5 is valid, but the string id in entry 6 fails the decoding. The log is decoded as a
  // whole before anything is applied, so not even the base call is journaled.
  const std::string doc = "[" + Entry(5, Action(1, "A")) + R"(,{"version":6,"artifactactions":[{"id":"2"}]}])";
  base::Result<CommitLogDecoded> got = docs_.decodeManifestCommitLog(doc, 4, 6);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "json: cannot unmarshal string into Go struct field ArtifactAction.artifactactions.id of type uint64");
  EXPECT_THAT(journal_.Calls(), IsEmpty());

  got = docs_.decodeManifestCommitLog(R"({"version":1})", 4, 6);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "json: cannot unmarshal object into Go value of type []manifest.commitLogEntry");

  // The path in the message lists the keys from the entry downwards, while the struct name in
  // front is the innermost one. The flags are an int, so 1.5 is refused.
  got = docs_.decodeManifestCommitLog(
      R"([{"version":5,"artifactactions":[{"id":1,"action":"A","TraceContext":{"trace-flags":1.5}}]}])", 4, 6);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "json: cannot unmarshal number 1.5 into Go struct field TraceContext.artifactactions.TraceContext."
            "trace-flags of type int");
}

TEST_F(DocumentsTest, EmptyCommitLogArray) {
  // Newer version: full manifest requested.
  base::Result<CommitLogDecoded> got = docs_.decodeManifestCommitLog(" [ ] ", 4, 6);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->alreadyApplied);
  EXPECT_EQ(got->lastVersion, 0u);
  EXPECT_TRUE(requestFull_.load());
  EXPECT_TRUE(logs_.Has("error",
                        "decode manifest commitlog failed: JSON array is empty (server returned empty commit log), "
                        "switching to full manifest"));

  // Already at the version.
  requestFull_ = false;
  // A null document counts as an empty array. With current and target both at 6 there is nothing
  // to do, so the flag has to stay down; it was lowered by hand because the first half raised it.
  got = docs_.decodeManifestCommitLog("null", 6, 6);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->alreadyApplied);
  EXPECT_FALSE(requestFull_.load());
  EXPECT_TRUE(
      logs_.Has("info", "commit log empty: client is already at expected target version 6 (no updates available)"));
  EXPECT_THAT(journal_.Calls(), IsEmpty());
}

TEST_F(DocumentsTest, FetchCommitLogEmptyBody) {
  struct Case {
    uint64_t current, target;
    bool applied;
  };
  // No commit log is set on the fake, so the body has no bytes. A current version at or past the
  // target means applied, as in 6 to 6 and 7 to 6. A target of 0 is the exception: 4 to 0 is not
  // applied, although 4 is larger.
  for (const Case& c : {Case{4, 6, false}, Case{4, 0, false}, Case{6, 6, true}, Case{7, 6, true}}) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.current, c.target));
    CommitLogFetch got = docs_.fetchManifestCommitLog(base::Background(), c.current, c.target);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.received, 0u);
    EXPECT_EQ(got.lastVersion, 0u);
    EXPECT_EQ(got.alreadyApplied, c.applied);
  }
  // Two rows end as applied, yet the line naming version 6 is expected once.
  EXPECT_EQ(logs_.Find("commit log empty: client is already at expected target version 6 (no updates available)")
                .size(),
            1u);
}

TEST_F(DocumentsTest, FetchCommitLogErrors) {
  conn_.commitLogError = base::Error("code 14: unavailable");
  CommitLogFetch got = docs_.fetchManifestCommitLog(base::Background(), 4, 6);
  EXPECT_EQ(got.err.message(),
            "fetch manifest commit log failed: verify your internet connection to cp.example - code 14: unavailable");
  EXPECT_EQ(got.received, 0u);

  // Part of the document arrived before the failure.
  conn_.SetCommitLog(4, "[" + Entry(5, Action(1, "A")));
  // The fake delivers the cut-off document and then the error. The transport error must win over
  // the decode error the partial text would give, and received still tells the caller that
  // something had arrived.
  got = docs_.fetchManifestCommitLog(base::Background(), 4, 6);
  EXPECT_EQ(got.err.message(),
            "fetch manifest commit log failed: verify your internet connection to cp.example - code 14: unavailable");
  EXPECT_GT(got.received, 0u);
  // Two fetches and nothing else: the addition in the partial document was not applied.
  EXPECT_THAT(journal_.Calls(), ElementsAre("FetchManifestCommitLog(4)", "FetchManifestCommitLog(4)"));

  conn_.commitLogError = {};
  // The same cut-off document without the transport error now fails as a decode error. That prefix
  // spells "commitlog" as one word, unlike the fetch one, and the texts are compared exactly.
  got = docs_.fetchManifestCommitLog(base::Background(), 4, 6);
  EXPECT_EQ(got.err.message(),
            "decode manifest commitlog failed: verify your internet connection to cp.example - unexpected EOF");

  conn_.SetCommitLog(4, "[" + Entry(5, Action(1, "A")) + "," + Entry(6, Action(2, "A")) + "]");
  got = docs_.fetchManifestCommitLog(base::Background(), 4, 6);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.lastVersion, 6u);
  // The count is in bytes of the document body.
  EXPECT_EQ(got.received, conn_.commitLogs[4].size());

  // The document is still the valid one from the step before, so the failure comes from the
  // missing sender alone. It is reported under the decode prefix, since the sender is needed once
  // the log is processed.
  conn_.sender = nullptr;
  got = docs_.fetchManifestCommitLog(base::Background(), 4, 6);
  EXPECT_EQ(got.err.message(),
            "decode manifest commitlog failed: verify your internet connection to cp.example - failed to get gRPC "
            "client connection");
}

// `depth` nested arrays, or objects under the key "k".
std::string Nested(int depth, char open = '[') {
  // Arrays may be empty at the centre, but an object needs a value there, hence the 1: a depth of
  // 2 gives {"k":{"k":1}}.
  if (open == '[') return std::string(depth, '[') + std::string(depth, ']');
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"k":)";
  return out + "1" + std::string(depth, '}');
}

// Documents are fetched and decoded on the update task, whose stack is the
// agent's small one; so are these. A refused document changes nothing.
TEST_F(DocumentsTest, DocumentsNestedDeeperThanTheBoundAreDecodeErrors) {
  const int bound = base::kMaxJSONDepth;
  const std::string manifestFailed = "decode manifest failed: verify your internet connection to cp.example - ";
  const std::string commitLogFailed =
      "decode manifest commitlog failed: verify your internet connection to cp.example - ";
  const std::string arrays = "invalid character '[' exceeded max depth";
  const std::string objects = "invalid character '{' exceeded max depth";
  // An action of version 5 whose trace context holds `extra` under an unknown key.
  auto traced = [](const std::string& extra) {
    return R"([{"version":5,"artifactactions":[{"id":1,"signature":"s","action":"A","TraceContext":{"x":)" + extra +
           R"(,"trace-id":"t"}}]}])";
  };
  struct Case {
    std::string name;
    bool commitLog;
    std::string doc;
    std::string error;  // empty: decodes and adds artifact 1
  };
  // The bound counts the enclosing levels too. In a manifest the outer object is level 1, so bound
  // - 1 nested arrays just fit. In a commit log the array, the entry, its actions, the action and
  // the trace context take 5 levels, so bound - 5 fits and bound - 4 is one too many. Unknown keys
  // are skipped, but their nesting still counts.
  const Case cases[] = {
      {"manifest: the bound in an unknown member", false,
       R"({"version":5,"x":)" + Nested(bound - 1) + R"(,"artifacts":[{"id":1,"signature":"s"}]})", ""},
      {"manifest: one level more", false,
       R"({"version":5,"x":)" + Nested(bound) + R"(,"artifacts":[{"id":1,"signature":"s"}]})",
       manifestFailed + arrays},
      {"manifest: 50,000 deep, followed by a member", false,
       R"({"x":)" + Nested(50000) + R"(,"version":5,"artifacts":[{"id":1,"signature":"s"}]})",
       manifestFailed + arrays},
      {"manifest: 50,000 deep inside an artifact", false,
       R"({"version":5,"artifacts":[{"id":1,"x":)" + Nested(50000, '{') + R"(,"signature":"s"}]})",
       manifestFailed + objects},
      {"commit log: the bound in a trace context", true, traced(Nested(bound - 5)), ""},
      {"commit log: one level more in a trace context", true, traced(Nested(bound - 4)),
       commitLogFailed + arrays},
      {"commit log: 50,000 deep in a trace context", true, traced(Nested(50000, '{')),
       commitLogFailed + objects},
      {"commit log: 50,000 deep at the top", true, Nested(50000), commitLogFailed + arrays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's journal is shared by the rows, so its length is noted here and the earlier
    // calls are cut off below.
    const size_t callsBefore = TargetCalls().size();
    base::Error err;
    // Fetching and decoding run inside the small stack; the error is carried out by reference and
    // checked afterwards on the normal one.
    testutil::RunOnStack(testutil::AgentStackSize(), [&] {
      if (c.commitLog) {
        conn_.SetCommitLog(4, c.doc);
        err = docs_.fetchManifestCommitLog(base::Background(), 4, 5).err;
      } else {
        conn_.SetManifest(5, c.doc);
        base::Result<uint64_t> got = docs_.fetchManifest(base::Background(), 5);
        if (!got) err = got.error();
      }
    });
    std::vector<std::string> calls = TargetCalls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_THAT(calls, IsEmpty());
      continue;
    }
    EXPECT_FALSE(err) << err.message();
    // Contains is used because a commit log also journals the base call, which a manifest does
    // not.
    EXPECT_THAT(calls, ::testing::Contains("AddArtifact(5,1,s)"));
  }
}

// The streaming decoder keeps its nesting on the heap: even the deepest
// accepted document needs little stack. The figure is printed for the record.
TEST_F(DocumentsTest, DeepestAcceptedDocumentUsesLittleStack) {
  // The outer object is one level, so kMaxJSONDepth - 1 arrays inside it reach the bound exactly.
  const std::string doc =
      R"({"version":5,"x":)" + Nested(base::kMaxJSONDepth - 1) + R"(,"artifacts":[{"id":1,"signature":"s"}]})";
  bool decoded = false;
  // The result is stored in a variable and checked afterwards, which keeps the assertion itself
  // out of the measured stack use.
  const size_t used = testutil::StackUseOf([&] { decoded = docs_.decodeManifest(doc, 5).has_value(); });
  EXPECT_TRUE(decoded);
  std::printf("manifest nested %d deep: %zu bytes of a %zu-byte stack\n", base::kMaxJSONDepth, used,
              testutil::AgentStackSize());
  RecordProperty("stack_bytes", static_cast<int>(used));
  EXPECT_LT(used, testutil::StackBudget());
}

TEST_F(DocumentsTest, TracedActionsOpenSpansInTheControlPlanesTrace) {
  const std::string trace = R"("TraceContext":{"client-id":"cp","trace-id":"4bf92f3577b34da6a3ce929d0e0e4736",)"
                            R"("artifact-id":11,"artifact-digest":"d","span-id":"00f067aa0ba902b7","trace-flags":1})";
  // Both actions reuse one trace context whose artifact-id is 11, although the second action is
  // for 12. This tells apart a lookup by the action's id from one by the id in the context.
  const std::string doc = R"([{"version":5,"artifactactions":[{"id":11,"signature":"s11","action":"A",)" + trace +
                          R"(},{"id":12,"action":"D",)" + trace + R"(}]}])";
  base::Result<CommitLogDecoded> got = docs_.decodeManifestCommitLog(doc, 4, 5);
  ASSERT_TRUE(got) << got.error().message();

  // The artifact manager gets the control plane's span, not the new one.
  EXPECT_EQ(am_.Target().at(11),
            (FakeArtifactManager::Entry{"s11", "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", "cp"}));

  std::vector<std::string> lines = conn_.sender->Lines();
  ASSERT_EQ(lines.size(), 5u);  // add: START, event (END discarded); delete: START, event, END
  std::vector<std::string> messages, names, parents;
  for (const auto& l : lines) {
    auto f = Split(l);
    // Guards the indexing below, which goes up to field 16. Field 5 is the new span's id and field
    // 6 its parent, which must be the control plane's span.
    ASSERT_EQ(f.size(), 17u) << l;
    EXPECT_EQ(f[2], "cp");
    EXPECT_EQ(f[3], "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(f[6], "00f067aa0ba902b7");
    EXPECT_EQ(f[7], "orchestrator.client");
    messages.push_back(f[14]);
  }
  EXPECT_THAT(messages, ElementsAre("START", "Set to add", "START", "Set to remove", "END"));
  EXPECT_NE(Split(lines[1])[16].find("Dublin"), std::string::npos);

  auto tr = traces_.GetTrace("4bf92f3577b34da6a3ce929d0e0e4736");
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->GetKeySpanID(11), Split(lines[0])[5]);
  EXPECT_EQ(tr->GetKeySpanID(12), Split(lines[2])[5]);
  EXPECT_EQ(tr->config().TraceFlags, 1);
  EXPECT_EQ(tr->config().ClientID, "cp");
}

TEST_F(DocumentsTest, IncompleteTraceContextOpensNoSpan) {
  // An empty client-id, a null context and a missing one each prevent a span, and no trace is
  // registered for "t1". The ids that were given still go to the artifact manager, as the entry
  // for artifact 1 shows.
  const std::string doc =
      R"([{"version":5,"artifactactions":[)"
      R"({"id":1,"action":"A","TraceContext":{"client-id":"","trace-id":"t1","span-id":"s1"}},)"
      R"({"id":2,"action":"A","TraceContext":null},)"
      R"({"id":3,"action":"A"}]}])";
  ASSERT_TRUE(docs_.decodeManifestCommitLog(doc, 4, 5));
  EXPECT_THAT(conn_.sender->Lines(), IsEmpty());
  EXPECT_EQ(am_.Target().at(1), (FakeArtifactManager::Entry{"", "t1", "s1", ""}));
  EXPECT_EQ(traces_.GetTrace("t1"), nullptr);
}

TEST_F(DocumentsTest, LocationAttributesAreInsertedAsTheyAre) {
  // The text is compared exactly, so the key order and the space after each colon and comma are
  // part of the expectation.
  EXPECT_EQ(docs_.locationAttributes(),
            R"({"region": "eu-west-1", "continent": "Europe", "country": "Ireland", "city": "Dublin"})");
}

// ASCII letters go to upper case, and the few characters that fold to an ASCII letter, such as the
// long s, become that letter. Others keep their bytes, so an accented letter is not raised. The
// literals before "d" and "D" are split to end the hex escape.
TEST(FoldKeyTest, FoldsLikeGo) {
  EXPECT_EQ(jsonstream::FoldKey("Version"), "VERSION");
  EXPECT_EQ(jsonstream::FoldKey("ver\xC5\xBFion"), "VERSION");
  EXPECT_EQ(jsonstream::FoldKey("\xE2\x84\xAA"), "K");
  EXPECT_EQ(jsonstream::FoldKey("\xC4\xB1" "d"), "\xC4\xB1" "D");
  EXPECT_EQ(jsonstream::FoldKey("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace varnok::manifest
