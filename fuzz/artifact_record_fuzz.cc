// The artifact record decoder on arbitrary records, as the control plane
// could serve them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/artifact.h"
#include "records/decode_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)varnok::artifactmanager::decodeArtifactRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
