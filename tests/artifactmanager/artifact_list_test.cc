#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "artifactmanager/artifact_list.h"
#include "artifactmanager/artifactmanager.h"
#include "common/filesystem.h"
#include "testutil/am_test_util.h"
#include "testutil/version_builder.h"

namespace varnok::artifactmanager {
namespace {

using namespace testing;

class ListTest : public ::testing::Test {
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
  void Store(const std::string& path) {
    am_->storeArtifactList(*makeArtifact(path));
  }
  // The artifact list of a manager that has applied nothing but these paths.
  static void List(ArtifactManager& am, const std::vector<std::string>& paths) {
    am.state().forgetAll();
    for (const std::string& p : paths) am.state().listPath(FilePath(p));
  }

  base::ManualClock clock_;
  LogCapture logs_;
  config::Config cfg_;
  std::string dir_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(ListTest, SavedWith0644WhateverTheMaskAndReadBack) {
  Store("/opt/a");
  Store("/opt/b");
  Store("/opt/a");
  mode_t old = ::umask(0);
  base::Error err = am_->saveArtifactList();
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Perm(cfg_.Stage.ArtifactList), 0644u);
  std::string text = ReadFile(cfg_.Stage.ArtifactList);
  EXPECT_TRUE(text == "/opt/a\n/opt/b\n" || text == "/opt/b\n/opt/a\n") << text;

  // An existing list is replaced by a new file: 0644 again, new content.
  ASSERT_EQ(::chmod(cfg_.Stage.ArtifactList.c_str(), 0666), 0);
  List(*am_, {"/opt/c"});
  ASSERT_FALSE(am_->saveArtifactList());
  EXPECT_EQ(Perm(cfg_.Stage.ArtifactList), 0644u);
  EXPECT_EQ(ReadFile(cfg_.Stage.ArtifactList), "/opt/c\n");
}

TEST_F(ListTest, PlaceholdersUnderTheStageAreNeverListed) {
  Store(dir_ + "/placeholders/x");
  Store("/elsewhere" + dir_ + "/placeholders/y");
  Store("/opt/placeholders/z");
  EXPECT_EQ(Listed(am_->state()), (PathSet{"/opt/placeholders/z"}));
}

TEST_F(ListTest, LoadReadsLinesAsTheyAreButNotAnUnterminatedLastOne) {
  WriteFile(cfg_.Stage.ArtifactList, "/a\r\n/b\n\n/c with space \n/d");
  ASSERT_FALSE(am_->loadLatestArtifactList());
  EXPECT_EQ(Orphans(am_->state()), (PathSet{"/a", "/b", "", "/c with space "}));
  EXPECT_EQ(logs_.Count("ignoring unterminated last line of the artifact list: /d"), 1u);

  WriteFile(cfg_.Stage.ArtifactList, std::string(kMaxLineLength + 10, 'x') + "\n");
  base::Error err = am_->loadLatestArtifactList();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "bufio.Scanner: token too long");

  std::filesystem::remove(cfg_.Stage.ArtifactList);
  err = am_->loadLatestArtifactList();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ENOENT);
}

// Lists much larger than one read of the file: every line comes out whole
// wherever the reads cut it, a "\r\n" split between two reads included, and
// an over-long line deep in the file still fails after the lines before it
// were taken.
TEST_F(ListTest, LoadOfAListLongerThanOneReadKeepsEveryLine) {
  struct Case {
    const char* name;
    size_t lines;
    size_t width;        // path length before the varying part
    const char* ending;  // line end
  };
  const Case cases[] = {
      {"50,000 short lines", 50'000, 8, "\n"},
      {"30,000 long lines with CRLF", 30'000, 200, "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    PathSet want;
    for (size_t i = 0; i < c.lines; ++i) {
      std::string path = "/" + std::string(c.width, 'a' + static_cast<char>(i % 26)) + std::to_string(i);
      text += path + c.ending;
      want.insert(path);
    }
    text += "/torn";
    WriteFile(cfg_.Stage.ArtifactList, text);
    am_->state().forgetListedOnDisk();
    base::Error err = am_->loadLatestArtifactList();
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(Orphans(am_->state()) == want) << am_->state().listedOnDiskCount();
  }

  // A "\r\n" whose "\r" ends a power-of-two stretch of the file and whose
  // "\n" starts the next, at every power of two a reader might use.
  std::string text;
  PathSet want;
  for (size_t boundary = 4096; boundary <= (4u << 20); boundary *= 2) {
    for (int i = 0; text.size() + 4096 < boundary; ++i) {
      std::string path = "/opt/app/" + std::to_string(boundary) + "/" + std::to_string(i);
      text += path + "\r\n";
      want.insert(path);
    }
    std::string path = "/opt/app/" + std::string(boundary - 1 - text.size() - 9, 'z');
    text += path + "\r\n";
    want.insert(path);
    ASSERT_EQ(text[boundary - 1], '\r');
  }
  WriteFile(cfg_.Stage.ArtifactList, text);
  am_->state().forgetListedOnDisk();
  ASSERT_FALSE(am_->loadLatestArtifactList());
  EXPECT_TRUE(Orphans(am_->state()) == want) << am_->state().listedOnDiskCount();

  text.clear();
  for (int i = 0; i < 100'000; ++i) text += "/opt/app/file-" + std::to_string(i) + "\n";
  text += std::string(kMaxLineLength + 1, 'x') + "\n/after\n";
  WriteFile(cfg_.Stage.ArtifactList, text);
  am_->state().forgetListedOnDisk();
  base::Error err = am_->loadLatestArtifactList();
  EXPECT_EQ(err.message(), "bufio.Scanner: token too long");
  EXPECT_EQ(am_->state().listedOnDiskCount(), 100'000u);
  EXPECT_FALSE(Orphans(am_->state()).contains("/after"));
}

TEST_F(ListTest, StartupCleanupRemovesOrphansOfThePreviousRun) {
  std::string kept = dir_ + "/files/kept";
  std::string orphan = dir_ + "/files/orphan";
  std::string gone = dir_ + "/files/gone";
  WriteFile(kept, "k");
  WriteFile(orphan, "o");
  WriteFile(cfg_.Stage.ArtifactList, kept + "\n" + orphan + "\n" + gone + "\n");
  List(*am_, {kept});

  am_->removeDeletedResourcesOnStartup();
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_EQ(RemovedPaths(am_->state()), (PathSet{orphan, gone}));
  EXPECT_EQ(logs_.Count("removing orphaned artifact from previous session: " + orphan), 1u);
  EXPECT_EQ(logs_.Count("startup cleanup: removed 2 orphaned artifacts from previous session"), 1u);
  EXPECT_EQ(logs_.Count("startup cleanup: loaded 3 artifacts from disk, current manifest has 1 artifacts"), 1u);
}

// A path that a target once named and that the operator ignores now stays
// after a restart, and is not reported as removed.
TEST_F(ListTest, StartupCleanupLeavesIgnoredOrphans) {
  std::string ignored = dir_ + "/files/ignored";
  std::string orphan = dir_ + "/files/orphan";
  WriteFile(ignored, "the operator's");
  WriteFile(orphan, "o");
  WriteFile(dir_ + "/manifest_ignore_path", dir_ + "/files/./ignored\n");
  WriteFile(cfg_.Stage.ArtifactList, ignored + "\n" + orphan + "\n");
  ASSERT_FALSE(am_->loadIgnoredPaths());
  am_->removeDeletedResourcesOnStartup();
  EXPECT_EQ(ReadFile(ignored), "the operator's");
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_EQ(RemovedPaths(am_->state()), (PathSet{orphan}));
  EXPECT_EQ(logs_.Count("startup cleanup: removed 1 orphaned artifacts from previous session"), 1u);
}

// The list read at start-up serves the clean-up only; at 2,000,000 paths it
// would otherwise hold hundreds of megabytes for the life of the process.
TEST_F(ListTest, StartupCleanupDoesNotKeepTheListItRead) {
  WriteFile(cfg_.Stage.ArtifactList, "/opt/a\n/opt/b\n");
  List(*am_, {"/opt/a"});
  am_->removeDeletedResourcesOnStartup();
  EXPECT_EQ(logs_.Count("startup cleanup: loaded 2 artifacts from disk, current manifest has 1 artifacts"), 1u);
  EXPECT_EQ(am_->state().listedOnDiskCount(), 0u);
  EXPECT_EQ(RemovedPaths(am_->state()), (PathSet{"/opt/b"}));
}

TEST_F(ListTest, StartupCleanupWithoutAListOrAfterTheFirstApply) {
  List(*am_, {"/x"});
  am_->removeDeletedResourcesOnStartup();
  EXPECT_EQ(logs_.Count("startup cleanup: loaded 0 artifacts from disk, current manifest has 1 artifacts"), 1u);
  EXPECT_EQ(logs_.Count("failed to load latest manifest artifact list"), 0u);

  ASSERT_FALSE(AddToCurrent(am_->state(), {}, 4));
  am_->removeDeletedResourcesOnStartup();
  EXPECT_EQ(logs_.Count("startup cleanup: loaded 0 artifacts from disk, current manifest has 1 artifacts"), 1u);
}

// What the start-up clean-up removes comes from files that only the agent
// writes. One that another user could have written (not a regular file of
// the agent's own, or writable by group or others), and a line that the
// agent never writes (relative, "/" itself, with a NUL byte), name nothing
// to remove: the file at that path stays.
TEST_F(ListTest, StartupCleanupRemovesOnlyWhatTheAgentsOwnFilesName) {
  const std::string victim = dir_ + "/files/victim";
  const std::string journal = cfg_.Stage.ArtifactList + ".pending";
  const std::string other = dir_ + "/other";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"journal writable by others", [&] { WriteFile(journal, victim + "\n"); ASSERT_EQ(::chmod(journal.c_str(), 0666), 0); }},
      {"list writable by its group", [&] { WriteFile(cfg_.Stage.ArtifactList, victim + "\n");
         ASSERT_EQ(::chmod(cfg_.Stage.ArtifactList.c_str(), 0664), 0);
       }},
      {"list owned by another user",
       [&] {
         WriteFile(cfg_.Stage.ArtifactList, victim + "\n");
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(cfg_.Stage.ArtifactList.c_str(), 65534, 65534), 0);
         }
       }},
      {"journal a link to a list",
       [&] { WriteFile(other, victim + "\n"); std::filesystem::create_symlink(other, journal); }},
      {"journal a FIFO", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
      {"relative line", [&] { WriteFile(journal, "files/victim\n\n/\n"); }},
      {"line with a NUL", [&] { WriteFile(journal, victim + std::string(1, '\0') + "/x\n"); }},
  };
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "list owned by another user" && ::geteuid() != 0) continue;
    std::filesystem::remove(journal);
    std::filesystem::remove(cfg_.Stage.ArtifactList);
    WriteFile(victim, "someone else's");
    c.plant();
    am_->state().forgetRemovedPaths();
    am_->removeDeletedResourcesOnStartup();
    EXPECT_EQ(ReadFile(victim), "someone else's");
    EXPECT_FALSE(am_->state().hasRemovedPaths()) << RemovedPaths(am_->state());
  }
  std::filesystem::current_path(cwd);
}

// A list cut off in the middle of its last line, as a writer that truncated
// and refilled the file in place left it after a crash: the tail names a
// prefix of an installed path, which here is an operator's own file.
TEST_F(ListTest, StartupCleanupDoesNotTrustATornLastLine) {
  const std::string installed = dir_ + "/files/app";
  const std::string operators = dir_ + "/files/ap";
  WriteFile(installed, "installed");
  WriteFile(operators, "the operator's");
  WriteFile(cfg_.Stage.ArtifactList, installed + "\n" + operators);
  List(*am_, {installed});

  am_->removeDeletedResourcesOnStartup();
  EXPECT_EQ(ReadFile(operators), "the operator's");
  EXPECT_EQ(ReadFile(installed), "installed");
  EXPECT_FALSE(am_->state().hasRemovedPaths());
}

// The list is being saved when the disk fills up (or the agent dies) just
// after the prefix of a new path was written: the list on disk stays the
// previous one, whole, and the next start removes only what a complete
// list names.
TEST_F(ListTest, ASaveCutOffMidLineLeavesThePreviousListWhole) {
  const std::string installed = dir_ + "/files/app";
  const std::string operators = dir_ + "/files/ap";
  const std::string older = dir_ + "/files/older";
  WriteFile(operators, "the operator's");
  WriteFile(older, "installed by the previous version");
  common::FaultInjectingFileSystem faults;
  Deps deps = QuietDeps(clock_, &cfg_);
  deps.fileSystem = &faults;
  auto am = New(std::make_shared<FakeConn>(), dir_ + "/", "", base::Seconds(60), 5, deps);
  List(*am, {older});
  ASSERT_FALSE(am->saveArtifactList());
  const std::string previous = ReadFile(cfg_.Stage.ArtifactList);
  ASSERT_EQ(previous, older + "\n");

  List(*am, {installed});
  faults.LimitSpace(operators.size());  // room for ".../files/ap" and no more
  base::Error err = am->saveArtifactList();
  EXPECT_EQ(err.message(), "write " + cfg_.Stage.ArtifactList + ": no space left on device");
  EXPECT_EQ(ReadFile(cfg_.Stage.ArtifactList), previous);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"artifact_list", "files"}));

  // The next start wants only the new path.
  List(*am_, {installed});
  am_->removeDeletedResourcesOnStartup();
  EXPECT_EQ(ReadFile(operators), "the operator's");
  EXPECT_FALSE(std::filesystem::exists(older));  // the previous version's, no longer wanted
  EXPECT_EQ(RemovedPaths(am_->state()), (PathSet{older}));
}

class IgnoreListTest : public ListTest {
 protected:
  std::string File() { return dir_ + "/manifest_ignore_path"; }
};

TEST_F(IgnoreListTest, TakesTheFirstHundredPathsExactly) {
  std::string text = "# protected files\n\n";
  for (int i = 0; i < 150; ++i) text += fmt::format("  /etc/app/{}.conf  \n", i);
  WriteFile(File(), text);
  ASSERT_FALSE(am_->loadIgnoredPaths());
  EXPECT_EQ(am_->ignoredPathCount(), 100u);
  EXPECT_TRUE(am_->isPathIgnored("/etc/app/0.conf"));
  EXPECT_TRUE(am_->isPathIgnored("/etc/app/99.conf"));
  EXPECT_FALSE(am_->isPathIgnored("/etc/app/100.conf"));
  EXPECT_FALSE(am_->isPathIgnored("/etc/app"));
  EXPECT_EQ(logs_.Count("manifest_ignore_path file has more than 100 paths, only the first 100 will be loaded"), 1u);
  // Two comment lines and the 101st path line were read.
  EXPECT_EQ(logs_.Count("loaded 100 ignored paths from manifest_ignore_path (total lines: 103)"), 1u);
}

TEST_F(IgnoreListTest, TrailingSlashDoesNotMatchAFile) {
  WriteFile(File(), "/etc/dir/\n/etc/file\t\n");
  ASSERT_FALSE(am_->loadIgnoredPaths());
  EXPECT_TRUE(am_->isPathIgnored("/etc/file"));
  EXPECT_FALSE(am_->isPathIgnored("/etc/dir"));
}

TEST_F(IgnoreListTest, OtherSpellingsOfAPathProtectIt) {
  WriteFile(File(), "/x/./protected.conf\n//y//a.conf\n/z/old/../c.conf\n");
  ASSERT_FALSE(am_->loadIgnoredPaths());
  for (const char* p : {"/x/protected.conf", "/y/a.conf", "/z/c.conf"}) EXPECT_TRUE(am_->isPathIgnored(p)) << p;
  EXPECT_FALSE(am_->isPathIgnored("/z/old/c.conf"));
}

TEST_F(IgnoreListTest, EmptyOrMissingFileClearsTheSet) {
  WriteFile(File(), "/etc/a\n");
  ASSERT_FALSE(am_->loadIgnoredPaths());
  ASSERT_TRUE(am_->isPathIgnored("/etc/a"));

  WriteFile(File(), "");
  ASSERT_FALSE(am_->loadIgnoredPaths());
  EXPECT_FALSE(am_->isPathIgnored("/etc/a"));
  EXPECT_EQ(logs_.Count("loaded 1 ignored paths from manifest_ignore_path (total lines: 1)"), 1u);

  WriteFile(File(), "/etc/a\n");
  ASSERT_FALSE(am_->loadIgnoredPaths());
  std::filesystem::remove(File());
  ASSERT_FALSE(am_->loadIgnoredPaths());
  EXPECT_FALSE(am_->isPathIgnored("/etc/a"));
  EXPECT_EQ(logs_.Count("manifest_ignore_path file does not exist, no paths will be ignored"), 1u);
}

TEST_F(IgnoreListTest, UnreadableFileKeepsThePreviousSet) {
  WriteFile(File(), "/etc/a\n");
  ASSERT_FALSE(am_->loadIgnoredPaths());
  std::filesystem::remove(File());
  std::filesystem::create_directory(File());  // reading a directory fails
  EXPECT_TRUE(am_->loadIgnoredPaths());
  EXPECT_TRUE(am_->isPathIgnored("/etc/a"));
}

}  // namespace
}  // namespace varnok::artifactmanager
