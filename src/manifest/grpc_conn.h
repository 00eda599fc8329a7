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
#include "grpcclient/sink.h"
#include "manifest/interfaces.h"
#include "tracer/tracer.h"

namespace varnok::manifest {

class ClientConn final : public Conn {
 public:
  explicit ClientConn(grpcclient::Client& client)
      : client_(client), sender_(std::make_shared<traceSender>(client)) {}

  base::Error FetchManifest(const base::ContextPtr& ctx, uint64_t version, Sink& sink) override {
    sinkAdapter out(sink);
    return client_.FetchManifest(ctx, version, out);
  }
  base::Error FetchManifestCommitLog(const base::ContextPtr& ctx, uint64_t current_version, Sink& sink) override {
    sinkAdapter out(sink);
    return client_.FetchManifestCommitLog(ctx, current_version, out);
  }
  base::Error SendManifestSyncFeedback(const base::ContextPtr& ctx, uint64_t installed_version,
                                       Sink& sink) override {
    sinkAdapter out(sink);
    return client_.SendManifestSyncFeedback(ctx, installed_version, out);
  }
  std::shared_ptr<tracer::TraceSender> TraceSender() override { return sender_; }

 private:
  class sinkAdapter final : public grpcclient::ByteSink {
   public:
    explicit sinkAdapter(Sink& sink) : sink_(sink) {}
    base::Error Write(std::string_view bytes) override { return sink_.Write(bytes); }

   private:
    Sink& sink_;
  };

  class traceSender final : public tracer::TraceSender {
   public:
    explicit traceSender(grpcclient::Client& client) : client_(client) {}
    base::Error SendTrace(const base::ContextPtr& ctx, std::string_view line) override {
      return client_.SendTrace(ctx, line);
    }
    base::Error StartTrace(std::string_view trace_id, std::string_view line) override {
      return client_.StartTrace(trace_id, line);
    }

   private:
    grpcclient::Client& client_;
  };

  grpcclient::Client& client_;
  std::shared_ptr<traceSender> sender_;
};

}  // namespace varnok::manifest
