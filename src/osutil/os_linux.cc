/*
 * Supplies the raw host data that GetDist interprets, and sizes the machine. The lsb_release path
 * resolves the program on a search path, runs it through the given runner and hands its output to
 * the parser; the os-release path reads one file under the detection root. Either returns nullopt
 * on failure, which lets the caller move on.
 */
#include "osutil/os_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/context.h"
#include "base/file.h"

namespace varnok::osutil {

namespace {

int CountCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the count of online processors
  // then stands in, and never less than 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Counted when the module is loaded, before the agent starts any thread.
const int kNumCPU = CountCPUs();

}  // namespace

std::string PathUnderRoot(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  std::string joined = root;
  // Avoids a doubled slash: "/tmp/r/" and "/etc/os-release" give "/tmp/r/etc/os-release".
  if (joined.back() == '/') joined.pop_back();
  return joined + path;
}

std::optional<std::string> LookPath(std::string_view name, std::string_view search_path) {
  size_t pos = 0;
  // The last entry sets `pos` to size + 1, which ends the loop; an empty search path makes one
  // pass and finds nothing.
  while (pos <= search_path.size()) {
    size_t end = search_path.find(':', pos);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::map<std::string, std::string>> getLSB(const DistSources& sources) {
  std::string search_path;
  // A search path that is set but empty is used as it is, without turning to PATH. The lookup does
  // not apply `sources.root`.
  if (sources.search_path) {
    search_path = *sources.search_path;
  } else if (const char* env = std::getenv("PATH"); env != nullptr) {
    search_path = env;
  }
  std::optional<std::string> program = LookPath("lsb_release", search_path);
  if (!program) return std::nullopt;

  ProcessRunner& runner = sources.runner != nullptr ? *sources.runner : DefaultProcessRunner();
  Command cmd{.path = *program, .args = {"lsb_release", "-irc"}};
  base::Result<Exit> exit = runner.Run(base::Background(), cmd);
  // Run reports a non-zero exit as a value, not an error, so both are checked.
  if (!exit || !exit->Success()) return std::nullopt;
  return ParseLSB(exit->stdout_text);
}

std::optional<std::map<std::string, std::string>> getOSRelease(const DistSources& sources) {
  const std::string path = PathUnderRoot(sources.root, "/etc/os-release");
  base::Result<std::string> content = base::ReadFile(path);
  if (!content) return std::nullopt;
  return ParseOSRelease(*content);
}

int NumCPU() { return kNumCPU; }

uint64_t TotalMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // `totalram` counts units of `mem_unit` bytes; widening before the multiplication keeps the
  // product from overflowing where long has 32 bits.
  return static_cast<uint64_t>(info.totalram) * static_cast<uint64_t>(info.mem_unit);
}

}  // namespace varnok::osutil
