// `varnok plan` over what can be at the plan file's path: the agent's own
// documents in each state, and what a broken file system or another user
// can leave there, which is refused with exit 2 and a reason, never
// followed and never a crash. The agent's writer replaces a link at the
// path instead of writing through it.
#include "app/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metrics/status_file.h"

namespace varnok::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test a directory of its own, with the plan and state files at the names the metrics
// helpers derive from it. A test puts files there, then calls run(), which calls RunPlan in this
// process and catches its output in a string.
class PlanCommandTest : public ::testing::Test {
 protected:
  PlanCommandTest() {
    char tmpl[] = "/tmp/varnok-plancmd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    options_.planFile = metrics::PlanFilePath(dir_.string());
    options_.stateFile = metrics::StatusFilePath(dir_.string());
  }
  ~PlanCommandTest() override { fs::remove_all(dir_); }

  // The mode is set with chmod once the stream has closed, because a new file's mode is cut by the
  // umask and a file already there keeps its own: asking for 0666 would otherwise give 0644 under
  // a umask of 022.
  static void put(const std::string& path, const std::string& text, mode_t mode = 0600) {
    { std::ofstream(path, std::ios::trunc) << text; }
    ::chmod(path.c_str(), mode);
  }
  // A document as this process would write it.
  static nlohmann::ordered_json self() {
    nlohmann::ordered_json doc{{"pid", ::getpid()}, {"written_at", "2027-01-04T10:00:00+00:00"}};
    if (const int64_t start = metrics::ProcessStart(::getpid()); start >= 0) doc["process_start"] = start;
    if (std::string boot = metrics::BootID(); !boot.empty()) doc["boot_id"] = boot;
    return doc;
  }
  // Builds a complete plan document from two choices. `changes` keeps three places in step: the
  // flag, the summary's remove count (1 or 0) and a second step that removes /etc/b. The install
  // step is there either way and unchanged, so with `changes` false the plan has a step but
  // nothing to do.
  static nlohmann::ordered_json planDoc(const std::string& state, bool changes) {
    nlohmann::ordered_json doc = self();
    doc["state"] = state;
    doc["version"] = 8;
    doc["current_version"] = 7;
    doc["error"] = state == "unplannable" ? nlohmann::ordered_json("cyclic dependency") : nlohmann::ordered_json();
    doc["plan"] = {{"version", 8},
                   {"changes", changes},
                   {"summary", {{"remove", changes ? 1 : 0},
                                {"install", {{"new", 0}, {"changed", 0}, {"unchanged", 1}}},
                                {"execute", 0}}},
                   {"steps", nlohmann::ordered_json::array()},
                   {"steps_omitted", 0}};
    doc["plan"]["steps"].push_back({{"action", "install"}, {"resource", 1}, {"artifact", 1}, {"path", "/etc/a"},
                                    {"change", "unchanged"}});
    if (changes) {
      doc["plan"]["steps"].push_back({{"action", "remove"}, {"resource", 2}, {"artifact", 2}, {"path", "/etc/b"}});
    }
    return doc;
  }
  // Writes the state file alone, so a run after it finds a live agent and no plan: kPlanNothing,
  // where an empty directory gives kPlanError.
  void agentRunning() {
    nlohmann::ordered_json status = self();
    status["running"] = true;
    put(options_.stateFile, status.dump());
  }
  // Runs the command; its output and code.
  std::pair<int, std::string> run(bool json) {
    std::ostringstream out;
    PlanOptions o = options_;
    o.json = json;
    const int code = RunPlan(o, out);
    return {code, out.str()};
  }

  fs::path dir_;
  PlanOptions options_;
};

// Each row builds one state of the directory and is read twice, as text and as JSON; the exit code
// has to be the same both times. `says` is looked for in the text output only.
TEST_F(PlanCommandTest, ExitCodesAndMessages) {
  const std::string plan = options_.planFile;
  const fs::path elsewhere = dir_ / "elsewhere.json";
  const struct {
    const char* name;
    std::function<void()> make;
    int code;
    const char* says;
  } cases[] = {
      {"no plan and no agent", [] {}, kPlanError, "no agent has run with this stage"},
      {"no plan while the agent runs", [&] { agentRunning(); }, kPlanNothing, "no update pending"},
      {"a pending plan with changes", [&] { put(plan, planDoc("pending", true).dump()); }, kPlanChanges,
       "remove   /etc/b (resource 2, artifact 2)"},
      {"a pending plan that leaves every file", [&] { put(plan, planDoc("pending", false).dump()); }, kPlanNothing,
       "nothing to do: every file is in place"},
      {"applied", [&] { put(plan, planDoc("applied", true).dump()); }, kPlanNothing,
       "no update pending: manifest version 8 was applied at"},
      {"failed", [&] { put(plan, planDoc("failed", true).dump()); }, kPlanNothing,
       "the apply of manifest version 8 failed"},
      {"dropped", [&] { put(plan, planDoc("dropped", true).dump()); }, kPlanNothing, "was not applied"},
      {"unplannable", [&] { put(plan, planDoc("unplannable", true).dump()); }, kPlanError,
       "manifest version 8 cannot be planned: cyclic dependency"},
      {"an unknown state", [&] { put(plan, planDoc("later", true).dump()); }, kPlanError,
       "unknown plan state \"later\""},
      {"malformed", [&] { put(plan, "{\"state\": \"pending\", "); }, kPlanError, "not a plan document"},
      {"members of the wrong type",
       [&] {
         nlohmann::ordered_json d = planDoc("pending", true);
         d["plan"]["steps"] = "all of them";
         put(plan, d.dump());
       },
       kPlanError, "not a plan document"},
      {"state of the wrong type",
       [&] {
         nlohmann::ordered_json d = planDoc("pending", true);
         d["state"] = 1;
         put(plan, d.dump());
       },
       kPlanError, "not a plan document"},
      {"nested deeper than any plan",
       [&] {
         // Within the size limit; the parts of the JSON library that walk a
         // parsed value recursively would overflow the stack on it.
         std::string text = planDoc("pending", true).dump();
         // One million opening and one million closing brackets make about 2 MB. The nesting is
         // spliced in as text, so the test never holds it as a JSON value of its own.
         const size_t depth = 1'000'000;
         const std::string nested = std::string(depth, '[') + std::string(depth, ']');
         // The needle is nine characters long, so the insertion lands just inside the steps array.
         // The comma parts it from the install step that follows, and the document stays well
         // formed.
         text.replace(text.find("\"steps\":[") + 9, 0, nested + ",");
         put(plan, text);
       },
       kPlanError, "not a plan document"},
      {"huge", [&] { put(plan, "{\"state\":\"" + std::string(kPlanFileLimit + 10, 'x') + "\"}"); }, kPlanError,
       "larger than"},
      {"a link to a plan",
       [&] {
         // The target is a valid plan with mode 0600, so the link itself is the one thing left to
         // refuse.
         put(elsewhere.string(), planDoc("pending", true).dump());
         fs::create_symlink(elsewhere, plan);
       },
       kPlanError, "is a symbolic link"},
      {"writable by others", [&] { put(plan, planDoc("pending", true).dump(), 0666); }, kPlanError,
       "writable by others"},
      {"a directory", [&] { fs::create_directory(plan); }, kPlanError, "not a regular file"},
      {"written by an agent that has ended",
       [&] {
         nlohmann::ordered_json d = planDoc("pending", true);
         // 2147483632 still fits a 32-bit pid but lies far above the largest pid Linux hands out
         // (4194304), so no process can have it.
         d["pid"] = 0x7ffffff0;
         d.erase("process_start");
         put(plan, d.dump());
       },
       kPlanError, "which has ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // options_ holds fixed paths, so the directory is emptied and made again under the same name;
    // a link, directory or state file of the last row would otherwise change the answer of the
    // next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    auto [code, out] = run(false);
    EXPECT_EQ(code, c.code) << out;
    EXPECT_THAT(out, HasSubstr(c.says));
    auto [jsonCode, jsonOut] = run(true);
    EXPECT_EQ(jsonCode, c.code);
    // With exceptions off, bad output gives a discarded value instead of a throw; the assertion
    // below then prints it and ends the test before a member is looked up.
    const nlohmann::json doc = nlohmann::json::parse(jsonOut, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << jsonOut;
    EXPECT_EQ(doc["exit_code"], c.code);
    EXPECT_EQ(doc["error"].is_string(), c.code == kPlanError) << jsonOut;
  }
}

// Another user's file is not the agent's (only root can make one here).
TEST_F(PlanCommandTest, AnotherUsersPlanIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  put(options_.planFile, planDoc("pending", true).dump());
  // Root can read the file whoever owns it, and its mode and content are good, so the owner is the
  // only ground for refusal.
  ASSERT_EQ(::chown(options_.planFile.c_str(), 65534, 65534), 0);
  auto [code, out] = run(false);
  EXPECT_EQ(code, kPlanError);
  EXPECT_THAT(out, HasSubstr("owned by uid 65534, neither root nor this user"));
}

TEST_F(PlanCommandTest, JSONShape) {
  put(options_.planFile, planDoc("pending", true).dump());
  auto [code, out] = run(true);
  ASSERT_EQ(code, kPlanChanges);
  // An ordered document keeps the members as printed, so comparing the keys below checks their
  // order too; the plain json type would sort them.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"plan_file", "exit_code", "pending", "state", "version", "current_version",
                                            "written_at", "error", "plan"}));
  EXPECT_EQ(doc["plan_file"], options_.planFile);
  EXPECT_EQ(doc["pending"], true);
  EXPECT_EQ(doc["state"], "pending");
  EXPECT_EQ(doc["version"], 8);
  EXPECT_EQ(doc["current_version"], 7);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["plan"]["summary"]["remove"], 1);
  EXPECT_EQ(doc["plan"]["steps"][1]["path"], "/etc/b");

  // Nothing pending: the same members, the plan null.
  put(options_.planFile, planDoc("applied", true).dump());
  // The file still holds a full plan, so the null below shows that the command withholds it for a
  // state that is not pending.
  auto [code2, out2] = run(true);
  EXPECT_EQ(code2, kPlanNothing);
  const nlohmann::json applied = nlohmann::json::parse(out2);
  EXPECT_EQ(applied["pending"], false);
  EXPECT_EQ(applied["state"], "applied");
  EXPECT_TRUE(applied["plan"].is_null());
}

// The writer replaces a link at the path (never writes through it) and
// makes an owner-only file that the command takes.
TEST_F(PlanCommandTest, TheAgentsWriterReplacesALinkAndTheCommandReadsWhatItWrote) {
  const fs::path victim = dir_ / "victim";
  put(victim.string(), "keep\n", 0644);
  fs::create_symlink(victim, options_.planFile);
  nlohmann::ordered_json body = planDoc("pending", true);
  for (const char* k : {"pid", "written_at", "process_start", "boot_id"}) body.erase(k);
  ASSERT_FALSE(metrics::WriteAgentDocument(options_.planFile, body.dump(), base::WallTime{}));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link left there to the victim and report a
  // regular file.
  ASSERT_EQ(::lstat(options_.planFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(run(false).first, kPlanChanges);
}

// What another user may plant beside the plan file, where the writer puts
// its temporary file, or at the path itself (a hard link to a file to be
// overwritten): the writer neither follows, opens nor blocks on it, the
// planted target keeps its content, and the command reads the new plan.
TEST_F(PlanCommandTest, TheAgentsWriterTakesNothingPlantedAtItsPaths) {
  const fs::path victim = dir_ / "victim";
  // Has to be the temporary name the writer uses for this plan file. Under another name the
  // planted files would lie unused and those rows would pass without testing anything.
  const std::string tmp = (dir_ / ".plan.json.varnok-tmp").string();
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a hard link at the path", [&] { fs::create_hard_link(victim, options_.planFile); }},
      {"a link at the temporary name", [&] {
         // An object with no plan in it, so kPlanChanges at the end can only come from the
         // document written afterwards.
         put(options_.planFile, "{}");
         fs::create_symlink(victim, tmp);
       }},
      {"a hard link at the temporary name", [&] {
         put(options_.planFile, "{}");
         fs::create_hard_link(victim, tmp);
       }},
      {"a FIFO at the temporary name", [&] {
         put(options_.planFile, "{}");
         // Nobody holds the other end, so a writer that opened the FIFO in blocking mode would
         // hang here.
         ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0);
       }},
      {"a directory at the temporary name", [&] {
         put(options_.planFile, "{}");
         fs::create_directory(tmp);
       }},
  };
  nlohmann::ordered_json body = planDoc("pending", true);
  for (const char* k : {"pid", "written_at", "process_start", "boot_id"}) body.erase(k);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(victim.string(), "keep\n", 0600);
    c.plant();
    ASSERT_FALSE(metrics::WriteAgentDocument(options_.planFile, body.dump(), base::WallTime{}));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
    struct stat st {};
    ASSERT_EQ(::lstat(options_.planFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A count of 1 shows that the path has an inode of its own; writing into the hard link's file
    // would leave 2, the path and the victim.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(run(false).first, kPlanChanges);
  }
}

// A reader while the agent replaces the file sees one whole plan, the old
// or the new, never a mix and never no file.
TEST_F(PlanCommandTest, AReaderDuringRewritesSeesOneWholePlan) {
  // One document answers kPlanChanges and the other kPlanNothing, so either code means a whole
  // plan was read, and a torn or missing file shows as a different code.
  nlohmann::ordered_json withChanges = planDoc("pending", true), without = planDoc("pending", false);
  for (auto* d : {&withChanges, &without}) {
    for (const char* k : {"pid", "written_at", "process_start", "boot_id"}) d->erase(k);
  }
  // Large enough that a write takes more than one system call.
  for (int i = 0; i < 3000; ++i) {
    withChanges["plan"]["steps"].push_back(
        {{"action", "remove"}, {"resource", i}, {"artifact", i}, {"path", "/srv/data/file-" + std::to_string(i)}});
  }
  // Written before the thread starts, so that a plan is there from the first read on.
  ASSERT_FALSE(metrics::WriteAgentDocument(options_.planFile, without.dump(), base::WallTime{}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write the long plan, odd ones the short one, so successive files differ in
    // length and content. `done` works both ways: the writer sets it after its last round, and the
    // reader sets it to stop the writer early.
    for (int i = 0; i < 400 && !done.load(); ++i) {
      const std::string text = (i % 2 == 0 ? withChanges : without).dump();
      EXPECT_FALSE(metrics::WriteAgentDocument(options_.planFile, text, base::WallTime{}));
    }
    done.store(true);
  });
  for (int reads = 0; reads < 2000 && !done.load(); ++reads) {
    auto [code, out] = run(true);
    ASSERT_TRUE(code == kPlanChanges || code == kPlanNothing) << out;
  }
  // The thread uses `done` and both documents by reference, so it has to be joined before they go
  // out of scope.
  done.store(true);
  writer.join();
}

}  // namespace
}  // namespace varnok::app
