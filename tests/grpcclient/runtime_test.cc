// The runtime's environment defaults: set where the environment is silent,
// never over an operator's choice, and for the agent alone: a program it
// starts sees only the operator's value.
#include "grpcclient/runtime.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "osutil/process.h"

namespace varnok::grpcclient {
namespace {

// The value of `name` in the environment of a program the agent starts.
std::optional<std::string> childValue(const std::string& name) {
  auto child = osutil::Process::Start(osutil::Command{.path = "/usr/bin/env", .args = {"env"}});
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return std::nullopt;
  }
  base::Result<osutil::Exit> exit = (*child)->Wait();
  if (!exit || !exit->Success()) {
    ADD_FAILURE() << "env did not run";
    return std::nullopt;
  }
  const std::string prefix = name + "=";
  const std::string& out = exit->stdout_text;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, prefix.size(), prefix) == 0) return out.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return std::nullopt;
}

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
      EXPECT_EQ(childValue(name), c.before);
    }
  }
}

}  // namespace
}  // namespace varnok::grpcclient
