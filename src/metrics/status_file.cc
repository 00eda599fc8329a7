/*
 * Keeps a JSON file on disk that pairs a status document with the identity of the process that
 * wrote it. Starting writes the file once and spawns a loop that rewrites it after a change signal
 * or when the refresh period runs out, with a minimum gap between rewrites. Stopping ends the loop
 * and then writes a last copy marked as not running. A one-shot write shares the same path but
 * carries no running mark.
 */
#include "metrics/status_file.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "common/atomic_file.h"

namespace varnok::metrics {

std::string StatusFilePath(std::string_view stageDir) {
  return (std::filesystem::path(stageDir) / "status.json").lexically_normal().string();
}

std::string PlanFilePath(std::string_view stageDir) {
  return (std::filesystem::path(stageDir) / "plan.json").lexically_normal().string();
}

namespace {

// The members of a JSON object's text, without the braces around them;
// none for a text that is not an object's.
std::optional<std::string_view> membersOf(std::string_view text) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  };
  text = trim(text);
  // Only the outer braces are checked, nothing is parsed. The size test rejects a lone brace, and
  // "{}" yields an empty view. The result points into `text`, which must outlive it.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  return trim(text.substr(1, text.size() - 2));
}

// The writer's identity, then the document's members.
base::Error writeDocument(const std::string& path, std::optional<bool> running, std::string_view document,
                          base::WallTime now) {
  // The ordered type keeps insertion order, so the identity comes first in the file.
  nlohmann::ordered_json doc;
  doc["pid"] = static_cast<int64_t>(::getpid());
  if (running) doc["running"] = *running;
  doc["written_at"] = base::FormatRFC3339(now);
  // A pid can be reused, and the start time counts from boot, so pid, start and boot ID together
  // identify the process. A figure that cannot be read is left out.
  if (const int64_t start = ProcessStart(::getpid()); start >= 0) doc["process_start"] = start;
  if (std::string boot = BootID(); !boot.empty()) doc["boot_id"] = std::move(boot);
  std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The document's members follow as they are written: the plan's ten
  // thousand steps parsed into a value would take several times their text.
  if (std::optional<std::string_view> members = membersOf(document); members && !members->empty()) {
    // `doc` always holds the pid, so a comma is right here: {"pid":7} and {"a":1} become
    // {"pid":7,"a":1}. Names are not compared, so the document must not repeat those set above.
    text.pop_back();
    text += ',';
    text += *members;
    text += '}';
  }
  text += '\n';
  return common::WriteFileAtomically(common::OSFileSystem(), path, text, 0600, false);
}

}  // namespace

base::Error WriteAgentDocument(const std::string& path, std::string_view document, base::WallTime now) {
  return writeDocument(path, std::nullopt, document, now);
}

int64_t ProcessStart(int64_t pid) {
  if (pid <= 0) return -1;
  base::Result<std::string> stat = base::ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return -1;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
  // so the fields are counted from the last ')'; the start is field 22.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // What follows the parenthesis begins at field 3, the state. For "7 (a b) S 1 ..." the first
  // turn drops "S", the second "1", and so on up to 22.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      int64_t start = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, start);
      // The whole field must be digits that fit; a short line leaves it empty and gives -1.
      return ec == std::errc() && ptr == rest.data() + end && end > 0 ? start : -1;
    }
    rest.remove_prefix(end);
  }
  return -1;
}

std::string BootID() {
  base::Result<std::string> id = base::ReadFile("/proc/sys/kernel/random/boot_id", 64);
  if (!id) return "";
  std::string_view v = *id;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return std::string(v);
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
  // A repeated start, or one after a stop, does nothing and reports success.
  if (started_ || stopped_) return {};
  started_ = true;
  // Written before the loop exists, so two threads never run `write` at once.
  write(true);
  return group_.Spawn([this] { loop(group_.Context()); });
}

// Never waits. The signal carries no content, as the document is built afresh at each write, so
// one pending signal covers many changes.
void StatusFile::Changed() { (void)changed_.TrySend(true); }

void StatusFile::Stop() {
  if (stopped_) return;
  stopped_ = true;
  group_.Cancel();
  // The loop must be gone before the last write, or it could put the running mark back to true.
  group_.Join();
  if (started_) write(false);
}

void StatusFile::loop(const base::ContextPtr& ctx) {
  while (!ctx->Ended()) {
    // A fresh timer each turn counts the refresh period from the end of the last gap, so quiet
    // rewrites come about `refresh_` plus `minGap_` apart.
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
  base::Error err = writeDocument(path_, running, document_(), clock_.Now());
  if (!err) {
    lastError_.clear();
    return;
  }
  // A failure does not end the loop. The same message in a row is logged once; a success clears
  // it, so a later recurrence is logged again.
  if (err.message() != lastError_) {
    lastError_ = err.message();
    log::Debug().Err(err).Msg("cannot write the status file");
  }
}

}  // namespace varnok::metrics
