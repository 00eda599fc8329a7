// The artifact list reader on arbitrary files, as a crash or another
// program could leave the list in the stage. (Not the start-up cleanup that
// acts on the list: it removes the paths listed.)
#include <cstddef>
#include <cstdint>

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
    c.Stage.ArtifactList = fuzz::ScratchDir() + "/artifact_list";
    return c;
  }();
  fuzz::WriteInput(cfg.Stage.ArtifactList, data, size);
  // One manager for the whole run: making one starts the download
  // components' tasks, which would cost more than the parsing.
  static const std::unique_ptr<artifactmanager::ArtifactManager> am =
      artifactmanager::New(std::make_shared<artifactmanager::testing::FakeConn>(), cfg.Stage.DirPath, "",
                           base::Seconds(60), 5, artifactmanager::testing::QuietDeps(clock, &cfg));
  am->state().forgetListedOnDisk();
  (void)am->loadLatestArtifactList();
  return 0;
}
