// The trusted authorities of the session client's TLS connection, as PEM.
//
// Owner: none (free functions reading files); called by the session
// client's connect loop, on whichever thread runs Connect. Safe from any
// thread.
#pragma once

#include <string>

#include "base/error.h"

namespace varnok::grpcclient {

// The PEM certificates of `path`, which must hold at least one. Errors:
// the file's read error, or "credentials: failed to append certificates".
base::Result<std::string> ReadCertificates(const std::string& path);

// The system trust store as PEM, or empty to leave the choice to gRPC.
std::string SystemRoots();

}  // namespace varnok::grpcclient
