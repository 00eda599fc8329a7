#include "pidfile/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn below.
extern char** environ;

namespace varnok::pidfile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary and unparsed, so a stray line end would be noticed. A missing file reads as an empty
// string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed on return, so the content is in the file before the guard reads it.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A temporary directory for one test, and the log lines written during it.
class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-pidfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "varnok.pid").string();
    // The lowest threshold in use here, so that debug messages reach the capture too.
    log::SetLevel(log::Level::kDebug);
    // Each line is copied, since a string_view may refer to a buffer that does not outlive the
    // call.
    log::SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The installed function refers to this fixture, so it has to be replaced before the fixture
    // is destroyed.
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
    fs::remove_all(dir_);
  }
  // Joins the lines without separators; callers search the result for a message.
  std::string logged() const {
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  fs::path dir_;
  std::string path_;
  std::vector<std::string> lines_;
};

// The guard runs inside the test process, so this is the PID it has to write, as decimal text
// without a line end.
const std::string kSelf = std::to_string(::getpid());

// An inspection that answers from a table instead of the host.
Inspect fakeInspect(ps::ExeInfo answer, int64_t* asked = nullptr) {
  // The answer is captured by value, so a temporary may be passed in; the pointer has to outlive
  // the returned function.
  return [answer, asked](int64_t pid) {
    if (asked) *asked = pid;
    return answer;
  };
}

TEST_F(PidFileTest, NoFileCreatesItWithCurrentPidAndNoLineEnd) {
  bool inspected = false;
  // With no file there is no PID to ask about, so any call is a failure.
  Inspect inspect = [&](int64_t) { inspected = true; return ps::ExeInfo{}; };
  base::Error err = checkPidFile(path_, "varnok", inspect);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(inspected);
  EXPECT_EQ(readFile(path_), kSelf);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // umask can only be read by setting it, so it is changed to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The file is requested with 0664 and narrowed by the umask: with 022 the result is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0664 & ~mask);
  // Log lines are JSON; including the closing quote in the search ensures that the message ends
  // right after the PID.
  EXPECT_THAT(logged(), HasSubstr("\"message\":\"creating PID file with PID " + kSelf + "\""));
}

// Recorded content and what the inspection says about it, against what the
// guard must do.
TEST_F(PidFileTest, Decisions) {
  // The file is overwritten unless it names a live process whose program is the agent. The last
  // part of the program path is what counts: /usr/local/sbin/varnok and varnok match,
  // /usr/bin/varnok-tool does not. Content that is no valid number is stale and is not inspected
  // at all.
  struct Case {
    std::string name;
    std::string content;
    std::optional<ps::ExeInfo> process;  // nullopt: must not be inspected
    bool refused;
    std::string message;
  };
  const Case cases[] = {
      {"text", "abc", std::nullopt, false, "overwriting PID file with PID " + kSelf},
      {"empty", "", std::nullopt, false, "overwriting PID file with PID " + kSelf},
      {"blanks only", " \n", std::nullopt, false, "overwriting PID file with PID " + kSelf},
      {"trailing garbage", "1234x", std::nullopt, false, "overwriting PID file with PID " + kSelf},
      {"running shell", "1234", ps::ExeInfo{"/bin/bash", true, {}}, false,
       "overwriting PID file with PID " + kSelf},
      {"running installed agent", "1234", ps::ExeInfo{"/usr/local/sbin/varnok", true, {}}, true,
       "agent already running with PID 1234"},
      {"running bare agent", "1234", ps::ExeInfo{"varnok", true, {}}, true, "agent already running with PID 1234"},
      {"other tool of similar name", "1234", ps::ExeInfo{"/usr/bin/varnok-tool", true, {}}, false,
       "overwriting PID file with PID " + kSelf},
      {"exited process", "1234", ps::ExeInfo{"", false, {}}, false, "overwriting PID file with PID " + kSelf},
      {"kernel thread", "1234", ps::ExeInfo{"", true, {}}, false, "overwriting PID file with PID " + kSelf},
      {"blanks and line end around", " 1234 \n", ps::ExeInfo{"varnok", true, {}}, true,
       "agent already running with PID 1234"},
      // Numbers beyond a 32-bit int are content the target could not read,
      // however long they are.
      {"just above the largest PID", "2147483648", std::nullopt, false, "overwriting PID file with PID " + kSelf},
      {"far above the largest PID", "99999999999", std::nullopt, false, "overwriting PID file with PID " + kSelf},
      {"longer than any integer", "99999999999999999999", std::nullopt, false,
       "overwriting PID file with PID " + kSelf},
      {"below the smallest int", "-2147483649", std::nullopt, false, "overwriting PID file with PID " + kSelf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message from an earlier case could satisfy the search below.
    lines_.clear();
    writeFile(path_, c.content);
    int64_t asked = -1;
    bool inspected = false;
    Inspect inspect = [&](int64_t pid) {
      inspected = true;
      asked = pid;
      return c.process.value_or(ps::ExeInfo{});
    };
    base::Error err = checkPidFile(path_, "varnok", inspect);
    // The inspection must be asked exactly when the content gave a usable PID.
    EXPECT_EQ(inspected, c.process.has_value());
    if (c.process) {
      EXPECT_EQ(asked, 1234);
    }
    if (c.refused) {
      EXPECT_TRUE(base::Is(err, kAlreadyRunning));
      EXPECT_EQ(err.message(), "varnok agent already running");
      // A refusal leaves the file untouched down to its blanks, as it belongs to the running
      // agent.
      EXPECT_EQ(readFile(path_), c.content);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(readFile(path_), kSelf);
    }
    EXPECT_THAT(logged(), HasSubstr("\"message\":\"" + c.message + "\""));
  }
}

// An agent whose PID is the same at every start (PID 1 in a container whose
// files survive a restart) finds its own PID left by the run before: that
// file is stale, even though the inspection names a live agent.
TEST_F(PidFileTest, OwnPidIsStale) {
  // The padded form shows that the parsed number is compared with the own PID, not the raw text.
  for (const std::string& content : {kSelf, " " + kSelf + "\n"}) {
    SCOPED_TRACE(content);
    lines_.clear();
    writeFile(path_, content);
    bool inspected = false;
    Inspect inspect = [&](int64_t) {
      inspected = true;
      // This answer would lead to a refusal if it were used, so success shows that the own PID is
      // recognised before any inspection.
      return ps::ExeInfo{"/usr/local/sbin/varnok", true, {}};
    };
    base::Error err = checkPidFile(path_, "varnok", inspect);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(inspected);
    EXPECT_EQ(readFile(path_), kSelf);
    EXPECT_THAT(logged(), HasSubstr("\"message\":\"overwriting PID file with PID " + kSelf + "\""));
  }
  // The real inspection agrees once the guard is past it.
  writeFile(path_, kSelf);
  EXPECT_FALSE(checkPidFile(path_, "varnok", ps::Exe));
}

// -5 and 0 are readable as integers, so unlike text or oversized numbers they do reach the
// inspection. Its error refuses the start, and the file keeps its content.
TEST_F(PidFileTest, InspectionErrorsRefuseWithTheirText) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"-5", "pid -5 is invalid: must be between 0 and 2147483647"},
      {"0", "invalid pid 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(path_, c.content);
    base::Error err = checkPidFile(path_, "varnok", ps::Exe);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(readFile(path_), c.content);
  }
  // Whatever the inspection reports is passed on unchanged.
  writeFile(path_, "1234");
  base::Error failure("permission denied");
  // Although the answer says the process exists and names no program, the error takes precedence
  // and comes back as the same error.
  EXPECT_EQ(checkPidFile(path_, "varnok", fakeInspect({"", true, failure})), failure);
}

// The real inspection against real processes: a live program named like
// the agent blocks the start, anything else is overwritten.
TEST_F(PidFileTest, RealProcesses) {
  // The program run is always /bin/sleep, while argv[0] is free to choose. That lets a harmless
  // process present itself to the inspection as the agent.
  auto spawn = [](std::vector<std::string> argv) {
    std::vector<char*> raw;
    // The pointers refer to strings in argv, which was passed by value and stays alive until the
    // lambda returns.
    for (auto& a : argv) raw.push_back(a.data());
    // posix_spawn finds the end of the argument list by its null pointer.
    raw.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, raw.data(), environ), 0);
    // posix_spawn returns once the child has replaced its memory, which is
    // a moment before the kernel has laid out its new arguments: wait for
    // them (bounded).
    for (int i = 0; i < 1000 && ps::Exe(pid).program.empty(); ++i) ::usleep(1000);
    return pid;
  };
  // Reaping matters as much as killing: until waitpid collects the child, its PID stays in use by
  // a zombie.
  auto stop = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };

  // Runs for up to 30 seconds under the agent's installed path, long enough for the check.
  pid_t agent = spawn({"/usr/local/sbin/varnok", "30"});
  writeFile(path_, std::to_string(agent));
  EXPECT_TRUE(base::Is(checkPidFile(path_, "varnok", ps::Exe), kAlreadyRunning));
  stop(agent);
  // Now the recorded process has exited.
  base::Error err = checkPidFile(path_, "varnok", ps::Exe);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(path_), kSelf);

  // Alive during the check, but under another name, so the recorded PID does not block the start.
  pid_t other = spawn({"sleep", "30"});
  writeFile(path_, std::to_string(other));
  err = checkPidFile(path_, "varnok", ps::Exe);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(path_), kSelf);
  stop(other);
}

TEST_F(PidFileTest, UnreadableFileIsAReadError) {
  // Opening a directory for reading succeeds on Linux and the read then fails, which is why the
  // expected text says "read" and not "open".
  fs::create_directory(path_);  // a directory where the file should be
  base::Error err = checkPidFile(path_, "varnok", fakeInspect({}));
  EXPECT_EQ(err.message(), "error reading pid file: read " + path_ + ": is a directory");
}

// The missing file is no error in itself and leads on to creating it. That open fails for want of
// the directory, so the error is a write error and still carries its errno.
TEST_F(PidFileTest, MissingDirectoryIsAWriteError) {
  const std::string path = (dir_ / "missing" / "varnok.pid").string();
  base::Error err = checkPidFile(path, "varnok", fakeInspect({}));
  EXPECT_EQ(err.message(), "error writing pid file: open " + path + ": no such file or directory");
  EXPECT_EQ(err.Errno(), ENOENT);
}

// A held file refuses every other taker at once, whatever the recorded
// content or program name; it is free again once dropped or removed.
TEST_F(PidFileTest, HeldFileRefusesOtherTakers) {
  int inspections = 0;
  Inspect notAnAgent = [&](int64_t) {
    ++inspections;
    return ps::ExeInfo{"/usr/bin/qemu-arm-static", true, {}};
  };
  auto first = takePidFile(path_, "varnok", notAnAgent);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(readFile(path_), kSelf);
  for (const std::string& content : {kSelf, std::string("abc"), std::string("")}) {
    SCOPED_TRACE(content);
    writeFile(path_, content);
    auto second = takePidFile(path_, "varnok", notAnAgent);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(base::Is(second.error(), kAlreadyRunning));
    EXPECT_EQ(readFile(path_), content);
  }
  EXPECT_EQ(inspections, 0);

  // Dropped: the file stays and the next taker overwrites it.
  writeFile(path_, kSelf);
  first->reset();
  auto again = takePidFile(path_, "varnok", notAnAgent);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(readFile(path_), kSelf);
  // Removed: gone, and free for the next one.
  (*again)->Remove();
  EXPECT_FALSE(fs::exists(path_));
  auto last = takePidFile(path_, "varnok", notAnAgent);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_THAT(logged(), HasSubstr("creating PID file with PID " + kSelf));
}

// What is not a regular file at the path is refused at once and left
// alone: a FIFO (whose open would wait for a writer), a socket, a link
// (even to a regular file), a directory.
TEST_F(PidFileTest, NonRegularPathIsRefusedAtOnce) {
  const std::string target = (dir_ / "elsewhere").string();
  writeFile(target, "123");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); },
       "error reading pid file: " + path_ + " is not a regular file"},
      {"symlink", [&] { fs::create_symlink(target, path_); },
       "error writing pid file: open " + path_ + ": too many levels of symbolic links"},
      {"dangling symlink", [&] { fs::create_symlink(dir_ / "none", path_); },
       "error writing pid file: open " + path_ + ": too many levels of symbolic links"},
      {"directory", [&] { fs::create_directory(path_); },
       "error reading pid file: read " + path_ + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    c.make();
    auto held = takePidFile(path_, "varnok", fakeInspect({}));
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().message(), c.error);
  }
  EXPECT_EQ(readFile(target), "123");
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

// A PID file left by a killed agent can be read, and so locked, by any
// user; such a lock must not keep the agent from ever starting again. The
// file is replaced and the new one taken. An agent (same user) holding it
// still refuses the start, as above.
TEST_F(PidFileTest, ALockHeldByAnotherUserDoesNotBlockTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to lock as another user";
  writeFile(path_, "999999");
  ASSERT_EQ(::chmod(path_.c_str(), 0664), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    ::close(ready[0]);
    ::close(done[1]);
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto held = takePidFile(path_, "varnok", fakeInspect({}));
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(readFile(path_), kSelf);
  EXPECT_THAT(logged(), HasSubstr("is locked by a process of another user; replacing it"));
}

// A file with other names is someone else's file as well: a hard link
// planted at the path (to /etc/passwd, on a kernel that lets anyone link
// to it) must not be truncated to a PID. It is refused and left as it is.
TEST_F(PidFileTest, HardLinkedFileIsRefusedAndLeftIntact) {
  const std::string target = (dir_ / "precious").string();
  writeFile(target, "root:x:0:0:root:/root:/bin/sh\n");
  fs::create_hard_link(target, path_);
  auto held = takePidFile(path_, "varnok", fakeInspect({}));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), "error reading pid file: " + path_ + " has other links");
  EXPECT_EQ(readFile(target), "root:x:0:0:root:/root:/bin/sh\n");
}

// An agent ending removes its PID file only while the path still names
// the file it holds: one that another agent took meanwhile (after the
// first one's file was removed by hand) stays with its holder.
TEST_F(PidFileTest, RemoveLeavesAReplacedFileAlone) {
  auto first = takePidFile(path_, "varnok", fakeInspect({}));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  fs::remove(path_);
  auto second = takePidFile(path_, "varnok", fakeInspect({}));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  (*first)->Remove();
  ASSERT_TRUE(fs::exists(path_));
  auto third = takePidFile(path_, "varnok", fakeInspect({}));
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(base::Is(third.error(), kAlreadyRunning));
  (*second)->Remove();
  EXPECT_FALSE(fs::exists(path_));
}

// White space around the number and one sign are accepted; inner blanks, hexadecimal and a double
// sign are not. The range is that of a 32-bit int: 2147483647 passes, 2147483648 does not, and the
// negative limit works the same way. Whether a PID makes sense is not judged here, so -5 and 0 are
// returned.
TEST_F(PidFileTest, ReadPidFrom) {
  struct Case {
    std::string content;
    std::optional<int64_t> pid;  // nullopt: invalid
  };
  const Case cases[] = {
      {" 1234 \n", 1234}, {"1234", 1234}, {"\t42\r\n", 42}, {"-5", -5},    {"+7", 7},
      {"0", 0},           {"abc", {}},    {"", {}},         {"12 34", {}}, {"0x10", {}},
      {"+-1", {}},        {"99999999999999999999", {}},
      {"2147483647", 2147483647}, {"2147483648", {}}, {"-2147483648", -2147483648LL}, {"-2147483649", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(path_, c.content);
    auto pid = readPidFrom(path_);
    if (c.pid) {
      ASSERT_TRUE(pid.has_value()) << pid.error().message();
      EXPECT_EQ(*pid, *c.pid);
    } else {
      ASSERT_FALSE(pid.has_value());
      // Every kind of bad content gives the same error and text.
      EXPECT_TRUE(base::Is(pid.error(), kInvalidPid));
      EXPECT_EQ(pid.error().message(), "invalid pid read from pidfile");
    }
  }
}

TEST_F(PidFileTest, ReadPidFromCleansThePath) {
  writeFile(path_, "77");
  // There is no directory named sub, so the kernel would reject this path as written. It works
  // because "sub/.." is removed from the text before the file is opened.
  auto pid = readPidFrom(dir_.string() + "//./sub/../varnok.pid");
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  EXPECT_EQ(*pid, 77);

  auto missing = readPidFrom(dir_.string() + "/./nothing.pid");
  ASSERT_FALSE(missing.has_value());
  // The error shows the cleaned path, without the "/./" that was passed in.
  EXPECT_EQ(missing.error().message(),
            "error reading pid file: open " + dir_.string() + "/nothing.pid: no such file or directory");
}

TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, out;
  };
  // The work is done on the text alone. A ".." cancels the element before it, is dropped at the
  // root, and is kept at the start of a relative path: in "a/../.." the first one removes a and
  // the second remains. When nothing is left the result is ".".
  const Case cases[] = {
      {"", "."},           {"/", "/"},         {"//", "/"},           {"/a//b/", "/a/b"},
      {"/a/./b", "/a/b"},  {"/a/b/../c", "/a/c"}, {"/../a", "/a"},    {"a/../..", ".."},
      {"./a", "a"},        {"a/..", "."},      {"../../x", "../../x"}, {"/run/varnok.pid", "/run/varnok.pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

TEST_F(PidFileTest, WritePidTruncates) {
  // Longer than any PID Linux assigns, so without truncation the tail of the old digits would
  // remain behind the new number and change its value.
  writeFile(path_, "123456789012345");
  ASSERT_FALSE(writePid(path_));
  EXPECT_EQ(readFile(path_), kSelf);
}

}  // namespace
}  // namespace varnok::pidfile
