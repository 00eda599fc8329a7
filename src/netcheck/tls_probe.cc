#include "netcheck/tls_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file.h"

namespace varnok::netcheck {

const char* CauseName(Cause cause) {
  switch (cause) {
    case Cause::kNone: return "none";
    case Cause::kResolve: return "name does not resolve";
    case Cause::kRefused: return "refused";
    case Cause::kTimeout: return "timeout";
    case Cause::kConnect: return "connection failed";
    case Cause::kProxy: return "proxy";
    case Cause::kUnknownCA: return "unknown CA";
    case Cause::kNameMismatch: return "name mismatch";
    case Cause::kClock: return "clock";
    case Cause::kExpired: return "expired";
    case Cause::kHandshake: return "handshake";
  }
  return "unknown";
}

std::string FormatUTC(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

std::time_t asTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return ::timegm(&tm);
}

CertInfo infoOf(X509* cert) {
  CertInfo info;
  char buf[512] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf - 1);
  info.subject = buf;
  if (!info.subject.empty() && info.subject.front() == '/') info.subject.erase(0, 1);
  info.notBefore = asTime(X509_get0_notBefore(cert));
  info.notAfter = asTime(X509_get0_notAfter(cert));
  return info;
}

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "handshake failed" : out;
}

// The first verification failure, kept by the callback that lets the
// handshake go on.
struct verifyFirst {
  int error = X509_V_OK;
  int depth = 0;
  CertInfo cert;
};
int verifyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int keepGoing(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* first = static_cast<verifyFirst*>(SSL_get_ex_data(ssl, verifyIndex()));
  if (first != nullptr && first->error == X509_V_OK) {
    first->error = X509_STORE_CTX_get_error(store);
    first->depth = X509_STORE_CTX_get_error_depth(store);
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) first->cert = infoOf(cert);
  }
  return 1;
}

Cause classify(int verifyError) {
  switch (verifyError) {
    case X509_V_ERR_CERT_NOT_YET_VALID: return Cause::kClock;
    case X509_V_ERR_CERT_HAS_EXPIRED: return Cause::kExpired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return Cause::kNameMismatch;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return Cause::kUnknownCA;
    default: return Cause::kHandshake;
  }
}

// One handshake step's wait; false at the deadline.
bool awaitSSL(SSL* ssl, int rc, std::chrono::steady_clock::time_point deadline, int wake) {
  const int want = SSL_get_error(ssl, rc);
  short events = 0;
  if (want == SSL_ERROR_WANT_READ) events = POLLIN;
  else if (want == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  else return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p[2] = {{SSL_get_fd(ssl), events, 0}, {wake, POLLIN, 0}};
  return ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0 && p[1].revents == 0;
}

}  // namespace

Cause CheckValidity(const CertInfo& cert, std::time_t now) {
  if (now < cert.notBefore) return Cause::kClock;
  if (now > cert.notAfter) return Cause::kExpired;
  return Cause::kNone;
}

// A CA bundle is a few hundred kilobytes (the system's whole store is
// about 200 KB); a file far past that is not one, and reading it at every
// attempt would only exhaust a small node's memory.
constexpr size_t kMaxCaFileSize = 4 << 20;

// The file's PEM text. Only a regular file is read: the path is looked at
// before the open, so that a device is never opened, and the open does not
// wait for a writer at a FIFO that took the name in between (the connect
// loop would hang there, out of reach of its context).
base::Result<std::string> ReadCaFile(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
    return base::Err(base::Errorf("read {}: not a regular file", path));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Err(base::Error::Path("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Err(base::Error::Path("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Err(base::Error::Path("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Err(base::Errorf("read {}: not a regular file", path));
  auto tooLarge = [&path] { return base::Errorf("read {}: larger than {} bytes", path, kMaxCaFileSize); };
  if (static_cast<uint64_t>(st.st_size) > kMaxCaFileSize) return base::Err(tooLarge());
  // Bounded even when the file grows while it is read.
  base::Result<std::string> pem = base::ReadFd(fd, path, kMaxCaFileSize);
  if (pem && pem->size() > kMaxCaFileSize) return base::Err(tooLarge());
  return pem;
}

base::Result<std::vector<CertInfo>> ReadCertificates(const std::string& path) {
  base::Result<std::string> pem = ReadCaFile(path);
  if (!pem) return base::Err(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                BIO_free);
  if (!bio) return base::Err(base::Error(fmt::format("{}: {}", path, sslErrors())));
  std::vector<CertInfo> out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.push_back(infoOf(cert));
    X509_free(cert);
  }
  ERR_clear_error();
  if (out.empty()) return base::Err(base::Error(fmt::format("{}: no PEM certificate", path)));
  return out;
}

ProbeResult ProbeTLS(const ProbeTarget& t) {
  ProbeResult r;
  const std::string target = fmt::format("{}:{}", t.host, t.port);
  base::Result<int> fd = t.proxy ? OpenTunnel(*t.proxy, t.host, t.port, t.deadline, t.ctx)
                                 : ConnectTCP(t.host, t.port, t.deadline, t.ctx);
  if (!fd) {
    r.err = fd.error();
    if (t.proxy) r.cause = Cause::kProxy;
    else if (base::Is(r.err, kResolveFailed)) r.cause = Cause::kResolve;
    else if (base::Is(r.err, kTimedOut)) r.cause = Cause::kTimeout;
    else if (r.err.Errno() == ECONNREFUSED) r.cause = Cause::kRefused;
    else r.cause = Cause::kConnect;
    return r;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  auto fail = [&](Cause cause, std::string message) {
    r.cause = cause;
    r.err = base::Error(std::move(message));
    ::close(*fd);
    return r;
  };
  if (!ctx) return fail(Cause::kHandshake, "TLS: " + sslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!t.caFile.empty()) {
    // Read as the agent reads it (never waiting on a FIFO at its name),
    // then trusted from memory.
    base::Result<std::string> pem = ReadCaFile(t.caFile);
    if (!pem) return fail(Cause::kHandshake, fmt::format("load CA file: {}", pem.error().message()));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    int trusted = 0;
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert) == 1) ++trusted;
      X509_free(cert);
    }
    ERR_clear_error();
    if (trusted == 0) return fail(Cause::kHandshake, fmt::format("load CA file {}: no usable certificate", t.caFile));
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail(Cause::kHandshake, "load the system trust store: " + sslErrors());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, keepGoing);
  ssl.reset(SSL_new(ctx.get()));
  if (!ssl) return fail(Cause::kHandshake, "TLS: " + sslErrors());
  verifyFirst first;
  SSL_set_ex_data(ssl.get(), verifyIndex(), &first);
  unsigned char probe[16];
  const bool isIP = inet_pton(AF_INET, t.host.c_str(), probe) == 1 || inet_pton(AF_INET6, t.host.c_str(), probe) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), t.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  }
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl.get(), kALPN, sizeof kALPN);
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl.get(), *fd);
  const CancelWake wake(t.ctx);
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int want = SSL_get_error(ssl.get(), rc);
    if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) {
      const std::string why = want == SSL_ERROR_SYSCALL && errno != 0
                                  ? base::Error::FromErrno(errno).message()
                                  : (want == SSL_ERROR_ZERO_RETURN || want == SSL_ERROR_SYSCALL ? "connection closed"
                                                                                                 : sslErrors());
      return fail(Cause::kHandshake, fmt::format("TLS handshake with {}: {}", target, why));
    }
    if (!awaitSSL(ssl.get(), rc, t.deadline, wake.fd())) {
      if (t.ctx && t.ctx->Ended()) {
        return fail(Cause::kHandshake, fmt::format("TLS handshake with {}: {}", target, t.ctx->Err().message()));
      }
      return fail(Cause::kTimeout, fmt::format("TLS handshake with {}: timed out", target));
    }
  }
  r.protocol = SSL_get_version(ssl.get());
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpnLen);
  r.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) r.peer.push_back(infoOf(sk_X509_value(chain, i)));
  }
  SSL_shutdown(ssl.get());
  ::close(*fd);
  if (first.error != X509_V_OK) {
    r.cause = classify(first.error);
    std::string detail = X509_verify_cert_error_string(first.error);
    if (r.cause == Cause::kClock) {
      detail = fmt::format("the host's clock ({}) is before the start of the certificate {} ({})",
                           FormatUTC(std::time(nullptr)), first.cert.subject, FormatUTC(first.cert.notBefore));
    } else if (r.cause == Cause::kExpired) {
      detail = fmt::format("the certificate {} ended {} (the host's clock says {})", first.cert.subject,
                           FormatUTC(first.cert.notAfter), FormatUTC(std::time(nullptr)));
    } else if (r.cause == Cause::kNameMismatch) {
      detail = fmt::format("the certificate {} is not for {}", first.cert.subject, t.host);
    } else if (r.cause == Cause::kUnknownCA) {
      detail = fmt::format("{} ({}): the certificate {} is not from a trusted authority{}", detail, first.error,
                           first.cert.subject, t.caFile.empty() ? "" : " of " + t.caFile);
    }
    r.err = base::Error(fmt::format("TLS with {}: {}", target, detail));
  } else if (r.alpn != "h2") {
    r.cause = Cause::kHandshake;
    r.err = base::Error(fmt::format("TLS with {}: the server did not agree to HTTP/2 (h2)", target));
  }
  return r;
}

}  // namespace varnok::netcheck
