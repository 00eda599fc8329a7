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

// Every code's kind, as the retry loop, the breaker and the health monitor
// read it, also once the status error is wrapped.
TEST(StatusTest, EveryCodeHasItsKind) {
  using K = base::ErrorKind;
  const struct {
    int code;
    K kind;
  } cases[] = {{1, K::kCancelled},  {2, K::kTransient},  {3, K::kPermanent},  {4, K::kTransient},
               {5, K::kPermanent},  {6, K::kPermanent},  {7, K::kPermanent},  {8, K::kTransient},
               {9, K::kPermanent},  {10, K::kTransient}, {11, K::kPermanent}, {12, K::kPermanent},
               {13, K::kTransient}, {14, K::kTransient}, {15, K::kPermanent}, {16, K::kPermanent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(CodeName(c.code));
    EXPECT_EQ(StatusKind(c.code), c.kind);
    base::Error err = base::Errorf("fetch: {}", StatusError(c.code, "x"));
    EXPECT_EQ(base::KindOf(err), c.kind);
    EXPECT_EQ(base::IsPeerFailure(err), c.kind != K::kCancelled);
  }
  EXPECT_EQ(StatusKind(0), K::kUnknown);
  EXPECT_EQ(StatusKind(17), K::kUnknown);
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
