/*
 * Steers a local gRPC server and reports what it saw, through one shared state object guarded by a
 * single mutex. Setters replace the documents and replies held there, pushes go out to the streams
 * currently registered, and the query methods return copies that later calls do not change. Slow
 * work, such as deriving state from a directory or waiting for the server to end, is done with the
 * mutex released.
 */
#include "controlplane/server_state.h"

namespace varnok::controlplane {

ControlPlane::ControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlPlane::~ControlPlane() { Shutdown(); }

// Runs once: later calls return at the flag, so the destructor may follow an explicit call.
void ControlPlane::Shutdown() {
  {
    // The lock covers only the flag and the wake-up. Ending streams take the same mutex in OnDone,
    // so holding it through the wait below would deadlock.
    std::lock_guard lock(impl_->mu);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
    impl_->cv.notify_all();  // stalled calls
  }
  // A deadline of now cancels every call still running, push streams included.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  // Blocks until the calls have ended, so that in the destructor no handler is left using `impl_`
  // when it is freed.
  impl_->server->Wait();
}

// These three read without the lock: no method here changes the port, the host or the TLS paths.
int ControlPlane::port() const { return impl_->port; }
std::string ControlPlane::target() const { return fmt::format("{}:{}", impl_->opts.host, impl_->port); }
// The reference points into `impl_` and must not outlive this object.
const std::string& ControlPlane::ca_file() const { return impl_->tls.ca_file; }

// Setting a version again swaps in a new immutable string; whoever still holds the former pointer
// keeps the former text intact.
void ControlPlane::SetManifest(uint64_t version, std::string document) {
  std::lock_guard lock(impl_->mu);
  impl_->manifests[version] = std::make_shared<const std::string>(std::move(document));
}
void ControlPlane::SetCommitLog(uint64_t current_version, std::string document) {
  std::lock_guard lock(impl_->mu);
  impl_->commitlogs[current_version] = std::make_shared<const std::string>(std::move(document));
}
void ControlPlane::SetArtifact(uint64_t id, std::string record) {
  std::lock_guard lock(impl_->mu);
  impl_->artifacts[id] = std::make_shared<const std::string>(std::move(record));
}
// Kept apart from the record of the same ID: setting one does not touch the other.
void ControlPlane::SetArtifactContent(uint64_t id, std::string content) {
  std::lock_guard lock(impl_->mu);
  impl_->contents[id] = std::make_shared<const std::string>(std::move(content));
}
void ControlPlane::SetFeedbackReply(std::vector<std::string> chunks) {
  std::lock_guard lock(impl_->mu);
  impl_->feedback_reply = std::move(chunks);
}
void ControlPlane::SetTraceReply(std::vector<std::string> chunks) {
  std::lock_guard lock(impl_->mu);
  impl_->trace_reply = std::move(chunks);
}
void ControlPlane::SetChunkSize(size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.chunk_size = bytes;
}

// Copies the options under the lock, derives without it, then swaps the result in whole. On
// failure the state loaded earlier stays in place.
base::Result<uint64_t> ControlPlane::LoadState() {
  StateOptions so;
  std::string dir;
  {
    std::lock_guard lock(impl_->mu);
    dir = impl_->opts.state_dir;
    so = StateOptions{impl_->opts.state_root, impl_->opts.state_user, impl_->opts.state_group,
                      impl_->opts.state_trace_commit_log};
  }
  if (dir.empty()) return base::Err(base::Error("control plane: no desired state directory"));
  // Only the local copy is filled in, so an empty user or group is looked up afresh at each load.
  if (so.user.empty()) so.user = CurrentUserName();
  if (so.group.empty()) so.group = CurrentGroupName();
  auto state = DeriveState(dir, so);
  if (!state) return base::Err(base::Errorf("control plane: desired state: {}", state.error()));
  // Read before the move below empties `state`.
  const uint64_t latest = state->latest;
  std::lock_guard lock(impl_->mu);
  impl_->state = std::make_shared<const DerivedState>(std::move(*state));
  return latest;
}

// Zero when no state has been loaded.
uint64_t ControlPlane::StateVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state ? impl_->state->latest : 0;
}

size_t ControlPlane::PushStreams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->push_streams.size();
}
// Waiting releases the mutex, so streams can register meanwhile. True as soon as `n` are open, at
// once for zero; at the limit, whatever the condition then says. The wake-up from Shutdown does
// not end the wait early, since the condition looks only at the stream count.
bool ControlPlane::AwaitPushStreams(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->push_streams.size() >= n; });
}
// The type number is cast without a check against the enum. Nothing is stored here, so with no
// stream open the notification reaches nobody.
void ControlPlane::Push(int type, uint64_t version) {
  PushNotification n;
  n.set_type(static_cast<PushNotification::PushType>(type));
  n.set_currentmanifestversion(version);
  // Holding the lock keeps every stream alive: OnDone removes it under the lock.
  std::lock_guard lock(impl_->mu);
  // Enqueue runs with the mutex held, so it must not wait for anything that needs it.
  for (PushReactor* r : impl_->push_streams) r->Enqueue(n);
}
// Hands the bytes over as given, without building a PushNotification, so they need not parse as
// one.
void ControlPlane::PushRaw(std::string bytes) {
  std::lock_guard lock(impl_->mu);
  for (PushReactor* r : impl_->push_streams) r->EnqueueBytes(bytes);
}
// Streams leave the list in OnDone, not here, so PushStreams may still count them right after this
// returns.
void ControlPlane::ClosePushStreams() {
  std::lock_guard lock(impl_->mu);
  for (PushReactor* r : impl_->push_streams) r->Close();
}

std::vector<CallRecord> ControlPlane::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}
// Exact match on the method name; the order of recording is kept.
std::vector<CallRecord> ControlPlane::Calls(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<CallRecord> out;
  for (const auto& c : impl_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}
std::vector<Enrolment> ControlPlane::Enrolments() const {
  std::lock_guard lock(impl_->mu);
  return impl_->enrolments;
}
std::vector<std::map<int, std::string>> ControlPlane::Facts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->facts;
}
std::vector<std::string> ControlPlane::Traces() const {
  std::lock_guard lock(impl_->mu);
  return impl_->traces;
}
std::vector<uint64_t> ControlPlane::Feedback() const {
  std::lock_guard lock(impl_->mu);
  return impl_->feedback;
}
int ControlPlane::Finalizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->finalizations;
}
std::vector<std::string> ControlPlane::Sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

std::vector<ControlPlane::SentChunk> ControlPlane::Sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

// The largest byte total in any stretch of length `window`, its end excluded. With 100 bytes at 0
// ms, 200 at 40 ms, 300 at 100 ms and a window of 100 ms, the stretches hold 300, 500 and 300
// bytes, so the result is 500.
size_t ControlPlane::MostArtifactBytesWithin(std::chrono::milliseconds window) const {
  // Sent() takes the lock itself and returns a copy, so the sorting holds up no calls and the
  // elements can be moved out.
  std::vector<SentChunk> all = Sent();
  std::vector<SentChunk> chunks;
  for (SentChunk& c : all) {
    if (c.method == "EdgeNodeFetchArtifact" || c.method == "EdgeNodeFetchArtifactContent") chunks.push_back(std::move(c));
  }
  // Two pointers over the chunks in time order: every stretch that starts
  // at a chunk.
  std::sort(chunks.begin(), chunks.end(), [](const SentChunk& a, const SentChunk& b) { return a.at < b.at; });
  size_t most = 0, sum = 0, end = 0;
  // `end` never moves back, because the sorted start times only grow. The window must be positive:
  // each chunk then falls in its own stretch and has been added to `sum` before it is subtracted.
  for (size_t begin = 0; begin < chunks.size(); ++begin) {
    while (end < chunks.size() && chunks[end].at < chunks[begin].at + window) sum += chunks[end++].bytes;
    most = std::max(most, sum);
    sum -= chunks[begin].bytes;
  }
  return most;
}

}  // namespace varnok::controlplane
