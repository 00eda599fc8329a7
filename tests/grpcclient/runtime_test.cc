// The runtime's environment defaults: set where the environment is silent,
// never over an operator's choice.
#include "grpcclient/runtime.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace varnok::grpcclient {
namespace {

TEST(RuntimeSettingsTest, EnvironmentDefaultsGiveWayToTheOperatorsValues) {
  ASSERT_FALSE(RuntimeDefaults().empty());
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: not in the environment
    bool keepsBefore;
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"set by the operator", "5000", true},
      {"set empty", "", true},
  };
  for (const RuntimeDefault& d : RuntimeDefaults()) {
    const std::string name(d.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.name);
      if (c.before) {
        ::setenv(name.c_str(), c.before->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
      InstallRuntimeSettings(base::RealClock());
      const char* now = std::getenv(name.c_str());
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(std::string(now), c.keepsBefore ? *c.before : std::string(d.value));
    }
  }
}

}  // namespace
}  // namespace varnok::grpcclient
