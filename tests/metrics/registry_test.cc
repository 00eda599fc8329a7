// The text format as Prometheus reads it: escapes, numbers, families.
#include "metrics/registry.h"

#include <cmath>

#include <gtest/gtest.h>

#include "metrics/process.h"
#include "testutil/prometheus_text.h"

namespace varnok::metrics {
namespace {

// Help texts escape backslash and newline; label values escape the double quote as well. In the
// path label the raw pair of backslash and quote therefore becomes four characters: two
// backslashes, then a backslash and the quote.
TEST(RegistryTest, LabelValuesAndHelpTextsAreEscaped) {
  Registry r;
  r.NewCounter("varnok_things_total", "Things, counted.\nSecond line with a \\ backslash.",
               {{"path", "C:\\dir\\\"quoted\"\nnext"}, {"kind", "plain"}})
      .Add(3);
  const std::string page = r.Render();
  // The exact text is compared first, then the page is parsed back, so an error shared by writer
  // and reader cannot hide.
  EXPECT_EQ(page,
            "# HELP varnok_things_total Things, counted.\\nSecond line with a \\\\ backslash.\n"
            "# TYPE varnok_things_total counter\n"
            "varnok_things_total{path=\"C:\\\\dir\\\\\\\"quoted\\\"\\nnext\",kind=\"plain\"} 3\n");
  std::string error;
  auto parsed = testutil::ParsePromText(page, error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->help["varnok_things_total"], "Things, counted.\nSecond line with a \\ backslash.");
  // The reader's key holds unescaped values with labels sorted by name: kind comes before path
  // here, although path was registered and rendered first.
  EXPECT_EQ((*parsed)["varnok_things_total{kind=\"plain\",path=\"C:\\dir\\\"quoted\"\nnext\"}"], 3);
}

TEST(RegistryTest, ValuesAreWrittenAsPrometheusReadsThem) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole numbers print without exponent or fraction even when large: 4294967296 * 1024 is 2^42,
  // written as 4398046511104. Very large or very small values switch to exponent form, and
  // infinity carries its sign.
  const Case cases[] = {
      {0, "0"},
      {125, "125"},
      {0.75, "0.75"},
      {51.2, "51.2"},
      {1e-05, "1e-05"},
      {4294967296.0 * 1024, "4398046511104"},  // byte counts stay integers
      {1e300, "1e+300"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing text rather than numbers also covers NaN, which is unequal to itself.
    EXPECT_EQ(FormatValue(c.value), c.text);
  }
}

// The second varnok_a_total series is registered after varnok_b, yet must be rendered next to the
// first one, under a single HELP and TYPE pair. Families keep the order in which each was first
// registered.
TEST(RegistryTest, SeriesOfAFamilyStayTogetherInRegistrationOrder) {
  Registry r;
  // Never incremented, and still rendered with value 0, so a series is visible before its first
  // event.
  r.NewCounter("varnok_a_total", "A.", {{"reason", "x"}});
  r.NewGauge("varnok_b", "B.").Set(2.5);
  r.NewCounter("varnok_a_total", "A.", {{"reason", "y"}}).Add();
  // A callback returns label sets along with the values; here it gives one sample, s="on" with
  // value 1.
  r.NewCallback("varnok_c", "C.", Type::kGauge, [] { return std::vector<Sample>{{{{"s", "on"}}, 1}}; });
  const std::string page = r.Render();
  EXPECT_EQ(page,
            "# HELP varnok_a_total A.\n# TYPE varnok_a_total counter\n"
            "varnok_a_total{reason=\"x\"} 0\nvarnok_a_total{reason=\"y\"} 1\n"
            "# HELP varnok_b B.\n# TYPE varnok_b gauge\nvarnok_b 2.5\n"
            "# HELP varnok_c C.\n# TYPE varnok_c gauge\nvarnok_c{s=\"on\"} 1\n");
  std::string error;
  EXPECT_TRUE(testutil::ParsePromText(page, error)) << error;
}

// The strict reader refuses what it must, so that a page it accepts means
// something.
TEST(PromTextTest, RefusesMalformedPages) {
  // Each page carries the defect its name states, and several of the rules concern naming: the
  // varnok_ prefix is required, and the _total suffix belongs to counters alone.
  const struct {
    const char* name;
    std::string page;
  } cases[] = {
      {"no final newline", "# HELP varnok_x X.\n# TYPE varnok_x gauge\nvarnok_x 1"},
      {"bad escape", "# HELP varnok_x X.\n# TYPE varnok_x gauge\nvarnok_x{a=\"\\t\"} 1\n"},
      {"value not a number", "# HELP varnok_x X.\n# TYPE varnok_x gauge\nvarnok_x one\n"},
      {"series twice", "# HELP varnok_x X.\n# TYPE varnok_x gauge\nvarnok_x 1\nvarnok_x 2\n"},
      {"family split",
       "# HELP varnok_x X.\n# TYPE varnok_x gauge\nvarnok_x{a=\"1\"} 1\n# HELP varnok_y Y.\n# TYPE varnok_y "
       "gauge\nvarnok_y 1\nvarnok_x{a=\"2\"} 1\n"},
      {"type after samples", "# HELP varnok_x X.\nvarnok_x 1\n# TYPE varnok_x gauge\n"},
      {"counter without _total", "# HELP varnok_x X.\n# TYPE varnok_x counter\nvarnok_x 1\n"},
      {"gauge with _total", "# HELP varnok_x_total X.\n# TYPE varnok_x_total gauge\nvarnok_x_total 1\n"},
      {"no help", "# TYPE varnok_x gauge\nvarnok_x 1\n"},
      {"no prefix", "# HELP x X.\n# TYPE x gauge\nx 1\n"},
      {"label twice", "# HELP varnok_x X.\n# TYPE varnok_x gauge\nvarnok_x{a=\"1\",a=\"2\"} 1\n"},
      {"bad label name", "# HELP varnok_x X.\n# TYPE varnok_x gauge\nvarnok_x{1a=\"1\"} 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(testutil::ParsePromText(c.page, error));
    // A refusal must also give its reason, because callers print the error text when a page fails
    // to parse.
    EXPECT_FALSE(error.empty());
  }
}

TEST(ProcessStatsTest, StatusLinesGiveMemoryAndThreads) {
  // The kB figure is scaled to bytes, 5120 * 1024 = 5242880, and VmPeak must not be taken for the
  // resident size.
  ProcessStats s = ParseProcStatus("Name:\tvarnok\nVmPeak:\t  9000 kB\nVmRSS:\t    5120 kB\nThreads:\t17\n");
  EXPECT_EQ(s.residentBytes, 5120u * 1024);
  EXPECT_EQ(s.threads, 17u);
  // VmRSSx merely begins with the wanted key, so it must not match. Fields that were not found
  // stay unset instead of reading as zero.
  ProcessStats none = ParseProcStatus("Name:\tvarnok\nVmRSSx:\t1 kB\n");
  EXPECT_FALSE(none.residentBytes);
  EXPECT_FALSE(none.threads);
}

TEST(ProcessStatsTest, OwnProcessIsRead) {
  ProcessStats s = ReadProcessStats();
  // Presence is asserted before the values are dereferenced.
  ASSERT_TRUE(s.residentBytes && s.threads && s.openFds);
  EXPECT_GT(*s.residentBytes, 0u);
  EXPECT_GE(*s.threads, 1u);
  EXPECT_GE(*s.openFds, 3u);  // standard input, output and error
  // A process directory that does not exist leaves the thread count unset.
  EXPECT_FALSE(ReadProcessStats("/proc/no-such-process").threads);
}

}  // namespace
}  // namespace varnok::metrics
