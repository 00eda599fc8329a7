// The runtime's environment defaults: set where the environment is silent,
// never over an operator's choice, and for the agent alone: a program it
// starts sees only the operator's value.
#include "grpcclient/runtime.h"

#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"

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

// The runtime's own lines are the agent's: JSON, with the runtime's
// severity and source, from the level the configuration names on.
TEST(RuntimeSettingsTest, RuntimeLinesGoThroughTheAgentsLoggerFromTheConfiguredLevel) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetLevel(log::Level::kDebug);
  log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  InstallRuntimeSettings(base::RealClock());
  gpr_log(GPR_ERROR, "handshake failed: %s", "unknown ca");
  gpr_log(GPR_INFO, "an info line");
  ASSERT_FALSE(SetRuntimeLogLevel("INFO"));
  gpr_log(GPR_INFO, "another info line");
  gpr_log(GPR_DEBUG, "a debug line");
  EXPECT_EQ(SetRuntimeLogLevel("loud").message(), "runtime log level \"loud\": want debug, info or error");
  ASSERT_FALSE(SetRuntimeLogLevel("error"));
  log::SetOutput({});
  log::SetLevel(log::Level::kInfo);

  ASSERT_EQ(lines.size(), 2u);
  const struct {
    const char* level;
    const char* message;
  } want[] = {{"error", "handshake failed: unknown ca"}, {"info", "another info line"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    nlohmann::json j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j.value("level", ""), want[i].level);
    EXPECT_EQ(j.value("message", ""), want[i].message);
    EXPECT_TRUE(j.value("runtime", "").starts_with("runtime_test.cc:"));
  }
}


// What the runtime prints of a proxy's credentials never reaches the log:
// neither the URL's user information nor the CONNECT request's header.
TEST(RuntimeSettingsTest, CredentialsInTheRuntimesLinesAreBlanked) {
  const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"args={grpc.http_connect_headers=Proxy-Authorization:Basic dXNlcjpwYXNz, grpc.http_proxy=http://user:pass@10.0.0.1:3128, "
       "grpc.server_uri=dns:///cp.example:443}",
       "args={grpc.http_connect_headers=Proxy-Authorization:xxxxx, grpc.http_proxy=http://xxxxx@10.0.0.1:3128, "
       "grpc.server_uri=dns:///cp.example:443}"},
      {"authorization: Bearer abc def}", "authorization:xxxxx}"},
      {"headers X:1\nPROXY-AUTHORIZATION:Basic Zm9v\nY:2", "headers X:1\nPROXY-AUTHORIZATION:xxxxx\nY:2"},
      {"proxy http://user@p:1/ and https://cp.example/x@y", "proxy http://xxxxx@p:1/ and https://cp.example/x@y"},
      {"no secret: ipv4:127.0.0.1:443", "no secret: ipv4:127.0.0.1:443"},
      {"ends in ://", "ends in ://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RedactRuntimeLine(c.line), c.want);
  }

  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  InstallRuntimeSettings(base::RealClock());
  gpr_log(GPR_ERROR, "connect via %s failed", "http://u:s3cret@proxy:3128");
  log::SetOutput({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0]).value("message", ""), "connect via http://xxxxx@proxy:3128 failed");
}

}  // namespace
}  // namespace varnok::grpcclient
