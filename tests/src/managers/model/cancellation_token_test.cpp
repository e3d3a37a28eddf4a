/*
 * Checks that cancelling spreads from a token to its descendants but not upwards, and that copies
 * share one cancelled state.
 */
#include "src/managers/model/cancellation_token.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken download;
  CancellationToken attempt = download.child();
  attempt.cancel();
  EXPECT_TRUE(attempt.is_cancelled());
  EXPECT_FALSE(download.is_cancelled());

  CancellationToken next = download.child();
  CancellationToken grandchild = next.child();
  download.cancel();
  EXPECT_TRUE(next.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child taken from an already cancelled parent starts out cancelled.
  EXPECT_TRUE(download.child().is_cancelled());
}

TEST(CancellationToken, ListenersRunOnceAndNotAfterTheirSubscriptionEnds) {
  CancellationToken token;
  int kept = 0;
  int dropped = 0;
  auto subscription = token.on_cancel([&] { ++kept; });
  // The subscription ends before the cancel, so this listener never runs.
  token.on_cancel([&] { ++dropped; }).reset();
  CancellationToken copy = token;
  copy.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // On a cancelled token the listener runs at once, inside on_cancel.
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace parlen
