/*
 * Drives the tracer through spans, events, trace IDs and exporters, and checks the exact
 * tab-separated text that comes out. In the fixture tests a manual clock and an in-memory exporter
 * go into NewTracer; spans made from that tracer format a line per start, end or event, and the
 * tests split it and compare fields by zero-based index. Logger output is redirected while
 * failures are provoked, because the span calls hand no error back to these tests. The later tests
 * take the key-to-span map, the trace manager, the file and gRPC exporters and the line helpers on
 * their own.
 */
#include "tracer/tracer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"

namespace varnok::tracer {
namespace {

namespace fs = std::filesystem;
using base::Error;

// Keeps empty fields, so n tabs give n + 1 entries and an empty line gives one empty entry. Index
// checks depend on this: a skipped empty field would shift all that follow it.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // On the last field `tab` is npos, and npos - start is still a huge count that substr cuts at
    // the end of the line. When the line ends in a tab, `start` equals its size, which substr
    // accepts and answers with an empty string.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// True when `s` is `n` lower-case hexadecimal digits.
bool IsHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Stores the line before returning `fail`, so a line whose export "failed" is still recorded. A
// default-constructed Error means success; a test assigns `fail` to make the following exports
// report an error.
class RecordingExporter final : public Exporter {
 public:
  Error Export(const std::string& line) override {
    lines.push_back(line);
    return fail;
  }
  std::vector<std::string> lines;
  Error fail;
};

// Captures log lines as (level, message, error).
class LogCapture {
 public:
  LogCapture() {
    log::SetOutput([this](std::string_view line) {
      auto j = nlohmann::json::parse(line);
      std::lock_guard<std::mutex> lock(mu_);
      // A field absent from the JSON becomes an empty string, so an entry has its two separators
      // even without an error: "info|started|" for a message alone.
      lines_.push_back(j.value("level", "") + "|" + j.value("message", "") + "|" + j.value("error", ""));
    });
  }
  // The sink captured `this`, so it has to be replaced before the members it writes to are
  // destroyed.
  ~LogCapture() { log::SetOutput({}); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Holds the clock and exporter that a test shares with its tracer. The tracer follows later
// changes to both: advancing `clock_` moves the time of the next line, and setting `fail` on the
// exporter affects the next export.
class TracerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Tracer> Make(int version = 1, uint8_t flags = 1, const std::string& client = "client-1") {
    return NewTracer(version, "4bf92f3577b34da6a3ce929d0e0e4736", flags, client, exporter_, clock_);
  }
  base::ManualClock clock_;
  std::shared_ptr<RecordingExporter> exporter_ = std::make_shared<RecordingExporter>();
};

TEST_F(TracerTest, SpanLinesHaveSeventeenFields) {
  auto t = Make();
  Span span = t->NewSpan("00f067aa0ba902b7", "SERVER", "{\"a\":1}", "apply");
  span.Start();
  clock_.Advance(base::Millis(1500));
  span.End();
  ASSERT_EQ(exporter_->lines.size(), 2u);

  // The clock has already moved by 1500 ms when the expectations are built, so the start time is
  // found by going back the same amount.
  std::string start = base::FormatRFC3339Nano(clock_.Now() - base::Millis(1500));
  std::string end = base::FormatRFC3339Nano(clock_.Now());
  // Covers fields 2 to 13, which the START and END lines have in common. The span ID is random and
  // must be read from the span. The third argument of NewSpan does not show up here: field 11 is
  // expected to be "{}".
  std::string prefix = "\tclient-1\t4bf92f3577b34da6a3ce929d0e0e4736\t00000001\t" + span.SpanID +
                       "\t00f067aa0ba902b7\tapply\tOK\t-\tSERVER\t{}\t-\t-\t";
  EXPECT_EQ(exporter_->lines[0], "v1\t" + start + prefix + "START\tTRACE\t-");
  EXPECT_EQ(exporter_->lines[1], "v1\t" + end + prefix + "END\tTRACE\t-");
  EXPECT_EQ(Split(exporter_->lines[0]).size(), 17u);
  EXPECT_EQ(span.Severity, "TRACE");
}

TEST_F(TracerTest, EventLineCarriesTheTimeItIsBuilt) {
  auto t = Make();
  Span span = t->NewSpan("", "", "", "");
  // One hour before the clock's time, so the two times cannot be confused: the event stored in the
  // span keeps `when`, while field 1 of the exported line shows the clock's present time.
  base::WallTime when = clock_.Now() - base::Seconds(3600);
  span.AddEvent("artifact installed", "INFO", "{\"path\":\"/etc/x\"}", when);
  ASSERT_EQ(span.Events.size(), 1u);
  EXPECT_EQ(span.Events[0].Timestamp, when);
  EXPECT_EQ(span.Events[0].Attributes.at("attributes"), "{\"path\":\"/etc/x\"}");
  ASSERT_EQ(exporter_->lines.size(), 1u);
  auto f = Split(exporter_->lines[0]);
  ASSERT_EQ(f.size(), 17u);
  EXPECT_EQ(f[1], base::FormatRFC3339Nano(clock_.Now()));
  EXPECT_EQ(f[6], "-");  // parent
  EXPECT_EQ(f[7], "no_span_name");
  EXPECT_EQ(f[10], "INTERNAL");
  EXPECT_EQ(f[11], "{}");
  EXPECT_EQ(f[14], "artifact installed");
  EXPECT_EQ(f[15], "INFO");
  EXPECT_EQ(f[16], "{\"path\":\"/etc/x\"}");

  span.AddEvent("", "", "");
  auto g = Split(exporter_->lines[1]);
  EXPECT_EQ(g[14], "-");
  EXPECT_EQ(g[15], "-");
  EXPECT_EQ(g[16], "-");
}

// Each row names just the fields it is about, as pairs of zero-based index and text. Flags are
// written as eight binary digits, so 5 (4 + 1) gives "00000101". The status comparison is
// case-sensitive: "error" comes out as "OK".
TEST_F(TracerTest, FieldRulesTable) {
  struct Case {
    std::string name;
    int version;
    uint8_t flags;
    std::string client, status_code, status_message;
    std::vector<std::pair<size_t, std::string>> want;
  } cases[] = {
      {"version 0 becomes 1", 0, 1, "c", "", "", {{0, "v1"}}},
      {"version 3", 3, 1, "c", "", "", {{0, "v3"}}},
      {"flags 0", 1, 0, "c", "", "", {{4, "00000000"}}},
      {"flags 255", 1, 255, "c", "", "", {{4, "11111111"}}},
      {"flags 5", 1, 5, "c", "", "", {{4, "00000101"}}},
      {"empty client", 1, 1, "", "", "", {{2, "-"}}},
      {"lower-case error is OK", 1, 1, "c", "error", "", {{8, "OK"}}},
      {"ERROR", 1, 1, "c", "ERROR", "disk full", {{8, "ERROR"}, {9, "disk full"}}},
      {"empty status", 1, 1, "c", "", "", {{8, "OK"}, {9, "-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's exporter is shared by all rows; without clearing it the size check below would
    // fail from the second row on.
    exporter_->lines.clear();
    auto t = Make(c.version, c.flags, c.client);
    Span span = t->NewSpan("", "", "", "n");
    span.StatusCode = c.status_code;
    span.StatusMessage = c.status_message;
    span.Start();
    ASSERT_EQ(exporter_->lines.size(), 1u);
    auto f = Split(exporter_->lines[0]);
    ASSERT_EQ(f.size(), 17u);
    // The failure message counts fields from 1, unlike the table.
    for (const auto& [index, value] : c.want) EXPECT_EQ(f[index], value) << "field " << index + 1;
  }
}

TEST_F(TracerTest, ExplicitStartTimeIsWrittenInTheLocalZone) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "XST-2", 1);  // two hours east of UTC
  ::tzset();
  auto t = Make();
  Span span = t->NewSpan("", "", "", "n");
  // 2024-03-01T10:00:00.5Z
  base::WallTime at = base::WallTime(std::chrono::seconds(1709287200)) + std::chrono::milliseconds(500);
  span.Start(at);
  // 10:00:00.5 plus 0.123456789 s less 0.5 s is 10:00:00.123456789, or 12:00 local time. This end
  // lies before the start and is still written as given. The two lines together show that the
  // fraction has up to nine digits with trailing zeros dropped.
  span.End(at + std::chrono::nanoseconds(123456789) - std::chrono::milliseconds(500));
  // The zone is process-wide, so it is restored before the ASSERT, which would return from the
  // test and leave the changed zone to later tests.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(exporter_->lines.size(), 2u);
  EXPECT_EQ(Split(exporter_->lines[0])[1], "2024-03-01T12:00:00.5+02:00");
  EXPECT_EQ(Split(exporter_->lines[1])[1], "2024-03-01T12:00:00.123456789+02:00");
  EXPECT_EQ(span.StartTime, at);
}

TEST_F(TracerTest, NoExporterStillUpdatesTheSpan) {
  auto t = NewTracer(1, "", 1, "c", nullptr, clock_);
  Span span = t->NewSpan("", "", "", "n");
  base::WallTime at = clock_.Now() + base::Seconds(5);
  span.Start(at);
  span.AddEvent("m", "INFO", "");
  span.End(at + base::Seconds(1));
  EXPECT_EQ(span.StartTime, at);
  EXPECT_EQ(span.EndTime, at + base::Seconds(1));
  EXPECT_EQ(span.Events.size(), 1u);
  // An exporter set later receives the following lines only.
  t->SetExporter(exporter_);
  // Ending a span a second time writes a line again; the three calls made without an exporter were
  // not queued, hence exactly one line.
  span.End();
  EXPECT_EQ(exporter_->lines.size(), 1u);
}

TEST_F(TracerTest, ExportFailuresAreLoggedAndTheSpanKeepsItsState) {
  LogCapture logs;
  exporter_->fail = Error("connection refused");
  auto t = Make();
  Span span = t->NewSpan("", "", "", "n");
  span.Start();
  span.AddEvent("m", "INFO", "");
  EXPECT_EQ(span.Events.size(), 1u);
  // Both failures are logged at level error, but the texts differ: the event's message includes
  // the reason, which then appears again in the error field.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"error|failed to export span log|connection refused",
                                                    "error|failed to export event: connection refused|connection refused"}));
}

TEST(TraceIDTest, TraceIDRules) {
  base::ManualClock clock;
  // Sixteen zeros are what generateTraceID returns when random bytes fail, and they are replaced
  // like an empty ID. Other values are kept unchecked, including 32 zeros and the short "abc".
  for (const std::string& id : {std::string(), std::string("0000000000000000")}) {
    SCOPED_TRACE(id);
    auto t = NewTracer(1, id, 1, "", nullptr, clock);
    EXPECT_TRUE(IsHex(t->config().TraceID, 32)) << t->config().TraceID;
  }
  std::string zeros32(32, '0');
  EXPECT_EQ(NewTracer(1, zeros32, 1, "", nullptr, clock)->config().TraceID, zeros32);
  EXPECT_EQ(NewTracer(1, "abc", 1, "", nullptr, clock)->config().TraceID, "abc");
  EXPECT_NE(NewTracer(1, "", 1, "", nullptr, clock)->config().TraceID,
            NewTracer(1, "", 1, "", nullptr, clock)->config().TraceID);

  auto t = NewTracer(1, "abc", 1, "", nullptr, clock);
  Span span = t->NewSpan("", "", "", "");
  EXPECT_TRUE(IsHex(span.SpanID, 16)) << span.SpanID;
}

TEST(TraceIDTest, HexEncodingAndRandomFailure) {
  auto fixed = [](unsigned char* out, size_t n) {
    // Bytes 0xf0, 0xf1 and so on make order and case visible in the result. A span ID takes 8
    // bytes (16 digits), a trace ID 16 bytes (32 digits), ending at 0xff without wrapping.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xf0 + i);
    return true;
  };
  EXPECT_EQ(generateSpanID(fixed), "f0f1f2f3f4f5f6f7");
  EXPECT_EQ(generateTraceID(fixed), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

  LogCapture logs;
  auto broken = [](unsigned char*, size_t) { return false; };
  // On failure the trace ID has 16 zeros, not 32, the same text as the span ID.
  EXPECT_EQ(generateTraceID(broken), "0000000000000000");
  EXPECT_EQ(generateSpanID(broken), "0000000000000000");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Cuts off the error field after the last separator, so that only level and message are
  // compared.
  EXPECT_EQ(lines[0].substr(0, lines[0].rfind('|')), "error|failed to generate Trace ID");
  EXPECT_EQ(lines[1].substr(0, lines[1].rfind('|')), "error|failed to generate Span ID");
}

TEST(KeySpanIDTest, SetGetRemove) {
  base::ManualClock clock;
  auto t = NewTracer(1, "abc", 1, "", nullptr, clock);
  EXPECT_EQ(t->GetKeySpanID(42), "");
  t->SetKeySpanID(42, "00f067aa0ba902b7");
  EXPECT_EQ(t->GetKeySpanID(42), "00f067aa0ba902b7");
  t->RemoveKeySpanID(42);
  EXPECT_EQ(t->GetKeySpanID(42), "");
}

TEST(KeySpanIDTest, ConcurrentUse) {
  base::ManualClock clock;
  auto t = NewTracer(1, "abc", 1, "", nullptr, clock);
  std::vector<std::thread> threads;
  for (uint64_t w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < 500; ++i) {
        // Gives each thread its own range (0-499, 1000-1499, 2000-2499, 3000-3499), so a thread
        // must read back exactly what it just stored, whatever the others do.
        uint64_t key = w * 1000 + i;
        t->SetKeySpanID(key, std::to_string(key));
        EXPECT_EQ(t->GetKeySpanID(key), std::to_string(key));
        if (i % 2 == 0) t->RemoveKeySpanID(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Key 3001 is i = 1 of the last thread, odd and therefore kept; 3000 is i = 0 and was removed.
  EXPECT_EQ(t->GetKeySpanID(3001), "3001");
  EXPECT_EQ(t->GetKeySpanID(3000), "");
}

TEST(TraceManagerTest, SetGetEnd) {
  TraceManager m;
  base::ManualClock clock;
  auto t = NewTracer(1, "abc", 1, "", nullptr, clock);
  EXPECT_EQ(m.GetTrace("abc"), nullptr);
  m.SetTrace("abc", t);
  EXPECT_EQ(m.GetTrace("abc"), t);
  auto other = NewTracer(1, "abc", 1, "", nullptr, clock);
  // Setting an ID that is already present replaces its tracer. Ending it then removes the entry,
  // so the second EndTrace below reports an error and leaves "keep" alone.
  m.SetTrace("abc", other);
  EXPECT_EQ(m.GetTrace("abc"), other);
  EXPECT_FALSE(m.EndTrace("abc"));
  EXPECT_EQ(m.GetTrace("abc"), nullptr);

  m.SetTrace("keep", t);
  EXPECT_EQ(m.EndTrace("abc").message(), "trace with ID abc not found");
  EXPECT_EQ(m.GetTrace("keep"), t);
  EXPECT_EQ(&GlobalTraceManager(), &GlobalTraceManager());
}

TEST(FileExporterTest, CreatesWith0600AndAppendsOneLinePerCall) {
  // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/varnok-trace-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/trace.log";
  // With an empty umask the file gets exactly the mode that the exporter asks for; a umask such as
  // 077 would turn a wider mode into 0600 and hide the mistake.
  mode_t old = ::umask(0);
  FileExporter exporter(path);
  EXPECT_FALSE(exporter.Export("a\tb"));
  EXPECT_FALSE(exporter.Export("c"));
  ::umask(old);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a\tb\nc\n");

  // An existing file keeps its bits.
  ::chmod(path.c_str(), 0640);
  EXPECT_FALSE(exporter.Export("d"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

  EXPECT_FALSE(FileExporter("/dev/null").Export("discarded"));
  EXPECT_EQ(FileExporter(std::string(tmpl) + "/no/such").Export("x").message(),
            "open " + std::string(tmpl) + "/no/such: no such file or directory");
  fs::remove_all(tmpl);
}

// Overrides SendTrace alone and leaves StartTrace as inherited; the exporter's lines are expected
// to arrive here all the same. A line is recorded before `result` is returned, so refused lines
// count as sent too.
class FakeSender final : public TraceSender {
 public:
  Error SendTrace(const base::ContextPtr& ctx, std::string_view line) override {
    EXPECT_FALSE(ctx->Deadline().has_value());
    sent.emplace_back(line);
    return result;
  }
  std::vector<std::string> sent;
  Error result;
};

TEST(GRPCExporterTest, SendsEachLineWithoutDeadline) {
  auto sender = std::make_shared<FakeSender>();
  GRPCExporter exporter(sender);
  EXPECT_FALSE(exporter.Export("line one"));
  sender->result = Error("rpc error: code = Unavailable");
  EXPECT_EQ(exporter.Export("line two").message(), "rpc error: code = Unavailable");
  // The refused line appears once: the exporter passes the error back and does not retry.
  EXPECT_EQ(sender->sent, (std::vector<std::string>{"line one", "line two"}));
}

// A sender that only starts calls, as the session client's does.
class StartingSender final : public TraceSender {
 public:
  Error SendTrace(const base::ContextPtr&, std::string_view) override {
    // Marks the test as failed without stopping it, should a line take the waiting path.
    ADD_FAILURE() << "the exporter waited for a call";
    return {};
  }
  Error StartTrace(std::string_view trace_id, std::string_view line) override {
    // Builds strings from the views, so the records do not depend on the caller's buffers.
    started.emplace_back(trace_id, line);
    return result;
  }
  std::vector<std::pair<std::string, std::string>> started;
  Error result;
};

TEST(GRPCExporterTest, StartsEachLineAsALineOfItsTrace) {
  auto sender = std::make_shared<StartingSender>();
  auto tr = NewTracer(1, "4bf92f3577b34da6a3ce929d0e0e4736", 1, "cp", std::make_shared<GRPCExporter>(sender),
                      base::RealClock());
  Span span = tr->NewSpan("", "", "", "work");
  span.Start();
  // Set between the two calls so that Start succeeds and End is refused; both lines must still
  // have been offered.
  sender->result = Error("failed to send trace: 4096 lines are waiting already");
  span.End();
  ASSERT_EQ(sender->started.size(), 2u);
  for (const auto& [trace_id, line] : sender->started) {
    SCOPED_TRACE(line);
    EXPECT_EQ(trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
    // The ID handed over separately has to match the fourth field of the line itself.
    EXPECT_EQ(TraceIDOf(line), trace_id);
  }
}

// A line with fewer than four fields gives the same empty result as one whose fourth field is
// empty, so callers cannot tell the two apart.
TEST(TraceIDOfTest, FourthField) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"v1\tts\tclient\ttrace\tflags\trest", "trace"},
      {"v1\tts\tclient\ttrace", "trace"},
      {"v1\tts\tclient\t", ""},
      {"v1\tts\tclient", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(TraceIDOf(tc.line), tc.want);
  }
}

TEST(FormatTraceLineTest, RelayKeepsAnEmptyMessage) {
  TraceLineFields f;
  f.version = "v1";
  EXPECT_EQ(FormatTraceLine(f), "v1\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-");
  // Passing false affects field 14, the message, alone: it stays empty while the other empty
  // fields still become "-". The status is "-" in both lines, so the "OK" seen for spans is not
  // filled in by this function.
  EXPECT_EQ(FormatTraceLine(f, false), "v1\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t\t-\t-");
}

}  // namespace
}  // namespace varnok::tracer
