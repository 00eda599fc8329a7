// Proxy URLs as the connection takes them, and which proxy a connection to
// the control plane uses: the setting, then the environment as gRPC 1.51
// reads it.
#include "netcheck/proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace varnok::netcheck {
namespace {

TEST(ParseProxyURLTest, AcceptsWhatTheRuntimeAcceptsAndHidesThePassword) {
  struct Case {
    std::string url;
    std::string host, port, user, password, redacted, grpc;
  } cases[] = {
      {"http://proxy.lan:3128", "proxy.lan", "3128", "", "", "http://proxy.lan:3128", "http://proxy.lan:3128"},
      {"http://proxy.lan", "proxy.lan", "80", "", "", "http://proxy.lan:80", "http://proxy.lan:80"},
      {"http://10.0.0.1:8080/", "10.0.0.1", "8080", "", "", "http://10.0.0.1:8080", "http://10.0.0.1:8080"},
      {"http://[::1]:3128", "::1", "3128", "", "", "http://[::1]:3128", "http://[::1]:3128"},
      {"http://edge:s3cret@p:3128", "p", "3128", "edge", "s3cret", "http://edge:***@p:3128",
       "http://edge:s3cret@p:3128"},
      {"http://edge:p%40ss%3Aw@p:3128", "p", "3128", "edge", "p@ss:w", "http://edge:***@p:3128",
       "http://edge:p%40ss%3Aw@p:3128"},
      {"http://edge@p:1", "p", "1", "edge", "", "http://edge@p:1", "http://edge@p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ParseProxyURL(c.url);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
    EXPECT_EQ(p->Redacted(), c.redacted);
    EXPECT_EQ(p->URL(), c.grpc);
  }
}

TEST(ParseProxyURLTest, RefusesWhatItCannotUseWithoutRepeatingTheURL) {
  for (const char* url : {"", "proxy:3128", "https://p:3128", "HTTP://p:3128", "socks5://p:1080", "http://", "http://:3128",
                          "http://p:0", "http://p:65536", "http://p:31x8", "http://p:3128/path",
                          "http://u:s3cret%zz@p:1", "http://[::1:3128"}) {
    SCOPED_TRACE(url);
    auto p = ParseProxyURL(url);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message().find("s3cret"), std::string::npos);
  }
}

TEST(ChooseProxyTest, TheSettingThenTheEnvironmentInTheRuntimesOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string configured;
    Env env;
    std::string host;
    std::string source;  // empty: direct
  } cases[] = {
      {"nothing", "", {}, "cp.example", ""},
      {"setting", "http://p:1", {{"https_proxy", "http://e:2"}}, "cp.example", "configuration"},
      {"grpc_proxy first", "", {{"grpc_proxy", "http://g:1"}, {"https_proxy", "http://h:1"}}, "cp", "grpc_proxy"},
      {"https_proxy before http_proxy", "", {{"https_proxy", "http://h:1"}, {"http_proxy", "http://x:1"}}, "cp",
       "https_proxy"},
      {"http_proxy", "", {{"http_proxy", "http://x:1"}}, "cp", "http_proxy"},
      {"upper case is not read", "", {{"HTTPS_PROXY", "http://h:1"}}, "cp", ""},
      {"an empty value means none", "", {{"grpc_proxy", ""}, {"https_proxy", "http://h:1"}}, "cp", ""},
      {"no_proxy suffix", "", {{"https_proxy", "http://h:1"}, {"no_proxy", "lan, example.NET"}}, "cp.Example.net",
       ""},
      {"no_proxy applies to the setting", "http://p:1", {{"no_proxy", "cp.lan"}}, "cp.lan", ""},
      {"no_grpc_proxy wins over no_proxy", "", {{"https_proxy", "http://h:1"}, {"no_grpc_proxy", "other"},
                                                {"no_proxy", "cp"}},
       "cp", "https_proxy"},
      {"no match", "", {{"https_proxy", "http://h:1"}, {"no_proxy", "lan"}}, "cp.example", "https_proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env = c.env;
    ProxyChoice choice = ChooseProxy(c.configured, c.host, [&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_FALSE(choice.err);
    EXPECT_EQ(choice.source, c.source);
    EXPECT_EQ(choice.proxy.has_value(), !c.source.empty());
  }
}

TEST(ChooseProxyTest, AnEnvironmentValueThatDoesNotParseIsReported) {
  ProxyChoice choice = ChooseProxy("", "cp", [](const char* name) -> const char* {
    return std::string_view(name) == "https_proxy" ? "https://u:s3cret@p:1" : nullptr;
  });
  EXPECT_FALSE(choice.proxy.has_value());
  ASSERT_TRUE(choice.err);
  EXPECT_EQ(choice.err.message(), "https_proxy: proxy URL: must start with http:// (an HTTP CONNECT proxy)");
}

}  // namespace
}  // namespace varnok::netcheck
