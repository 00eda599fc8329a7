// The trace relay: request decoding and the relay line, then the running
// relay driven with curl, forwarding over the real session client to the
// local control plane.
#include "http/traceproxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_depth.h"
#include "base/text.h"
#include "base/thread.h"
#include "controlplane/controlplane.h"
#include "grpcclient/client.h"
#include "grpcclient/trace_sender.h"
#include "http/endpoints.h"
#include "http/testutil.h"
#include "testutil/free_port.h"
#include "testutil/stack.h"
#include "tracer/trace_cache.h"

namespace varnok::http {
namespace {

using ::testing::HasSubstr;
using testing::Curl;
using testing::LogCapture;

// Splits a relay line at its tabs and keeps empty fields, so "a\t\tb" gives "a", "", "b" and an
// empty line gives one empty field. The tests below depend on this, because an empty message has
// to keep its place among the 17 fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // With no tab left, tab is npos, and npos - start is still at least the length that remains,
    // so substr stops at the end of the line.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

TEST(DecodeTraceRequest, GoDecoderRules) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
    std::string traceId;
    std::string parent;
  };
  // An error is compared in full; a body that decodes is checked for the trace ID and the parent
  // only. The rows pin that member names match in either case, that null leaves a field empty,
  // that unknown members are skipped, and that text after the first value is ignored.
  const Case cases[] = {
      {"", "EOF", "", ""},
      {"  \n", "EOF", "", ""},
      {R"({"traceId":)", "unexpected EOF", "", ""},
      {R"({"version":"1"})", "json: cannot unmarshal string into Go struct field TraceRequest.version of type int", "", ""},
      {R"({"version":1.5})", "json: cannot unmarshal number 1.5 into Go struct field TraceRequest.version of type int", "", ""},
      {R"({"traceId":5})", "json: cannot unmarshal number 5 into Go struct field TraceRequest.traceId of type string", "", ""},
      {R"([1])", "json: cannot unmarshal array into Go value of type http.TraceRequest", "", ""},
      {R"({"traceId":"a","parentSpanID":"p"})", "", "a", "p"},
      {R"({"TRACEID":"a","parentspanid":"p"})", "", "a", "p"},
      {R"({"traceId":"a","parentSpanId":"p"})", "", "a", "p"},
      {R"({"traceId":null,"unknown":{"x":[1,2]}})", "", "", ""},
      {R"({"traceId":"a"} not json after the first value)", "", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decodeTraceRequest(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A failed result holds no request, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->TraceID, c.traceId);
    EXPECT_EQ(r->ParentSpanID, c.parent);
  }
}

// `depth` nested arrays (or objects under the key "k").
std::string Nested(int depth, char open = '[') {
  // Nested(2) gives [[]], while Nested(2, '{') gives {"k":{"k":1}}: the objects need an innermost
  // value to be valid JSON, the arrays do not. Any opening character other than '[' selects
  // objects.
  if (open == '[') return std::string(depth, '[') + std::string(depth, ']');
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"k":)";
  out += "1";
  return out + std::string(depth, '}');
}

// Bodies are decoded on a stack of the size the relay's workers get.
TEST(DecodeTraceRequest, NestingDeeperThanTheBoundIsADecodeError) {
  // The object around "x" is itself one level. Nested(bound - 1) inside it therefore reaches the
  // bound exactly and decodes, and Nested(bound) is one level too deep.
  const int bound = base::kMaxJSONDepth;
  const std::string tooDeep = "invalid character '[' exceeded max depth";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: decodes with trace ID "a"
  };
  // The deep value stands both before another member and last, so both positions in the object are
  // covered. The body that is cut short must report the depth and not an unexpected EOF: the bound
  // is hit before the input runs out.
  const Case cases[] = {
      {"the bound, followed by a member", R"({"x":)" + Nested(bound - 1) + R"(,"traceId":"a"})", ""},
      {"the bound as the last member", R"({"traceId":"a","x":)" + Nested(bound - 1) + "}", ""},
      {"one level more", R"({"x":)" + Nested(bound) + R"(,"traceId":"a"})", tooDeep},
      {"objects one level more", R"({"x":)" + Nested(bound, '{') + R"(,"traceId":"a"})",
       "invalid character '{' exceeded max depth"},
      {"50,000 deep, followed by a member", R"({"x":)" + Nested(50000) + R"(,"y":1})", tooDeep},
      {"50,000 deep as the last member", R"({"traceId":"a","x":)" + Nested(50000) + "}", tooDeep},
      {"50,000 deep at the top", Nested(50000), tooDeep},
      {"50,000 deep and cut short", std::string(50000, '['), tooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as an error with a text that no case expects, so a decode that did not run fails in
    // both kinds of case.
    base::Result<TraceRequest> r = base::Err(base::Error("not run"));
    testutil::RunOnStack(testutil::AgentStackSize(), [&] { r = decodeTraceRequest(c.body); });
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->TraceID, "a");
  }
}

// The deepest body the relay accepts, with a member after the deep one (the
// shape whose decoding copies the deep value), stays far below the stack of
// a relay worker. The figure is printed for the record.
TEST(DecodeTraceRequest, DeepestAcceptedBodyUsesLittleStack) {
  // The outer object plus kMaxJSONDepth - 1 arrays make exactly the bound. One level more would be
  // refused, and the figure would then measure a rejection.
  const std::string body = R"({"x":)" + Nested(base::kMaxJSONDepth - 1) + R"(,"y":1,"traceId":"a"})";
  bool decoded = false;
  const size_t used = testutil::StackUseOf([&] { decoded = decodeTraceRequest(body).has_value(); });
  // Shows that the stack use was measured over a complete decode and not over an early error.
  EXPECT_TRUE(decoded);
  std::printf("relay request nested %d deep: %zu bytes of a %zu-byte stack\n", base::kMaxJSONDepth, used,
              testutil::AgentStackSize());
  RecordProperty("stack_bytes", static_cast<int>(used));
  EXPECT_LT(used, testutil::StackBudget());
}

// The "state" member is filled from Region. The expected text also fixes the defaults of a
// LocationConfig that nobody has set, and shows that an emptied Country is written as "" and not
// left out.
TEST(LocationAttributes, SortedCompactAndHTMLEscaped) {
  config::LocationConfig loc;
  EXPECT_EQ(locationAttributes(loc),
            R"({"city":"Ashburn","continent":"North America","country":"United States","state":"us-east-1"})");
  loc.City = "A<b>&\"c\"";
  loc.Region = "tab\there\xE2\x80\xA8";
  loc.Country = "";
  EXPECT_EQ(locationAttributes(loc),
            R"({"city":"A\u003cb\u003e\u0026\"c\"","continent":"North America","country":"","state":"tab\there\u2028"})");
}

TEST(RelayLine, DefaultsAndPassThrough) {
  // A manual clock stands still until it is advanced, so the time taken here equals the ones
  // relayLine writes and can be compared exactly.
  base::ManualClock clock;
  std::string now = base::FormatRFC3339Nano(clock.Now());
  TraceRequest only;
  only.TraceID = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Fields(relayLine(only, "{}", clock, "00000000000000aa")),
            (std::vector<std::string>{"v1", now, "-", only.TraceID, "00000001", "00000000000000aa", "-", "trace_event",
                                      "OK", "-", "CONSUMER", "{}", now, now, "", "INFO", "-"}));

  // Version, SpanID, Kind and Attributes get values that must not show up in the result. The line
  // carries "v1", the span ID and attributes passed as arguments, and CONSUMER instead. Start and
  // end are passed on as plain text: "s" and "e" are no timestamps.
  TraceRequest full{.Version = 7,
                    .ClientID = "svc",
                    .TraceID = "t",
                    .TraceFlags = "1",
                    .SpanID = "ignored-span",
                    .ParentSpanID = "parent",
                    .Name = "n",
                    .Status = "ERROR",
                    .StatusMessage = "bad thing",
                    .Kind = "SERVER",
                    .Attributes = "ignored-attrs",
                    .StartTime = "s",
                    .EndTime = "e",
                    .Message = "m",
                    .Severity = "WARN",
                    .EventAttrs = "ea"};
  EXPECT_EQ(Fields(relayLine(full, "{\"city\":\"x\"}", clock, "span")),
            (std::vector<std::string>{"v1", now, "svc", "t", "1", "span", "parent", "n", "ERROR", "bad thing",
                                      "CONSUMER", "{\"city\":\"x\"}", "s", "e", "m", "WARN", "ea"}));
}

// ---------------------------------------------------------------------------

constexpr char kTraceID[] = "5f3c0a1b2c3d4e5f60718293a4b5c6d7";

// Runs a relay against a real control plane and session client. SetUp does not start the relay, so
// a test can change cfg_ first and then call StartRelay. Two clocks are in use: clock_ moves only
// when a test advances it and drives the relay and the cache, while the real clock bounds the
// waits for start and stop.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so dir_ holds the real directory name afterwards.
    dir_ = (std::filesystem::temp_directory_path() / "varnok-relay-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    controlplane::Options o;
    o.tls_dir = dir_ + "/tls";
    auto cp = controlplane::ControlPlane::Start(o);
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    grpcclient::Options opts;
    opts.Address = "127.0.0.1";
    opts.Port = std::to_string(cp_->port());
    opts.CaFile = cp_->ca_file();
    opts.ConnectTimeoutSec = 10;
    client_ = std::make_unique<grpcclient::Client>(opts, base::RealClock());
    // Connect returns an error object that is false on success, hence ASSERT_FALSE. Stop and
    // Disconnect are checked the same way below.
    ASSERT_FALSE(client_->Connect(base::Background()));

    cfg_.TraceServer.Enabled = true;
    // Port 0 lets the system pick a free port; StartRelay reads the chosen one back through
    // Port().
    cfg_.TraceServer.Port = 0;
    cfg_.TraceServer.TraceTTL = 60;
  }
  // Takes things down in the reverse order of their use: the relay sends through the client, the
  // client talks to the control plane, and the control plane's TLS files lie in dir_. GoogleTest
  // calls this even after a fatal failure in SetUp, when some of the pointers are still null.
  void TearDown() override {
    StopRelay();
    client_.reset();
    cp_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartRelay(std::shared_ptr<tracer::TraceSender> sender = nullptr) {
    if (!sender) sender = std::make_shared<grpcclient::ClientTraceSender>(*client_);
    relay_ = NewTraceServer(std::move(sender), CacheOf(cache_), cfg_, clock_);
    // Start() occupies this thread until the relay is stopped. Its result goes to served_, which
    // may be read only after serving_ has been joined.
    serving_ = std::thread([this] { served_ = relay_->Start(); });
    // The limit runs on the real clock; on clock_ it would not expire, since nothing advances that
    // clock here.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    relay_->Ready().Recv(ctx);
    cancel();
    // The result of Recv is not looked at, so this check is what catches a relay that did not come
    // up. A failure leaves StartRelay only: the test body goes on, with url_ still unset.
    ASSERT_GT(relay_->Port(), 0);
    url_ = "http://127.0.0.1:" + std::to_string(relay_->Port()) + "/trace";
  }
  void StopRelay() {
    // Lets TearDown call this for tests that did not start a relay.
    if (!relay_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(5), base::RealClock());
    EXPECT_FALSE(relay_->Stop(ctx));
    cancel();
    // The join has to come before served_ is read and before relay_ is destroyed, because the
    // serving thread uses both. An orderly stop makes Start() return kErrServerClosed, not an
    // empty error.
    serving_.join();
    EXPECT_TRUE(base::Is(served_, kErrServerClosed)) << served_.message();
    relay_.reset();
  }
  // Stores a trace ID as the changeset writers do.
  void Store(const std::string& id) { cache_.Set(id, "", base::Seconds(cfg_.TraceServer.TraceTTL)); }

  testing::CurlResult Post(const std::string& body) {
    std::string file = dir_ + "/req.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl opens it. Going through a file also keeps the body's quotes out of the
    // command line, and --data-binary sends its bytes unchanged.
    std::ofstream(file, std::ios::binary) << body;
    return Curl("-X POST -H 'Content-Type: application/json' --data-binary @" + file + " " + url_);
  }

  LogCapture logs_;
  std::string dir_;
  std::unique_ptr<controlplane::ControlPlane> cp_;
  std::unique_ptr<grpcclient::Client> client_;
  base::ManualClock clock_;
  // Built from clock_, which must therefore be declared before it. Advancing clock_ is what ages
  // the stored IDs.
  artifactmanager::TraceCache cache_{clock_};
  config::Config cfg_;
  std::unique_ptr<TraceServer> relay_;
  std::thread serving_;
  base::Error served_;
  std::string url_;
};

TEST_F(RelayTest, OnlyUpperCasePostIsAllowed) {
  StartRelay();
  // The line names the configured port, 0, and not the one the system picked.
  EXPECT_EQ(logs_.Lines("Starting HTTP trace server on :0").size(), 1u);
  // curl sends the -X word as given, so "post" reaches the relay in lower case and is refused like
  // any other method.
  for (const char* method : {"GET", "post", "PUT", "TRACE"}) {
    SCOPED_TRACE(method);
    auto r = Curl(std::string("-X ") + method + " " + url_);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "Method not allowed\n");
    EXPECT_THAT(r.headers, HasSubstr("Content-Type: text/plain; charset=utf-8"));
  }
  EXPECT_TRUE(cp_->Traces().empty());
}

TEST_F(RelayTest, UndecodableBodiesGetAnEmpty400) {
  StartRelay();
  Store(kTraceID);
  // The second body carries a stored trace ID and fails only on the type of version. Its 400
  // therefore comes from decoding, and the empty reply tells it apart from the "TraceID: invalid"
  // answer to an unknown ID.
  for (const std::string& body : std::vector<std::string>{"", R"({"traceId":")" + std::string(kTraceID) + R"(","version":"1"})", "[]"}) {
    SCOPED_TRACE(body);
    auto r = Post(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
  }
  auto lines = logs_.Lines("Failed to decode trace request");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"error","error":"EOF")"));
  EXPECT_TRUE(cp_->Traces().empty());
}

// Anyone who reaches the relay can make it log this line: a burst of ten,
// then one a second (on the relay's clock), the next one counting those
// held back; the decoder's text is quoted only in part.
TEST_F(RelayTest, DecodeFailureLinesAreBoundedAndCounted) {
  StartRelay();
  // Of the 15 failures the first 10 are logged and 5 are held back. Each still gets its 400, as
  // the limit applies to the log and not to the replies.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(Post("x").status, 400);
  EXPECT_EQ(logs_.Lines("Failed to decode trace request").size(), 10u);
  clock_.Advance(base::Seconds(1));
  // One second on the clock allows one more line, which reports the 5 held back. The body is a
  // string of 100,000 characters that is never closed, so a line quoting all of it would far
  // exceed the 512 bytes checked below.
  EXPECT_EQ(Post(R"({"traceId":")" + std::string(100000, 'a')).status, 400);
  auto lines = logs_.Lines("Failed to decode trace request");
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_THAT(lines.back(), HasSubstr(R"("suppressed":5)"));
  EXPECT_LT(lines.back().size(), 512u) << lines.back();
  EXPECT_THAT(lines.back(), HasSubstr("...\""));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("suppressed")));
}

// Sets the default stack of new threads for the life of the object.
class DefaultThreadStack {
 public:
  explicit DefaultThreadStack(size_t bytes) {
    // The old default must be saved before the next call replaces it. The setting holds for the
    // whole process, but only for threads created afterwards.
    pthread_getattr_default_np(&saved_);
    base::SetDefaultThreadStackSize(bytes);
  }
  ~DefaultThreadStack() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST_F(RelayTest, DeeplyNestedBodyGetsAnEmpty400AndTheRelayKeepsServing) {
  // Must stand before StartRelay, or the relay's threads would be created with the old default. It
  // is undone at the end of the test body, while the relay still runs; threads that exist by then
  // keep their stacks.
  DefaultThreadStack agentStacks(base::kDefaultThreadStackSize);  // the workers get the agent's stacks
  StartRelay();
  Store(kTraceID);
  const std::string traced = R"("traceId":")" + std::string(kTraceID) + R"(")";
  // Both bodies name a stored trace ID, once after and once before the deep value, so only the
  // nesting can be the reason for the 400.
  for (const std::string& body : {R"({"x":)" + Nested(50000) + "," + traced + "}",
                                  "{" + traced + R"(,"x":)" + Nested(50000, '{') + "}"}) {
    auto r = Post(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
  }
  auto lines = logs_.Lines("Failed to decode trace request");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("error":"invalid character '[' exceeded max depth")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("error":"invalid character '{' exceeded max depth")"));
  EXPECT_TRUE(cp_->Traces().empty());

  // The same ID without the deep value goes through, on the same relay.
  auto r = Post("{" + traced + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(cp_->Traces().size(), 1u);
}

TEST_F(RelayTest, UnknownOrExpiredTraceIDsAreInvalid) {
  StartRelay();
  // With a TTL of 60 seconds, the first ID is 51 + 10 = 61 seconds old when it is posted and has
  // expired. The second, stored after the first step, is 10 seconds old and still valid.
  Store("stored-61s-ago");
  clock_.Advance(base::Seconds(51));
  Store("stored-10s-ago");
  clock_.Advance(base::Seconds(10));
  for (const std::string id : {"", "never-stored", "stored-61s-ago"}) {
    SCOPED_TRACE(id);
    auto r = Post(R"({"traceId":")" + id + R"("})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "TraceID: invalid\n");
  }
  EXPECT_TRUE(cp_->Traces().empty());
  auto r = Post(R"({"traceId":"stored-10s-ago"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(cp_->Traces().size(), 1u);
}

TEST_F(RelayTest, ForwardsTheLineToTheControlPlane) {
  // Set before StartRelay, which hands cfg_ to the relay it creates.
  cfg_.Location.City = "Lisboa & <Porto>";
  StartRelay();
  Store(kTraceID);
  auto r = Post(R"({"traceId":")" + std::string(kTraceID) + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Trace sent successfully!\n");
  auto traces = cp_->Traces();
  ASSERT_EQ(traces.size(), 1u);
  auto f = Fields(traces[0]);
  // Fatal on purpose: the checks below index up to f[16].
  ASSERT_EQ(f.size(), 17u);
  std::string now = base::FormatRFC3339Nano(clock_.Now());
  EXPECT_EQ(f[0], "v1");
  EXPECT_EQ(f[1], now);
  EXPECT_EQ(f[2], "-");
  EXPECT_EQ(f[3], kTraceID);
  EXPECT_EQ(f[4], "00000001");
  // The relay makes up the span ID for each request, so only its shape can be checked: 16
  // lower-case hex digits.
  EXPECT_EQ(f[5].size(), 16u);
  EXPECT_EQ(f[5].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f[6], "-");
  EXPECT_EQ(f[7], "trace_event");
  EXPECT_EQ(f[8], "OK");
  EXPECT_EQ(f[9], "-");
  EXPECT_EQ(f[10], "CONSUMER");
  EXPECT_EQ(f[11],
            R"({"city":"Lisboa \u0026 \u003cPorto\u003e","continent":"North America","country":"United States","state":"us-east-1"})");
  EXPECT_EQ(f[12], now);
  EXPECT_EQ(f[13], now);
  EXPECT_EQ(f[14], "");
  EXPECT_EQ(f[15], "INFO");
  EXPECT_EQ(f[16], "-");
}

TEST_F(RelayTest, IgnoredMembersNeverReachTheLine) {
  StartRelay();
  Store(kTraceID);
  // Of the members sent, version, spanId, kind and attributes must be replaced by the relay's own
  // values. The others must arrive unchanged, including times that are not timestamps.
  auto r = Post(R"({"version":9,"clientId":"svc","traceId":")" + std::string(kTraceID) +
                R"(","traceFlags":"01","spanId":"aaaaaaaaaaaaaaaa","parentSpanId":"bbbbbbbbbbbbbbbb",)"
                R"("name":"restart","status":"ERROR","statusMessage":"exit 3","kind":"SERVER",)"
                R"("attributes":"{\"k\":1}","startTime":"t0","endTime":"t1","message":"hello world",)"
                R"("severity":"ERROR","eventAttributes":"{}"})");
  EXPECT_EQ(r.status, 200);
  auto traces = cp_->Traces();
  ASSERT_EQ(traces.size(), 1u);
  auto f = Fields(traces[0]);
  ASSERT_EQ(f.size(), 17u);
  EXPECT_EQ(f[0], "v1");
  EXPECT_EQ(f[2], "svc");
  EXPECT_EQ(f[4], "01");
  EXPECT_NE(f[5], "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(f[6], "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(f[7], "restart");
  EXPECT_EQ(f[8], "ERROR");
  EXPECT_EQ(f[9], "exit 3");
  EXPECT_EQ(f[10], "CONSUMER");
  EXPECT_THAT(f[11], HasSubstr("\"city\""));
  EXPECT_EQ(f[12], "t0");
  EXPECT_EQ(f[13], "t1");
  EXPECT_EQ(f[14], "hello world");
  EXPECT_EQ(f[15], "ERROR");
  EXPECT_EQ(f[16], "{}");
}

TEST_F(RelayTest, SessionDownGives500) {
  StartRelay();
  Store(kTraceID);
  // The session goes down after the ID is stored, so the request passes decoding and the ID check
  // and fails only when the trace is sent.
  ASSERT_FALSE(client_->Disconnect());
  auto r = Post(R"({"traceId":")" + std::string(kTraceID) + R"("})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to send trace\n");
  auto lines = logs_.Lines("\"message\":\"Failed to send trace\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"error\":"));
}

TEST_F(RelayTest, OtherPathsAndOversizedBodies) {
  StartRelay();
  auto r = Curl("-X POST -d '{}' http://127.0.0.1:" + std::to_string(relay_->Port()) + "/traces");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  std::string big = dir_ + "/big.json";
  // One byte over the limit. It is posted twice: first with a Content-Length that announces the
  // size, then chunked, where the size shows only as the body is read.
  std::ofstream(big, std::ios::binary) << std::string(kMaxTraceRequestBytes + 1, ' ');
  r = Curl("-X POST --data-binary @" + big + " " + url_);
  EXPECT_EQ(r.status, 413);
  r = Curl("-X POST -H 'Transfer-Encoding: chunked' --data-binary @" + big + " " + url_);
  EXPECT_EQ(r.status, 413);
  // A body of exactly the limit is read (and then fails to decode).
  std::ofstream(big, std::ios::binary | std::ios::trunc) << std::string(kMaxTraceRequestBytes, ' ');
  // Spaces alone decode to EOF, so a 400 here instead of a 413 shows that the whole body was
  // accepted and handed to the decoder.
  r = Curl("-X POST --data-binary @" + big + " " + url_);
  EXPECT_EQ(r.status, 400);
}

// A raw client socket on the relay's port.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be used
    // in a constructor.
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed check; otherwise SIGPIPE would
  // end the test program.
  void Send(std::string_view s) { EXPECT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // True when the relay has neither answered nor closed the connection.
  bool StillOpen() {
    pollfd p{fd_, POLLIN, 0};
    // With a timeout of 0, poll only looks. Data, an orderly close and a reset would each make it
    // return 1.
    return poll(&p, 1, 0) == 0;
  }
  // Waits (bounded, 10 s) for the relay to close the connection; true if
  // it did without answering.
  bool ClosedUnanswered() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char buf[64];
    // recv returns 0 only for an orderly close. Bytes of an answer give a positive count and a
    // reset gives -1, so both count as false.
    return recv(fd_, buf, sizeof buf, 0) == 0;
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    // Lingering switched on with a time of 0 makes close() send a reset at once.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string PostRequest(const std::string& body) {
  return "POST /trace HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Eight slow clients (four connected and silent, four that sent headers and
// part of a body) are held open while a normal request is answered; they
// are closed once their read limit passes.
TEST_F(RelayTest, EightSlowClientsDoNotKeepOthersWaiting) {
  StartRelay();
  Store(kTraceID);
  const std::string request = PostRequest(R"({"traceId":")" + std::string(kTraceID) + R"(","message":"slow"})");
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(relay_->Port()));
    // Clients 1, 3, 5 and 7 hold back the last five bytes. Content-Length counts the full body, so
    // the relay has to go on waiting for them.
    if (i % 2 == 1) slow.back()->Send(request.substr(0, request.size() - 5));
  }
  auto r = Post(R"({"traceId":")" + std::string(kTraceID) + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Trace sent successfully!\n");
  EXPECT_EQ(cp_->Traces().size(), 1u);
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(slow[i]->StillOpen());
  }
  // Ten seconds on the relay's clock: the requests were not read in time.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The clock may move only once something waits on it. A limit armed after the jump would count
  // from the new time and not run out.
  clock_.Advance(base::Seconds(10));
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(slow[i]->ClosedUnanswered());
  }
  // Still only the normal request's trace: the bodies that were cut short were not forwarded.
  EXPECT_EQ(cp_->Traces().size(), 1u);
}

// A sender that reports success only once the request's context has ended
// (the caller went away while the trace was on its way).
class SentAfterCallerLeft final : public tracer::TraceSender {
 public:
  base::Error SendTrace(const base::ContextPtr& ctx, std::string_view) override {
    {
      std::lock_guard lock(mu_);
      entered_ = true;
    }
    cv_.notify_all();
    // Derived from the request's context, so it ends when the caller goes away, or after 10 real
    // seconds if that goes unnoticed. The empty error returned below means success and sends the
    // relay on to write its reply.
    auto [limit, cancel] = base::WithTimeout(ctx, base::Seconds(10), base::RealClock());
    limit->Wait();
    cancel();
    return {};
  }
  // Waits (bounded) until a trace is being sent.
  bool AwaitEntered() {
    std::unique_lock lock(mu_);
    // The predicate covers a send that began before this call, whose notification would otherwise
    // be missed.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
};

TEST_F(RelayTest, AnUnwritableSuccessReplyIsLogged) {
  auto sender = std::make_shared<SentAfterCallerLeft>();
  StartRelay(sender);
  Store(kTraceID);
  RawClient c(relay_->Port());
  c.Send(PostRequest(R"({"traceId":")" + std::string(kTraceID) + R"("})"));
  // The reset must wait until the sender has been entered. By then the request has been read and
  // accepted, so what fails is the writing of the reply.
  ASSERT_TRUE(sender->AwaitEntered());
  c.Reset();
  std::vector<std::string> lines;
  for (int i = 0; i < 1000 && lines.empty(); ++i) {  // bounded: 10 s
    lines = logs_.Lines("\"message\":\"failed to write response\"");
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"error\",\"error\":\"write tcp 127.0.0.1:"));
}

TEST_F(RelayTest, DisabledRelayListensNowhere) {
  cfg_.TraceServer.Enabled = false;
  // A concrete port is needed here: with 0 there would be no address at which to show that nobody
  // listens.
  cfg_.TraceServer.Port = testutil::FreePort();
  auto task = StartTraceServer(NewTraceServer(std::make_shared<grpcclient::ClientTraceSender>(*client_), CacheOf(cache_), cfg_, base::RealClock()),
                               base::RealClock());
  task->Shutdown();
  EXPECT_EQ(logs_.Lines("HTTP trace server is disabled").size(), 1u);
  auto r = Curl("http://127.0.0.1:" + std::to_string(cfg_.TraceServer.Port) + "/trace");
  EXPECT_EQ(r.exitCode, 7);  // could not connect
  EXPECT_TRUE(logs_.Lines("HTTP trace server failed").empty());
  EXPECT_TRUE(logs_.Lines("Failed to stop HTTP trace server").empty());
}

TEST_F(RelayTest, PortInUseIsLoggedByTheTask) {
  StartRelay();
  cfg_.TraceServer.Port = relay_->Port();
  auto second = NewTraceServer(std::make_shared<grpcclient::ClientTraceSender>(*client_), CacheOf(cache_), cfg_,
                               base::RealClock());
  // Ownership moves to the task below, so this pointer is kept to wait on Ready() and is not used
  // after Shutdown.
  TraceServer* raw = second.get();
  auto task = StartTraceServer(std::move(second), base::RealClock());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
  raw->Ready().Recv(ctx);  // closed once listening failed
  cancel();
  // The log is read only after the task has been shut down. Exactly one line is expected, so the
  // shutdown must not report the failed listen again.
  task->Shutdown();
  auto lines = logs_.Lines("HTTP trace server failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(": bind: address already in use"));
}

}  // namespace
}  // namespace varnok::http
