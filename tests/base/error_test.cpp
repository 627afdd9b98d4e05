/*
 * Pins down how errors are built, wrapped, joined and searched, and how Result carries either a
 * value or an error. An Error converts to true when it holds a failure, so success reads as false.
 * Searches walk through the layers: sentinels match by identity, errno errors by number, and
 * payloads by type.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace corvane::base {
namespace {

const Error kSentinel = Error::New("sentinel");

struct Payload {
  int status;
};

TEST(Error, NoErrorIsFalsyAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.Is(kSentinel));
  EXPECT_TRUE(e.Is(Error{}));
}

TEST(Error, WrapKeepsIdentityThroughLayers) {
  Error e = Error::Wrap("outer", Error::Wrap("inner", kSentinel));
  EXPECT_EQ(e.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.Is(Error::New("sentinel")));  // same text, other identity
  // Two layers were added, so two Unwrap calls lead back to the sentinel itself.
  EXPECT_EQ(e.Unwrap().Unwrap(), kSentinel);
}

TEST(Error, ErrnoMatchesByValueAnywhere) {
  Error e = Errorf("listen udp: %w", Error::FromErrno(EADDRINUSE));
  EXPECT_EQ(e.Errno(), EADDRINUSE);
  EXPECT_TRUE(e.IsErrno(EADDRINUSE));
  EXPECT_TRUE(e.Is(Error::FromErrno(EADDRINUSE)));
  EXPECT_FALSE(e.Is(Error::FromErrno(EPERM)));
  EXPECT_EQ(e.Message(), "listen udp: Address already in use");
}

TEST(Error, JoinDropsNilsAndSearchesMembers) {
  EXPECT_FALSE(Error::Join({Error{}, Error{}}));
  Error j = Error::Join({Error::New("a"), Error{}, Error::Wrap("b", kSentinel)});
  EXPECT_EQ(j.Message(), "a\nb: sentinel");
  // Three errors went in and the empty one was dropped, leaving two members and a message of two
  // lines.
  EXPECT_EQ(j.Joined().size(), 2u);
  EXPECT_TRUE(j.Is(kSentinel));
}

TEST(Error, AsFindsPayloadInChain) {
  Error typed = Error::WithValue(Payload{409}, "conflict");
  Error e = Error::Wrap("enrol", typed);
  ASSERT_NE(e.As<Payload>(), nullptr);
  EXPECT_EQ(e.As<Payload>()->status, 409);
  // Asking for a type that the chain does not carry gives a null pointer, not a failure.
  EXPECT_EQ(e.As<int>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("x");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "x");
  EXPECT_EQ(bad.value_or(7), 7);
}

}  // namespace
}  // namespace corvane::base
