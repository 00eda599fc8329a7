#include "config/conf.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/test_util.h"

namespace varnok::config {
namespace {

using testing::GitGet;
using testing::HaveGit;
using testing::ScratchDir;

TEST(ConfTest, DefaultsAreTheDocumentedOnes) {
  const Config c;
  EXPECT_EQ(c.Endpoint.Address, "tamrik.varnok.example");
  EXPECT_EQ(c.Endpoint.Port, "443");
  EXPECT_EQ(c.Endpoint.ConnectRetrySec, 10);
  EXPECT_EQ(c.Endpoint.ConnectTimeoutSec, 60);
  EXPECT_EQ(c.Endpoint.ChallengeRetrySec, 10);
  EXPECT_EQ(c.Endpoint.GrpcCallTimeoutSec, 300);
  EXPECT_EQ(c.Endpoint.PerChunkTimeoutSec, 120);
  EXPECT_TRUE(c.Endpoint.EnableGzipCompression);
  EXPECT_EQ(c.TLS.PublicKeyFile, "/etc/kelvo/client.pub");
  EXPECT_EQ(c.TLS.PrivateKeyFile, "/etc/kelvo/client.key");
  EXPECT_EQ(c.TLS.CaFile, "");
  EXPECT_EQ(c.Watcher.NumOfWorkers, 5);
  EXPECT_EQ(c.Watcher.PeriodSec, 60);
  EXPECT_EQ(c.Token.File, "/etc/kelvo/token");
  EXPECT_EQ(c.Token.Size, 0);
  EXPECT_EQ(c.Token.CheckIntervalSec, 30);
  EXPECT_EQ(c.HashID.File, "/var/lib/kelvo/hashid");
  EXPECT_EQ(c.Stage.DirPath, "/var/lib/kelvo/");
  EXPECT_EQ(c.Stage.ChangesetRemovePath, "/var/lib/kelvo/changeset_rm_path");
  EXPECT_EQ(c.Stage.ChangesetAddPath, "/var/lib/kelvo/changeset_add_path");
  EXPECT_EQ(c.Stage.ArtifactList, "/var/lib/kelvo/artifact_list");
  EXPECT_EQ(c.Stage.StartupFlagPath, "/var/lib/kelvo/startup_flag");
  EXPECT_EQ(c.Services.LogFile, "/var/log/kelvo/edge-services.log");
  EXPECT_FALSE(c.Services.CommitLogEnabled);
  EXPECT_EQ(c.Services.BackoffTime, 180);
  EXPECT_EQ(c.Services.MaxManifestBytes, 64L * 1024 * 1024);
  EXPECT_EQ(c.Services.MaxCommitLogBytes, 64L * 1024 * 1024);
  EXPECT_EQ(c.Services.MaxReplyBytes, 1024L * 1024);
  EXPECT_EQ(c.Daemon.PIDFile, "/var/run/varnok.pid");
  EXPECT_EQ(c.EdgeNode.DefaultEnrollName, "New Edge Node");
  EXPECT_EQ(c.ArtifactManager.ExecutableTerminationTimeoutSec, 10);
  EXPECT_EQ(c.TraceServer.Port, 9888);
  EXPECT_FALSE(c.TraceServer.Enabled);
  EXPECT_EQ(c.TraceServer.TraceTTL, 60);
  EXPECT_EQ(c.PProf.Port, 0);
  EXPECT_FALSE(c.PProf.Enabled);
  EXPECT_EQ(c.Location.Region, "us-east-1");
  EXPECT_EQ(c.Location.Continent, "North America");
  EXPECT_EQ(c.Location.Country, "United States");
  EXPECT_EQ(c.Location.City, "Ashburn");
  EXPECT_TRUE(c.Scaling.Enabled);
  EXPECT_EQ(c.Scaling.MinWorkers, 10);
  EXPECT_EQ(c.Scaling.MaxWorkers, 200);
  EXPECT_EQ(c.Scaling.MaxWorkersNormal, 30);
  EXPECT_EQ(c.Scaling.WorkersPerArtifact, 2000);
  EXPECT_EQ(c.Scaling.ExtremeThreshold, 100000);
  EXPECT_EQ(c.Scaling.SmallThreshold, 100);
  EXPECT_EQ(c.Scaling.NormalDivisor, 50);
  // The download rate limiter's own defaults.
  EXPECT_EQ(c.Scaling.RateLimitStart, 100);
  EXPECT_EQ(c.Scaling.RateLimitBurst, 50);
  EXPECT_EQ(c.Scaling.RateLimitMax, 1000);
  EXPECT_FALSE(c.Metrics.Enabled);
  EXPECT_EQ(c.Metrics.Address, "127.0.0.1");
  EXPECT_EQ(c.Metrics.Port, 9889);
  // The relay on every interface, the profiling endpoint on every IPv4 one.
  EXPECT_EQ(c.TraceServer.Address, "");
  EXPECT_EQ(c.PProf.Address, "0.0.0.0");
  EXPECT_EQ(c.Metrics.ProgressSec, 10);
  // The operator's terms: no byte cap and no deferral unless asked for.
  EXPECT_EQ(c.Scaling.MaxDownloadBytesPerSec, 0);
  EXPECT_EQ(c.Update.DeferCommand, "");
  EXPECT_EQ(c.Update.DeferRetrySec, 60);
  EXPECT_EQ(c.Update.MaxDeferSec, 3600);
  EXPECT_EQ(c.Update.DeferTimeoutSec, 60);
}

TEST(ConfTest, ProcessWideRecordWithoutFileKeepsDefaults) {
  // Dirty the shared record first. Without this the comparison with Config{} would also pass if
  // InitConfig did nothing.
  Mutable().Endpoint.Port = "1";
  InitConfig();
  EXPECT_TRUE(Get() == Config{});
  // This call has to report success and still leave the record exactly as InitConfig set it.
  EXPECT_FALSE(LoadConfigFile(""));
  EXPECT_TRUE(Get() == Config{});
}

// The one-argument LoadConfigFile fills the record that Get returns, whereas the two-argument form
// used below fills the caller's own Config.
TEST(ConfTest, ProcessWideRecordTakesFileValues) {
  ScratchDir dir;
  // The record outlives a single test in the process, so start from defaults instead of relying on
  // test order.
  InitConfig();
  base::Error err = LoadConfigFile(dir.Write("varnok.conf", "[Daemon]\nPIDFile = /run/v.pid\n"));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the load succeeded.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Get().Daemon.PIDFile, "/run/v.pid");
  // A second reset has to discard what the file set, here taking PIDFile from /run/v.pid back to
  // its default. It also leaves no file value behind for tests that run later.
  InitConfig();
  EXPECT_EQ(Get().Daemon.PIDFile, "/var/run/varnok.pid");
}

// What is not a regular file is refused without being opened: opening a
// device can act on it (a watchdog starts counting down and reboots the
// board when it is not fed). A FIFO stands in for the device here; its
// open shows in a watch on it. A link to a regular file is read as usual.
TEST(ConfTest, NonRegularFileIsRefusedWithoutOpeningIt) {
  ScratchDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  Config got;
  base::Error err = LoadConfigFile(fifo, got);
  EXPECT_EQ(err.message(), "read " + fifo + ": not a regular file");
  alignas(inotify_event) char buf[4096];
  EXPECT_LT(::read(watch, buf, sizeof buf), 0) << "the FIFO was opened";
  ::close(watch);

  const std::string conf = dir.Write("varnok.conf", "[Daemon]\nPIDFile = /run/v.pid\n");
  const std::string link = (dir.path() / "link").string();
  ASSERT_EQ(::symlink(conf.c_str(), link.c_str()), 0);
  ASSERT_FALSE(LoadConfigFile(link, got));
  EXPECT_EQ(got.Daemon.PIDFile, "/run/v.pid");
}

// One file text and the edit that turns a default Config into the expected one. An edit with an
// empty body means the file must load without error and end up equal to the defaults.
struct LoadCase {
  std::string text;
  std::function<void(Config&)> want;  // applied to the defaults
};

TEST(ConfTest, FileValuesOverlayDefaults) {
  const std::string long_max = fmt::format("{}", LONG_MAX);
  const std::string long_min = fmt::format("{}", LONG_MIN);
  const std::vector<LoadCase> cases = {
      {"[endpoint]\nport=8443\n", [](Config& c) { c.Endpoint.Port = "8443"; }},
      {"[Endpoint]\nAddress = 192.0.2.10\nPort = 8443\nEnableGzipCompression = false\n"
       "[TraceServer]\nEnabled\n",
       [](Config& c) {
         c.Endpoint.Address = "192.0.2.10";
         c.Endpoint.Port = "8443";
         c.Endpoint.EnableGzipCompression = false;
         c.TraceServer.Enabled = true;
       }},
      // Integers: decimal with a sign, lower-case 0x hexadecimal, no octal.
      {"[scaling]\nminworkers = 0x10\n", [](Config& c) { c.Scaling.MinWorkers = 16; }},
      {"[scaling]\nminworkers = 010\n", [](Config& c) { c.Scaling.MinWorkers = 10; }},
      {"[scaling]\nminworkers = 0xfF\n", [](Config& c) { c.Scaling.MinWorkers = 255; }},
      {"[scaling]\nminworkers = -0x10\n", [](Config& c) { c.Scaling.MinWorkers = -16; }},
      {"[scaling]\nminworkers = +5\n", [](Config& c) { c.Scaling.MinWorkers = 5; }},
      {"[scaling]\nminworkers = -5\n", [](Config& c) { c.Scaling.MinWorkers = -5; }},
      {"[scaling]\nminworkers = \" 7\t\"\n", [](Config& c) { c.Scaling.MinWorkers = 7; }},
      {"[scaling]\nminworkers = " + long_max + "\n", [](Config& c) { c.Scaling.MinWorkers = LONG_MAX; }},
      {"[scaling]\nminworkers = " + long_min + "\n", [](Config& c) { c.Scaling.MinWorkers = LONG_MIN; }},
      // Ranges are the foreground agent's concern (CheckAgentRanges), not the reader's.
      {"[scaling]\nNormalDivisor = -1\n", [](Config& c) { c.Scaling.NormalDivisor = -1; }},
      {"[scaling]\nWorkersPerArtifact = 0\nnormaldivisor = -0x0\n",
       [](Config& c) {
         c.Scaling.WorkersPerArtifact = 0;
         c.Scaling.NormalDivisor = 0;
       }},
      // Booleans, without regard to case; a name alone is true.
      {"[TraceServer]\nEnabled = YES\n", [](Config& c) { c.TraceServer.Enabled = true; }},
      {"[TraceServer]\nEnabled = On\n", [](Config& c) { c.TraceServer.Enabled = true; }},
      {"[TraceServer]\nEnabled = 1\n", [](Config& c) { c.TraceServer.Enabled = true; }},
      {"[TraceServer]\nEnabled = \"true\"\n", [](Config& c) { c.TraceServer.Enabled = true; }},
      {"[Scaling]\nEnabled = OFF\n", [](Config& c) { c.Scaling.Enabled = false; }},
      {"[Scaling]\nEnabled = no\n", [](Config& c) { c.Scaling.Enabled = false; }},
      {"[Scaling]\nEnabled = 0\n", [](Config& c) { c.Scaling.Enabled = false; }},
      {"[Endpoint]\nEnableGzipCompression = false\nEnableGzipCompression\n", [](Config&) {}},
      {"[pprof]\nenabled ; on\nport = 6060\n",
       [](Config& c) {
         c.PProf.Enabled = true;
         c.PProf.Port = 6060;
       }},
      // Names match without regard to case; a hyphen does not stand for nothing.
      {"[ENDPOINT]\nCONNECTRETRYSEC = 3\n", [](Config& c) { c.Endpoint.ConnectRetrySec = 3; }},
      {"[endpoint]\nconnect-retry-sec = 3\n", [](Config&) {}},
      {"[hash-id]\nfile = /x\n", [](Config&) {}},
      // Unknown keys and sections, and subsections, are ignored whatever they hold.
      {"[Endpoint]\nAdress = x\n[Bogus]\nPort = not a number\nflag\n", [](Config&) {}},
      {"[Endpoint \"eu\"]\nPort = 1\nAddress\n", [](Config&) {}},
      {"[Workers]\nCount = 4\n", [](Config&) {}},
      {"[Metrics]\nEnabled\nAddress = ::1\nPort = 0\nProgressSec = 30\n",
       [](Config& c) {
         c.Metrics.Enabled = true;
         c.Metrics.Address = "::1";
         c.Metrics.Port = 0;
         c.Metrics.ProgressSec = 30;
       }},
      {"[TraceServer]\nAddress = 127.0.0.1\n[PProf]\nAddress = ::1\n",
       [](Config& c) {
         c.TraceServer.Address = "127.0.0.1";
         c.PProf.Address = "::1";
       }},
      {"[Scaling]\nratelimitstart = 400\nRateLimitBurst = 200\nRateLimitMax = 4000\n",
       [](Config& c) {
         c.Scaling.RateLimitStart = 400;
         c.Scaling.RateLimitBurst = 200;
         c.Scaling.RateLimitMax = 4000;
       }},
      // The later of two values wins.
      {"[Token]\nCheckIntervalSec = 5\n[token]\ncheckintervalsec = 6\n",
       [](Config& c) { c.Token.CheckIntervalSec = 6; }},
      // Text values: quotes keep comment characters, a comment ends a bare value.
      {"[EdgeNode]\nDefaultEnrollName = \"edge; #1\"\n",
       [](Config& c) { c.EdgeNode.DefaultEnrollName = "edge; #1"; }},
      {"[EdgeNode]\nDefaultEnrollName = edge one ; the first\n",
       [](Config& c) { c.EdgeNode.DefaultEnrollName = "edge one"; }},
      {"[TLS]\nCaFile =\n", [](Config&) {}},
      {"[Location]\nCity =\n", [](Config& c) { c.Location.City = ""; }},
      {"\xEF\xBB\xBF[Stage]\nDirPath = /srv/stage/\n", [](Config& c) { c.Stage.DirPath = "/srv/stage/"; }},
      {"[Stage]\r\nArtifactList = /srv/list\r\n", [](Config& c) { c.Stage.ArtifactList = "/srv/list"; }},
  };
  ScratchDir dir;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.text);
    Config got;
    base::Error err = LoadConfigFile(dir.Write("varnok.conf", c.text), got);
    ASSERT_FALSE(err) << err.message();
    Config want;
    c.want(want);
    EXPECT_TRUE(got == want);
  }
}

// A file text that has to be refused, with the exact message expected for it.
struct FailCase {
  std::string text;
  std::string want;  // after "<path>:"
};

// Messages use the reader's own spelling of section and key, not the file's: "connectretrysec"
// under "[endpoint]" is reported as "ConnectRetrySec" in "Endpoint". The value is quoted as text,
// and the line is the one where the key stands.
TEST(ConfTest, BadValuesNameSectionAndKey) {
  // The sum is done in unsigned long long because LONG_MAX + 1 would overflow a signed long. With
  // a 64-bit long this gives 9223372036854775808, the first value above the range.
  const std::string too_big = fmt::format("{}", static_cast<unsigned long long>(LONG_MAX) + 1);
  // LONG_MIN is -(LONG_MAX + 1), so the magnitude LONG_MAX + 2 is the first one below the range,
  // -9223372036854775809 with a 64-bit long.
  const std::string too_small = "-" + fmt::format("{}", static_cast<unsigned long long>(LONG_MAX) + 2);
  const std::string not_int = "not an integer";
  auto invalid = [](int line, std::string_view value, std::string_view key, std::string_view section,
                    std::string_view reason) {
    return fmt::format("{}: invalid value \"{}\" for key \"{}\" in section \"{}\": {}", line, value, key,
                       section, reason);
  };
  const std::string not_bool = "not a boolean (true, yes, on, 1, false, no, off or 0)";
  // The row 0x1 followed by sizeof(long) * 2 zeros has one hexadecimal digit more than a long can
  // hold, 17 digits for 8 bytes, so it overflows at any width. "Enabled =" is refused although
  // "Enabled" alone means true: an empty value is not a missing one. In the row with 98 and 88 the
  // quoted \t is read as a tab, and the message shows it as the two characters \t again.
  const std::vector<FailCase> cases = {
      {"[Scaling]\nEnabled = enabled\n", invalid(2, "enabled", "Enabled", "Scaling", not_bool)},
      {"[Scaling]\nEnabled =\n", invalid(2, "", "Enabled", "Scaling", not_bool)},
      {"[Scaling]\nEnabled = 2\n", invalid(2, "2", "Enabled", "Scaling", not_bool)},
      {"[endpoint]\n\nAddress\n", "3: missing value for key \"Address\" in section \"Endpoint\": expected '='"},
      {"[endpoint]\nconnectretrysec\n",
       "2: missing value for key \"ConnectRetrySec\" in section \"Endpoint\": expected '='"},
      {"[scaling]\nminworkers = 0X10\n", invalid(2, "0X10", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers = 0x\n", invalid(2, "0x", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers = +0x10\n", invalid(2, "+0x10", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers = 0x-1\n", invalid(2, "0x-1", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers = 1k\n", invalid(2, "1k", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers = 1.5\n", invalid(2, "1.5", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers = - 5\n", invalid(2, "- 5", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers = 1 2\n", invalid(2, "1 2", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers =\n", invalid(2, "", "MinWorkers", "Scaling", not_int)},
      {"[scaling]\nminworkers = " + too_big + "\n", invalid(2, too_big, "MinWorkers", "Scaling", "out of range")},
      {"[scaling]\nminworkers = " + too_small + "\n",
       invalid(2, too_small, "MinWorkers", "Scaling", "out of range")},
      {"[scaling]\nminworkers = 0x1" + std::string(sizeof(long) * 2, '0') + "\n",
       invalid(2, "0x1" + std::string(sizeof(long) * 2, '0'), "MinWorkers", "Scaling", "out of range")},
      {"[TraceServer]\nPort = \"98\\t88\"\n", invalid(2, "98\\t88", "Port", "TraceServer", not_int)},
      // Syntax errors name line and column.
      {"Port = 1\n[Endpoint]\n", "1:1: expected section header"},
      {"[Endpoint]\nPort = \"1\n", "2:10: expected '\"' closing the quoted value"},
  };
  ScratchDir dir;
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.text);
    Config got;
    const std::string path = dir.Write("varnok.conf", c.text);
    // Comparing the complete text also fixes the prefix: path, colon, then the line. Syntax errors
    // add a column, counted from 1, as in 2:10 for the place just after the unclosed "1.
    EXPECT_EQ(LoadConfigFile(path, got).message(), path + ":" + c.want);
  }
}

// Every integer key with the range the foreground agent accepts: both ends
// are accepted, one step beyond either is refused naming section and key.
TEST(ConfTest, AgentRangesOfEveryIntegerKey) {
  struct Case {
    std::string section;
    std::string key;
    long min;
    long max;
  };
  const Case cases[] = {
      {"Endpoint", "ConnectRetrySec", 1, 86400},
      {"Endpoint", "ConnectTimeoutSec", 1, 86400},
      {"Endpoint", "ChallengeRetrySec", 1, 86400},
      {"Endpoint", "GrpcCallTimeoutSec", 1, 86400},
      {"Endpoint", "PerChunkTimeoutSec", 1, 86400},
      {"Watcher", "NumOfWorkers", 0, 1000},
      {"Watcher", "PeriodSec", 1, 604800},
      {"Token", "Size", LONG_MIN, LONG_MAX},
      {"Token", "CheckIntervalSec", 1, 86400},
      {"Services", "BackoffTime", 0, LONG_MAX},
      {"Services", "MaxManifestBytes", 4096, LONG_MAX},
      {"Services", "MaxCommitLogBytes", 4096, LONG_MAX},
      {"Services", "MaxReplyBytes", 4096, LONG_MAX},
      {"ArtifactManager", "ExecutableTerminationTimeoutSec", 0, 86400},
      {"TraceServer", "Port", 0, 65535},
      {"TraceServer", "TraceTTL", 1, 604800},
      {"PProf", "Port", LONG_MIN, 65535},  // off at 0 or below
      {"Scaling", "MinWorkers", 1, 1000},
      {"Scaling", "MaxWorkers", 1, 1000},
      {"Scaling", "MaxWorkersNormal", 1, 1000},
      {"Scaling", "WorkersPerArtifact", 1, LONG_MAX},
      {"Scaling", "ExtremeThreshold", 0, LONG_MAX},
      {"Scaling", "SmallThreshold", 0, LONG_MAX},
      {"Scaling", "NormalDivisor", 1, LONG_MAX},
      {"Scaling", "RateLimitStart", 1, 1000000},
      {"Scaling", "RateLimitBurst", 1, 1000000},
      {"Scaling", "RateLimitMax", 1, 1000000},
      {"Scaling", "MaxDownloadBytesPerSec", 0, 1073741824},
      {"Metrics", "Port", 0, 65535},
      {"Metrics", "ProgressSec", 1, 604800},
      {"Update", "DeferRetrySec", 1, 86400},
      {"Update", "MaxDeferSec", 0, 604800},
      {"Update", "DeferTimeoutSec", 1, 86400},
  };
  EXPECT_FALSE(CheckAgentRanges(Config{}));
  ScratchDir dir;
  for (const Case& c : cases) {
    auto check = [&](long value) {
      Config got;
      base::Error err =
          LoadConfigFile(dir.Write("varnok.conf", fmt::format("[{}]\n{} = {}\n", c.section, c.key, value)), got);
      EXPECT_FALSE(err) << err.message();  // the reader takes any integer
      return CheckAgentRanges(got);
    };
    SCOPED_TRACE(c.section + "." + c.key);
    EXPECT_FALSE(check(c.min));
    EXPECT_FALSE(check(c.max));
    const std::string range = fmt::format("must be between {} and {}", c.min, c.max);
    if (c.min != LONG_MIN) {
      EXPECT_EQ(check(c.min - 1).message(), fmt::format(R"(invalid value {} for key "{}" in section "{}": {})",
                                                        c.min - 1, c.key, c.section, range));
    }
    if (c.max != LONG_MAX) {
      EXPECT_EQ(check(c.max + 1).message(), fmt::format(R"(invalid value {} for key "{}" in section "{}": {})",
                                                        c.max + 1, c.key, c.section, range));
    }
  }
}

// Values that once hung or broke every download: refused for the agent,
// naming the key (on 32-bit targets the largest ones are already too big to
// read, which names the key too).
TEST(ConfTest, ValuesThatBrokeDownloadsAreRefusedForTheAgent) {
  struct Case {
    std::string text;
    // The part of the message that has to appear whichever of the two steps refuses the value.
    std::string named;
  };
  const Case cases[] = {
      {"[Scaling]\nMinWorkers = 0\n", R"(for key "MinWorkers" in section "Scaling")"},
      {"[Scaling]\nMinWorkers = -1\n", R"(for key "MinWorkers" in section "Scaling")"},
      {"[Scaling]\nMinWorkers = 9223372036854775807\n", R"(for key "MinWorkers" in section "Scaling")"},
      {"[Endpoint]\nPerChunkTimeoutSec = 9223372036854775807\n",
       R"(for key "PerChunkTimeoutSec" in section "Endpoint")"},
      {"[Scaling]\nWorkersPerArtifact = 0\n", R"(for key "WorkersPerArtifact" in section "Scaling")"},
      {"[Scaling]\nNormalDivisor = 0\n", R"(for key "NormalDivisor" in section "Scaling")"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config got;
    base::Error err = LoadConfigFile(dir.Write("varnok.conf", c.text), got);
    // The range check runs only after a successful read; otherwise its result would replace the
    // read error. With a 64-bit long, MinWorkers = 9223372036854775807 reads well and is refused
    // here, above the limit of 1000.
    if (!err) err = CheckAgentRanges(got);
    ASSERT_TRUE(err);
    // A substring search is used because the reader's message and the range message differ before
    // "for key" and after the section, but agree in between.
    EXPECT_NE(err.message().find(c.named), std::string::npos) << err.message();
  }
}

// A file that cannot be opened yields "open", the path and the system's reason. The error number
// is kept as well, so a caller can recognise an absent file without parsing text, and the record
// stays untouched.
TEST(ConfTest, MissingFileGivesTheSystemError) {
  ScratchDir dir;
  const std::string path = (dir.path() / "absent.conf").string();
  Config got;
  base::Error err = LoadConfigFile(path, got);
  EXPECT_EQ(err.message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_TRUE(got == Config{});
}

// On POSIX systems a directory can be opened for reading and only the read fails, which is why
// this message starts with "read" and not "open".
TEST(ConfTest, DirectoryGivesTheSystemReadError) {
  ScratchDir dir;
  Config got;
  EXPECT_EQ(LoadConfigFile(dir.path().string(), got).message(),
            "read " + dir.path().string() + ": is a directory");
}

// A failed load is not rolled back. Port = 1 is stored, ConnectRetrySec = x stops the reading, and
// Port = 2 is never reached. A caller that wants plain defaults after an error has to start again
// from a fresh Config.
TEST(ConfTest, ValuesBeforeAnErrorStay) {
  ScratchDir dir;
  Config got;
  EXPECT_TRUE(LoadConfigFile(dir.Write("varnok.conf", "[Endpoint]\nPort = 1\nConnectRetrySec = x\nPort = 2\n"), got));
  EXPECT_EQ(got.Endpoint.Port, "1");
}

struct GitConversionCase {
  std::string value;  // written after "[Scaling]\n<key> = "; empty: the key alone
  std::string key;
  std::optional<std::string> ours;  // as git would print it; nullopt: refused
  // Nullopt when git refuses the value too.
  std::optional<std::string> git;
};

// Booleans and integers as git reads them with --bool and --int, where this
// file format agrees and where it is stricter on purpose.
TEST(ConfTest, ConversionsComparedWithGit) {
  // Where the two columns differ, the file format is the stricter or plainer one: 010 is decimal
  // 10 here but octal 8 for git, and 1k is refused here but 1024 for git. A change in the reader's
  // number or boolean rules has to be reflected in the first column.
  const std::vector<GitConversionCase> cases = {
      {"", "Enabled", "true", "true"},
      {"YES", "Enabled", "true", "true"},
      {"On", "Enabled", "true", "true"},
      {"1", "Enabled", "true", "true"},
      {"FALSE", "Enabled", "false", "false"},
      {"off", "Enabled", "false", "false"},
      {"0", "Enabled", "false", "false"},
      {"enabled", "Enabled", std::nullopt, std::nullopt},
      {"16", "MinWorkers", "16", "16"},
      {"+5", "MinWorkers", "5", "5"},
      {"-5", "MinWorkers", "-5", "-5"},
      {"0x10", "MinWorkers", "16", "16"},
      {"-0x10", "MinWorkers", "-16", "-16"},
      {"abc", "MinWorkers", std::nullopt, std::nullopt},
      // Stricter on purpose: no blank boolean, no numbers as booleans, no
      // octal, no upper-case 0X, no unit suffixes.
      {"\"\"", "Enabled", std::nullopt, "false"},
      {"2", "Enabled", std::nullopt, "true"},
      {"010", "MinWorkers", "10", "8"},
      {"0X10", "MinWorkers", std::nullopt, "16"},
      {"1k", "MinWorkers", std::nullopt, "1024"},
  };
  ScratchDir dir;
  for (const GitConversionCase& c : cases) {
    // An empty value drops the " = " as well and writes the bare key. The row for a blank boolean
    // therefore carries two quote characters, so that an assignment is still written.
    const std::string text = "[Scaling]\n" + c.key + (c.value.empty() ? "" : " = " + c.value) + "\n";
    SCOPED_TRACE(text);
    const std::string path = dir.Write("varnok.conf", text);
    Config got;
    base::Error err = LoadConfigFile(path, got);
    // Only Enabled and MinWorkers occur in the table. A row with another key would be treated as
    // an integer and compared with MinWorkers.
    const bool is_bool = c.key == "Enabled";
    if (c.ours) {
      ASSERT_FALSE(err) << err.message();
      // The loaded field is printed the way git prints a converted value, so 0x10 becomes "16" and
      // YES becomes "true", and one notation serves both columns.
      EXPECT_EQ(is_bool ? (got.Scaling.Enabled ? "true" : "false") : fmt::format("{}", got.Scaling.MinWorkers),
                *c.ours);
    } else {
      EXPECT_TRUE(err);
    }
    // Without git the test still checks this reader's column and leaves out the other.
    if (HaveGit()) {
      EXPECT_EQ(GitGet(path, "scaling." + c.key, is_bool ? "bool" : "int"), c.git);
    }
  }
}

}  // namespace
}  // namespace varnok::config
