#include "config/gitconfig.h"

#include <cstddef>

namespace varnok::config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '-'; }

// A cursor over the text that knows its line and column. Line ends are "\n"
// or "\r\n"; `AtEol` is also true at the end of the text.
class Reader {
 public:
  Reader(std::string_view text, std::string_view file_name)
      : text_(text), file_name_(file_name) {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool AtEol() const {
    if (AtEnd()) return true;
    char c = text_[pos_];
    return c == '\n' || (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
  }
  bool AtComment() const { return Peek() == ';' || Peek() == '#'; }

  void Advance() { ++pos_; }
  // Steps over the line end at the cursor (nothing at the end of the text).
  void SkipEol() {
    if (AtEnd()) return;
    pos_ += text_[pos_] == '\r' ? 2 : 1;
    ++line_;
    line_start_ = pos_;
  }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text_[pos_])) ++pos_;
  }
  void SkipToEol() {
    while (!AtEol()) ++pos_;
  }
  // Blanks, an optional comment, then the line end.
  bool SkipRestOfLine() {
    SkipBlanks();
    if (AtComment()) SkipToEol();
    return AtEol();
  }

  std::string_view TakeName() {
    size_t start = pos_;
    while (!AtEnd() && IsNameChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  int line() const { return line_; }

  base::Error Expected(std::string_view what) const { return ErrorHere(fmt::format("expected {}", what)); }
  base::Error ErrorHere(std::string_view what) const {
    return base::Errorf("{}:{}:{}: {}", file_name_, line_, pos_ - line_start_ + 1, what);
  }

 private:
  std::string_view text_;
  std::string_view file_name_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int line_ = 1;
};

// The header after its '['; leaves the cursor at the line end.
base::Error ReadHeader(Reader& r, std::string_view& section, bool& has_sub, std::string& sub) {
  r.SkipBlanks();
  if (!IsLetter(r.Peek())) return r.Expected("section name");
  section = r.TakeName();
  r.SkipBlanks();
  has_sub = false;
  sub.clear();
  if (r.Peek() == '"') {
    r.Advance();
    has_sub = true;
    while (r.Peek() != '"') {
      if (r.AtEol()) return r.Expected("'\"' closing the subsection name");
      if (r.Peek() == '\\') {
        r.Advance();
        if (r.AtEol()) return r.Expected("'\"' closing the subsection name");
      }
      sub.push_back(r.Peek());
      r.Advance();
    }
    r.Advance();
    r.SkipBlanks();
  }
  if (r.Peek() != ']') return r.Expected("right bracket");
  r.Advance();
  if (!r.SkipRestOfLine()) return r.Expected("end of line");
  return {};
}

// The value after '=' and the blanks that follow it; leaves the cursor at
// the line end that ends the value (continued lines included).
base::Error ReadValue(Reader& r, std::string& out) {
  out.clear();
  // Length of `out` without its trailing unquoted blanks.
  size_t keep = 0;
  bool quoted = false;
  while (true) {
    if (quoted) {
      if (r.AtEol()) return r.Expected("'\"' closing the quoted value");
      char c = r.Peek();
      if (c == '"') {
        quoted = false;
        r.Advance();
        continue;
      }
      if (c == '\\') {
        r.Advance();
        switch (r.Peek()) {
          case '\\': c = '\\'; break;
          case '"': c = '"'; break;
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          default:
            return r.Expected("escape \\\\, \\\", \\n or \\t inside quotes");
        }
      }
      out.push_back(c);
      keep = out.size();
      r.Advance();
      continue;
    }
    if (r.AtEol() || r.AtComment()) break;
    char c = r.Peek();
    if (c == '"') {
      quoted = true;
      r.Advance();
      continue;
    }
    if (c == '\\') {
      r.Advance();
      if (r.AtEol()) {  // continuation: the value goes on on the next line
        if (r.AtEnd()) break;
        r.SkipEol();
        // Blanks that open a value are dropped even after a continuation.
        if (out.empty()) r.SkipBlanks();
        continue;
      }
      if (r.Peek() != '"') return r.Expected("'\"' or end of line after unquoted '\\'");
      c = '"';
    }
    out.push_back(c);
    if (!IsBlank(c)) keep = out.size();
    r.Advance();
  }
  out.resize(keep);
  r.SkipToEol();  // over a comment, if any
  return {};
}

}  // namespace

base::Error ParseGitConfig(std::string_view text, std::string_view file_name,
                           const GitConfigVisitor& visit) {
  Reader r(text, file_name);
  bool in_section = false;
  std::string_view section;
  bool has_sub = false;
  std::string sub;
  std::string value;

  while (true) {
    r.SkipBlanks();
    if (r.AtEnd()) return {};
    if (r.AtEol() || r.AtComment()) {
      r.SkipToEol();
      r.SkipEol();
      continue;
    }
    if (r.Peek() == '[') {
      r.Advance();
      if (base::Error err = ReadHeader(r, section, has_sub, sub)) return err;
      in_section = true;
      r.SkipEol();
      continue;
    }
    if (!in_section) return r.Expected("section header");
    if (!IsLetter(r.Peek())) return r.Expected("section header or variable name");

    GitConfigEntry entry;
    entry.section = section;
    entry.has_subsection = has_sub;
    entry.subsection = sub;
    entry.line = r.line();
    entry.name = r.TakeName();
    r.SkipBlanks();
    if (r.Peek() == '=') {
      r.Advance();
      r.SkipBlanks();
      if (base::Error err = ReadValue(r, value)) return err;
      entry.value = value;
    } else if (!r.AtEol() && !r.AtComment()) {
      return r.Expected("'='");
    }
    r.SkipToEol();
    if (base::Error err = visit(entry)) return err;
    r.SkipEol();
  }
}

}  // namespace varnok::config
