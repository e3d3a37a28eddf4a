// What a run of a family that gives its whole text over the whole audio leaves in the
// session, for the families' run tests.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace speech_test {

// One segment of `text` from 0 to `t1_ms`, no token list, valid and not cut.
template <class Session>
void expect_whole_text_session(const Session& s, const std::string& text, int64_t t1_ms) {
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.segments[0].text, text);
  EXPECT_EQ(s.segments[0].t0_ms, 0);
  EXPECT_EQ(s.segments[0].t1_ms, t1_ms);
  EXPECT_TRUE(s.tokens.empty());
  EXPECT_TRUE(s.valid);
  EXPECT_FALSE(s.truncated);
}

}  // namespace speech_test
