/*
 * Computes SHA-256 through OpenSSL in two ways: over an open file, read in a loop, and over pieces
 * that a caller pushes in. Both share one algorithm object and report a library failure as an
 * error, not as a digest. The file path reuses a per-thread context and buffer, while each stream
 * owns its context.
 */
#include "stage/sha256.h"

#include <memory>

#include <openssl/evp.h>

namespace varnok::artifactmanager {

using base::Error;

namespace {

// The digest algorithm, fetched once: EVP_sha256() with a default library
// context would look the implementation up again at every initialisation.
const EVP_MD* sha256Algorithm() {
  // A failed fetch stays null for the life of the process, and each later call then falls back to
  // `EVP_sha256()`.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

// One hashing state and read buffer per thread that hashes (the update
// task), reused for every file.
struct HashScratch {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::unique_ptr<char[]> buf{new char[kHashBufferSize]};
};

}  // namespace

base::Result<Sha256Digest> sha256File(common::FileSystem& fs, int fd, const std::string& path, int64_t size) {
  thread_local HashScratch scratch;
  EVP_MD_CTX* ctx = scratch.ctx.get();
  // Initialising again discards whatever an earlier file left in the context, including one
  // abandoned after a failed read.
  if (!ctx || EVP_DigestInit_ex(ctx, sha256Algorithm(), nullptr) != 1) return base::Err(Error("sha256: init failed"));
  int64_t total = 0;
  for (;;) {
    auto read = fs.Read(fd, path, scratch.buf.get(), kHashBufferSize);
    if (!read) return base::Err(read.error());
    const size_t n = *read;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, scratch.buf.get(), n) != 1) {
      return base::Err(Error("sha256: update failed"));
    }
    total += static_cast<int64_t>(n);
    // With size 200000 the first read fills 131072 bytes, the second returns 68928 and ends the
    // loop without a third. A short read before `size` is reached is not taken as the end, and a
    // file of exactly 131072 bytes still needs the empty read.
    if (size >= 0 && total >= size && n < kHashBufferSize) break;
  }
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
    return base::Err(Error("sha256: final failed"));
  }
  return out;
}

struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  // Goes false at the first failed step and stays so, which lets `Update` return nothing and
  // leaves the error to `Final`.
  bool ok = false;
};

Sha256Stream::Sha256Stream() : state_(new State) {
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), sha256Algorithm(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() { delete state_; }

void Sha256Stream::Update(const char* data, size_t size) {
  if (state_->ok && size > 0) state_->ok = EVP_DigestUpdate(state_->ctx.get(), data, size) == 1;
}

base::Result<Sha256Digest> Sha256Stream::Final() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return base::Err(Error("sha256: final failed"));
  }
  // The context is finished: a later `Update` is ignored and a second `Final` returns an error.
  state_->ok = false;
  return out;
}

}  // namespace varnok::artifactmanager
