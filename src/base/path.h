// Path text and directory trees.
//
// `CleanPath` is the shortest path naming the same file by purely lexical
// rules (Go's path.Clean): repeated and trailing slashes go, "." elements
// go, ".." removes the element before it (at the root it stays at the
// root), and an empty result is ".". It never touches the file system.
//
// `MakeDirs` is `mkdir -p`. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::base {

std::string CleanPath(std::string_view path);

// Creates `path` and every missing parent, each new directory with exactly
// `mode` (the umask does not narrow it); existing directories are left as
// they are, also when another process creates one meanwhile. Errors:
// "mkdir <dir>: not a directory" when a file is in the way, otherwise the
// failed call's path error ("stat ...", "mkdir ...", "chmod ...").
Error MakeDirs(const std::string& path, mode_t mode);

}  // namespace varnok::base
