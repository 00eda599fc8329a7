/*
 * Exercises the error value: emptiness, formatting that wraps a cause, matching along a chain of
 * causes, errno lookup and the value-or-error result. One shared sentinel serves as the root
 * cause, so a match by identity can be told from a match by text.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

const Error kSentinel = Error::Sentinel("varnok agent already running");

TEST(ErrorTest, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kSentinel));
}

TEST(ErrorTest, WrappingKeepsCauseAndRendersItsText) {
  Error wrapped = Errorf("error reading pid file: {}", kSentinel);
  EXPECT_EQ(wrapped.message(), "error reading pid file: varnok agent already running");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_EQ(wrapped.Unwrap(), kSentinel);

  // Two levels of wrapping make the match walk down the chain, past the direct cause.
  Error twice = Errorf("start: {}", wrapped);
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_TRUE(Is(twice, wrapped));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  Error same_text("varnok agent already running");
  EXPECT_FALSE(Is(same_text, kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
}

TEST(ErrorTest, FormattingWithoutErrorArgumentsWrapsNothing) {
  Error e = Errorf("pid {} is invalid: must be between 0 and {}", -5, 2147483647);
  EXPECT_EQ(e.message(), "pid -5 is invalid: must be between 0 and 2147483647");
  EXPECT_FALSE(e.Unwrap());
}

TEST(ErrorTest, PathErrorsCarryErrno) {
  Error e = Error::Path("open", "/missing", ENOENT);
  EXPECT_EQ(e.message(), "open /missing: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  // The formatting call is given no errno itself, so the number has to come from the wrapped path
  // error.
  EXPECT_EQ(Errorf("load: {}", e).Errno(), ENOENT);
  // Zero means that no errno is attached.
  EXPECT_EQ(Error("plain").Errno(), 0);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Err(kSentinel);
    return 7;
  };
  EXPECT_EQ(*f(false), 7);
  EXPECT_TRUE(Is(f(true).error(), kSentinel));
}

}  // namespace
}  // namespace varnok::base
