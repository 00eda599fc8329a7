// The session client as the artifact manager's `Conn`.
//
// Start-up wraps its `grpcclient::Client` with `NewGrpcConn` and hands the
// result to `artifactmanager::New`. The adapter owns nothing but the
// reference: the client must outlive it. Safe from any thread, like the
// client itself.
#pragma once

#include <memory>

#include "artifactmanager/conn.h"

namespace varnok::grpcclient {
class Client;
}  // namespace varnok::grpcclient

namespace varnok::artifactmanager {

std::unique_ptr<Conn> NewGrpcConn(grpcclient::Client& client);

}  // namespace varnok::artifactmanager
