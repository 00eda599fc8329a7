// Helpers for the configuration tests: a scratch directory and a runner for
// the real git, whose reading of a file the reader is compared with.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace varnok::config::testing {

// A fresh directory, removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "varnok-config-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Writes `text` as the file `name` and returns its path.
  std::string Write(std::string_view name, std::string_view text) const {
    std::string file = (path_ / name).string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return file;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The output of `git config -f <file> [--<type>] --get <key>` without its
// final newline, or nothing when git fails (no such key, invalid file or
// value). `key` and `file` hold no quotes.
inline std::optional<std::string> GitGet(const std::string& file, const std::string& key,
                                         std::string_view type = "") {
  std::string cmd = "git config -f '" + file + "' ";
  if (!type.empty()) cmd += "--" + std::string(type) + " ";
  cmd += "--get '" + key + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "re");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline bool HaveGit() {
  static const bool have = system("git --version >/dev/null 2>&1") == 0;
  return have;
}

}  // namespace varnok::config::testing
