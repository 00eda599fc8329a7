// Test doubles for the control module: a temporary filesystem root and a
// service tool runner that records its calls and answers from a script.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "control/env.h"
#include "control/utils.h"

namespace varnok::control::testing {

// A directory under /tmp that is removed with everything in it.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/varnok-control-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    path_ = dir;
  }
  ~TempRoot() { (void)removeDir(path_); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // `abs` under the root.
  std::string operator()(std::string_view abs) const { return path_ + std::string(abs); }

  void MakeDir(std::string_view abs) const { ASSERT_FALSE(base::MakeDirs(path_ + std::string(abs), 0755)); }
  void WriteFile(std::string_view abs, std::string_view content = "") const {
    std::string p = path_ + std::string(abs);
    ASSERT_FALSE(base::MakeDirs(dirOf(p), 0755));
    std::ofstream(p, std::ios::binary) << content;
  }
  void Symlink(std::string_view target, std::string_view abs) const {
    std::string p = path_ + std::string(abs);
    ASSERT_FALSE(base::MakeDirs(dirOf(p), 0755));
    ASSERT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0);
  }
  bool Exists(std::string_view abs) const {
    struct stat st;
    return ::lstat((path_ + std::string(abs)).c_str(), &st) == 0;
  }
  std::string Read(std::string_view abs) const {
    std::ifstream in(path_ + std::string(abs), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  mode_t Mode(std::string_view abs) const {
    struct stat st {};
    EXPECT_EQ(::lstat((path_ + std::string(abs)).c_str(), &st), 0) << abs;
    return st.st_mode & 07777;
  }

 private:
  std::string path_;
};

// Answers runs of service tools from a script keyed by the command line
// ("/bin/systemctl show varnok --property=MainPID"); unscripted commands
// succeed with empty output. `On` sets the one answer of a command line;
// `OnSeq` sets answers used in turn, the last one repeating.
class FakeRunner final : public CommandRunner {
 public:
  struct Answer {
    std::string out;
    std::string err_text;
    int exit = 0;  // non-zero: the run fails with "exit status <n>"
  };

  void On(const std::string& cmdline, Answer a) { script_[cmdline] = {std::move(a)}; }
  void OnSeq(const std::string& cmdline, std::vector<Answer> answers) {
    script_[cmdline] = std::deque<Answer>(answers.begin(), answers.end());
  }

  ExecResult Run(const base::ContextPtr&, const std::string& path, const std::vector<std::string>& args) override {
    std::string line = path;
    for (const std::string& a : args) line += " " + a;
    calls.push_back(line);
    auto it = script_.find(line);
    if (it == script_.end() || it->second.empty()) return {};
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    ExecResult r{a.out, a.err_text, {}};
    if (a.exit != 0) r.err = base::Errorf("exit status {}", a.exit);
    return r;
  }

  std::vector<std::string> calls;

 private:
  std::map<std::string, std::deque<Answer>> script_;
};

}  // namespace varnok::control::testing
