// Helpers for the http tests: a curl runner and a log capture.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace varnok::http::testing {

struct CurlResult {
  int exitCode = -1;  // curl's own exit code (7: could not connect)
  int status = 0;     // HTTP status
  std::string body;
  std::string headers;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs curl with `args` (already shell-quoted where needed) against
// loopback, bounded to 20 seconds.
inline CurlResult Curl(const std::string& args) {
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards dir names a fresh directory that
  // concurrent runs do not share.
  std::string dir = (std::filesystem::temp_directory_path() / "varnok-curl-XXXXXX").string();
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  // Body and headers go to files, which leaves only the -w status code on stdout for stoi below.
  // Without a response curl prints 000, so status becomes 0.
  std::string cmd = "curl -sS --max-time 20 -o " + dir + "/body -D " + dir + "/headers -w '%{http_code}' " + args +
                    " 2>/dev/null";
  CurlResult r;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // A curl ended by a signal has no exit code and is reported as -1.
  r.exitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.status = out.empty() ? 0 : std::stoi(out);
  r.body = ReadFile(dir + "/body");
  r.headers = ReadFile(dir + "/headers");
  std::filesystem::remove_all(dir);
  return r;
}

class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::kDebug);
    // The callback captures this, so the destructor has to replace the output before lines_ is
    // destroyed. The lock is needed because server threads log while the test reads.
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
  }
  // Returns copies of the lines containing needle, so a caller can inspect them while logging
  // continues.
  std::vector<std::string> Lines(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace varnok::http::testing
