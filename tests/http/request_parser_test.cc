// The request reader apart from sockets: what a request's bytes make of it,
// delivered whole and a byte at a time.
#include "http/request_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::http {
namespace {

// Runs request bytes through the parser and compares the result codes, paths and bodies that come
// out. Feed plays the part of a connection: it appends pieces to a buffer, lets the parser work on
// it, records and resets after each complete request, and stops at a refusal or when the bytes run
// out. The first test sends its table through Feed at several piece sizes, so a result cannot
// depend on where a read happens to end. The other two hand the parser a whole buffer directly and
// query it afterwards.
struct Read {
  std::vector<int> results;  // kComplete per request read, then the last result
  std::vector<std::string> paths, bodies;
  std::string left;          // bytes not consumed
};

// Feeds `bytes` to one parser `piece` bytes at a time, reading every
// request it completes, until the bytes are used up or one is refused.
Read Feed(const std::string& bytes, size_t piece, RequestLimits limits = {128, 64}) {
  RequestParser parser(limits);
  Read out;
  std::string in;
  size_t fed = 0;
  // Each round either completes a request or adds at least one byte, so a working parser finishes
  // well within this bound: 48 rounds for 10 bytes. It turns a parser that makes no progress into
  // a failure instead of a hang.
  for (size_t round = 0; round < 4 * bytes.size() + 8; ++round) {
    int r = parser.Parse(in);
    if (r == RequestParser::kComplete) {
      out.results.push_back(r);
      out.paths.push_back(parser.request().path);
      out.bodies.push_back(parser.request().body);
      parser.Reset();
      // Parses again before feeding more, since the buffer may already hold the next request, as
      // when the pipelined case arrives in one piece.
      continue;
    }
    // A positive result is the HTTP status of a refusal, such as 400, and ends the run at once. A
    // request for more bytes ends it only when none are left to feed.
    if (r > 0 || fed == bytes.size()) {
      out.results.push_back(r);
      out.left = in;
      return out;
    }
    // The last piece may be short: 10 bytes in pieces of 7 go in as 7 and then 3.
    size_t n = std::min(piece, bytes.size() - fed);
    in.append(bytes, fed, n);
    fed += n;
  }
  ADD_FAILURE() << "parser did not settle";
  return out;
}

constexpr int kDone = RequestParser::kComplete;
constexpr int kMore = RequestParser::kNeedMore;

TEST(RequestParserTest, RequestsWholeAndByteByByte) {
  struct Case {
    std::string name, bytes;
    // An accepted case ends in kMore, because the parser is asked once more after its last
    // complete request. In the chunk cases sizes are hexadecimal: 40 is 64 bytes, exactly the body
    // limit, so one more byte gives 413. Sixteen f digits still fit in 64 bits and are merely too
    // large (413), while a further leading 1 overflows and is malformed (400).
    std::vector<int> results;
    std::vector<std::string> paths, bodies;
  } cases[] = {
      {"content length", "POST /trace HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", {kDone, kMore}, {"/trace"}, {"abc"}},
      {"bare line feeds", "POST /a%20b HTTP/1.0\nContent-Length: 1\n\nx", {kDone, kMore}, {"/a b"}, {"x"}},
      {"chunked with extension and trailer",
       "POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\nde\n0\r\nT: 1\r\n\r\n",
       {kDone, kMore}, {"/t"}, {"abcde"}},
      {"pipelined", "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhiGET /3 HTTP/1.1\r\nHost: h\r\n",
       {kDone, kDone, kMore}, {"/1", "/2"}, {"", "hi"}},
      {"absolute target", "GET http://h:1/x?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", {kDone, kMore}, {"/x"}, {""}},
      {"no version", "GET /\r\n\r\n", {400}, {}, {}},
      {"relative target", "GET x HTTP/1.1\r\nHost: h\r\n\r\n", {400}, {}, {}},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", {400}, {}, {}},
      {"header without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", {400}, {}, {}},
      {"two content lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", {400}, {}, {}},
      {"negative content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", {400}, {}, {}},
      {"body above the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n", {413}, {}, {}},
      {"chunks above the limit", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
                                     "\r\n1\r\n",
       {413}, {}, {}},
      {"huge chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", {413}, {}, {}},
      {"chunk size overflowing", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", {400},
       {}, {}},
      {"chunk data without its line end", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", {400},
       {}, {}},
      {"other transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", {501}, {}, {}},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: tea\r\n\r\n", {417}, {}, {}},
      {"head too long", "GET /" + std::string(200, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", {431}, {}, {}},
  };
  for (const Case& c : cases) {
    // One more than the length delivers everything at once, 1 splits at every byte, and 7 cuts
    // through names, line ends and chunk sizes at uneven places.
    for (size_t piece : {c.bytes.size() + 1, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Read got = Feed(c.bytes, piece);
      EXPECT_EQ(got.results, c.results);
      EXPECT_EQ(got.paths, c.paths);
      EXPECT_EQ(got.bodies, c.bodies);
    }
  }
}

TEST(RequestParserTest, ContinueOnlyForABodyNotSentYet) {
  struct Case {
    std::string name, bytes;
    // True only if an HTTP/1.1 request announces a body, asks for the go-ahead, and none of that
    // body is in the buffer yet.
    bool want;
  } cases[] = {
      {"body to come", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", true},
      {"body already there", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi", false},
      {"no body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser(RequestLimits{});
    std::string in = c.bytes;
    (void)parser.Parse(in);
    EXPECT_EQ(parser.TakeContinue(), c.want);
    // The first call used up the answer, so a caller that asks again does not send a second 100
    // Continue.
    EXPECT_FALSE(parser.TakeContinue());
  }
}

TEST(RequestParserTest, KeepAliveByVersionAndConnectionHeader) {
  struct Case {
    std::string name, bytes;
    // The close option must be found within a comma-separated list, and keep-alive whatever its
    // letter case.
    bool want;
  } cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, close\r\n\r\n", false},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser(RequestLimits{});
    std::string in = c.bytes;
    ASSERT_EQ(parser.Parse(in), RequestParser::kComplete);
    EXPECT_EQ(parser.keepAlive(), c.want);
  }
}

}  // namespace
}  // namespace varnok::http
