/*
 * These tests build short chains of errors and check what survives wrapping: identity, message,
 * remote code and text, and kind. Lookups are made on the outer error, so they have to walk the
 * causes to succeed.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace tarvex::base {
namespace {

TEST(ErrorTest, WrappingKeepsCauseRecognisable) {
  const Error sentinel("unsupported protocol version");
  Error wrapped = Error::Wrap("unsupported protocol version: got 2, want 1", sentinel);
  Error outer = Error::Context("connect", wrapped);
  // Context puts its prefix before the message of its direct cause only; the sentinel's text
  // appears once because the middle message was written out in full.
  EXPECT_EQ(outer.message(), "connect: unsupported protocol version: got 2, want 1");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_TRUE(outer.Is(wrapped));
  // Identity, not text, decides.
  EXPECT_FALSE(outer.Is(Error("unsupported protocol version")));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), wrapped.message());
}

TEST(ErrorTest, CancellationErrorsAreFixedValues) {
  EXPECT_EQ(Canceled().message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().message(), "context deadline exceeded");
  EXPECT_TRUE(IsCancellation(Error::Context("read", Canceled())));
  EXPECT_TRUE(IsCancellation(DeadlineExceeded()));
  // The text is the same, but this error has a Rep of its own and so is not the fixed value.
  EXPECT_FALSE(IsCancellation(Error("context canceled")));
}

TEST(ErrorTest, ARemoteErrorKeepsItsCodeThroughWrapping) {
  const Error remote = Error::Remote("not_found", "no task t-1: gone");
  EXPECT_EQ(remote.message(), "not_found: no task t-1: gone");
  const Error outer = Error::Context("update task", remote);
  EXPECT_EQ(outer.remote_code(), "not_found");
  EXPECT_EQ(outer.remote_text(), "no task t-1: gone");
  // A text that only looks like one has no code.
  const Error local("not_found: no task");
  EXPECT_EQ(local.remote_code(), "");
  // With no remote error in the chain, the whole message is returned.
  EXPECT_EQ(local.remote_text(), "not_found: no task");
}

TEST(ErrorTest, KindIsTheNearestThroughWrapping) {
  const Error reset(ErrorKind::kNetwork, "Connection reset by peer");
  EXPECT_EQ(reset.kind(), ErrorKind::kNetwork);
  EXPECT_EQ(Error::Context("read", reset).kind(), ErrorKind::kNetwork);
  EXPECT_EQ(Error::Wrap("gave up", Error(ErrorKind::kTimeout, "slow")).kind(), ErrorKind::kTimeout);
  EXPECT_EQ(Error::Context("update task", Error::Remote("not_found", "gone")).kind(), ErrorKind::kRemote);
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kOther);
  // The walk reaches the end of the chain without finding a kind, which gives kOther.
  EXPECT_EQ(Error::Context("read", Error("plain")).kind(), ErrorKind::kOther);
}

}  // namespace
}  // namespace tarvex::base
