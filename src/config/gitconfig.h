// A reader for files in git-config syntax.
//
// The reader only knows the syntax; it hands every variable to a visitor in
// file order and the visitor decides what the names mean (conf.cc maps them
// onto `Config`). It holds no state between calls and is safe from any
// thread.
//
// Accepted syntax:
//   - UTF-8 text; a leading byte-order mark is skipped; lines end in "\n" or
//     "\r\n".
//   - "; comment" and "# comment", on a line of their own or after a header
//     or value; inside double quotes both are ordinary characters.
//   - Section headers "[name]" and "[name "subsection"]"; names are a letter
//     followed by letters, digits and hyphens; blanks may surround the parts.
//   - Variables "name = value" and "name" alone (no value); a variable before
//     the first header is an error.
//   - Values: blanks around the value are dropped, blanks inside an unquoted
//     value stay as written; double quotes may wrap all or part of the value
//     and keep blanks, ';' and '#'. Inside quotes the escapes \\ \" \n \t are
//     recognised, any other is an error, and the quote must close on the same
//     line. Outside quotes a backslash may stand only before '"' (a literal
//     quote) or at the end of the line (the value continues on the next
//     line).
//
// Errors name the file, line and column and what was expected, e.g.
// "/etc/varnok.conf:3:9: expected '='".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::config {

// One variable as written in the file.
struct GitConfigEntry {
  std::string_view section;     // as written, e.g. "Endpoint"
  bool has_subsection = false;  // header of the form [section "sub"]
  std::string_view subsection;  // unescaped; empty without one
  std::string_view name;        // as written, e.g. "connect-retry-sec"
  // The unquoted, unescaped value; empty optional for a name written alone
  // (no '=').
  std::optional<std::string> value;
  int line = 0;  // 1-based line of the name
};

// Called once per variable in file order. A non-empty error stops the read
// and is returned as is.
using GitConfigVisitor = std::function<base::Error(const GitConfigEntry&)>;

// Reads `text` (the contents of `file_name`, which is used in error messages
// only) and calls `visit` for each variable. Returns the first syntax error
// or visitor error; variables before it have been visited.
base::Error ParseGitConfig(std::string_view text, std::string_view file_name,
                           const GitConfigVisitor& visit);

}  // namespace varnok::config
