/*
 * Builds small trees of numbered version directories, each with a state.json and the source files
 * it names, and checks what DeriveState makes of them. The result holds manifests and commit logs
 * keyed by version, and artifact records and contents keyed by artifact ID, mostly as JSON text
 * that the tests parse again. Sources and descriptions have to be on disk before the state is
 * derived. One test follows a single version in detail, one follows changes across three versions,
 * and one covers refused input.
 */
#include "controlplane/desired_state.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

namespace varnok::controlplane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DesiredStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/varnok-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Parent directories are created on demand, so a test can name a file in a version directory
  // that does not exist yet. An existing file is replaced.
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  void writeState(uint64_t version, const json& files) {
    write(fs::path(std::to_string(version)) / "state.json", json{{"files", files}}.dump());
  }
  // The options supply the values that ${ROOT}, ${USER} and ${GROUP} expand to in the first test.
  // On failure the error is recorded and an empty state returned, so later lookups with at() throw
  // instead of reading a missing result.
  DerivedState derive() {
    auto s = DeriveState(dir_.string(), StateOptions{"/sandbox/root", "alice", "staff", true});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : DerivedState{};
  }

  fs::path dir_;
};

// Lowercase hex digest computed directly with OpenSSL, so the expected content hash does not come
// from the code under test.
std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST_F(DesiredStateTest, DerivesManifestsRecordsAndContents) {
  write("1/files/app.conf", "color=blue\n");
  write("1/reload.sh", "echo reload\n");
  // The first file spells out nearly everything; the second relies on defaults. Of the two
  // dependencies, the first names its target and leaves out its resource, which is then the file's
  // own, 10. The second gives numbers throughout, and these are kept as they are.
  writeState(1, json::array({
                    {{"id", 7},
                     {"path", "${ROOT}/etc/app.conf"},
                     {"source", "files/app.conf"},
                     {"resource", 10},
                     {"mode", "0640"},
                     {"owner", "${USER}"},
                     {"group", "${GROUP}"},
                     {"dependencies", json::array({{{"target", "reload"}, {"relation", "run_on_change"}},
                                                   {{"resource", 11}, {"target", 10}, {"relation", 1}}})}},
                    {{"path", "/opt/reload.sh"}, {"resource", "reload"}, {"content_type", "application/x-sh"}},
                }));
  // A directory whose name is not a number must not count as a version, so the latest stays 1.
  write("notes/readme", "not a version directory");

  DerivedState s = derive();
  EXPECT_EQ(s.latest, 1u);
  ASSERT_EQ(s.manifests.count(1), 1u);
  json manifest = json::parse(*s.manifests[1]);
  EXPECT_EQ(manifest["version"], 1);
  ASSERT_EQ(manifest["artifacts"].size(), 2u);

  json record = json::parse(*s.artifacts.at(7));
  EXPECT_EQ(record["id"], 7);
  EXPECT_EQ(record["content_hash"], sha256("color=blue\n"));
  EXPECT_EQ(record["file_name"], "/sandbox/root/etc/app.conf");
  EXPECT_EQ(record["resource"]["id"], 10);
  EXPECT_EQ(record["resource"]["content_type"], "text/plain");
  EXPECT_EQ(record["resource"]["file_mode"], "0640");
  EXPECT_EQ(record["resource"]["file_owner"], "alice");
  EXPECT_EQ(record["resource"]["file_group"], "staff");
  ASSERT_EQ(record["resource"]["dependencies"].size(), 2u);
  const json& onChange = record["resource"]["dependencies"][0];
  EXPECT_EQ(onChange["resource_id"], 10);
  // The word run_on_change is turned into the number 4.
  EXPECT_EQ(onChange["relation"], 4);
  // The ID made from the name "reload" is not fixed here. It is kept to compare with the script's
  // own resource ID below, because the dependency is only useful if both sides derive the same
  // number.
  const uint64_t reloadID = onChange["target_id"].get<uint64_t>();
  EXPECT_EQ(record["resource"]["dependencies"][1],
            (json{{"resource_id", 11}, {"target_id", 10}, {"relation", 1}}));
  EXPECT_EQ(*s.contents.at(7), "color=blue\n");

  // The script: ID derived from its path, source defaulting to the path's
  // name, mode defaulting to executable, resource ID from its name.
  uint64_t scriptID = 0;
  // The manifest was checked to have two artifacts, so the one that is not 7 is the script.
  for (const auto& a : manifest["artifacts"]) {
    if (a["id"] != 7) scriptID = a["id"].get<uint64_t>();
  }
  json script = json::parse(*s.artifacts.at(scriptID));
  EXPECT_EQ(script["resource"]["id"], reloadID);
  EXPECT_EQ(script["resource"]["file_mode"], "0755");
  EXPECT_EQ(*s.contents.at(scriptID), "echo reload\n");
}

// Version 2 keeps file 1, changes file 2 and adds file 3; version 3 drops file 1 and leaves the
// others alone. Each log therefore has a known set of actions.
TEST_F(DesiredStateTest, CommitLogsStepFromEveryVersionToTheLatest) {
  auto file = [](uint64_t id, const std::string& source) {
    return json{{"id", id}, {"path", "/x/" + source}, {"source", source}, {"resource", "r"}};
  };
  write("1/a", "a1");
  write("1/b", "b1");
  writeState(1, json::array({file(1, "a"), file(2, "b")}));
  write("2/a", "a1");
  write("2/b", "b2");
  write("2/c", "c2");
  writeState(2, json::array({file(1, "a"), file(2, "b"), file(3, "c")}));
  write("3/b", "b2");
  write("3/c", "c2");
  writeState(3, json::array({file(2, "b"), file(3, "c")}));

  DerivedState s = derive();
  EXPECT_EQ(s.latest, 3u);
  // Looks up an artifact's signature in one version's manifest; an ID that is not listed gives
  // empty text.
  auto sig = [&](uint64_t v, uint64_t id) {
    const json manifest = json::parse(*s.manifests.at(v));
    for (const auto& a : manifest["artifacts"]) {
      if (a["id"] == id) return a["signature"].get<std::string>();
    }
    return std::string();
  };
  EXPECT_EQ(sig(1, 1), sig(2, 1));  // unchanged artifact, same signature
  EXPECT_NE(sig(1, 2), sig(2, 2));  // new content, new signature

  // Shortens each action to its letter and ID, so "A2" is action A on artifact 2, and checks the
  // trace fields on the way. The logs use A for both new and changed artifacts, and D for dropped
  // ones.
  auto actions = [](const json& entry) {
    std::vector<std::string> out;
    for (const auto& a : entry["artifactactions"]) {
      out.push_back(a["action"].get<std::string>() + std::to_string(a["id"].get<uint64_t>()));
      EXPECT_EQ(a["TraceContext"]["client-id"], "varnok-controlplane");
      EXPECT_EQ(a["TraceContext"]["trace-id"].get<std::string>().size(), 32u);
      EXPECT_EQ(a["TraceContext"]["span-id"].get<std::string>().size(), 16u);
    }
    return out;
  };
  // The key is the version a client already has, and the entries are the steps after it in
  // ascending order. From 1 that is version 2 with A2 and A3, then version 3 with D1; the
  // unchanged artifact 1 does not appear in the first step.
  json from1 = json::parse(*s.commitlogs.at(1));
  ASSERT_EQ(from1.size(), 2u);
  EXPECT_EQ(from1[0]["version"], 2);
  EXPECT_THAT(actions(from1[0]), ::testing::ElementsAre("A2", "A3"));
  EXPECT_EQ(from1[1]["version"], 3);
  EXPECT_THAT(actions(from1[1]), ::testing::ElementsAre("D1"));

  // Key 0 stands for having nothing yet, so the log begins by adding all of version 1. At the
  // latest version the log exists but is an empty array.
  json from0 = json::parse(*s.commitlogs.at(0));
  ASSERT_EQ(from0.size(), 3u);
  EXPECT_THAT(actions(from0[0]), ::testing::ElementsAre("A1", "A2"));
  EXPECT_EQ(json::parse(*s.commitlogs.at(3)), json::array());

  // Records come from the latest version that has the ID.
  EXPECT_EQ(*s.contents.at(2), "b2");
  // Version 3 no longer has ID 1, so its content comes from version 2.
  EXPECT_EQ(*s.contents.at(1), "a1");
  EXPECT_EQ(LatestStateVersion(dir_.string()), 3u);
}

TEST_F(DesiredStateTest, BrokenDescriptionsAreRefused) {
  struct Case {
    std::string name;
    json file;
    std::string error;
  };
  // A readable source for the rows that test something else, so that each row breaks one rule
  // only.
  write("1/ok", "x");
  const std::vector<Case> cases = {
      {"missing source", {{"path", "/a"}, {"source", "nope"}, {"resource", 1}}, "cannot read"},
      {"escaping source", {{"path", "/a"}, {"source", "../../etc/passwd"}, {"resource", 1}}, "leaves the version directory"},
      {"relative path", {{"path", "a"}, {"source", "ok"}, {"resource", 1}}, "is not absolute"},
      {"no resource", {{"path", "/a"}, {"source", "ok"}}, "file 0"},
      {"bad relation",
       {{"path", "/a"}, {"source", "ok"}, {"resource", 1}, {"dependencies", {{{"target", 2}, {"relation", "soon"}}}}},
       "unknown relation \"soon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the state.json of the previous row, so the rows do not add up.
    writeState(1, json::array({c.file}));
    // Default options are enough, since none of these descriptions contains a placeholder.
    auto s = DeriveState(dir_.string(), StateOptions{});
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), ::testing::HasSubstr(c.error));
    // Whatever the fault, the message also has to name the description file, so the reader knows
    // where to look.
    EXPECT_THAT(s.error().message(), ::testing::HasSubstr("state.json"));
  }
}

}  // namespace
}  // namespace varnok::controlplane
