// Opening a tunnel through proxies that misbehave: one that never answers,
// one whose answer never ends, one that answers with bytes meant for a
// terminal, one that speaks something else. Each ends in an error that
// names the proxy and shows only printable text, by the deadline at most.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "netcheck/proxy.h"

namespace varnok::netcheck {
namespace {

// One connection on loopback: reads the request head, calls `onRequest`,
// sends `reply`, then waits for the client to close.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply, std::function<void()> onRequest = {})
      : reply_(std::move(reply)), onRequest_(std::move(onRequest)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return fmt::format("http://u:secret@127.0.0.1:{}", port_); }

 private:
  void serve() {
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (onRequest_) onRequest_();
    for (size_t sent = 0; sent < reply_.size();) {
      const ssize_t n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string reply_;
  std::function<void()> onRequest_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(OpenTunnelTest, AMisbehavingProxyIsAnErrorInPrintableText) {
  const struct {
    const char* name;
    std::string reply;
    const char* says;
  } cases[] = {
      {"never answers", "", "did not answer CONNECT"},
      {"a 10 MB head after a 200", "HTTP/1.1 200 Connection established\r\nX: " + std::string(10 << 20, 'a'),
       "answered CONNECT 127.0.0.1:443 with a head longer than 8192 bytes"},
      {"terminal control bytes", "HTTP/1.1 407 \x1b[2J\x07\xff\r\n\r\n",
       "refused the tunnel to 127.0.0.1:443: HTTP/1.1 407 \\x1b[2J\\x07\\xff"},
      {"another protocol first", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "refused the tunnel to 127.0.0.1:443: SSH-2.0-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.reply);
    auto url = ParseProxyURL(proxy.url());
    ASSERT_TRUE(url.has_value());
    auto fd = OpenTunnel(*url, "127.0.0.1", "443", std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    if (fd) ::close(*fd);
    ASSERT_FALSE(fd.has_value());
    const std::string msg = fd.error().message();
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    for (unsigned char ch : msg) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << msg;
  }
}

TEST(OpenTunnelTest, TheEndOfItsContextEndsTheWaitForTheProxy) {
  // A shutdown while the proxy keeps the CONNECT unanswered.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScriptedProxy proxy("", [cancel = cancel] { cancel(); });
  auto url = ParseProxyURL(proxy.url());
  ASSERT_TRUE(url.has_value());
  auto fd = OpenTunnel(*url, "127.0.0.1", "443", std::chrono::steady_clock::now() + std::chrono::minutes(2), ctx);
  if (fd) ::close(*fd);
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(base::Is(fd.error(), base::kCanceled)) << fd.error().message();
  EXPECT_FALSE(base::Is(fd.error(), kTimedOut)) << fd.error().message();
}

}  // namespace
}  // namespace varnok::netcheck
