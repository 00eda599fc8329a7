// Throw-away TLS material for the local control plane.
//
// `GenerateTLS` creates a fresh certificate authority and a server
// certificate signed by it (names "localhost" and 127.0.0.1), both on
// P-256 keys, and writes them into `dir` (created if missing):
//   ca.pem       the authority's certificate: the agent's CaFile
//   ca.key       the authority's key (0600)
//   server.pem   the server's certificate
//   server.key   the server's key (0600)
// Existing files are replaced. Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace varnok::controlplane {

struct TLSFiles {
  std::string ca_file;
  std::string server_cert_file;
  std::string server_key_file;
  // PEM texts of the files above.
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Both certificates are valid from `not_before` seconds from now (an hour
// ago by default; a positive value makes certificates a host sees before
// their start, as a board without a clock does after a boot in 1970).
base::Result<TLSFiles> GenerateTLS(const std::string& dir, long not_before = -3600);

// The files already in `dir` when all three of ca.pem, server.pem and
// server.key are there, so that a restarted control plane keeps the CA its
// agents trust; otherwise GenerateTLS(dir).
base::Result<TLSFiles> LoadOrGenerateTLS(const std::string& dir);

}  // namespace varnok::controlplane
