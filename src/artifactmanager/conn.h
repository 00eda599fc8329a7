// What the artifact manager needs from the session client.
//
// The manager downloads each artifact as two chunk streams: its record and
// its content. `Conn` states exactly those two calls, so the manager can be
// built and tested without the gRPC runtime; start-up plugs in the session
// client through the adapter of grpc_conn.h.
//
// Implementations must accept calls from many download workers at once.
// Each call appends the received payload to `sink`, in order, and returns
// the call's error; on failure the sink may hold a prefix of the payload.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sink.h"

namespace varnok::artifactmanager {

// Where a download appends its bytes (base/sink.h).
using Sink = base::ByteSink;

class Conn {
 public:
  virtual ~Conn() = default;
  // The artifact record of `artifact_id` (JSON, as the control plane keeps it).
  virtual base::Error FetchArtifact(const base::ContextPtr& ctx, uint64_t artifact_id, Sink& sink) = 0;
  // The content bytes of `artifact_id`.
  virtual base::Error FetchArtifactContent(const base::ContextPtr& ctx, uint64_t artifact_id, Sink& sink) = 0;
};

}  // namespace varnok::artifactmanager
