// The operator's ignore list reader on arbitrary files, and the lookups
// made against what it loaded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "fuzz_file.h"
#include "testutil/am_test_util.h"

using namespace varnok;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::ManualClock clock;
  static config::Config cfg = [] {
    config::Config c;
    c.Stage.DirPath = fuzz::ScratchDir() + "/";
    return c;
  }();
  fuzz::WriteInput(fuzz::ScratchDir() + "/manifest_ignore_path", data, size);
  // One manager for the whole run: making one starts the download
  // components' tasks, which would cost more than the parsing.
  static const std::unique_ptr<artifactmanager::ArtifactManager> am =
      artifactmanager::New(std::make_shared<artifactmanager::testing::FakeConn>(), cfg.Stage.DirPath, "",
                           base::Seconds(60), 5, artifactmanager::testing::QuietDeps(clock, &cfg));
  (void)am->loadIgnoredPaths();
  (void)am->isPathIgnored(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
