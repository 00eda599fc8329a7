// The PID file reader on arbitrary files, as whatever was left at the PID
// file's path by another program or a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_file.h"
#include "pidfile/pidfile.h"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/varnok.pid";
  fuzz::WriteInput(path, data, size);
  (void)pidfile::readPidFrom(path);
  return 0;
}
