// Fakes for the coordinator's interfaces, and a log capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "manifest/interfaces.h"
#include "tracer/tracer.h"

namespace varnok::manifest::testing {

inline constexpr auto kBound = std::chrono::seconds(10);  // bound on every real wait

// One captured log line.
struct LogLine {
  // The three texts are empty when the JSON line has no such key.
  std::string level;
  std::string message;
  std::string error;
};

// Captures every log line (debug and up) while alive.
class LogCapture {
 public:
  // The sink runs on whichever thread logs. It captures `this`, so the capture has to stay at one
  // address until its destructor detaches the sink.
  LogCapture() {
    log::SetLevel(log::Level::kDebug);
    log::SetOutput([this](std::string_view line) {
      // Parsing happens before the mutex is taken. It throws on text that is not JSON, so each log
      // line must be one complete JSON object.
      auto j = nlohmann::json::parse(line);
      LogLine l{j.value("level", ""), j.value("message", ""), j.value("error", "")};
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(std::move(l));
      }
      // Notified after the inner scope has released the mutex, so a woken Await can take it
      // straight away.
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    // The sink must be detached before the mutex and the vector it writes to are destroyed, which
    // happens once this body ends.
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
  }

  // Returns a copy made under the lock. Texts, Find and Has build on it, so they walk the lines
  // without blocking threads that log.
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // "level: message" of every line, in order.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const LogLine& l : Lines()) out.push_back(l.level + ": " + l.message);
    return out;
  }
  // Lines whose message equals `message`.
  std::vector<LogLine> Find(const std::string& message) {
    std::vector<LogLine> out;
    for (const LogLine& l : Lines()) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  bool Has(const std::string& level, const std::string& message) {
    for (const LogLine& l : Find(message)) {
      if (l.level == level) return true;
    }
    return false;
  }
  // Waits until a line with `message` has been written `n` times.
  bool Await(const std::string& message, size_t n = 1) {
    // Lines captured before the call count too, so there is no race between triggering a message
    // and waiting for it. The result is false once kBound has passed. The predicate runs with the
    // mutex held and therefore reads lines_ directly; calling Lines() there would lock the same
    // mutex twice.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      size_t c = 0;
      for (const LogLine& l : lines_) c += l.message == message;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

// Records calls in order, from any thread, and lets tests wait for them.
class Journal {
 public:
  // Takes the text by value and moves it in; the inner scope drops the lock before the waiters are
  // woken.
  void Add(std::string call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Calls whose text starts with `prefix`.
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    // rfind with position 0 matches at the start of the text and nowhere else. A prefix also
    // matches longer names: "Sanitize" counts "SanitizeOnFailure" and "SanitizeReapply" as well.
    // Add the opening parenthesis or the arguments to count one call exactly.
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  bool Await(const std::string& prefix, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      size_t c = 0;
      for (const auto& call : calls_) c += call.rfind(prefix, 0) == 0;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Trace lines sent to the control plane.
class FakeTraceSender final : public tracer::TraceSender {
 public:
  base::Error SendTrace(const base::ContextPtr&, std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies the text, because the view need not outlive the call.
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines;
};

// The session client: documents served from memory, per call.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(Journal& j) : j_(j) {}

  base::Error FetchManifest(const base::ContextPtr&, uint64_t version, Sink& sink) override {
    j_.Add(fmt::format("FetchManifest({})", version));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = manifests.find(version);
    if (it != manifests.end()) {
      if (base::Error err = sink.Write(it->second)) return err;
    }
    return manifestError;
  }
  base::Error FetchManifestCommitLog(const base::ContextPtr&, uint64_t current, Sink& sink) override {
    j_.Add(fmt::format("FetchManifestCommitLog({})", current));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = commitLogs.find(current);
    if (it != commitLogs.end()) {
      if (base::Error err = sink.Write(it->second)) return err;
    }
    return commitLogError;
  }
  base::Error SendManifestSyncFeedback(const base::ContextPtr&, uint64_t installed, Sink& sink) override {
    j_.Add(fmt::format("SendManifestSyncFeedback({})", installed));
    (void)sink.Write("ok");
    std::lock_guard<std::mutex> lock(mu_);
    return feedbackError;
  }
  std::shared_ptr<tracer::TraceSender> TraceSender() override { return sender; }

  void SetManifest(uint64_t v, std::string doc) {
    std::lock_guard<std::mutex> lock(mu_);
    manifests[v] = std::move(doc);
  }
  void SetCommitLog(uint64_t current, std::string doc) {
    std::lock_guard<std::mutex> lock(mu_);
    commitLogs[current] = std::move(doc);
  }

  std::map<uint64_t, std::string> manifests;
  std::map<uint64_t, std::string> commitLogs;
  // Default-constructed errors mean success. Tests assign these without the mutex, so set them
  // before another thread uses the connection.
  base::Error manifestError, commitLogError, feedbackError;
  std::shared_ptr<FakeTraceSender> sender = std::make_shared<FakeTraceSender>();

 private:
  // A reference, so the journal must outlive the connection.
  Journal& j_;
  std::mutex mu_;
};

// The artifact manager: a target version as a map, errors and hooks per
// operation. Hooks run on the calling thread before the result is returned.
class FakeArtifactManager final : public ArtifactManager {
 public:
  explicit FakeArtifactManager(Journal& j) : j_(j) {}

  struct Entry {
    std::string signature, traceId, spanId, clientId;
    bool operator==(const Entry&) const = default;
  };

  base::Error AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                          std::string spanId, std::string clientId) override {
    j_.Add(fmt::format("AddArtifact({},{},{})", version, id, signature));
    std::lock_guard<std::mutex> lock(mu_);
    targetVersion = version;
    target[id] = Entry{signature, traceId, spanId, clientId};
    return addError;
  }
  base::Error DelArtifactCommitLog(uint64_t version, uint64_t id, std::string signature, std::string,
                                   std::string, std::string) override {
    j_.Add(fmt::format("DelArtifactCommitLog({},{},{})", version, id, signature));
    std::lock_guard<std::mutex> lock(mu_);
    targetVersion = version;
    target.erase(id);
    return {};
  }
  // Not journaled: only tests that set onPlan make plans.
  base::Result<std::string> PlanResources(const base::ContextPtr&, uint64_t version) override {
    if (!onPlan) return std::string();
    return onPlan(version);
  }
  base::Error ApplyResources(const base::ContextPtr& ctx, uint64_t version) override {
    j_.Add(fmt::format("ApplyResources({})", version));
    if (onApply) onApply(ctx);
    std::lock_guard<std::mutex> lock(mu_);
    return applyError;
  }
  base::Error FetchArtifacts(const base::ContextPtr& ctx, uint64_t version) override {
    j_.Add(fmt::format("FetchArtifacts({})", version));
    if (onFetch) onFetch(ctx);
    std::lock_guard<std::mutex> lock(mu_);
    return fetchError;
  }
  base::Error RemoveAll() override {
    j_.Add("RemoveAll");
    return removeAllError;
  }
  void Sanitize() override {
    j_.Add("Sanitize");
    std::lock_guard<std::mutex> lock(mu_);
    current = std::move(target);
    target.clear();
    targetVersion = 0;
  }
  void SanitizeOnFailure() override {
    j_.Add("SanitizeOnFailure");
    std::lock_guard<std::mutex> lock(mu_);
    current.clear();
    target.clear();
    targetVersion = 0;
  }
  void SanitizeReapply() override { j_.Add("SanitizeReapply"); }
  void SanitizeFetchArtifactsFailed() override {
    j_.Add("SanitizeFetchArtifactsFailed");
    std::lock_guard<std::mutex> lock(mu_);
    target.clear();
    targetVersion = 1;
  }
  void SetStartTime(base::WallTime t) override {
    j_.Add("SetStartTime");
    startTime = t;
  }
  void SetTargetVersionBase() override {
    j_.Add("SetTargetVersionBase");
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, e] : current) target[id] = e;
  }
  base::Error StartWatcher() override {
    j_.Add("StartWatcher");
    return startWatcherError;
  }
  base::Error StopWatcher() override {
    j_.Add("StopWatcher");
    return stopWatcherError;
  }
  std::shared_ptr<SignalChan> WatcherChannel() override { return watcher; }
  void SetProgressNotificationChannel(std::shared_ptr<ProgressChan> ch) override {
    j_.Add("SetProgressNotificationChannel");
    std::lock_guard<std::mutex> lock(mu_);
    progress = std::move(ch);
  }

  std::map<uint64_t, Entry> Target() {
    std::lock_guard<std::mutex> lock(mu_);
    return target;
  }

  std::mutex mu_;
  std::map<uint64_t, Entry> target, current;
  uint64_t targetVersion = 0;
  base::WallTime startTime{};
  std::shared_ptr<ProgressChan> progress;
  std::shared_ptr<SignalChan> watcher = std::make_shared<SignalChan>(0);
  std::function<void(const base::ContextPtr&)> onApply, onFetch;
  std::function<base::Result<std::string>(uint64_t version)> onPlan;
  base::Error addError, applyError, fetchError, removeAllError, startWatcherError, stopWatcherError;

 private:
  Journal& j_;
};

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "manifest-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer. If it fails, path_ stays empty.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  // Removes the whole tree, including lock files and other files the tests leave behind.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace varnok::manifest::testing
