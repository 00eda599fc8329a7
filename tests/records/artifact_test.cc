#include "records/artifact.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <string>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artifactmanager/artifactmanager.h"
#include "base/clock.h"
#include "base/json_depth.h"
#include "common/filesystem.h"
#include "records/decode_record.h"
#include "stage/layout.h"
#include "stage/verified_stage.h"
#include "testutil/am_test_util.h"
#include "testutil/version_builder.h"
#include "testutil/stack.h"

namespace varnok::artifactmanager {
namespace {

using namespace testing;

TEST(DecodeArtifactRecordTest, GoDecoderRules) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: decodes
    uint64_t id = 0;
    std::string fileName;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"all fields",
       R"({"id":42,"content_hash":"ab","file_name":"/etc/x","resource":{"id":7,"content_type":"application/x-sh",)"
       R"("file_mode":"0755","file_owner":"root","file_group":"wheel","dependencies":[{"resource_id":7,"target_id":8,"relation":2}]}})",
       "", 42, "/etc/x", "application/x-sh"},
      {"keys without regard to case", R"({"ID":5,"File_Name":"/a","RESOURCE":{"Content_Type":"t"}})", "", 5, "/a", "t"},
      {"unknown keys ignored", R"({"id":1,"colour":"blue","file_name":"/b"})", "", 1, "/b", ""},
      {"missing keys stay zero", R"({})", "", 0, "", ""},
      {"null leaves zero", R"({"id":null,"file_name":null,"resource":null})", "", 0, "", ""},
      {"only the first value counts", R"({"id":3} {"id":4} garbage)", "", 3, "", ""},
      {"last matching key wins", R"({"id":1,"Id":2})", "", 2, "", ""},
      {"negative id", R"({"id":-1})", "json: cannot unmarshal number -1 into Go struct field artifact.id of type uint64"},
      {"fractional id", R"({"id":1.5})", "json: cannot unmarshal number 1.5 into Go struct field artifact.id of type uint64"},
      {"text id", R"({"id":"1"})", "json: cannot unmarshal string into Go struct field artifact.id of type uint64"},
      {"number for text", R"({"file_name":12})",
       "json: cannot unmarshal number 12 into Go struct field artifact.file_name of type string"},
      {"resource not an object", R"({"resource":[]})",
       "json: cannot unmarshal array into Go struct field artifact.resource of type artifactmanager.resource"},
      {"top level array", R"([1])", "json: cannot unmarshal array into Go value of type artifactmanager.artifact"},
      {"empty input", "  \n", "EOF"},
      {"truncated", R"({"id":1)", "unexpected EOF"},
      {"bad install time", R"({"install_time":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse)"},
      {"good install time", R"({"id":9,"install_time":"2026-12-15T08:36:59.5+01:00"})", "", 9, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeArtifactRecord(c.json);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->fileName, c.fileName);
    EXPECT_EQ(r->res.ContentType, c.contentType);
  }
}

TEST(DecodeArtifactRecordTest, DependenciesAndInstallTime) {
  auto r = decodeArtifactRecord(
      R"({"resource":{"dependencies":[{"resource_id":1,"target_id":2,"relation":3},null]}, "install_time":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->res.Dependencies.size(), 2u);
  EXPECT_EQ(r->res.Dependencies[0], (Dependency{1, 2, 3}));
  EXPECT_EQ(r->res.Dependencies[1], Dependency{});
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r->installTime.time_since_epoch()).count(),
            1767323045);
}

// Install times anywhere in Go's range decode without overflow: dates past
// 2038 (a 32-bit time_t's end) are exact, and those beyond the nanosecond
// clock's span are held at its ends.
TEST(DecodeArtifactRecordTest, InstallTimesAcrossTheCalendar) {
  using std::chrono::seconds;
  using base::WallTime;
  struct Case {
    std::string time;
    WallTime want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", WallTime{}},
      {"2040-02-29T12:00:00+02:00", WallTime(seconds(2214122400))},
      {"2026-02-31T00:00:00Z", WallTime(seconds(1772496000))},  // normalised as before: 3 March
      {"1013-12-15T08:36:59.5+01:00", WallTime::min()},
      {"0000-01-01T00:00:00Z", WallTime::min()},
      {"9999-12-31T23:59:59.999999999-23:59", WallTime::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    auto r = decodeArtifactRecord(R"({"id":1,"install_time":")" + c.time + R"("})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->installTime, c.want);
  }
}

// A record served by the control plane is decoded on the update task, whose
// stack is the agent's small one; so are these.
TEST(DecodeArtifactRecordTest, NestingDeeperThanTheBoundIsADecodeError) {
  const int bound = base::kMaxJSONDepth;
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += R"({"k":)";
    return out + "1" + std::string(depth, '}');
  };
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: decodes with ID 7
  };
  const Case cases[] = {
      {"the bound in an unknown member", R"({"x":)" + arrays(bound - 1) + R"(,"id":7})", ""},
      {"the bound inside the resource", R"({"resource":{"x":)" + arrays(bound - 2) + R"(},"id":7})", ""},
      {"one level more", R"({"x":)" + arrays(bound) + R"(,"id":7})",
       "invalid character '[' exceeded max depth"},
      {"50,000 deep, followed by a member", R"({"x":)" + arrays(50000) + R"(,"y":1})",
       "invalid character '[' exceeded max depth"},
      {"50,000 deep in the dependencies",
       R"({"resource":{"dependencies":)" + arrays(50000) + R"(,"id":1},"id":7})",
       "invalid character '[' exceeded max depth"},
      {"50,000 objects deep", R"({"x":)" + objects(50000) + R"(,"id":7})",
       "invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ArtifactRecord> r = base::Err(base::Error("not run"));
    testutil::RunOnStack(testutil::AgentStackSize(), [&] { r = decodeArtifactRecord(c.json); });
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->id, 7u);
  }
}

TEST(DecodeArtifactRecordTest, DeepestAcceptedRecordUsesLittleStack) {
  const int depth = base::kMaxJSONDepth - 1;
  const std::string json = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"y":1,"id":7})";
  bool decoded = false;
  const size_t used = testutil::StackUseOf([&] { decoded = decodeArtifactRecord(json).has_value(); });
  EXPECT_TRUE(decoded);
  std::printf("artifact record nested %d deep: %zu bytes of a %zu-byte stack\n", base::kMaxJSONDepth, used,
              testutil::AgentStackSize());
  RecordProperty("stack_bytes", static_cast<int>(used));
  EXPECT_LT(used, testutil::StackBudget());
}

TEST(StageNamesTest, LayoutAndCleaning) {
  EXPECT_EQ(stageFile("/var/lib/kelvo/", kArtifactsDir, 42, "S"), "/var/lib/kelvo/artifacts/42_S");
  EXPECT_EQ(stageFile("/var/lib/kelvo", kContentsDir, 42, "S"), "/var/lib/kelvo/contents/42_S");
  EXPECT_EQ(stageDir("/var/lib//kelvo/", kContentsDir), "/var/lib/kelvo/contents");
}

TEST(StageNamesTest, SignaturesThatLeaveTheStageAreRefused) {
  const std::string msg = R"(must not contain "/" or NUL, or be "." or "..")";
  struct Case {
    std::string sig;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"abc123", true},
                                         {"a.b", true},
                                         {"...", true},
                                         {"../../etc/passwd", false},
                                         {"a/b", false},
                                         {".", false},
                                         {"..", false},
                                         {std::string("a\0b", 3), false}}) {
    SCOPED_TRACE(c.sig);
    base::Error err = CheckSignature(9, c.sig);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err.message(), "artifact 9: invalid signature " + base::Quote(c.sig) + ": " + msg);
    }
  }
}

TEST(ResourcePoolTest, EqualResourcesAreShared) {
  ResourcePool pool;
  Resource r{"text/plain", "0644", "", "", {}};
  ResourcePtr a = pool.Intern(r);
  ResourcePtr b = pool.Intern(r);
  EXPECT_EQ(a.get(), b.get());
  r.FileMode = "0600";
  ResourcePtr c = pool.Intern(r);
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(pool.Size(), 2u);
  c.reset();
  EXPECT_EQ(pool.Size(), 1u);
}

// Records may outlive the manager whose pool interned their attributes; and
// threads that intern and drop the same attributes at once never share a
// block that is being freed (run under the sanitizers in CI).
TEST(ResourcePoolTest, AttributesOutliveThePoolAndSurviveRacingHolders) {
  const Resource r{"text/plain", "0644", "root", "root", {}};
  ResourcePtr kept;
  {
    ResourcePool pool;
    kept = pool.Intern(r);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&pool, &r] {
        for (int i = 0; i < 2000; ++i) {
          ResourcePtr p = pool.Intern(r);
          ASSERT_EQ(p->FileOwner, "root");
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.Size(), 1u);
    kept.reset();
    EXPECT_EQ(pool.Size(), 0u);
    kept = pool.Intern(r);
  }
  EXPECT_EQ(kept->FileMode, "0644");
  kept.reset();
}

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    cfg_.Stage.DirPath = dir_ + "/";
    cfg_.Stage.ArtifactList = dir_ + "/artifact_list";
    am_ = New(std::make_shared<FakeConn>(), dir_ + "/", "", base::Seconds(60), 5, QuietDeps(clock_, &cfg_));
  }
  void TearDown() override {
    am_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Stage(uint64_t id, const std::string& sig, const std::string& content, const std::string& record) {
    WriteFile(stageFile(dir_, kArtifactsDir, id, sig), record);
    WriteFile(stageFile(dir_, kContentsDir, id, sig), content);
  }
  void Target(uint64_t id, const std::string& sig, bool isNew) {
    ASSERT_FALSE(AddToTarget(am_->state(), {{id, sig, isNew ? metaFlag::isNew : uint8_t{0}}}));
  }

  base::ManualClock clock_;
  LogCapture logs_;
  config::Config cfg_;
  std::string dir_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(DecodeTest, VerifiesTheContentHash) {
  Stage(1, "s1", "hello", Record(1, "hello", "/opt/a"));
  auto rec = am_->decodeArtifact(1, "s1");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ((*rec)->FileName(), "/opt/a");
  EXPECT_EQ((*rec)->ContentHashHex(), Sha256Hex("hello"));
  EXPECT_EQ((*rec)->ResourceID, 7u);

  // Shared resources across artifacts of one resource.
  Stage(2, "s2", "world", Record(2, "world", "/opt/b"));
  auto rec2 = am_->decodeArtifact(2, "s2");
  ASSERT_TRUE(rec2);
  EXPECT_EQ((*rec)->Resource.get(), (*rec2)->Resource.get());

  // Another resource with the same attributes shares them too, and keeps
  // its own ID.
  Stage(3, "s3", "other", Record(3, "other", "/opt/c", 8));
  auto rec3 = am_->decodeArtifact(3, "s3");
  ASSERT_TRUE(rec3);
  EXPECT_EQ((*rec3)->ResourceID, 8u);
  EXPECT_EQ((*rec3)->Resource.get(), (*rec)->Resource.get());
  EXPECT_EQ(am_->resourcePool().Size(), 1u);
}

// The path a record names is the path every check sees and the file that
// is written: another spelling of a path is cleaned to it, and a name the
// system calls would read differently (cut at a NUL) or that names no
// absolute file is refused, naming the artifact.
TEST_F(DecodeTest, FileNamesAreCleanedOrRefused) {
  struct Case {
    std::string fileName;  // as JSON text
    std::string want;      // the path, or the error
  };
  const std::vector<Case> cases = {
      {"/x/protected.conf", "/x/protected.conf"},
      {"/x/./protected.conf", "/x/protected.conf"},
      {"//x//protected.conf", "/x/protected.conf"},
      {"/x/y/../protected.conf", "/x/protected.conf"},
      {"/../x/protected.conf", "/x/protected.conf"},
      {"/x/protected.conf\\u0000.d/x", "artifact 8: file name \"/x/protected.conf\\x00.d/x\" holds a NUL byte"},
      {"x/relative.conf", "artifact 8: file name \"x/relative.conf\" is not an absolute path to a file"},
      {"", "artifact 8: file name \"\" is not an absolute path to a file"},
      {"/", "artifact 8: file name \"/\" is not an absolute path to a file"},
      {"/x/..", "artifact 8: file name \"/x/..\" is not an absolute path to a file"},
      // No system call takes it; the journal and the list would then hold a
      // line that no later start could read.
      {"/" + std::string(PATH_MAX, 'a'), "artifact 8: file name of 4097 bytes is longer than a path may be"},
      {"/" + std::string(PATH_MAX - 2, 'a'), "/" + std::string(PATH_MAX - 2, 'a')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    const std::string sig = "s" + std::to_string(++n);
    Stage(8, sig, "data", Record(8, "data", c.fileName));
    auto rec = am_->decodeArtifact(8, sig);
    if (c.want.front() == '/') {
      ASSERT_TRUE(rec) << rec.error().message();
      EXPECT_EQ((*rec)->FileName(), c.want);
    } else {
      ASSERT_FALSE(rec);
      EXPECT_EQ(rec.error().message(), c.want);
    }
  }
}

TEST_F(DecodeTest, WrongOrUpperCaseHashFails) {
  std::string upper = Sha256Hex("data");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string record = Record(3, "data", "/opt/c");
  record.replace(record.find(Sha256Hex("data")), 64, upper);
  Stage(3, "s", "data", record);
  auto rec = am_->decodeArtifact(3, "s");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(),
            "artifact 3: invalid hash | contentHash: " + Sha256Hex("data") + " | a.CH: " + upper);

  Stage(4, "s", "tampered", Record(4, "original", "/opt/d"));
  rec = am_->decodeArtifact(4, "s");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "artifact 4: invalid hash | contentHash: " + Sha256Hex("tampered") +
                                       " | a.CH: " + Sha256Hex("original"));
}

TEST_F(DecodeTest, MissingFilesAndBadRecords) {
  auto rec = am_->decodeArtifact(5, "none");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Errno(), ENOENT);

  WriteFile(stageFile(dir_, kArtifactsDir, 6, "s"), Record(6, "x", "/opt/e"));
  rec = am_->decodeArtifact(6, "s");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Errno(), ENOENT);  // no content file

  Stage(7, "s", "x", "{not json");
  EXPECT_FALSE(am_->decodeArtifact(7, "s"));

  rec = am_->decodeArtifact(8, "../escape");
  ASSERT_FALSE(rec);
  EXPECT_NE(rec.error().message().find("invalid signature"), std::string::npos);
}

TEST_F(DecodeTest, DecodeArtifactsUsesKeptRecordsUntilAReset) {
  Stage(1, "a", "one", Record(1, "one", "/opt/one", 10));
  Stage(2, "b", "two", Record(2, "two", "/opt/two", 20));
  Target(1, "a", true);
  Target(2, "b", true);
  ASSERT_FALSE(am_->decodeArtifacts());
  EXPECT_EQ(am_->state().decodedRecords().size(), 2u);
  EXPECT_EQ(Listed(am_->state()), (PathSet{"/opt/one", "/opt/two"}));
  ASSERT_NE(am_->state().resourceOf(Side::target, 10), nullptr);
  EXPECT_TRUE(am_->state().resourceOf(Side::target, 10)->hasArtifact(1));

  // The next update: unchanged artifacts whose stage files are gone come
  // from the kept records; a dropped artifact leaves the list.
  am_->Sanitize();
  std::filesystem::remove_all(dir_ + "/artifacts");
  ASSERT_FALSE(AddToTarget(am_->state(), {{1, "a"}}));
  ASSERT_FALSE(am_->decodeArtifacts());
  EXPECT_EQ(am_->state().decoded(1).record->FileName(), "/opt/one");
  EXPECT_EQ(Listed(am_->state()), (PathSet{"/opt/one"}));

  am_->SanitizeOnFailure();
  ASSERT_FALSE(AddToTarget(am_->state(), {{1, "a"}}));
  base::Error err = am_->decodeArtifacts();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "reuse decoded artifact 1 failed: reusing decoded artifact error");
}

// The list is rebuilt from the decoded records at every apply: two records
// naming one file list it once, a placeholder is never listed, and paths of
// the previous version that the target no longer names are gone.
TEST_F(DecodeTest, TheListHoldsEachTargetPathOnceAndNothingElse) {
  Stage(1, "a", "one", Record(1, "one", "/opt/same"));
  Stage(2, "b", "two", Record(2, "two", "/opt/same"));
  Stage(3, "c", "three", Record(3, "three", dir_ + "/placeholders/p"));
  Stage(4, "d", "four", Record(4, "four", "/opt/own"));
  for (uint64_t id = 1; id <= 4; ++id) Target(id, std::string(1, static_cast<char>('a' + id - 1)), true);
  // The list of the previous version.
  am_->state().listPath(FilePath("/opt/stale"));
  am_->state().listPath(FilePath("/opt/own"));

  ASSERT_FALSE(am_->decodeArtifacts());
  EXPECT_EQ(Listed(am_->state()), (PathSet{"/opt/same", "/opt/own"}));
  ASSERT_FALSE(am_->saveArtifactList());
  const std::string text = ReadFile(cfg_.Stage.ArtifactList);
  EXPECT_TRUE(text == "/opt/same\n/opt/own\n" || text == "/opt/own\n/opt/same\n") << text;
}

TEST_F(DecodeTest, DecodeFailuresOfTargetAndRemovedArtifacts) {
  Target(1, "a", true);
  base::Error err = am_->decodeArtifacts();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("decode artifact 1 failed: open ")) << err.message();

  // A removed artifact whose files are gone is only logged.
  ASSERT_FALSE(AddToCurrent(am_->state(), {{9, "z"}}));
  ASSERT_FALSE(BuildTarget(am_->state(), 2, {}, /*markRemovals=*/true));
  EXPECT_FALSE(am_->decodeArtifacts());
  EXPECT_EQ(logs_.Count("artifact 9 decode failed but marked for removal - will use keepDecodedArtifacts fallback"), 1u);
}

// Counts the opens of stage content files; once `failLooks` is set, the
// opens of the stage directories and the looks at content files in them
// fail with EIO.
class CountingFileSystem final : public common::FileSystemWrapper {
 public:
  CountingFileSystem() : FileSystemWrapper(common::OSFileSystem()) {}
  base::Result<int> Open(const std::string& path, int flags, uint32_t mode) override {
    if (path.find("/contents/") != std::string::npos) ++contentOpens;
    if (failDirOpens && (flags & O_DIRECTORY)) return base::Err(base::Error::Path("open", path, EIO));
    return target_.Open(path, flags, mode);
  }
  base::Result<struct stat> StatAt(int dirfd, const char* name, const std::string& path, int flags) override {
    if (failLooks && path.find("/contents/") != std::string::npos) {
      return base::Err(base::Error::Path("stat", path, EIO));
    }
    return target_.StatAt(dirfd, name, path, flags);
  }
  std::atomic<int> contentOpens{0};
  std::atomic<bool> failDirOpens{false}, failLooks{false};
};

// A stage file that an earlier run left valid is verified by the download
// list; decoding the records for the apply takes that verification instead
// of reading and hashing the file again, unless the file changed between
// the two passes.
TEST(VerifiedStageTest, AReusedStageFileIsReadOncePerUpdateUnlessItChanged) {
  const std::string content = "hello";
  auto setTimes = [](const std::string& path, timespec mtime) {
    timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto mtimeOf = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
  };
  struct Case {
    std::string name;
    // Changes the content file (or the file system) between the passes.
    std::function<void(const std::string& path, CountingFileSystem& fs)> change;
    int opens;              // of the content file, both passes together
    std::string decodeErr;  // empty: decodes
  };
  const std::string tampered = "invalid hash | contentHash: " + Sha256Hex("HELLO");
  std::vector<Case> cases = {
      {"unchanged", [](const std::string&, auto&) {}, 1, ""},
      {"touched, same bytes", [&](const std::string& p, auto&) { setTimes(p, timespec{1'000'000, 0}); }, 2, ""},
      // A look that fails is taken for a change: the file is read again.
      {"the stage directories cannot be opened", [](const std::string&, auto& fs) { fs.failDirOpens = true; }, 2,
       ""},
      {"the content file cannot be looked at", [](const std::string&, auto& fs) { fs.failLooks = true; }, 2, ""},
      {"rewritten in place with the same size and modification time",
       [&](const std::string& p, auto&) {
         const timespec before = mtimeOf(p);
         std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << "HELLO";
         setTimes(p, before);
       },
       2, tampered},
      {"replaced by another file",
       [&](const std::string& p, auto&) {
         WriteFile(p + ".new", "HELLO");
         ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       2, tampered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = TempDir();
    base::ManualClock clock;
    config::Config cfg;
    cfg.Stage.DirPath = dir + "/";
    CountingFileSystem fs;
    Deps deps = QuietDeps(clock, &cfg);
    deps.fileSystem = &fs;
    auto am = New(std::make_shared<FakeConn>(), dir + "/", "", base::Seconds(60), 5, deps);
    WriteFile(stageFile(dir, kArtifactsDir, 1, "s"), Record(1, content, "/opt/a"));
    const std::string contentPath = stageFile(dir, kContentsDir, 1, "s");
    WriteFile(contentPath, content);

    ASSERT_FALSE(am->AddArtifact(1, 1, "s", "", "", ""));
    ASSERT_FALSE(am->FetchArtifacts(base::Background(), 1));
    ASSERT_TRUE(am->state().targetMeta(1)->reusedFromDisk());
    c.change(contentPath, fs);
    base::Error err = am->decodeArtifacts();
    EXPECT_EQ(fs.contentOpens.load(), c.opens);
    if (c.decodeErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(am->state().decoded(1).record->ContentHashHex(), Sha256Hex(content));
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.decodeErr), std::string::npos) << err.message();
    }
    // The verification served one decoding: the next one reads the file.
    const int opens = fs.contentOpens.load();
    (void)am->decodeArtifacts();
    EXPECT_EQ(fs.contentOpens.load(), opens + 1);
    am.reset();
    std::filesystem::remove_all(dir);
  }
}

// Records hold their attributes and directory parts by handle. Handles of
// blocks and parts that went are given out again, past the first of the
// table's segments, and each holder still reads its own; threads that make
// and drop them at once leave every holder's value intact (run under the
// sanitizers in CI).
TEST(ResourcePoolTest, HandlesGivenBackAreReusedAndEveryHolderReadsItsOwn) {
  constexpr int kCount = 3000;  // past the first segments of the handle tables
  auto mode = [](int i) { return fmt::format("{:04o}", i % 4096); };
  auto path = [](int i) { return fmt::format("/srv/d{}/f{}", i, i); };
  std::vector<ResourcePtr> held;
  std::vector<ArtifactPtr> records;
  for (int i = 0; i < kCount; ++i) {
    held.push_back(makeResource(Resource{"text/plain", mode(i), "", "", {}}));
    records.push_back(makeArtifact(path(i)));
  }
  // Every other one goes; new ones take their handles.
  for (int i = 0; i < kCount; i += 2) {
    held[i].reset();
    records[i].reset();
  }
  for (int i = 0; i < kCount; i += 2) {
    held[i] = makeResource(Resource{"text/plain", mode(i + 1), "", "", {}});
    records[i] = makeArtifact(path(i + kCount));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        ResourcePtr p = makeResource(Resource{"text/x-thread", std::to_string(t), "", "", {}});
        ArtifactPtr a = makeArtifact(fmt::format("/tmp/t{}/{}/f", t, i));
        ASSERT_EQ(p->FileMode, std::to_string(t));
        ASSERT_EQ(a->FileName().str(), fmt::format("/tmp/t{}/{}/f", t, i));
      }
    });
  }
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const bool remade = i % 2 == 0;
    ASSERT_EQ(held[i]->FileMode, mode(remade ? i + 1 : i));
    ASSERT_EQ(records[i]->FileName().str(), path(remade ? i + kCount : i));
    ResourcePtr copy = held[i];
    EXPECT_TRUE(copy == held[i]);
  }
  for (auto& t : threads) t.join();
}
}  // namespace
}  // namespace varnok::artifactmanager
