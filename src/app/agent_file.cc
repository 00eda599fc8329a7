#include "app/agent_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/file.h"
#include "base/bounded_json.h"
#include "metrics/status_file.h"

namespace varnok::app {
namespace {

using json = nlohmann::ordered_json;

// How far the recorded start of the agent's process may be from the one
// its pid shows now for both to be the same process.
constexpr int64_t kStartSlackSec = 5;

int64_t intOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

json ParseAgentDocument(std::string_view text) {
  json out;
  bool whole = false;
  try {
    base::BoundedDomParser<json> sax(out, /*allowExceptions=*/false);
    whole = json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    whole = false;
  }
  // What was built before the walk stopped is at most kMaxJSONDepth deep.
  return whole ? out : json(json::value_t::discarded);
}

bool WriterAlive(const json& doc) {
  const int64_t pid = intOf(doc, "pid");
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // EPERM: it lives, under another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  if (auto boot = doc.find("boot_id"); boot != doc.end() && boot->is_string()) {
    const std::string now = metrics::BootID();
    if (!now.empty() && now != boot->get<std::string>()) return false;
  }
  if (auto start = doc.find("process_start"); start != doc.end() && start->is_number_integer()) {
    // A few seconds apart at most: an emulator (qemu-user) shows its guest a
    // start of its own, a little after the one the kernel shows others. A
    // process given the pid later started after the agent had ended.
    const int64_t now = metrics::ProcessStart(pid);
    const int64_t slack = kStartSlackSec * std::max<long>(::sysconf(_SC_CLK_TCK), 1);
    if (now >= 0 && std::abs(now - start->get<int64_t>()) > slack) return false;
  }
  return true;
}

base::Result<std::string> ReadAgentFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return base::Err(base::Error(fmt::format("{}: is a symbolic link", path)));
    return base::Err(base::Error::Path("open", path, e));
  }
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = base::Error::Path("stat", path, errno).message();
  } else if (!S_ISREG(st.st_mode)) {
    refused = fmt::format("{}: not a regular file", path);
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    refused = fmt::format("{}: owned by uid {}, neither root nor this user", path, st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = fmt::format("{}: writable by others (mode {:04o})", path, st.st_mode & 07777);
  }
  if (!refused.empty()) {
    ::close(fd);
    return base::Err(base::Error(std::move(refused)));
  }
  base::Result<std::string> text = base::ReadFd(fd, path, limit);
  ::close(fd);
  return text;
}

}  // namespace varnok::app
