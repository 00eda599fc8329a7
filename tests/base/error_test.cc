/*
 * Exercises the error value that the rest of the code passes around: what an empty one means, how
 * Errorf keeps a cause reachable while adding text, how a kind or an errno is found through
 * wrappers, and how Result carries either a value or an error. Matching goes by identity along the
 * chain of causes, so the tests ask Is and compare messages only where the wording itself is the
 * point. One sentinel is shared by several tests as the common cause.
 */
#include "base/error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace varnok::base {
namespace {

const Error kSentinel = Error::Sentinel("varnok agent already running");

TEST(ErrorTest, EmptyIsNoError) {
  Error e;
  // An Error converts to true when it holds a failure, so a false value means success in all these
  // tests.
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

  Error twice = Errorf("start: {}", wrapped);
  EXPECT_TRUE(Is(twice, kSentinel));
  // Is walks the chain link by link, from twice to wrapped to kSentinel, so a middle link matches
  // as well as the innermost one.
  EXPECT_TRUE(Is(twice, wrapped));
}

// One table through every classifier: the kind is set where an error is
// made, survives wrapping, can be set again by a wrapper, and decides what
// counts against the peer. Texts decide nothing.
TEST(ErrorKindTest, ClassifiersOverOneTable) {
  struct Case {
    std::string name;
    Error err;
    ErrorKind kind;
    bool peer;
  };
  const Error local = Error::Path("open", "/stage/artifacts/1_s", ENOSPC);
  // In these rows the last column is false for no error, kCancelled and kLocal, and true for
  // kTransient, kPermanent and a real error of kUnknown kind. The row that wraps kCanceled as
  // kTransient therefore counts against the peer, although its cause alone would not.
  const std::vector<Case> cases = {
      {"no error", Error(), ErrorKind::kUnknown, false},
      {"plain", Error("rpc error: code = Unavailable desc = x"), ErrorKind::kUnknown, true},
      {"plain text of a cancellation", Error("context canceled"), ErrorKind::kUnknown, true},
      {"cancelled context", kCanceled, ErrorKind::kCancelled, false},
      {"wrapped cancelled context", Errorf("stream receive: {}", kCanceled), ErrorKind::kCancelled, false},
      {"passed deadline", kDeadlineExceeded, ErrorKind::kTransient, true},
      {"made transient", Error(ErrorKind::kTransient, "chunk timeout"), ErrorKind::kTransient, true},
      {"made permanent", Error(ErrorKind::kPermanent, "not found"), ErrorKind::kPermanent, true},
      {"errno of a file", local, ErrorKind::kLocal, false},
      {"wrapped errno", Errorf("cannot save: {}", local), ErrorKind::kLocal, false},
      {"errno of a refused connection", Error::FromErrno(ECONNREFUSED), ErrorKind::kTransient, true},
      {"errno ECANCELED", Error::FromErrno(ECANCELED), ErrorKind::kCancelled, false},
      {"reclassified by a wrapper", local.WithKind(ErrorKind::kPermanent), ErrorKind::kPermanent, true},
      {"outermost kind wins", Error(ErrorKind::kTransient, "retry", kCanceled), ErrorKind::kTransient, true},
      {"sentinel with a kind", Error::Sentinel(ErrorKind::kLocal, "disk full"), ErrorKind::kLocal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing each predicate with the expected kind also proves the other predicates false; for
    // kUnknown all four must be.
    EXPECT_EQ(KindOf(c.err), c.kind);
    EXPECT_EQ(IsCancelled(c.err), c.kind == ErrorKind::kCancelled);
    EXPECT_EQ(IsTransient(c.err), c.kind == ErrorKind::kTransient);
    EXPECT_EQ(IsPermanent(c.err), c.kind == ErrorKind::kPermanent);
    EXPECT_EQ(IsLocal(c.err), c.kind == ErrorKind::kLocal);
    EXPECT_EQ(IsPeerFailure(c.err), c.peer);
  }
  // Reclassifying keeps the text and the identity of what it wraps.
  Error again = local.WithKind(ErrorKind::kPermanent);
  EXPECT_EQ(again.message(), local.message());
  EXPECT_TRUE(Is(again, local));
  EXPECT_EQ(again.Errno(), ENOSPC);
  // Setting a kind on an empty error leaves it empty, so success cannot turn into a failure this
  // way.
  EXPECT_FALSE(Error().WithKind(ErrorKind::kLocal));
  EXPECT_EQ(ErrorKindName(ErrorKind::kCancelled), "cancelled");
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
  EXPECT_EQ(Errorf("load: {}", e).Errno(), ENOENT);
  // Zero stands for an error that carries no errno anywhere in its chain.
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
