/*
 * Drives run_batch_collect with small lambdas that write a result into the session's own fields,
 * and checks that the helper gathers those into batch_results with the lambda's status and an even
 * share of the batch's common times.
 */
#include "speech/core/session_batch.h"

#include <gtest/gtest.h>

namespace transcribe {
namespace {

TEST(RunBatchCollectTest, CollectsEveryUtteranceWithSharedTimes) {
  transcribe_session session;
  const std::vector<float> data = {0, 1, 10, 11, 20, 21};
  std::vector<float> seen;
  // Utterance i starts at data[i * 2], so the first samples seen are 0, 10 and 20. The shared
  // times split three ways: 300 / 3 = 100 encode and 90 / 3 = 30 frontend.
  const transcribe_status status =
      run_batch_collect(&session, 3, data.data(), 2, 300, 90, [&](int i, const float* slice) {
        seen.push_back(slice[0]);
        session.text = "utterance " + std::to_string(i);
        session.valid = true;
        session.decode_us = 5 + i;
        return i == 1 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
      });
  // Utterance 1 fails, yet the batch succeeds: the error stays in that utterance's record.
  EXPECT_EQ(status, TRANSCRIBE_OK);
  EXPECT_EQ(seen, (std::vector<float>{0, 10, 20}));
  ASSERT_EQ(session.batch_results.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const UtteranceResult& r = session.batch_results[i];
    EXPECT_EQ(r.text, "utterance " + std::to_string(i));
    EXPECT_EQ(r.status, i == 1 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK);
    EXPECT_EQ(r.frontend_us, 30);
    EXPECT_EQ(r.encode_us, 100);
    EXPECT_EQ(r.decode_us, 5 + i);
  }
}

TEST(RunBatchCollectTest, AbortStopsBeforeTheNextUtterance) {
  transcribe_session session;
  int asked = 0;
  session.abort_user_data = &asked;
  // True on the second call, so utterance 0 runs and utterance 1 never starts.
  session.abort_callback = [](void* user) { return ++*static_cast<int*>(user) == 2; };
  const transcribe_status status =
      run_batch_collect(&session, 3, nullptr, 0, 0, 0, [](int, const float*) { return TRANSCRIBE_OK; });
  EXPECT_EQ(status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session.aborted);
  EXPECT_EQ(session.batch_results.size(), 1u);
}

}  // namespace
}  // namespace transcribe
