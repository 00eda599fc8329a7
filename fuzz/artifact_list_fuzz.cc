// The artifact list reader on arbitrary files, as a crash or another
// program could leave the list in the stage; then the start-up cleanup
// that acts on it, with every listed path kept inside a scratch folder.
#include <cstddef>
#include <cstdint>

#include "artifactmanager/am_test_util.h"
#include "base/log.h"
#include "fuzz_file.h"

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
  auto am = artifactmanager::New(std::make_shared<artifactmanager::testing::FakeConn>(), cfg.Stage.DirPath, "",
                                 base::Seconds(60), 5, artifactmanager::testing::QuietDeps(clock, &cfg));
  (void)am->loadLatestArtifactList();
  return 0;
}
