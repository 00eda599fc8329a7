#include "grpcclient/conn.h"

#include "base/clock.h"
#include "grpcclient/status.h"

namespace varnok::grpcclient {

Conn::Conn(std::shared_ptr<grpc::Channel> ch)
    : channel_(std::move(ch)),
      stub_(Tamrik::NewStub(channel_)),
      generic_(std::make_unique<grpc::GenericStub>(channel_)) {}

void Conn::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  for (auto* c : active_) {
    if (!chunk_streams_.contains(c)) c->TryCancel();
  }
}

bool Conn::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

bool Conn::Register(grpc::ClientContext* cctx, bool chunk_stream) {
  base::MutexLock lock(mu_);
  if (closed_) return false;
  active_.insert(cctx);
  if (chunk_stream) chunk_streams_.insert(cctx);
  return true;
}

void Conn::Unregister(grpc::ClientContext* cctx, bool chunk_stream) {
  base::MutexLock lock(mu_);
  active_.erase(cctx);
  if (chunk_stream) chunk_streams_.erase(cctx);
}

CallScope::CallScope(const std::shared_ptr<Conn>& conn, grpc::ClientContext* cctx, const base::ContextPtr& ctx,
                     std::function<void()> on_cancel, bool chunk_stream)
    : conn_(conn), cctx_(cctx), chunk_stream_(chunk_stream) {
  registered_ = conn_->Register(cctx_, chunk_stream_);
  if (!registered_) return;
  if (ctx) {
    reg_ = ctx->OnCancel(on_cancel ? std::move(on_cancel) : std::function<void()>([c = cctx_] { c->TryCancel(); }));
  }
}

CallScope::~CallScope() {
  reg_.Reset();
  if (registered_) conn_->Unregister(cctx_, chunk_stream_);
}

base::Error FromStatus(const grpc::Status& st) {
  if (st.ok()) return {};
  return StatusError(static_cast<int>(st.error_code()), st.error_message());
}

base::Error ClosingError() { return StatusError(kCodeCanceled, "grpc: the client connection is closing"); }

std::chrono::system_clock::time_point DeadlineIn(long seconds) {
  return base::SystemNow() + std::chrono::seconds(seconds);
}

}  // namespace varnok::grpcclient
