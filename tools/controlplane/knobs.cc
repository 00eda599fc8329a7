// The fault knobs: injected errors, hooks, cuts, pauses, stalls, held
// traces and chosen session identifiers.
#include "controlplane/server_state.h"

namespace varnok::controlplane {

void ControlPlane::FailNext(const std::string& method, int n, int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_next[method] = Impl::Failure{n, code, std::move(message)};
}
void ControlPlane::FailArtifact(uint64_t id, int n) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_artifact[id] = n;
}
void ControlPlane::ShortenContent(uint64_t id, int n) {
  std::lock_guard lock(impl_->mu);
  impl_->shorten_content[id] = n;
}
void ControlPlane::SetChunkHook(ChunkHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->chunk_hook = std::make_shared<ChunkHook>(std::move(hook));
}
void ControlPlane::SetCutAfterBytes(size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->cut_after = bytes;
}
void ControlPlane::SetChunkPause(std::chrono::milliseconds pause) {
  std::lock_guard lock(impl_->mu);
  impl_->chunk_pause = pause;
}
void ControlPlane::SetFactsReply(FactsReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->facts_reply = reply;
}
void ControlPlane::SetCallHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->call_hook = std::make_shared<std::function<void(const std::string&)>>(std::move(hook));
}

void ControlPlane::SetHoldTraces(bool hold) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.hold_traces = hold;
}
void ControlPlane::ReleaseTraces() {
  // Holding the lock keeps every call alive: OnDone removes it under the lock.
  std::lock_guard lock(impl_->mu);
  for (TraceReactor* r : impl_->trace_calls) r->Release();
}
size_t ControlPlane::OpenTraceCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->trace_calls.size();
}
void ControlPlane::SetStall(const std::string& method, bool stalled) {
  std::lock_guard lock(impl_->mu);
  if (stalled) {
    impl_->stalled.insert(method);
  } else {
    impl_->stalled.erase(method);
  }
  impl_->cv.notify_all();
}
void ControlPlane::SetNextSessions(std::vector<std::string> ids) {
  std::lock_guard lock(impl_->mu);
  impl_->next_sessions.assign(ids.begin(), ids.end());
}

}  // namespace varnok::controlplane
