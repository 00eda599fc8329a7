/*
 * Checks how the Linux distribution is detected, from text parsing up to the whole lookup. GetDist
 * is pointed at a temporary root directory holding invented os-release and marker files, and at a
 * search path that decides whether lsb_release is found. When it is found, a runner supplies its
 * output, either canned by a fake or produced by a real script; otherwise, or when running it
 * fails, the files under the root decide. The parsers, the executable search and the host figures
 * are also tested alone. One test changes the working directory, which is shared by the whole
 * process, and puts it back.
 */
#include "osutil/dist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osutil/os_linux.h"

namespace varnok::osutil {
namespace {

namespace fs = std::filesystem;

// A fresh directory tied to a scope: the destructor removes the whole tree, also when a failed
// assertion leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; its result
    // points into that buffer and is copied into path_ before the string goes away.
    std::string tmpl = (fs::temp_directory_path() / "varnok-dist-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports failures through ec instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` at `rel`, creating the directories on the way.
  void Write(const std::string& rel, const std::string& content, fs::perms perms = fs::perms(0644)) const {
    // Parent directories are made on demand, which also allows a marker to be a directory: writing
    // "etc/SuSE-release/x" creates SuSE-release as one.
    fs::create_directories(fs::path(Path(rel)).parent_path());
    // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so a script must be closed before a test runs it.
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << content;
    // Set explicitly, because a newly created file has no execute bit and its mode depends on the
    // umask.
    fs::permissions(Path(rel), perms);
  }

 private:
  std::string path_;
};

// Stands in for lsb_release: records what it was asked to run and answers
// with a canned result.
class FakeRunner : public ProcessRunner {
 public:
  // Records the command and always fails, so nothing is launched if the code under test calls
  // Start instead of Run.
  base::Result<std::unique_ptr<Process>> Start(const Command& cmd) override {
    commands.push_back(cmd);
    return base::Err(base::Error("fork/exec " + cmd.path + ": no such file or directory"));
  }
  base::Result<Exit> Run(const base::ContextPtr&, const Command& cmd) override {
    commands.push_back(cmd);
    return result;
  }

  // An error until a test assigns something else, so a forgotten setup looks like a failed launch.
  base::Result<Exit> result = base::Err(base::Error("not started"));
  std::vector<Command> commands;
};

Exit Exited(int code, std::string out) {
  Exit e;
  e.code = code;
  e.stdout_text = std::move(out);
  return e;
}

// Lines are split at colons, and key and value are trimmed. For "Description:  a: b " the second
// field is "  a", which gives "a"; what follows the second colon is dropped. A blank line ends
// parsing, so Codename after it is lost, while a last line without a newline still counts.
TEST(ParseLSBTest, Lines) {
  struct Case {
    std::string name, output;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"typical", "Distributor ID:\tUbuntu\nRelease:\t22.04\nCodename:\tjammy\n",
       {{"Distributor ID", "Ubuntu"}, {"Release", "22.04"}, {"Codename", "jammy"}}},
      {"line without colon skipped", "No LSB modules are available.\nRelease: 12\n", {{"Release", "12"}}},
      {"empty line ends parsing", "Release:\t1\n\nCodename:\tx\n", {{"Release", "1"}}},
      {"only the field up to a second colon", "Description:  a: b \n", {{"Description", "a"}}},
      {"later keys win", "Release: 1\nRelease: 2", {{"Release", "2"}}},
      {"empty value", "Codename:\n", {{"Codename", ""}}},
      {"empty output", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLSB(c.output), c.want);
  }
}

// Same scheme with "=" as separator, but keys keep their blanks and quotes are stripped from
// values. X="a=b" is cut at the second "=" first, leaving a quote and the letter a, and then loses
// the quote.
TEST(ParseOSReleaseTest, Lines) {
  struct Case {
    std::string name, content;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"quotes stripped", "NAME=\"Ubuntu\"\nVERSION_ID=\"20.04\"\nID=ubuntu\n",
       {{"NAME", "Ubuntu"}, {"VERSION_ID", "20.04"}, {"ID", "ubuntu"}}},
      {"comment without = skipped", "# a comment\nNAME=Gentoo\n", {{"NAME", "Gentoo"}}},
      {"key not trimmed", " NAME =x\n", {{" NAME ", "x"}}},
      {"empty line ends parsing", "NAME=a\n\nVERSION_ID=1\n", {{"NAME", "a"}}},
      {"value up to a second =", "X=\"a=b\"\n", {{"X", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseOSRelease(c.content), c.want);
  }
}

// Hosts without lsb_release: detection from os-release and marker files.
TEST(GetDistTest, FromOSReleaseAndMarkerFiles) {
  // The expected Dist lists name, release and codename in that order. VERSION_CODENAME does not
  // supply the codename: the first case has focal in the file and still expects an empty one.
  // DISTRIB_RELEASE=21.2 is preferred to VERSION_ID=21.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    Dist want;
  } cases[] = {
      {"ubuntu by NAME", {{"etc/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"20.04\"\nVERSION_CODENAME=focal\n"}},
       {"Ubuntu", "20.04", ""}},
      {"Debian GNU/Linux matches no entry",
       {{"etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                           "VERSION_ID=\"12\"\n"}},
       {"", "12", ""}},
      {"DISTRIB keys win",
       {{"etc/os-release", "NAME=\"Linux Mint\"\nVERSION_ID=\"21\"\nDISTRIB_ID=LinuxMint\nDISTRIB_RELEASE=21.2\n"
                           "DISTRIB_CODENAME=victoria\n"}},
       {"Mint Linux", "21.2", "victoria"}},
      {"marker file wins over a name of no entry",
       {{"etc/os-release", "NAME=\"Fedora Linux\"\nVERSION_ID=39\n"}, {"etc/fedora-release", ""}},
       {"Fedora", "39", ""}},
      {"earlier entry by name beats later marker",
       {{"etc/os-release", "NAME=Ubuntu\nVERSION_ID=22.04\n"}, {"etc/centos-release", "CentOS 7"}},
       {"Ubuntu", "22.04", ""}},
      {"marker is any kind of file", {{"etc/SuSE-release/x", ""}}, {"openSUSE", "", ""}},
      {"no os-release, marker only", {{"etc/gentoo-release", "Gentoo Base System release 2.14"}},
       {"Gentoo", "", ""}},
      {"name matched case-insensitively", {{"etc/os-release", "NAME=ARCH\n"}}, {"Arch Linux", "", ""}},
      {"empty line ends parsing", {{"etc/os-release", "# comment\nNAME=Ubuntu\n\nVERSION_ID=1\n"}},
       {"Ubuntu", "", ""}},
      {"nothing at all", {}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so marker files of one case cannot influence the next.
    TempDir root;
    for (const auto& [path, content] : c.files) root.Write(path, content);
    FakeRunner runner;
    // The empty search path makes lsb_release impossible to find, which forces detection from the
    // files.
    Dist got = GetDist(DistSources{.root = root.path(), .runner = &runner, .search_path = ""});
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.release, c.want.release);
    EXPECT_EQ(got.codename, c.want.codename);
    EXPECT_TRUE(runner.commands.empty());  // no lsb_release on the search path
  }
}

TEST(GetDistTest, FromLsbRelease) {
  // These values differ from what the canned lsb_release answers give, so each result shows which
  // source was used: Gentoo, 9 and other appear only after a fallback.
  const std::string os_release = "NAME=Gentoo\nVERSION_ID=9\nDISTRIB_CODENAME=other\n";
  struct Case {
    std::string name;
    base::Result<Exit> result;
    Dist want;
  } cases[] = {
      {"ubuntu", Exited(0, "Distributor ID:\tUbuntu\nRelease:\t22.04\nCodename:\tjammy\n"),
       {"Ubuntu", "22.04", "jammy"}},
      {"mint by search list", Exited(0, "Distributor ID:\tLinuxMint\nRelease:\t21.2\nCodename:\tvictoria\n"),
       {"Mint Linux", "21.2", "victoria"}},
      {"openSUSE project", Exited(0, "Distributor ID:\topenSUSE project\nRelease:\t15.5\n"),
       {"openSUSE", "15.5", ""}},
      {"debian", Exited(0, "Distributor ID:\tDebian\nRelease:\t12\nCodename:\tbookworm\n"),
       {"Debian", "12", "bookworm"}},
      // os-release is not consulted once lsb_release has answered.
      {"empty answers", Exited(0, "Distributor ID:\nRelease:\n"), {"", "", ""}},
      {"non-zero exit falls back", Exited(1, "Distributor ID:\tUbuntu\n"), {"Gentoo", "9", "other"}},
      {"start failure falls back", base::Err(base::Error("fork/exec: permission denied")), {"Gentoo", "9", "other"}},
  };
  TempDir bin;
  // It only has to exist and be executable for the search to find it; the fake runner answers in
  // its place, so the script body is not run.
  bin.Write("lsb_release", "#!/bin/sh\n", fs::perms(0755));
  TempDir root;
  root.Write("etc/os-release", os_release);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.result = c.result;
    Dist got = GetDist(DistSources{.root = root.path(), .runner = &runner, .search_path = bin.path()});
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.release, c.want.release);
    EXPECT_EQ(got.codename, c.want.codename);
    // One attempt even when the run fails: the fallback goes to the files without trying again.
    // The check also guards the index below.
    ASSERT_EQ(runner.commands.size(), 1u);
    EXPECT_EQ(runner.commands[0].path, bin.Path("lsb_release"));
    // The argument list includes the program name as its first element, as argv does.
    EXPECT_EQ(runner.commands[0].args, (std::vector<std::string>{"lsb_release", "-irc"}));
  }
}

// The real runner and a real child: a stand-in lsb_release script.
TEST(GetDistTest, RunsLsbReleaseFromSearchPath) {
  TempDir bin;
  // The script exits with 3 unless its first argument is -irc, so a changed flag would show up as
  // a failed run and an empty result.
  bin.Write("lsb_release",
            "#!/bin/sh\n[ \"$1\" = -irc ] || exit 3\n"
            "printf 'Distributor ID:\\tKali\\nRelease:\\t2024.1\\nCodename:\\tkali-rolling\\n'\n",
            fs::perms(0755));
  // Left empty, so the script is the one possible source of the expected values.
  TempDir root;
  // The runner is not set, so the default one is used. A relative entry and an empty one precede
  // the real directory and must both be passed over.
  Dist got = GetDist(DistSources{.root = root.path(), .search_path = "relative/dir::" + bin.path()});
  EXPECT_EQ(got.name, "Kali Linux");
  EXPECT_EQ(got.release, "2024.1");
  EXPECT_EQ(got.codename, "kali-rolling");
}

TEST(LookPathTest, FindsFirstAbsoluteExecutable) {
  TempDir a, b;
  a.Write("tool", "data", fs::perms(0644));  // not executable
  b.Write("tool", "#!/bin/sh\n", fs::perms(0755));
  // Makes "tool" a directory under dir. Directories normally carry execute bits, so a permission
  // check alone would accept it.
  a.Write("dir/tool/x", "");
  EXPECT_EQ(LookPath("tool", a.path() + ":" + b.path()), b.Path("tool"));
  EXPECT_EQ(LookPath("tool", a.Path("dir") + ":" + b.path()), b.Path("tool"));  // a directory is skipped
  EXPECT_EQ(LookPath("tool", a.path()), std::nullopt);
  EXPECT_EQ(LookPath("tool", ""), std::nullopt);
  // Relative entries (also the empty one, "the current directory") are never used.
  const fs::path cwd = fs::current_path();
  // Moves to where an executable "tool" does exist, so a lookup that honoured relative entries
  // would succeed. The search path ".::tool" splits into ".", an empty entry and "tool".
  fs::current_path(b.path());
  EXPECT_EQ(LookPath("tool", ".::tool"), std::nullopt);
  // The checks in between are non-fatal, so this restore is always reached before b's directory is
  // removed.
  fs::current_path(cwd);
}

// The figures depend on the machine, so only lower bounds can be checked.
TEST(HostTest, ProcessorsAndMemory) {
  EXPECT_GE(NumCPU(), 1);
  EXPECT_GT(TotalMemoryBytes(), 0u);
}

}  // namespace
}  // namespace varnok::osutil
