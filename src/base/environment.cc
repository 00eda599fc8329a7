#include "base/environment.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace varnok::base {
namespace {

// The names SetOwnEnv set; written before any thread starts, read after.
std::vector<std::string>& ownNames() {
  static auto* names = new std::vector<std::string>();
  return *names;
}

bool isOwn(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  const std::string_view name = eq ? std::string_view(entry, static_cast<size_t>(eq - entry)) : entry;
  for (const std::string& own : ownNames()) {
    if (own == name) return true;
  }
  return false;
}

}  // namespace

bool SetOwnEnv(std::string_view name, std::string_view value) {
  const std::string n(name);
  std::vector<std::string>& names = ownNames();
  // Whoever set a variable that is there now, it is theirs.
  std::erase(names, n);
  if (std::getenv(n.c_str()) != nullptr) return false;
  if (::setenv(n.c_str(), std::string(value).c_str(), /*overwrite=*/0) != 0) return false;
  names.push_back(n);
  return true;
}

std::vector<char*> ChildEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (ownNames().empty() || !isOwn(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace varnok::base
