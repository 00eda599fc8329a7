// Shared pieces of the artifact manager tests: temp stages, log capture,
// records and digests, and an in-memory Conn.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <fmt/format.h>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"

namespace varnok::artifactmanager::testing {

// mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable string.
// Returns an empty string when the directory can't be made; the caller owns the directory, and
// nothing here removes it.
inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "am-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Doubled braces are fmt's escape for literal ones. fileName goes in without JSON escaping, so it
// must not hold quotes or backslashes. The hash is taken from content: give FakeConn::Put the same
// bytes for a matching pair, or other bytes for a mismatch.
inline std::string Record(uint64_t id, std::string_view content, std::string_view fileName, uint64_t resourceID = 7) {
  return fmt::format(
      R"({{"id":{},"content_hash":"{}","file_name":"{}","resource":{{"id":{},"content_type":"text/plain",)"
      R"("file_mode":"0644","file_owner":"","file_group":"","dependencies":[]}}}})",
      id, Sha256Hex(content), fileName, resourceID);
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t Perm(const std::string& path) {
  struct stat st {};
  // A failed stat gives 07777, which no ordinary expected mode such as 0644 equals, so a missing
  // file fails the comparison.
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Captures log lines; waits (bounded, on real events) for lines to appear.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::kDebug);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // The installed callback holds this, so it is replaced before the mutex and the lines go away.
  // The level becomes info, whatever it was before the capture.
  ~LogCapture() {
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
  }
  // Lines whose message is exactly `message`.
  std::vector<std::string> Messages(const std::string& message) const {
    std::lock_guard lock(mu_);
    return matching(message);
  }
  size_t Count(const std::string& message) const { return Messages(message).size(); }
  bool AwaitCount(const std::string& message, size_t n) {
    std::unique_lock lock(mu_);
    // Lines captured before the call count too, so a message logged early is not missed. False
    // means fewer than n had come after 20 seconds.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return matching(message).size() >= n; });
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The caller must hold mu_, which is not recursive, so this can't lock it itself. The needle
  // includes the closing quote: "done" does not match "done early".
  std::vector<std::string> matching(const std::string& message) const {
    std::string needle = "\"message\":\"" + message + "\"";
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Serves records and contents from memory; counts calls per artifact.
class FakeConn final : public Conn {
 public:
  void Put(uint64_t id, std::string record, std::string content) {
    std::lock_guard lock(mu_);
    records_[id] = std::move(record);
    contents_[id] = std::move(content);
  }
  // Sets the number of failures still to come rather than adding to it; 0 cancels them. Only
  // FetchArtifact uses it up.
  void FailNext(uint64_t id, int n) {
    std::lock_guard lock(mu_);
    fail_[id] = n;
  }
  int Calls(uint64_t id) {
    std::lock_guard lock(mu_);
    return calls_[id];
  }
  int TotalCalls() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [id, c] : calls_) n += c;
    return n;
  }
  base::Error FetchArtifact(const base::ContextPtr&, uint64_t id, Sink& sink) override {
    std::string data;
    {
      std::lock_guard lock(mu_);
      // Counted before any outcome is decided, so failed and unknown ids count as well. After
      // FailNext(5, 2), three fetches of a stored record 5 give two Unavailable errors, then the
      // record, and Calls(5) is 3.
      ++calls_[id];
      if (fail_[id] > 0) {
        --fail_[id];
        return base::Error("rpc error: code = Unavailable desc = try later");
      }
      auto it = records_.find(id);
      if (it == records_.end()) return base::Error("rpc error: code = NotFound desc = no such artifact");
      data = it->second;
    }
    // Writes from a copy with mu_ released, so a slow sink doesn't block other callers and one
    // that calls back into this object doesn't deadlock.
    return sink.Write(data);
  }
  // Leaves calls_ and fail_ alone, so Calls and TotalCalls reflect record fetches only.
  base::Error FetchArtifactContent(const base::ContextPtr&, uint64_t id, Sink& sink) override {
    std::string data;
    {
      std::lock_guard lock(mu_);
      auto it = contents_.find(id);
      if (it == contents_.end()) return base::Error("rpc error: code = NotFound desc = no such artifact");
      data = it->second;
    }
    return sink.Write(data);
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::string> records_, contents_;
  std::map<uint64_t, int> fail_, calls_;
};

// Component settings that keep tests quick and quiet: a generous token
// bucket and a health check that never runs during a test.
inline Deps QuietDeps(base::Clock& clock, const config::Config* cfg) {
  Deps d;
  // Only the address is kept, so the caller's clock must outlive the use of these Deps.
  d.clock = &clock;
  d.config = cfg;
  AdaptiveRateLimiterConfig rl;
  rl.BaseRate = 100000;
  rl.MaxRate = 100000;
  rl.BaseBurst = 100000;
  d.rateLimiter = rl;
  ConnectionHealthConfig hc;
  hc.CheckInterval = base::Seconds(24 * 3600);
  d.healthMonitor = hc;
  return d;
}

}  // namespace varnok::artifactmanager::testing
