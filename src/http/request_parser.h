// The HTTP/1.1 request reader of the agent's local server, apart from any
// socket: bytes in, a request (or the status to refuse it with) out.
//
// A `RequestParser` reads one request at a time from a buffer that the
// caller appends received bytes to: empty lines before it are skipped, then
// the request line ("METHOD SP target SP HTTP/1.x"), header lines up to an
// empty line (lines may end with "\r\n" or "\n"), then a body framed by
// Content-Length or by chunked transfer coding (chunk extensions and
// trailer lines are read and dropped). What it consumes is erased from the
// front of the buffer, so pipelined bytes of a next request stay there; a
// body's bytes move to the request as they arrive.
//
// Limits: a head (or a chunked body's trailer lines) longer than
// `maxHeaderBytes` is refused with 431, before its end is seen; a body above
// `maxBodyBytes` with 413, before it is read. A malformed request line,
// header line, Content-Length (or two that differ) or chunk framing is 400,
// as are a CR or NUL inside a header value, an HTTP/1.1 request without
// exactly one Host, and Content-Length together with Transfer-Encoding; a
// Transfer-Encoding other than "chunked" alone (over all its fields) is
// 501; an Expect other than "100-continue" 417. A refusal leaves the parser
// unusable: the caller answers and closes the connection.
//
// Pure and single-threaded: one parser per connection, used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/server.h"

namespace varnok::http {

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
// `s` without leading and trailing spaces and tabs.
std::string_view TrimSpace(std::string_view s);
// True when the comma-separated header value holds `token` (any case).
bool HasToken(std::string_view value, std::string_view token);

struct RequestLimits {
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
};

class RequestParser {
 public:
  // What `Parse` returns besides a refusal's status code (which is > 0).
  static constexpr int kNeedMore = 0;
  static constexpr int kComplete = -1;

  explicit RequestParser(RequestLimits limits) : limits_(limits) {}

  // Advances the request with the bytes at the front of `in`, erasing what
  // it consumed: kNeedMore until the request is complete, then kComplete
  // (the request is in `request()`), or the status to refuse it with (the
  // parser is then unusable until `Reset`).
  int Parse(std::string& in);
  // Ready for the next request on the same connection.
  void Reset();

  // The head has been read (the request line and headers are in `request()`).
  bool HeadDone() const { return headDone_; }
  Request& request() { return req_; }
  // Once the head is read: the most the body can take (its Content-Length,
  // or the body limit for chunked framing), and whether it is chunked.
  size_t BodyRoom() const { return chunked_ ? limits_.maxBodyBytes : contentLength_; }
  bool Chunked() const { return chunked_; }
  // The request's HTTP/1.x minor version (valid once the head is read).
  int minor() const { return minor_; }
  // Whether the client asked to keep the connection (by its version and
  // Connection header).
  bool keepAlive() const { return keepAlive_; }
  // True once, right after a head that asked "Expect: 100-continue" for a
  // body not sent yet: the caller may send "100 Continue" now.
  bool TakeContinue() {
    bool c = continue_;
    continue_ = false;
    return c;
  }

 private:
  int parseHead(std::string& in);
  // The body's bytes at the front of `in`; `used` is set to how many it took.
  int parseBody(std::string_view in, size_t& used);

  RequestLimits limits_;
  Request req_;
  bool headDone_ = false;
  size_t scanned_ = 0;  // head bytes already searched for the end
  int minor_ = 1;
  bool chunked_ = false;
  size_t contentLength_ = 0;
  enum class Chunk { kSize, kData, kTrailer } chunk_ = Chunk::kSize;
  size_t chunkLeft_ = 0;
  size_t trailerBytes_ = 0;
  bool keepAlive_ = true;
  bool continue_ = false;
};

}  // namespace varnok::http
