// `ClientConn` lets the update coordinator use the session client through
// its `Conn` interface: the three document calls, and the client itself as
// the sender of trace lines for traced commit-log actions. It forwards every
// call unchanged and owns nothing; the client must outlive it.
//
// Header-only: whoever includes it links the session client
// (varnok_grpcclient), so the manifest module itself does not.
#pragma once

#include <memory>
#include <string_view>

#include "grpcclient/client.h"
#include "grpcclient/trace_sender.h"
#include "manifest/interfaces.h"
#include "tracer/tracer.h"

namespace varnok::manifest {

class ClientConn final : public Conn {
 public:
  explicit ClientConn(grpcclient::Client& client)
      : client_(client), sender_(std::make_shared<grpcclient::ClientTraceSender>(client)) {}

  base::Error FetchManifest(const base::ContextPtr& ctx, uint64_t version, Sink& sink) override {
    return client_.FetchManifest(ctx, version, sink);
  }
  base::Error FetchManifestCommitLog(const base::ContextPtr& ctx, uint64_t current_version, Sink& sink) override {
    return client_.FetchManifestCommitLog(ctx, current_version, sink);
  }
  base::Error SendManifestSyncFeedback(const base::ContextPtr& ctx, uint64_t installed_version,
                                       Sink& sink) override {
    return client_.SendManifestSyncFeedback(ctx, installed_version, sink);
  }
  std::shared_ptr<tracer::TraceSender> TraceSender() override { return sender_; }

 private:
  grpcclient::Client& client_;
  std::shared_ptr<grpcclient::ClientTraceSender> sender_;
};

}  // namespace varnok::manifest
