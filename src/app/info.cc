#include "app/info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/args.h"

namespace varnok::app {

std::string_view BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string_view BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

namespace {

std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

int RunInfo(const base::ContextPtr& ctx, const Commands& commands, const std::string& hash_id_file,
            std::ostream& out) {
  CommandResult status = commands.Status(ctx);
  std::optional<std::string> hash_id = readWhole(hash_id_file);
  out << "architecture: " << BuildArch() << "\n"
      << "os: " << BuildOS() << "\n"
      << "version: " << kBuildVersion << "\n"
      << "status: " << InfoStatusWord(status) << "\n"
      << "hashId: " << hash_id.value_or("not found") << "\n";
  out.flush();
  return status.code;
}

}  // namespace varnok::app
