/*
 * Checks the JSON log lines by replacing the logger's process-wide output, clock and level. The
 * fixture collects lines in memory and counts fatal events through a hook, so a fatal event can be
 * tested without ending the process. An event is built by chained calls and becomes one line when
 * Msg or Msgf closes the chain. The death test uses no fixture, because there the real exit is
 * wanted.
 */
#include "base/log.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace varnok::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    SetClock(&clock_);
    SetLevel(Level::kInfo);
    SetOutput([this](std::string_view line) { lines_.emplace_back(line); }, [this] { ++fatals_; });
  }
  void TearDown() override {
    // The logger still holds a callback and a clock that point into this fixture, so both are
    // taken away before the members are destroyed.
    SetOutput({});
    SetClock(nullptr);
    SetLevel(Level::kInfo);
  }

  base::ManualClock clock_;
  std::vector<std::string> lines_;
  int fatals_ = 0;
};

TEST_F(LogTest, KeysInOrderLevelFieldsTimeMessage) {
  Error().Str("path", "/x").Int("n", -3).Err(base::Error("boom")).Msgf("failed {}", 1);
  ASSERT_EQ(lines_.size(), 1u);
  std::string want = "{\"level\":\"error\",\"path\":\"/x\",\"n\":-3,\"error\":\"boom\",\"time\":\"" +
                     base::FormatRFC3339(clock_.Now()) + "\",\"message\":\"failed 1\"}\n";
  EXPECT_EQ(lines_[0], want);
}

TEST_F(LogTest, EventsBelowTheLevelAreDropped) {
  Debug().Msg("hidden");
  Trace().Msg("hidden");
  Info().Msg("shown");
  SetLevel(Level::kDebug);
  Debug().Msg("now shown");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].find("\"level\":\"debug\""), std::string::npos);
}

TEST_F(LogTest, EmptyErrorAddsNoField) {
  Warn().Err(base::Error()).Msg("m");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].find("error"), std::string::npos);
}

TEST_F(LogTest, TypedFields) {
  Info()
      .Float("f", 0.15)
      .Bool("b", true)
      .Uint("u", 18446744073709551615ull)
      .Dur("d", std::chrono::seconds(90))
      .RawJSON("j", "[1,2]")
      .Msg("x");
  auto j = nlohmann::json::parse(lines_.at(0));
  EXPECT_EQ(j["f"], 0.15);
  EXPECT_EQ(j["b"], true);
  EXPECT_EQ(j["u"], 18446744073709551615ull);
  EXPECT_EQ(j["d"], "1m30s");
  EXPECT_EQ(j["j"], nlohmann::json::array({1, 2}));
}

TEST_F(LogTest, FatalWritesItsLineThenExits) {
  Fatal().Msg("cannot go on");
  EXPECT_EQ(fatals_, 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("\"level\":\"fatal\""), std::string::npos);
}

TEST_F(LogTest, AnyBytesGiveValidJSON) {
  Info().Str("k\"ey", std::string("\xff\x00\x1f", 3)).Msg("m\n\t\"");
  auto j = nlohmann::json::parse(lines_.at(0));
  EXPECT_EQ(j["message"], "m\n\t\"");
  // The byte 0xff is not valid UTF-8 and turns into the three-byte replacement character, while
  // NUL and 0x1f survive as escapes: three bytes in, five out.
  EXPECT_EQ(j["k\"ey"].get<std::string>(), std::string("\xef\xbf\xbd\0\x1f", 5));
}

TEST_F(LogTest, LinesStayWholeUnderManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info().Int("t", t).Int("i", i).Msg(std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 200 events each give 1600 lines. The fixture's callback appends without a lock,
  // so the count also relies on the logger calling it from one thread at a time.
  ASSERT_EQ(lines_.size(), 1600u);
  for (const auto& l : lines_) {
    ASSERT_EQ(l.back(), '\n');
    EXPECT_TRUE(nlohmann::json::accept(l)) << l;
  }
}

TEST(LogDeathTest, FatalExitsWithCodeOne) {
  EXPECT_EXIT(Fatal().Msg("bye"), ::testing::ExitedWithCode(1), "\"level\":\"fatal\"");
}

}  // namespace
}  // namespace varnok::log
