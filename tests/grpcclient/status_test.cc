/*
 * Builds RPC status errors and checks that code and text can be read back, also through a wrapping
 * error, and that one particular Internal error is told apart from similar ones.
 */
#include "grpcclient/status.h"

#include <gtest/gtest.h>

namespace varnok::grpcclient {
namespace {

TEST(StatusTest, TextAndCodeSurviveWrapping) {
  base::Error err = StatusError(kCodeUnavailable, "connection refused");
  EXPECT_EQ(err.message(), "rpc error: code = Unavailable desc = connection refused");
  base::Error wrapped = base::Errorf("failed to send trace: {}", err);
  EXPECT_EQ(StatusCode(wrapped), kCodeUnavailable);
  EXPECT_TRUE(base::Is(wrapped, StatusSentinel(kCodeUnavailable)));
  // Code 0 means OK, so the result is an empty error that tests false, whatever the text.
  EXPECT_FALSE(StatusError(0, "fine"));
  EXPECT_EQ(StatusCode(base::Error("plain")), std::nullopt);
}

// Both conditions must hold: the Internal code and the text, which may stand anywhere in the
// message. The same text under Unavailable or in a plain error does not count.
TEST(StatusTest, NoResponseCardinalityViolation) {
  const std::string text = "cardinality violation: received no response message from non-server-streaming RPC";
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"internal with the text", StatusError(kCodeInternal, text), true},
      {"internal with the text inside", StatusError(kCodeInternal, "grpc: " + text + "!"), true},
      {"other code", StatusError(kCodeUnavailable, text), false},
      {"internal, other text", StatusError(kCodeInternal, "boom"), false},
      {"not a status", base::Error(text), false},
      {"no error", base::Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isNoResponseCardinalityViolation(c.err), c.want);
  }
}

}  // namespace
}  // namespace varnok::grpcclient
