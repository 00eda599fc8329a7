#include "grpcclient/credentials.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "netcheck/tls_probe.h"

namespace varnok::grpcclient {

base::Result<std::string> ReadCertificates(const std::string& path) {
  auto read = netcheck::ReadCaFile(path);
  if (!read) return base::Err(read.error());
  std::string pem = std::move(*read);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  bool found = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  if (!found) return base::Err(base::Error("credentials: failed to append certificates"));
  return pem;
}

std::string SystemRoots() {
  for (const char* path : {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt"}) {
    auto pem = ReadCertificates(path);
    if (pem) return *pem;
  }
  return {};
}

}  // namespace varnok::grpcclient
