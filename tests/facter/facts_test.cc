/*
 * Checks how a version string, a host probe and configured paths become a string-to-string fact
 * map, and how that map travels in a context. A fake probe with settable distribution and memory
 * makes the expected values exact. One test leaves the probe out and can therefore check only
 * ranges and the key count.
 */
#include "facter/facts.h"

#include <gtest/gtest.h>

#include "base/platform.h"

namespace varnok::facter {
namespace {

class FakeHost : public HostProbe {
 public:
  osutil::Dist GetDist() override { return dist; }
  int NumCPU() override { return 4; }
  uint64_t TotalMemoryBytes() override { return ram; }

  osutil::Dist dist;
  uint64_t ram = 1073741824;
};

const FactsConfig kConfig{.ChangesetRemovePath = "/var/lib/varnok/changeset.rm",
                          .ChangesetAddPath = "/var/lib/varnok/changeset.add"};

TEST(ClientVersionTest, Pattern) {
  struct Case {
    std::string version, want;
  } cases[] = {
      {"1.22.0", "1.22.0"},    {"2.3.4-rc1", "2.3.4"}, {"10.20.30.40", "10.20.30"},
      {"v1.2.3", "0.0.0"},     {"1.2", "0.0.0"},       {"", "0.0.0"},
      {"1.2.3\nx", "0.0.0"},   {"1.2.3\r", "1.2.3"},   {"1..3", "0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(ClientVersion(c.version), c.want);
  }
}

TEST(CollectFactsTest, AllNineKeys) {
  FakeHost host;
  host.dist = {"Ubuntu", "22.04", "jammy"};
  Facts facts = CollectFacts("1.22.0", kConfig, host);
  // OS_VERSION stays empty although the probe has a release: "22.04" shows up only inside
  // OS_DISTRO, and "jammy" nowhere.
  const Facts want = {
      {"CLIENT_VERSION", "1.22.0"},
      {"ARCH", std::string(base::BuildArch())},
      {"OS_NAME", "Linux"},
      {"OS_VERSION", ""},
      {"OS_DISTRO", "Ubuntu 22.04"},
      {"CPUS", "4"},
      {"RAM_SIZE", "1073741824"},
      {"CHANGESET_RM_PATH", "/var/lib/varnok/changeset.rm"},
      {"CHANGESET_ADD_PATH", "/var/lib/varnok/changeset.add"},
  };
  EXPECT_EQ(facts, want);
}

// The value is name, space, release, so an empty release leaves "Gentoo " with its trailing space.
// An empty name gives "Linux" even when the release is "12".
TEST(CollectFactsTest, Distro) {
  struct Case {
    std::string name;
    osutil::Dist dist;
    std::string want;
  } cases[] = {
      {"name and release", {"Fedora", "39", ""}, "Fedora 39"},
      {"empty release keeps the space", {"Gentoo", "", ""}, "Gentoo "},
      {"nothing recognised", {"", "12", "bookworm"}, "Linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.dist = c.dist;
    EXPECT_EQ(CollectFacts("1.0.0", kConfig, host).at("OS_DISTRO"), c.want);
  }
}

TEST(CollectFactsTest, UnknownMemoryIsZero) {
  FakeHost host;
  host.ram = 0;
  EXPECT_EQ(CollectFacts("1.0.0", kConfig, host).at("RAM_SIZE"), "0");
}

TEST(CollectFactsTest, RealHostGivesNumbers) {
  Facts facts = CollectFacts("1.22.0", kConfig);
  EXPECT_EQ(facts.size(), 9u);
  // std::stoi throws on text that doesn't start with a number, which fails the test as well.
  EXPECT_GE(std::stoi(facts.at("CPUS")), 1);
  EXPECT_GT(std::stoull(facts.at("RAM_SIZE")), 0u);
  EXPECT_FALSE(facts.at("OS_DISTRO").empty());
}

TEST(FactsContextTest, TravelsUnderFactsKey) {
  FakeHost host;
  Facts facts = CollectFacts("1.22.0", kConfig, host);
  base::ContextPtr ctx = WithFacts(base::Background(), facts);
  // Looking the facts up through a derived context shows that children inherit them.
  auto [child, cancel] = base::WithCancel(ctx);
  const Facts* got = FactsFrom(*child);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, facts);
  EXPECT_NE(child->Value("facts"), nullptr);
  EXPECT_EQ(FactsFrom(*base::Background()), nullptr);
  cancel();
}

}  // namespace
}  // namespace varnok::facter
