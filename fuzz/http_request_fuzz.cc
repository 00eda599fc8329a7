// The relay's HTTP request reader on arbitrary bytes, as any local process
// could send them: whole, and again as the network could deliver them, in
// pieces whose size the input's first byte picks. Both ways must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/request_parser.h"

using namespace varnok::http;

namespace {

struct Outcome {
  std::vector<int> results;  // one per request read, ending with a refusal or kNeedMore
  std::vector<std::string> bodies;
};

// Reads requests from `bytes` delivered `piece` bytes at a time until the
// input is used up or a request is refused. Bounded: every round either
// consumes input or appends more of it.
Outcome Run(const std::string& bytes, size_t piece) {
  RequestLimits limits{.maxHeaderBytes = 4096, .maxBodyBytes = 16384};
  RequestParser parser(limits);
  Outcome out;
  std::string in;
  size_t fed = 0;
  for (;;) {
    int r = parser.Parse(in);
    (void)parser.TakeContinue();
    if (r == RequestParser::kComplete) {
      out.results.push_back(r);
      out.bodies.push_back(parser.request().body);
      parser.Reset();
      continue;
    }
    if (r > 0) {
      out.results.push_back(r);
      return out;
    }
    if (fed == bytes.size()) {
      out.results.push_back(r);
      return out;
    }
    size_t n = std::min(piece, bytes.size() - fed);
    in.append(bytes, fed, n);
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Run(bytes, bytes.size() + 1);
  Outcome pieces = Run(bytes, piece);
  // The head limit is checked as bytes arrive, so a refusal for a long head
  // may come earlier in pieces; everything read before it must agree.
  size_t common = std::min(whole.bodies.size(), pieces.bodies.size());
  for (size_t i = 0; i < common; ++i) {
    if (whole.bodies[i] != pieces.bodies[i]) std::abort();
  }
  if (whole.results.back() <= 0 && pieces.results.back() <= 0 && whole.results != pieces.results) std::abort();
  return 0;
}
