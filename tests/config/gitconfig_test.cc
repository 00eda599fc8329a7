/*
 * Feeds short texts to ParseGitConfig and checks what its visitor callback receives: values, bare
 * names, line numbers, and the error that ends the parse. The Parse helper gathers the visits in a
 * map keyed the way git names variables, so the same key can be given to git itself. Texts are
 * parsed from memory and written to a scratch file only when git is installed and asked for its
 * own reading. Separate tables hold the texts where both agree and those where they differ on
 * purpose.
 */
#include "config/gitconfig.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/test_util.h"

namespace varnok::config {
namespace {

using testing::GitGet;
using testing::HaveGit;
using testing::ScratchDir;

// The cast to unsigned char matters: std::tolower is undefined for negative values, and bytes
// above 0x7F are negative where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every variable read from `text`, keyed like git's "section.name" or
// "section.subsection.name" (the later value wins); nullopt for a name
// written alone.
struct Parsed {
  // Set when parsing stopped early; the map then still holds the variables visited before that
  // point.
  base::Error err;
  std::map<std::string, std::optional<std::string>> values;
};

// Runs the parser with a visitor that accepts everything, so an error in the result comes from the
// syntax alone.
Parsed Parse(std::string_view text) {
  Parsed p;
  p.err = ParseGitConfig(text, "test.conf", [&](const GitConfigEntry& e) {
    std::string key = Lower(e.section) + ".";
    // The subsection keeps its case while section and name are lowered, as in git. For [s "Sub
    // Name"] and a, the key is "s.Sub Name.a".
    if (e.has_subsection) key += std::string(e.subsection) + ".";
    // Plain assignment is what makes the later value win: after a = 1 and A = 2 both visits land
    // on "s.a", which ends as "2".
    p.values[key + Lower(e.name)] = e.value;
    return base::Error();
  });
  return p;
}

// A text, the variable to look up in it, and the value that both readers must give.
struct ValueCase {
  std::string text;
  std::string key;
  std::string want;
};

// Files on which this reader and git read the same value.
TEST(GitConfigTest, ValuesAgreeWithGit) {
  // Blanks are the subtle part. A line ending in a backslash continues without adding or removing
  // any, so "first \" followed by " second" gives two spaces. Blanks before the first character
  // are dropped even across such a line end, and those between two quoted parts stay. A comment
  // sign needs no blank before it: value# comment reads as "value".
  const std::vector<ValueCase> cases = {
      {"[s]\na = plain\n", "s.a", "plain"},
      {"[s]\na = two  words\n", "s.a", "two  words"},
      {"[s]\n  a   =   lead and trail   \n", "s.a", "lead and trail"},
      {"[s]\na=tight\n", "s.a", "tight"},
      {"[s]\na = \"quoted ; # kept\"\n", "s.a", "quoted ; # kept"},
      {"[s]\na = value ; comment\n", "s.a", "value"},
      {"[s]\na = value# comment\n", "s.a", "value"},
      {"[s]\na = \"x\" ; comment\n", "s.a", "x"},
      {"[s]\na = \"a\\\"b\\\\c\"\n", "s.a", "a\"b\\c"},
      {"[s]\na = \"tab\\there\"\n", "s.a", "tab\there"},
      {"[s]\na = \"nl\\nhere\"\n", "s.a", "nl\nhere"},
      {"[s]\na = part\"ly quoted \"value\n", "s.a", "partly quoted value"},
      {"[s]\na = \"  spaced  \"   \n", "s.a", "  spaced  "},
      {"[s]\na = \"a\"  \"b\"\n", "s.a", "a  b"},
      {"[s]\na = x \\\"y\\\"\n", "s.a", "x \"y\""},
      {"[s]\na = first \\\n second\n", "s.a", "first  second"},
      {"[s]\na = \\\n   value\n", "s.a", "value"},
      {"[s]\na = one\\\ntwo\\\nthree\n", "s.a", "onetwothree"},
      {"[s]\na = end\\", "s.a", "end"},
      {"[s]\na =\n", "s.a", ""},
      {"[s]\na = \"\"\n", "s.a", ""},
      {"[s]\na = 1\nA = 2\n", "s.a", "2"},
      {"[s]\na = 1\n[S]\na = 3\n", "s.a", "3"},
      {"[SECTION]\nKEY = v\n", "section.key", "v"},
      {"[s]\r\na = crlf\r\n", "s.a", "crlf"},
      {"\xEF\xBB\xBF[s]\na = bom\n", "s.a", "bom"},
      {"# comment\n; comment\n\n   \n[s] ; after header\n\ta = v\n", "s.a", "v"},
      {"[s \"Sub Name\"]\na = sub\n", "s.Sub Name.a", "sub"},
      {"[s \"q\\\"x\"]\na = sub\n", "s.q\"x.a", "sub"},
      {"[s]\nmulti-word = hy\n", "s.multi-word", "hy"},
      {"[s]\na = caf\xC3\xA9\n", "s.a", "caf\xC3\xA9"},
      {"[s]\na = v\n", "s.a", "v"},
      {"[s]\na = no newline at end", "s.a", "no newline at end"},
  };
  ScratchDir dir;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(c.text);
    ASSERT_FALSE(p.err) << p.err.message();
    // Look the key up with contains first, because operator[] would insert an empty entry for an
    // absent one. These two assertions also guard the dereference below.
    ASSERT_TRUE(p.values.contains(c.key));
    ASSERT_TRUE(p.values[c.key].has_value());
    EXPECT_EQ(*p.values[c.key], c.want);
    if (HaveGit()) {
      EXPECT_EQ(GitGet(dir.Write("f.conf", c.text), c.key), c.want);
    }
  }
}

// A bare name arrives as nullopt, while "a =" arrives as a value that is present but empty. The
// parser keeps the two apart and leaves their meaning to the visitor.
TEST(GitConfigTest, NameAloneHasNoValue) {
  Parsed p = Parse("[s]\nflag\nother ; comment\n");
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.values["s.flag"], std::nullopt);
  EXPECT_EQ(p.values["s.other"], std::nullopt);
  if (HaveGit()) {  // git reads a name alone as boolean true
    ScratchDir dir;
    EXPECT_EQ(GitGet(dir.Write("f.conf", "[s]\nflag\n"), "s.flag", "bool"), "true");
  }
}

struct DifferenceCase {
  std::string text;
  std::string key;
  std::optional<std::string> ours;  // nullopt: this reader refuses the file
  std::optional<std::string> git;   // nullopt: git refuses it
};

// Where the agent's file format is deliberately stricter or plainer than git.
TEST(GitConfigTest, DeliberateDifferencesFromGit) {
  // If the reader is changed to accept one of these forms, its row belongs in the table of
  // agreeing values. The key of the dotted row, s.t.a, is the name git gives that variable.
  const std::vector<DifferenceCase> cases = {
      // Blanks inside an unquoted value stay as written; git turns each into a space.
      {"[s]\na = x\ty\n", "s.a", "x\ty", "x y"},
      // Only \\ \" \n \t are escapes inside quotes; git also knows \b.
      {"[s]\na = \"x\\by\"\n", "s.a", std::nullopt, "x\by"},
      // Outside quotes a backslash may only precede '"' or the line end.
      {"[s]\na = x\\\\y\n", "s.a", std::nullopt, "x\\y"},
      {"[s]\na = x\\ny\n", "s.a", std::nullopt, "x\ny"},
      // A quoted part must close on its line; git lets it continue.
      {"[s]\na = \"x\\\ny\"\n", "s.a", std::nullopt, "xy"},
      // A header stands alone on its line.
      {"[s] a = 1\n", "s.a", std::nullopt, "1"},
      // Blanks may surround the section name.
      {"[ s ]\na = 1\n", "s.a", "1", std::nullopt},
      // The old dotted subsection form is not accepted.
      {"[s.t]\na = 1\n", "s.t.a", std::nullopt, "1"},
  };
  ScratchDir dir;
  for (const DifferenceCase& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(c.text);
    if (c.ours) {
      ASSERT_FALSE(p.err) << p.err.message();
      EXPECT_EQ(p.values[c.key], c.ours);
    } else {
      // Only the refusal matters here; the wording and position of syntax errors are checked in
      // the next test.
      EXPECT_TRUE(p.err);
    }
    if (HaveGit()) {
      EXPECT_EQ(GitGet(dir.Write("f.conf", c.text), c.key), c.git);
    }
  }
}

struct ErrorCase {
  std::string text;
  std::string want;
};

TEST(GitConfigTest, SyntaxErrorsNamePlaceAndExpectation) {
  // Columns count from 1 and point at the first character that does not fit: in snake_case the
  // underscore in column 6 ends the name, so '=' is expected there. For a bad escape it is the
  // character after the backslash. A leading byte order mark is not counted, nor is the \r of a
  // line end. That mark's literal is split in two because the "a" after \xBF would otherwise be
  // read as another hexadecimal digit.
  const std::vector<ErrorCase> cases = {
      {"a = 1\n", "test.conf:1:1: expected section header"},
      {"# c\n\n  a = 1\n[s]\n", "test.conf:3:3: expected section header"},
      {"[s]\n= 1\n", "test.conf:2:1: expected section header or variable name"},
      {"[s]\n1a = 1\n", "test.conf:2:1: expected section header or variable name"},
      {"[\n", "test.conf:1:2: expected section name"},
      {"[1s]\n", "test.conf:1:2: expected section name"},
      {"[s\n", "test.conf:1:3: expected right bracket"},
      {"[s x]\n", "test.conf:1:4: expected right bracket"},
      {"[s \"sub]\n", "test.conf:1:9: expected '\"' closing the subsection name"},
      {"[s] x\n", "test.conf:1:5: expected end of line"},
      {"[s]\na : 1\n", "test.conf:2:3: expected '='"},
      {"[s]\nsnake_case = 1\n", "test.conf:2:6: expected '='"},
      {"[s]\na = \"open\n", "test.conf:2:10: expected '\"' closing the quoted value"},
      {"[s]\na = \"x\\q\"\n", "test.conf:2:8: expected escape \\\\, \\\", \\n or \\t inside quotes"},
      {"[s]\na = x\\y\n", "test.conf:2:7: expected '\"' or end of line after unquoted '\\'"},
      {"[s]\na = 1\r\nb = \"x\r\n", "test.conf:3:7: expected '\"' closing the quoted value"},
      {"\xEF\xBB\xBF"
       "a = 1\n",
       "test.conf:1:1: expected section header"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(c.text);
    EXPECT_EQ(p.err.message(), c.want);
  }
}

// An error returned by the visitor ends the parse at once and comes back unchanged, without file
// name or position added. Here b is seen and refused, and c is never visited.
TEST(GitConfigTest, StopsAtFirstVisitorErrorAfterEarlierVariables) {
  const base::Error stop("stop");
  std::vector<std::string> seen;
  base::Error err = ParseGitConfig("[s]\na = 1\nb = 2\nc = 3\n", "f", [&](const GitConfigEntry& e) {
    seen.emplace_back(e.name);
    return e.name == "b" ? stop : base::Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(GitConfigTest, ReportsLineOfEachVariable) {
  std::vector<int> lines;
  base::Error err = ParseGitConfig("[s]\na = x\\\ny\nb\n\n[t]\nc = \"z\"\n", "f",
                                   [&](const GitConfigEntry& e) {
                                     lines.push_back(e.line);
                                     return base::Error();
                                   });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lines, (std::vector<int>{2, 4, 7}));
}

}  // namespace
}  // namespace varnok::config
