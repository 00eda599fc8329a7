// Distribution detection on arbitrary lsb_release output and os-release
// files: the two parsers, then the whole detection with the input standing
// for lsb_release's output, and again as /etc/os-release under a scratch
// root (no lsb_release on the search path).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fuzz_file.h"
#include "osutil/dist.h"

using namespace varnok;

namespace {

// Answers every run with the fuzzer's bytes as lsb_release's output.
class CannedRunner : public osutil::ProcessRunner {
 public:
  base::Result<std::unique_ptr<osutil::Process>> Start(const osutil::Command&) override {
    return base::Err(base::Error("not started"));
  }
  base::Result<osutil::Exit> Run(const base::ContextPtr&, const osutil::Command&) override {
    osutil::Exit e;
    e.code = 0;
    e.stdout_text = output;
    return e;
  }
  std::string output;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz::ScratchDir();
    ::mkdir((r + "/etc").c_str(), 0700);
    ::mkdir((r + "/bin").c_str(), 0700);
    // An executable named lsb_release on the search path; the canned
    // runner answers for it.
    fuzz::WriteInput(r + "/bin/lsb_release", nullptr, 0);
    ::chmod((r + "/bin/lsb_release").c_str(), 0700);
    return r;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)osutil::ParseLSB(text);
  (void)osutil::ParseOSRelease(text);

  CannedRunner runner;
  runner.output = std::string(text);
  (void)osutil::GetDist(osutil::DistSources{.root = root, .runner = &runner, .search_path = root + "/bin"});

  fuzz::WriteInput(root + "/etc/os-release", data, size);
  (void)osutil::GetDist(osutil::DistSources{.root = root, .runner = &runner, .search_path = ""});
  return 0;
}
