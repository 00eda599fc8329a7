// The configuration reader on arbitrary file contents, then the foreground
// agent's range check. Neither may crash, whatever the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "config/conf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  varnok::log::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a path: the input goes into an anonymous file.
  const int fd = ::memfd_create("varnok.conf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  varnok::config::Config cfg;
  if (done == size && !varnok::config::LoadConfigFile("/proc/self/fd/" + std::to_string(fd), cfg)) {
    (void)varnok::config::CheckAgentRanges(cfg);
  }
  ::close(fd);
  return 0;
}
