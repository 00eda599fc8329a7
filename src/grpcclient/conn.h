// One connection of the session client: a channel, its stubs and the calls
// running on it, so that Disconnect can cancel them. Internal to the
// session client and its trace exporter.
//
// Owner: the session client creates a `Conn` per successful connection
// attempt and hands it out as a shared_ptr snapshot; every call holds its
// snapshot to the call's end. Safe from any thread: the set of running
// calls sits behind the connection's lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "tamrikgrpc.grpc.pb.h"

namespace varnok::grpcclient {

class Conn {
 public:
  explicit Conn(std::shared_ptr<grpc::Channel> ch);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  grpc::Channel& channel() const { return *channel_; }
  Tamrik::Stub& stub() const { return *stub_; }
  grpc::GenericStub& generic() const { return *generic_; }

  // Cancels every running call but the chunk streams; later calls fail.
  void Close() VARNOK_EXCLUDES(mu_);
  bool Closed() const VARNOK_EXCLUDES(mu_);
  // Adds a running call; false when the connection is closed already.
  bool Register(grpc::ClientContext* cctx, bool chunk_stream) VARNOK_EXCLUDES(mu_);
  void Unregister(grpc::ClientContext* cctx, bool chunk_stream) VARNOK_EXCLUDES(mu_);

 private:
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<Tamrik::Stub> stub_;
  const std::unique_ptr<grpc::GenericStub> generic_;

  mutable base::Mutex mu_;
  bool closed_ VARNOK_GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> active_ VARNOK_GUARDED_BY(mu_);
  // Chunk streams: an update's downloads, which live apart from the session
  // (the push stream may end and the session start over while an update
  // runs). Close leaves them to end by themselves: with their caller's
  // context, or their per-chunk time limit on a dead connection; the
  // channel stays until the last of them has ended.
  std::set<grpc::ClientContext*> chunk_streams_ VARNOK_GUARDED_BY(mu_);
};

// Ties one call's ClientContext to its connection (cancelled by Disconnect)
// and, when given, to the caller's context (cancelled when it ends). Declare
// it after the ClientContext so that it is released first. Used on one
// thread, the call's.
class CallScope {
 public:
  CallScope(const std::shared_ptr<Conn>& conn, grpc::ClientContext* cctx, const base::ContextPtr& ctx,
            std::function<void()> on_cancel = {}, bool chunk_stream = false);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // False when the connection was already closed: make no call.
  bool ok() const { return registered_; }

 private:
  std::shared_ptr<Conn> conn_;
  grpc::ClientContext* cctx_;
  const bool chunk_stream_;
  bool registered_ = false;
  base::CancelRegistration reg_;
};

// A call's status as an error (none for OK).
base::Error FromStatus(const grpc::Status& st);
// The error of a call on a closed connection.
base::Error ClosingError();
// The wall-clock deadline `seconds` from now.
std::chrono::system_clock::time_point DeadlineIn(long seconds);

}  // namespace varnok::grpcclient
