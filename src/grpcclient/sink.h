// Byte sinks: where a chunk-stream call appends the payload it receives.
// The interface and the in-memory sink are base's (base/sink.h); the
// session client names them here for its callers.
#pragma once

#include "base/sink.h"

namespace varnok::grpcclient {

using base::ByteSink;
using base::StringSink;

}  // namespace varnok::grpcclient
