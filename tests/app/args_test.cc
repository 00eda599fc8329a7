/*
 * Checks the command-line parser through its returned outcome: the parsed arguments, an optional
 * exit code and the output text. An accepted command line leaves the exit code unset and the
 * output empty; help and version end with 0, and usage errors with 2. Each test goes through
 * `parse`, and the table-driven ones label their failures with the arguments being tried.
 */
#include "app/args.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnok::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts the program name in front, as `main` would receive it, so the cases list only what follows.
// The raw pointers are taken after the insertion, which may move the strings, and they stay valid
// only while `argv` lives.
ParseOutcome parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "varnok");
  std::vector<const char*> raw;
  for (const auto& a : argv) raw.push_back(a.c_str());
  return ParseArgs(static_cast<int>(raw.size()), raw.data());
}

// Builds the label for failure messages; the separator is left out while the result is still
// empty.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(ParseArgsTest, Accepted) {
  struct Case {
    std::vector<std::string> argv;
    // Holds the case's own expectations. A failed ASSERT inside leaves only this function, so the
    // loop goes on with the next case.
    std::function<void(const Args&)> check;
  };
  const Case cases[] = {
      {{},
       [](const Args& a) {
         EXPECT_EQ(a.ConfigFile, "");
         EXPECT_EQ(a.PIDFile, "");
         EXPECT_FALSE(a.Debug);
         // With no arguments the parser picks no subcommand itself.
         EXPECT_FALSE(a.Info || a.Start || a.Status || a.Stop || a.Install || a.Uninstall);
       }},
      {{"-c", "/etc/varnok.conf", "start", "-f"},
       [](const Args& a) {
         // Global options are accepted before the subcommand here and after it in the next case.
         EXPECT_EQ(a.ConfigFile, "/etc/varnok.conf");
         // Must come before the next line, which dereferences the optional.
         ASSERT_TRUE(a.Start);
         EXPECT_TRUE(a.Start->Foreground);
       }},
      {{"start", "-f", "-c", "x.conf", "--pid-file", "/run/x.pid", "-d"},
       [](const Args& a) {
         EXPECT_EQ(a.ConfigFile, "x.conf");
         EXPECT_EQ(a.PIDFile, "/run/x.pid");
         EXPECT_TRUE(a.Debug);
         ASSERT_TRUE(a.Start);
         EXPECT_TRUE(a.Start->Foreground);
       }},
      {{"--config-file=c.conf", "--debug", "info"},
       [](const Args& a) {
         EXPECT_EQ(a.ConfigFile, "c.conf");
         EXPECT_TRUE(a.Debug);
         EXPECT_TRUE(a.Info);
         EXPECT_FALSE(a.Start);
       }},
      {{"start"},
       [](const Args& a) {
         ASSERT_TRUE(a.Start);
         EXPECT_FALSE(a.Start->Foreground);
         EXPECT_EQ(a.Start->EnrollName, "");
         EXPECT_EQ(a.Start->GroupNames, "");
       }},
      {{"start", "--foreground", "-n", "edge-01", "-g", "a,b,a,,b"},
       [](const Args& a) {
         ASSERT_TRUE(a.Start);
         EXPECT_TRUE(a.Start->Foreground);
         EXPECT_EQ(a.Start->EnrollName, "edge-01");
         // The list arrives untouched: the repeated "a" and the empty entry are still there.
         EXPECT_EQ(a.Start->GroupNames, "a,b,a,,b");
       }},
      {{"start", "--set-name", "n 1", "--join-group", "g1"},
       [](const Args& a) {
         ASSERT_TRUE(a.Start);
         EXPECT_FALSE(a.Start->Foreground);
         // The name is a single argument containing a space, so it must not be split.
         EXPECT_EQ(a.Start->EnrollName, "n 1");
         EXPECT_EQ(a.Start->GroupNames, "g1");
       }},
      {{"status"}, [](const Args& a) { EXPECT_TRUE(a.Status); }},
      {{"-d", "stop"},
       [](const Args& a) {
         EXPECT_TRUE(a.Stop);
         EXPECT_TRUE(a.Debug);
       }},
      {{"install"},
       [](const Args& a) {
         ASSERT_TRUE(a.Install);
         EXPECT_EQ(a.Install->AuthToken, "");
         EXPECT_FALSE(a.Install->AcceptDefaults);
       }},
      {{"install", "--auth-token", "tok-123", "-y"},
       [](const Args& a) {
         ASSERT_TRUE(a.Install);
         EXPECT_EQ(a.Install->AuthToken, "tok-123");
         EXPECT_TRUE(a.Install->AcceptDefaults);
       }},
      {{"uninstall", "-y", "-p"},
       [](const Args& a) {
         ASSERT_TRUE(a.Uninstall);
         EXPECT_TRUE(a.Uninstall->AcceptDefaults);
         EXPECT_TRUE(a.Uninstall->Purge);
       }},
      {{"uninstall", "--purge", "--pid-file", "p"},
       [](const Args& a) {
         ASSERT_TRUE(a.Uninstall);
         // Purging does not imply accepting the defaults.
         EXPECT_FALSE(a.Uninstall->AcceptDefaults);
         EXPECT_TRUE(a.Uninstall->Purge);
         EXPECT_EQ(a.PIDFile, "p");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.argv));
    ParseOutcome out = parse(c.argv);
    // A set exit code means the program should stop, so `args` is checked only without one. The
    // output is printed to show the reason for an unexpected refusal.
    ASSERT_FALSE(out.exit_code) << out.output;
    EXPECT_EQ(out.output, "");
    c.check(out.args);
  }
}

TEST(ParseArgsTest, UsageErrorsEndWithErrorLineAndCode2) {
  // Covers unknown options and words, two subcommands at once, options lacking their value,
  // surplus arguments, and options that belong to another subcommand, such as "-p" with "install".
  const std::vector<std::string> cases[] = {
      {"--bogus"},           {"foo"},           {"start", "--bogus"}, {"info", "status"}, {"-c"},
      {"start", "-n"},       {"install", "-p"}, {"status", "-f"},     {"stop", "extra"},  {"-x", "info"},
      {"install", "--auth-token"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(join(argv));
    ParseOutcome out = parse(argv);
    // Guards the dereference of the optional below.
    ASSERT_TRUE(out.exit_code);
    EXPECT_EQ(*out.exit_code, 2);
    EXPECT_THAT(out.output, StartsWith("Usage: varnok"));
    // The last line is the reason.
    ASSERT_FALSE(out.output.empty());
    EXPECT_EQ(out.output.back(), '\n');
    // Drops the final line end so that `rfind` finds the break before the last line: "Usage:
    // varnok\nerror: x\n" gives "error: x". If there is no other break, npos + 1 wraps to 0 and
    // the whole text is taken.
    std::string body = out.output.substr(0, out.output.size() - 1);
    std::string last = body.substr(body.rfind('\n') + 1);
    EXPECT_THAT(last, StartsWith("error: "));
    // Requires some text after the prefix, not just the prefix.
    EXPECT_GT(last.size(), std::string("error: ").size());
  }
}

// Naming the option matters because the other usage checks accept any non-empty reason.
TEST(ParseArgsTest, UnknownOptionIsNamed) {
  ParseOutcome out = parse({"start", "--bogus"});
  EXPECT_THAT(out.output, HasSubstr("error: "));
  EXPECT_THAT(out.output, HasSubstr("--bogus"));
}

TEST(ParseArgsTest, Version) {
  // The function returns the text without a line end; the parser's output below has one.
  EXPECT_EQ(Args::Version(), "Varnok Version 1.22.0");
  // The option also wins after a subcommand, so "start --version" starts nothing and ends with 0.
  for (const auto& argv : {std::vector<std::string>{"--version"}, std::vector<std::string>{"start", "--version"}}) {
    SCOPED_TRACE(join(argv));
    ParseOutcome out = parse(argv);
    ASSERT_TRUE(out.exit_code);
    EXPECT_EQ(*out.exit_code, 0);
    EXPECT_EQ(out.output, "Varnok Version 1.22.0\n");
  }
}

TEST(ParseArgsTest, HelpListsEverySubcommandAndOption) {
  for (const auto& flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    ParseOutcome out = parse({flag});
    ASSERT_TRUE(out.exit_code);
    EXPECT_EQ(*out.exit_code, 0);
    EXPECT_THAT(out.output, StartsWith("Varnok Version 1.22.0\n"));
    // Matched literally, so a change in the help wording must be made here too. Entries with a
    // line break also fix the layout: the description follows on the next line, indented by two
    // spaces.
    const char* texts[] = {
        "-c,--config-file",
        "optional path for configuration file",
        "--pid-file",
        "optional path for PID file",
        "-d,--debug",
        "sets log level to debug",
        "info\n  display client info and exit",
        "start\n  starts varnok service either directly or via OS service manager [default command]",
        "-f,--foreground",
        "runs varnok directly from executable",
        "-n,--set-name",
        "set the edge-node name to be announced",
        "-g,--join-group",
        "join edge-node group(s) when announced",
        "status\n  shows status of varnok service",
        "stop\n  stops varnok service",
        "install\n  installs varnok binary, configuration file and service",
        "--auth-token",
        "configures authentication token to be used for registering edge node",
        "-y,--yes",
        "accept all promtps defaults",
        "uninstall\n  uninstalls varnok binary and service",
        "-p,--purge",
        "remove directories and files created by installation",
    };
    // EXPECT rather than ASSERT lets one run report all missing texts.
    for (const char* text : texts) EXPECT_THAT(out.output, HasSubstr(text));
  }
}

// Help after a subcommand still opens with the version, but its usage line names that subcommand.
TEST(ParseArgsTest, SubcommandHelpShowsItsOptions) {
  ParseOutcome out = parse({"uninstall", "-h"});
  ASSERT_TRUE(out.exit_code);
  EXPECT_EQ(*out.exit_code, 0);
  EXPECT_THAT(out.output, StartsWith("Varnok Version 1.22.0\n"));
  EXPECT_THAT(out.output, HasSubstr("Usage: varnok uninstall"));
  EXPECT_THAT(out.output, HasSubstr("remove directories and files created by installation"));
}

}  // namespace
}  // namespace varnok::app
