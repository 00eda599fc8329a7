#include "artifactmanager/grpc_conn.h"

#include "grpcclient/client.h"
#include "grpcclient/sink.h"

namespace varnok::artifactmanager {
namespace {

// Passes the client's writes on to the manager's sink.
class ForwardingSink final : public grpcclient::ByteSink {
 public:
  explicit ForwardingSink(Sink& sink) : sink_(sink) {}
  base::Error Write(std::string_view bytes) override { return sink_.Write(bytes); }

 private:
  Sink& sink_;
};

class GrpcConn final : public Conn {
 public:
  explicit GrpcConn(grpcclient::Client& client) : client_(client) {}

  base::Error FetchArtifact(const base::ContextPtr& ctx, uint64_t artifact_id, Sink& sink) override {
    ForwardingSink out(sink);
    return client_.FetchArtifact(ctx, artifact_id, out);
  }
  base::Error FetchArtifactContent(const base::ContextPtr& ctx, uint64_t artifact_id, Sink& sink) override {
    ForwardingSink out(sink);
    return client_.FetchArtifactContent(ctx, artifact_id, out);
  }

 private:
  grpcclient::Client& client_;
};

}  // namespace

std::unique_ptr<Conn> NewGrpcConn(grpcclient::Client& client) { return std::make_unique<GrpcConn>(client); }

}  // namespace varnok::artifactmanager
