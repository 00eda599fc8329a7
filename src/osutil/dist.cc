#include "osutil/dist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "osutil/os_linux.h"

namespace varnok::osutil {

namespace {

using KeyValues = std::map<std::string, std::string>;

std::string Lower(std::string_view s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can be.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
}

// The lines of `text` up to, not including, the first empty one (which is
// also the piece after a final line end).
std::vector<std::string_view> LinesUntilEmpty(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    // After a final line end `pos` equals text.size(), where substr still returns an empty view
    // instead of throwing. The views point into `text`, which must outlive them.
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.empty()) break;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

// The first two fields of `line` split on `sep`; false when there is no sep.
bool FirstTwoFields(std::string_view line, char sep, std::string_view& first, std::string_view& second) {
  size_t a = line.find(sep);
  if (a == std::string_view::npos) return false;
  first = line.substr(0, a);
  size_t b = line.find(sep, a + 1);
  // Anything after a second separator is dropped: "k:a:b" gives "k" and "a".
  second = line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  return true;
}

// A missing key and an empty value look the same here, and the fallbacks in GetDist rely on that.
std::string ValueOf(const KeyValues& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const std::vector<DistroInfo>& DistroTable() {
  static const std::vector<DistroInfo> table = {
      {"Debian", {}, {}},
      {"Ubuntu", {}, {}},
      {"openSUSE", {"SUSE Linux", "openSUSE project"}, {"/etc/SuSE-release"}},
      {"Mint Linux", {"LinuxMint", "mint"}, {}},
      {"Gentoo", {}, {"/etc/gentoo-release"}},
      {"Fedora", {}, {"/etc/fedora-release"}},
      {"CentOS", {}, {"/etc/centos-release"}},
      {"Arch Linux", {"archlinux", "archarm", "arch"}, {}},
      {"Kali Linux", {"kali", "debian kali linux"}, {}},
  };
  return table;
}

KeyValues ParseLSB(std::string_view output) {
  KeyValues m;
  for (std::string_view line : LinesUntilEmpty(output)) {
    std::string_view key, value;
    if (!FirstTwoFields(line, ':', key, value)) continue;
    // A repeated key keeps its last value. "Release:\t22.04" is stored as "Release" and "22.04".
    m[std::string(Trim(key, " \t"))] = std::string(Trim(value, " \t"));
  }
  return m;
}

KeyValues ParseOSRelease(std::string_view content) {
  KeyValues m;
  for (std::string_view line : LinesUntilEmpty(content)) {
    std::string_view key, value;
    if (!FirstTwoFields(line, '=', key, value)) continue;
    m[std::string(key)] = std::string(Trim(value, "\""));
  }
  return m;
}

Dist GetDist() { return GetDist(DistSources{}); }

Dist GetDist(const DistSources& sources) {
  std::string name, release, codename;
  if (auto lsb = getLSB(sources)) {
    name = ValueOf(*lsb, "Distributor ID");
    release = ValueOf(*lsb, "Release");
    codename = ValueOf(*lsb, "Codename");
  } else if (auto osr = getOSRelease(sources)) {
    name = ValueOf(*osr, "DISTRIB_ID");
    if (name.empty()) name = ValueOf(*osr, "NAME");
    release = ValueOf(*osr, "VERSION_ID");
    if (std::string r = ValueOf(*osr, "DISTRIB_RELEASE"); !r.empty()) release = r;
    codename = ValueOf(*osr, "DISTRIB_CODENAME");
  }

  const std::string lname = Lower(name);
  for (const DistroInfo& d : DistroTable()) {
    bool match = Lower(d.Display) == lname;
    match = match || std::any_of(d.Search.begin(), d.Search.end(),
                                 [&](const std::string& s) { return EqualFold(s, name); });
    match = match || std::any_of(d.Files.begin(), d.Files.end(),
                                 [&](const std::string& f) { return Exists(PathUnderRoot(sources.root, f)); });
    if (match) return Dist{d.Display, release, codename};
  }
  return Dist{"", release, codename};
}

}  // namespace varnok::osutil
