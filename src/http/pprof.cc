/*
 * Serves the process's profiling pages: its command line, a CPU profile and a symbol lookup. A CPU
 * profile passes through a temporary file, since the profiler writes to a path; the handler starts
 * the profiler, sleeps for the requested time, stops it and sends the file's bytes. The profiler
 * is shared by the whole process, so an atomic flag admits one such request at a time. Symbol
 * lookup keeps no state and asks the dynamic linker about each address.
 */
#include "http/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "http/metrics_server.h"

namespace varnok::http {

using base::Error;

namespace {

constexpr std::string_view kIndex = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<ul>
<li><a href="cmdline">cmdline</a>: The command line invocation of the current program</li>
<li><a href="profile">profile</a>: CPU profile. You can specify the duration in the seconds GET parameter. After you get the profile file, use the pprof tool together with the executable: google-pprof --text &lt;executable&gt; &lt;profile&gt;</li>
<li><a href="symbol">symbol</a>: Symbol lookup for the pprof tool</li>
<li><a href="trace">trace</a>: Execution trace (not available in this runtime)</li>
</ul>
</body>
</html>
)";

void plain(Response& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
}

void index(const Request& r, Response& w) {
  std::string_view name = r.path;
  // Relies on the handler being registered under this very prefix: `remove_prefix` is undefined on
  // a shorter path.
  name.remove_prefix(std::string_view("/debug/pprof/").size());
  if (!name.empty()) {
    w.Error(404, "Unknown profile");
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.body = kIndex;
}

void cmdline(const Request&, Response& w) {
  plain(w);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends every argument with a NUL; the page separates them.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  w.body = std::move(args);
}

std::atomic<bool> profiling{false};

// Holds its worker for the whole duration, so the other of the two workers answers the remaining
// pages meanwhile. The guards below are destroyed in reverse order: the directory goes first, then
// the flag is cleared.
void profile(base::Clock& clock, const Request& r, Response& w) {
  int64_t sec = 0;
  std::string text = r.QueryValue("seconds");
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), sec);
  // The whole text must be a positive number: "15" gives 15, while "", "15s", "1.5", "-3" and a
  // value too large for 64 bits give 30. The cap that follows is 3,153,600,000 seconds, about
  // 3.15e18 ns, below the signed 64-bit limit of about 9.22e18.
  if (ec != std::errc() || p != text.data() + text.size() || sec <= 0) sec = 30;
  // Keeps the duration representable in nanoseconds.
  sec = std::min<int64_t>(sec, int64_t{100} * 365 * 24 * 3600);

  bool expected = false;
  // Test and set in one atomic step, as two workers may arrive together. The loser returns before
  // `Release` exists and so cannot clear the winner's flag.
  if (!profiling.compare_exchange_strong(expected, true)) {
    w.Error(500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  struct Release {
    ~Release() { profiling = false; }
  } release;

  // The profiler writes to a file of its own; a fresh private directory
  // keeps its name from being guessed or pre-created by others.
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnok-pprof-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `tmpl` holds the real directory name afterwards.
  if (!::mkdtemp(tmpl.data())) {
    w.Error(500, fmt::format("Could not enable CPU profiling: {}", Error::FromErrno(errno)));
    return;
  }
  std::string dir = tmpl;
  std::string file = dir + "/cpu.prof";
  // Covers every return from here on, including a failed start and a client that hung up. The
  // `error_code` overload reports a failed removal without throwing, which a destructor must not
  // do.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{dir};

  if (!ProfilerStart(file.c_str())) {
    w.Error(500, "Could not enable CPU profiling: profiler failed to start");
    return;
  }
  // Ends early when the client hangs up.
  Error slept = base::Sleep(r.ctx, clock, base::Seconds(sec));
  // Must come before the early return, or the profiler would keep running after the flag is
  // cleared, and before the read, because stopping writes out the data still buffered.
  ProfilerStop();
  if (slept) return;  // nobody to answer

  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The buffer iterators leave the stream's state alone; a file that could not be opened has its
  // fail bit set without end-of-file and is answered here.
  if (!in.good() && !in.eof()) {
    w.Error(500, "Could not read CPU profile");
    return;
  }
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Type", "application/octet-stream");
  w.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  w.body = std::move(data);
}

// The name the dynamic linker knows for `pc`, demangled; empty if none.
std::string symbolName(uintptr_t pc) {
  Dl_info info{};
  // `dladdr` also succeeds when it finds only the containing object and no symbol; the name is
  // null then.
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  // The demangler allocates with `malloc`, hence `free` as the deleter. It fails on names that are
  // not mangled C++, such as "main", which are then returned as they are.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

void symbol(const Request& r, Response& w) {
  plain(w);
  // Words are separated by "+" and may be hex or decimal: in "0x401000+zz+4198400" the first and
  // last are the same address and "zz" is skipped without a line. Zero and addresses without a
  // name are skipped too.
  std::string_view in = r.method == "POST" ? std::string_view(r.body) : std::string_view(r.query);
  std::string out = "num_symbols: 1\n";
  while (!in.empty()) {
    size_t plus = in.find('+');
    std::string_view word = in.substr(0, plus);
    int base = 10;
    // `from_chars` does not accept a "0x" prefix even in base 16, so it is cut off first.
    if (word.starts_with("0x") || word.starts_with("0X")) {
      word.remove_prefix(2);
      base = 16;
    }
    uint64_t pc = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, base);
    if (ec == std::errc() && p == word.data() + word.size() && pc != 0) {
      std::string name = symbolName(static_cast<uintptr_t>(pc));
      if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
    }
    if (plus == std::string_view::npos) break;
    in.remove_prefix(plus + 1);
  }
  w.body = std::move(out);
}

void trace(const Request&, Response& w) {
  w.Error(501, "Could not enable tracing: execution tracing is not supported by this runtime");
}

}  // namespace

// `addr_` is declared before `httpServer_` and so is initialised first; the server options read
// it, so that order must stay.
PprofServer::PprofServer(long port, base::Clock& clock, const std::string& address)
    : addr_(JoinHostPort(address, port)),
      httpServer_(
          ServerOptions{
              .address = addr_,
              .readTimeout = base::Seconds(10),
              .workers = 2,
              .maxConns = 16,
              .maxBodyBytes = 1024 * 1024,
              .maxBufferedBytes = 4 * 1024 * 1024,
          },
          clock) {
  // The exact paths below must win over this prefix, since `index` answers 404 to any name after
  // it.
  httpServer_.Handle("/debug/pprof/", index, /*prefix=*/true);
  httpServer_.Handle("/debug/pprof/cmdline", cmdline);
  httpServer_.Handle("/debug/pprof/profile", [&clock](const Request& r, Response& w) { profile(clock, r, w); });
  httpServer_.Handle("/debug/pprof/symbol", symbol);
  httpServer_.Handle("/debug/pprof/trace", trace);
}

Error PprofServer::Start() {
  log::Info().Msgf("Starting pprof server on {}", addr_);
  return httpServer_.Serve();
}

Error PprofServer::Stop(const base::ContextPtr& ctx) { return httpServer_.Shutdown(ctx); }

}  // namespace varnok::http
