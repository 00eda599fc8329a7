#include "metrics/status_file.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "common/atomic_file.h"

namespace varnok::metrics {

std::string StatusFilePath(std::string_view stageDir) {
  return (std::filesystem::path(stageDir) / "status.json").lexically_normal().string();
}

StatusFile::StatusFile(std::string path, std::function<std::string()> document, base::Clock& clock,
                       base::Duration refresh, base::Duration minGap, base::ThreadStarter starter)
    : path_(std::move(path)),
      document_(std::move(document)),
      clock_(clock),
      refresh_(refresh),
      minGap_(minGap),
      group_(nullptr, std::move(starter)) {}

StatusFile::~StatusFile() { Stop(); }

base::Error StatusFile::Start() {
  if (started_ || stopped_) return {};
  started_ = true;
  write(true);
  return group_.Spawn([this] { loop(group_.Context()); });
}

void StatusFile::Changed() { (void)changed_.TrySend(true); }

void StatusFile::Stop() {
  if (stopped_) return;
  stopped_ = true;
  group_.Cancel();
  group_.Join();
  if (started_) write(false);
}

void StatusFile::loop(const base::ContextPtr& ctx) {
  while (!ctx->Ended()) {
    std::unique_ptr<base::Timer> timer = clock_.NewTimer(refresh_);
    bool ended = false;
    base::Select()
        .Recv(changed_, [](std::optional<bool>) {})
        .Recv(timer->C(), [](std::optional<base::WallTime>) {})
        .Done(ctx, [&] { ended = true; })
        .Wait();
    timer->Stop();
    if (ended) return;
    write(true);
    // Changes that come meanwhile wait in the channel and are written
    // together after the gap.
    if (base::Sleep(ctx, clock_, minGap_)) return;
  }
}

void StatusFile::write(bool running) {
  nlohmann::ordered_json doc;
  doc["pid"] = static_cast<int64_t>(::getpid());
  doc["running"] = running;
  doc["written_at"] = base::FormatRFC3339(clock_.Now());
  nlohmann::ordered_json status = nlohmann::ordered_json::parse(document_(), nullptr, false);
  if (status.is_object()) {
    for (auto& [key, value] : status.items()) doc[key] = std::move(value);
  }
  base::Error err = common::WriteFileAtomically(common::OSFileSystem(), path_, doc.dump() + "\n", 0600, false);
  if (!err) {
    lastError_.clear();
    return;
  }
  if (err.message() != lastError_) {
    lastError_ = err.message();
    log::Debug().Err(err).Msg("cannot write the status file");
  }
}

}  // namespace varnok::metrics
