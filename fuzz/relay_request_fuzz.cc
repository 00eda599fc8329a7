// The trace relay's request decoder on arbitrary bodies, as any host that
// reaches the relay's port could post them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/traceproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)varnok::http::decodeTraceRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
