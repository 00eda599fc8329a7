// The profiling endpoint: the process's profiling pages over HTTP, for
// operators who enable `PProf` in the configuration.
//
// Pages under "/debug/pprof/":
//   ""          an HTML index of the pages below;
//   "cmdline"   the process's arguments separated by NUL bytes (text/plain);
//   "profile"   a CPU profile of the whole process for `seconds` (default
//               30; values that are not a positive integer give 30), taken
//               with gperftools and returned in its binary format
//               (application/octet-stream), which `google-pprof` reads
//               together with the executable. One profile at a time: a
//               second request meanwhile gets 500 "Could not enable CPU
//               profiling: cpu profiling already in use". The wait ends early
//               when the client hangs up;
//   "symbol"    the symbol lookup of the pprof protocol: GET answers
//               "num_symbols: 1"; POST (or GET with a query) of addresses
//               joined by "+" answers one "0x<addr> <name>" line per address
//               that resolves to a symbol the dynamic linker can see;
//   "trace"     501: this runtime has no execution tracer;
//   other names 404 "Unknown profile".
//
// Listens on "0.0.0.0:<port>"; a request must arrive within 10 seconds.
// Threads: `Start` serves on the calling thread until `Stop`; `Stop` from any
// thread. Only this module links the CPU profiler.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "http/server.h"

namespace varnok::http {

class PprofServer {
 public:
  // `clock` times the CPU profile; it must outlive the server. Listens on
  // `address`:`port` (an IPv6 address without brackets; empty: every
  // interface).
  PprofServer(long port, base::Clock& clock, const std::string& address = "0.0.0.0");

  // Logs "Starting pprof server on <address>:<port>" and serves until `Stop`,
  // then returns kErrServerClosed (or the listening error at once).
  base::Error Start();
  base::Error Stop(const base::ContextPtr& ctx);

  int Port() const { return httpServer_.Port(); }
  base::Chan<std::monostate>& Ready() { return httpServer_.Ready(); }

 private:
  std::string addr_;
  Server httpServer_;
};

}  // namespace varnok::http
