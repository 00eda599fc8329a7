// Paths held in two pieces, and the records' shared directory parts.
#include "records/file_path.h"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/artifact.h"

namespace varnok::artifactmanager {
namespace {

// However a path is cut in two, it is the same path: equal to the whole,
// with the whole's hash and text, and a search finds what crosses the cut.
TEST(FilePathTest, APathCutAnywhereIsTheSamePath) {
  const std::string whole = "/opt/fleet/conf.d/item.conf";
  const std::string_view found[] = {"/opt", "fleet/conf", "d/item", "/item.conf", "conf.d/", "f", ""};
  const std::string_view missing[] = {"conf.d//", "/opt/fleet/conf.d/item.conf/", "item.conf.", "fleet/item"};
  const std::string_view unequal[] = {"/opt/fleet/conf.d/item.con", "/opt/fleet/conf.d/item.conF", "opt/fleet/conf.d/item.conf",
                                      ""};
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const FilePath p(std::string_view(whole).substr(0, cut), std::string_view(whole).substr(cut));
    EXPECT_EQ(p, FilePath(whole));
    EXPECT_EQ(hashOf(p), hashOf(FilePath(whole)));
    EXPECT_EQ(p.str(), whole);
    EXPECT_EQ(fmt::format("[{}]", p), "[" + whole + "]");
    EXPECT_EQ(p.size(), whole.size());
    for (std::string_view n : found) EXPECT_TRUE(p.contains(n)) << n;
    for (std::string_view n : missing) EXPECT_FALSE(p.contains(n)) << n;
    for (std::string_view u : unequal) EXPECT_NE(p, FilePath(u)) << u;
  }
  EXPECT_TRUE(FilePath().empty());
  EXPECT_EQ(FilePath(), FilePath(""));
}

// A record keeps its path as the directory part, shared by every record of
// that directory, and its name; the part goes with the last record holding it.
TEST(InternedDirTest, RecordsOfADirectoryShareItUntilTheLastGoes) {
  const size_t before = internedDirCount();
  ArtifactPtr a = makeArtifact("/srv/interned-test/a.conf");
  ArtifactPtr b = makeArtifact("/srv/interned-test/b.conf");
  ArtifactPtr root = makeArtifact("/");
  ArtifactPtr relative = makeArtifact("relative.conf");
  ArtifactPtr empty = makeArtifact("");
  EXPECT_EQ(internedDirCount(), before + 2);

  EXPECT_EQ(a->FileName().dir, "/srv/interned-test/");
  EXPECT_EQ(a->FileName().name, "a.conf");
  EXPECT_EQ(a->FileName().dir.data(), b->FileName().dir.data());
  EXPECT_EQ(b->FileName(), "/srv/interned-test/b.conf");
  EXPECT_EQ(root->FileName().dir, "/");
  EXPECT_EQ(root->FileName().name, "");
  EXPECT_EQ(relative->FileName().dir, "");
  EXPECT_EQ(relative->FileName().name, "relative.conf");
  EXPECT_TRUE(empty->FileName().empty());

  a.reset();
  EXPECT_EQ(internedDirCount(), before + 2);
  b.reset();
  root.reset();
  EXPECT_EQ(internedDirCount(), before);
  // Made again after it went: a new part with the same bytes.
  EXPECT_EQ(makeArtifact("/srv/interned-test/c.conf")->FileName(), "/srv/interned-test/c.conf");
}

// A record's name starts inside its fixed fields and runs on past them:
// names shorter than that room, filling it, and of every length up to the
// longest a record keeps read back whole, with their directory part beside
// them (under the sanitizers, a byte outside the record's block is an
// error); a longer name is cut there.
TEST(InternedDirTest, NamesOfEveryLengthReadBackWhole) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{16}, size_t{49}, size_t{255}, size_t{4095},
                   size_t{65535}}) {
    SCOPED_TRACE(n);
    std::string name(n, 'n');
    for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>('a' + i % 26);
    ArtifactPtr record = makeArtifact("/srv/names/" + name);
    record->ID = ~uint64_t{0};
    record->ResourceID = ~uint64_t{0};
    record->ContentHash.fill(0xff);
    EXPECT_EQ(record->FileName().dir, "/srv/names/");
    EXPECT_EQ(record->FileName().name, name);
  }
  EXPECT_EQ(makeArtifact("/srv/names/" + std::string(70000, 'x'))->FileName().name.size(), 65535u);
}

// Download workers and the update task make and drop records at once, in
// the same directories and in many (so that the table is swept while
// others look parts up): every path reads back whole, and nothing is left
// once every record is gone.
TEST(InternedDirTest, RecordsMadeAndDroppedOnManyThreads) {
  const size_t before = internedDirCount();
  constexpr int kThreads = 4;
  constexpr int kRecords = 20'000;
  std::vector<std::thread> threads;
  std::array<int, kThreads> wrong{};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      std::array<std::pair<ArtifactPtr, std::string>, 16> ring;
      for (int i = 0; i < kRecords; ++i) {
        // Half in five shared directories, half in this thread's many.
        std::string path = i % 2 == 0 ? fmt::format("/shared/{}/f{}", i % 5, i)
                                      : fmt::format("/own-{}/{}/f{}", t, i % 300, i);
        auto& [record, want] = ring[static_cast<size_t>(i) % ring.size()];
        if (record && record->FileName() != want) ++wrong[static_cast<size_t>(t)];
        record = makeArtifact(path);
        want = std::move(path);
      }
      for (auto& [record, want] : ring) {
        if (record->FileName() != want) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, (std::array<int, kThreads>{}));
  EXPECT_EQ(internedDirCount(), before);
}

}  // namespace
}  // namespace varnok::artifactmanager
