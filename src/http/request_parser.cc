#include "http/request_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace varnok::http {

namespace {

// Longest chunk-size line (with extensions) accepted.
constexpr size_t kMaxChunkLine = 4096;

// RFC 7230 token characters (method and header names).
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also matches the string's ending NUL, so a zero byte has to be excluded explicitly.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Splits "METHOD SP target SP HTTP/1.x".
bool ParseRequestLine(std::string_view line, Request& req, int& minor) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second space is the version, so "GET /a b HTTP/1.1" is refused: "b
  // HTTP/1.1" matches neither known version.
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return false;
  if (version == "HTTP/1.1") {
    minor = 1;
  } else if (version == "HTTP/1.0") {
    minor = 0;
  } else {
    return false;
  }
  req.method = method;
  req.target = target;
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t != "*" && !t.starts_with("/")) return false;
  // Split before decoding, so an encoded "%3F" stays part of the path. The query is stored
  // undecoded.
  size_t q = t.find('?');
  auto path = PercentDecode(t.substr(0, q), false);
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.query = t.substr(q + 1);
  return true;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void RequestParser::Reset() {
  req_ = Request{};
  headDone_ = false;
  scanned_ = 0;
  chunked_ = false;
  contentLength_ = 0;
  chunk_ = Chunk::kSize;
  chunkLeft_ = 0;
  trailerBytes_ = 0;
  continue_ = false;
}

int RequestParser::parseHead(std::string& in) {
  if (scanned_ == 0) {
    // Empty lines before a request line are skipped (RFC 9112, 2.2), in
    // one pass however many there are.
    size_t skip = in.find_first_not_of("\r\n");
    if (skip == std::string::npos) skip = in.size();
    // Keep a last "\r" that may begin the request's own line end.
    if (skip > 0 && skip == in.size() && in.back() == '\r') --skip;
    if (skip > 0) in.erase(0, skip);
    if (in.empty() || in == "\r") return 0;
  }
  size_t end = std::string::npos, sepLen = 0;
  size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
  size_t crlf = in.find("\n\r\n", from);
  size_t lf = in.find("\n\n", from);
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
    end = crlf, sepLen = 3;
  } else if (lf != std::string::npos) {
    end = lf, sepLen = 2;
  }
  if (end == std::string::npos) {
    scanned_ = in.size();
    return in.size() > limits_.maxHeaderBytes ? 431 : 0;
  }
  if (end + 1 > limits_.maxHeaderBytes) return 431;
  std::string head = in.substr(0, end + 1);
  in.erase(0, end + sepLen);

  Request& req = req_;
  std::vector<std::string_view> lines;
  {
    std::string_view h = head;
    while (!h.empty()) {
      size_t nl = h.find('\n');
      std::string_view line = h.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      h.remove_prefix(nl + 1);
    }
  }
  if (lines.empty() || !ParseRequestLine(lines[0], req, minor_)) return 400;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return 400;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // A CR that does not end the line, or a NUL, is no part of a field
    // value (RFC 9110, 5.5): refused rather than passed on.
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return 400;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (lines[0].find('\r') != std::string_view::npos) return 400;

  // HTTP/1.1 requires exactly one Host (RFC 9112, 3.2).
  size_t hosts = 0;
  for (const auto& [k, v] : req.headers) hosts += EqualFold(k, "Host") ? 1 : 0;
  if (hosts > 1 || (minor_ == 1 && hosts == 0)) return 400;

  // Framing of the body. Transfer-Encoding is read across all its fields:
  // only "chunked" alone is served; another coding, or chunked together
  // with one, is 501. With Content-Length beside it the framing is
  // ambiguous (the way requests are smuggled past proxies): 400, and the
  // connection closes.
  chunked_ = false;
  contentLength_ = 0;
  std::string codings;
  bool hasTE = false, hasCL = false;
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, "Transfer-Encoding")) {
      if (hasTE) codings += ',';
      codings += v;
      hasTE = true;
    } else if (EqualFold(k, "Content-Length")) {
      hasCL = true;
    }
  }
  if (hasTE) {
    if (hasCL) return 400;
    if (!EqualFold(TrimSpace(codings), "chunked")) return 501;
    chunked_ = true;
  } else {
    std::optional<std::string> cl;
    for (const auto& [k, v] : req.headers) {
      if (!EqualFold(k, "Content-Length")) continue;
      if (cl && *cl != v) return 400;
      cl = v;
    }
    if (cl) {
      long long n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (cl->empty() || ec != std::errc() || p != cl->data() + cl->size() || n < 0) return 400;
      // Refused before reading: the client learns it at once, and nothing
      // of the body is held.
      if (static_cast<unsigned long long>(n) > limits_.maxBodyBytes) return 413;
      contentLength_ = static_cast<size_t>(n);
    }
  }
  if (auto expect = req.Header("Expect")) {
    if (!EqualFold(*expect, "100-continue")) return 417;
    if (minor_ == 1 && in.empty() && (chunked_ || contentLength_ > 0)) {
      continue_ = true;
    }
  }
  auto conn = req.Header("Connection");
  if (minor_ == 0) {
    keepAlive_ = conn && HasToken(*conn, "keep-alive");
  } else {
    keepAlive_ = !(conn && HasToken(*conn, "close"));
  }
  headDone_ = true;
  return 0;
}

int RequestParser::Parse(std::string& in) {
  if (!headDone_) {
    if (int r = parseHead(in); r != 0) return r;
    if (!headDone_) return 0;
  }
  size_t used = 0;
  int r = parseBody(in, used);
  in.erase(0, used);
  return r;
}

int RequestParser::parseBody(std::string_view in, size_t& used) {
  Request& req = req_;
  if (!chunked_) {
    // Taken as it arrives, so the caller's buffer holds no more than one
    // read's worth of it.
    size_t n = std::min(in.size(), contentLength_ - req.body.size());
    req.body.append(in.substr(0, n));
    used = n;
    return req.body.size() == contentLength_ ? kComplete : kNeedMore;
  }
  // Chunked: size line, data and its line end, ..., a zero size, trailer
  // lines up to an empty one. Bytes are consumed by moving `used`, and
  // erased once by the caller, so many small pieces cost one pass.
  for (;;) {
    std::string_view rest = in.substr(used);
    if (chunk_ == Chunk::kData) {
      if (rest.size() < chunkLeft_ + 1) return kNeedMore;
      if (rest[chunkLeft_] == '\n') {
        req.body.append(rest.substr(0, chunkLeft_));
        used += chunkLeft_ + 1;
      } else {
        if (rest.size() < chunkLeft_ + 2) return kNeedMore;
        if (rest.substr(chunkLeft_, 2) != "\r\n") return 400;
        req.body.append(rest.substr(0, chunkLeft_));
        used += chunkLeft_ + 2;
      }
      chunk_ = Chunk::kSize;
      continue;
    }
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      if (chunk_ == Chunk::kTrailer) return trailerBytes_ + rest.size() > limits_.maxHeaderBytes ? 431 : kNeedMore;
      return rest.size() > kMaxChunkLine ? 400 : kNeedMore;
    }
    std::string_view line = rest.substr(0, nl);
    used += nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (chunk_ == Chunk::kTrailer) {
      if (line.empty()) return kComplete;
      // Trailer lines are dropped, but count against the head's limit.
      trailerBytes_ += nl + 1;
      if (trailerBytes_ > limits_.maxHeaderBytes) return 431;
      continue;
    }
    std::string_view sz = TrimSpace(line.substr(0, line.find(';')));
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
    if (sz.empty() || ec != std::errc() || p != sz.data() + sz.size()) return 400;
    if (n > limits_.maxBodyBytes || req.body.size() + n > limits_.maxBodyBytes) return 413;
    if (n == 0) {
      chunk_ = Chunk::kTrailer;
    } else {
      chunk_ = Chunk::kData;
      chunkLeft_ = static_cast<size_t>(n);
    }
  }
}

}  // namespace varnok::http
