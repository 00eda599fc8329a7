// Line-oriented state files: the artifact list and the ignore list.
//
// The artifact list file holds one installed path per line ("\n"), so that
// files a previous run installed and the next version no longer lists can
// be removed after a restart. The manager's operations on it
// (storeArtifactList, saveArtifactList, loadLatestArtifactList,
// removeDeletedResourcesOnStartup) and on the ignore list (loadIgnoredPaths,
// isPathIgnored) are declared in artifactmanager.h; this header holds the
// line reader both use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/filesystem.h"

namespace varnok::artifactmanager {

// Longest line accepted (without its line end), like Go's bufio.Scanner.
inline constexpr size_t kMaxLineLength = 64 * 1024;

// Reads the file open on `fd` line by line: lines end with "\n" or "\r\n",
// a last line without an end counts, an empty file has no lines. `line`
// returns false to stop early. A line longer than kMaxLineLength fails with
// "bufio.Scanner: token too long"; a read error is returned as
// "read <path>: <reason>". With `unterminated`, a last line without an end
// is not a line: it is stored there instead (a file whose writer was cut
// off mid-line).
base::Error scanLines(common::FileSystem& fs, int fd, const std::string& path,
                      const std::function<bool(std::string_view)>& line, std::string* unterminated = nullptr);

}  // namespace varnok::artifactmanager
