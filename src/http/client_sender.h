// The session client as the trace relay's `tracer::TraceSender`: forwards
// `SendTrace` unchanged. Owns nothing; the client must outlive it.
//
// Header-only: whoever includes it links the session client
// (varnok_grpcclient), so the http module itself does not.
#pragma once

#include <string_view>

#include "grpcclient/client.h"
#include "tracer/tracer.h"

namespace varnok::http {

class ClientTraceSender final : public tracer::TraceSender {
 public:
  explicit ClientTraceSender(grpcclient::Client& client) : client_(client) {}
  base::Error SendTrace(const base::ContextPtr& ctx, std::string_view line) override {
    return client_.SendTrace(ctx, line);
  }

 private:
  grpcclient::Client& client_;
};

}  // namespace varnok::http
