// The session client as a `tracer::TraceSender`: the one adapter through
// which the apply's trace reporting and the trace relay send their lines to
// the control plane. Owns nothing; the client must outlive it. Safe from any
// thread (the client's calls are).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "grpcclient/client.h"
#include "tracer/tracer.h"

namespace varnok::grpcclient {

class ClientTraceSender final : public tracer::TraceSender {
 public:
  explicit ClientTraceSender(Client& client) : client_(client) {}
  base::Error SendTrace(const base::ContextPtr& ctx, std::string_view line) override {
    return client_.SendTrace(ctx, line);
  }
  base::Error StartTrace(std::string_view trace_id, std::string_view line) override {
    return client_.StartTrace(trace_id, line);
  }

 private:
  Client& client_;
};

}  // namespace varnok::grpcclient
