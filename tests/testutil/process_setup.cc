// Linked into every test program and into the local control plane: the
// process-wide settings that the agent makes first thing in its main.
#include <openssl/crypto.h>

namespace {

// OpenSSL's clean-up at exit runs while threads of the RPC runtime may
// still be ending; their per-thread state (error queue, random generators)
// is then neither freed nor reachable, and the leak checker reports it.
// Like the agent (grpcclient/runtime.h), keep the library's state until
// the process ends.
[[maybe_unused]] const bool kCryptoKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
