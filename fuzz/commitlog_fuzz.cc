// The commit-log decoder, with its trace contexts and the spans they open,
// as the update task runs it, on arbitrary documents.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.h"
#include "manifest/documents.h"
#include "manifest/fakes.h"

using namespace varnok;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fresh fakes per input: they record every call.
  manifest::testing::Journal journal;
  manifest::testing::FakeConn conn(journal);
  manifest::testing::FakeArtifactManager artifacts(journal);
  base::ManualClock clock;
  tracer::TraceManager traces;
  std::atomic<bool> requestFull{false};
  manifest::Documents docs(conn, artifacts, manifest::DocumentSettings{"cp.example", {}}, clock, traces,
                           requestFull);
  (void)docs.decodeManifestCommitLog(std::string_view(reinterpret_cast<const char*>(data), size), 4, 7);
  return 0;
}
