// Name lookups end by their deadline, even when the name server never
// answers (a resolver of its own would wait its timeout times its attempts,
// here a minute). Run in a child with mount and network namespaces of its
// own, where a name server on loopback takes every query and answers none.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "netcheck/proxy.h"

namespace varnok::netcheck {
namespace {

constexpr char kSkipped = 's';

// In the child: a silent name server on 127.0.0.1:53 and a resolv.conf that
// names it; false when the namespaces cannot be had.
bool silentNameServer(const std::string& resolvConf) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  return ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

TEST(ResolveTest, ANameServerThatNeverAnswersEndsByTheDeadline) {
  char dir[] = "/tmp/varnok-resolve-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  {
    const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    char verdict = kSkipped;
    if (silentNameServer(conf)) {
      auto fd = ConnectTCP("cp.unanswered.test", "443",
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
      verdict = !fd && base::Is(fd.error(), kTimedOut) &&
                        fd.error().message() == "resolve cp.unanswered.test: timed out"
                    ? 'y'
                    : 'n';
    }
    (void)!::write(out[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(out[1]);
  // Far beyond the deadline, far short of the resolver's own minute.
  pollfd p{out[0], POLLIN, 0};
  char verdict = 0;
  const bool answered = ::poll(&p, 1, 20'000) == 1 && ::read(out[0], &verdict, 1) == 1;
  if (!answered) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(out[0]);
  ::unlink(conf.c_str());
  ::rmdir(dir);
  if (verdict == kSkipped) GTEST_SKIP() << "needs mount and network namespaces (root)";
  ASSERT_TRUE(answered) << "the lookup did not end by its deadline";
  EXPECT_EQ(verdict, 'y');
}

}  // namespace
}  // namespace varnok::netcheck
