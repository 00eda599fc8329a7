#include "download/grpc_conn.h"

#include "grpcclient/client.h"

namespace varnok::artifactmanager {
namespace {

class GrpcConn final : public Conn {
 public:
  explicit GrpcConn(grpcclient::Client& client) : client_(client) {}

  base::Error FetchArtifact(const base::ContextPtr& ctx, uint64_t artifact_id, Sink& sink) override {
    return client_.FetchArtifact(ctx, artifact_id, sink);
  }
  base::Error FetchArtifactContent(const base::ContextPtr& ctx, uint64_t artifact_id, Sink& sink) override {
    return client_.FetchArtifactContent(ctx, artifact_id, sink);
  }

 private:
  grpcclient::Client& client_;
};

}  // namespace

std::unique_ptr<Conn> NewGrpcConn(grpcclient::Client& client) { return std::make_unique<GrpcConn>(client); }

}  // namespace varnok::artifactmanager
