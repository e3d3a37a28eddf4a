#pragma once
// What a family's run says and leaves when it refuses a recording for the memory bound: the
// message naming the run and the limit, and no scheduler buffer allocated for it.

#include <gtest/gtest.h>

#include <string>

#include "ggml-backend.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/log_capture.h"

namespace speech_test {

inline void expect_memory_refusal_message(const LogCapture& log, const std::string& run, int limit_mib) {
  EXPECT_TRUE(log.contains(run + ": the compute graph needs ", TRANSCRIBE_LOG_ERROR));
  EXPECT_TRUE(log.contains("more than the " + std::to_string(limit_mib) +
                               " MiB it can hold. Split long audio into shorter segments (see "
                               "transcribe_capabilities.max_audio_ms).",
                           TRANSCRIBE_LOG_ERROR));
}

inline void expect_memory_refusal(const LogCapture& log, const std::string& run, int limit_mib,
                                  ggml_backend_sched_t sched) {
  expect_memory_refusal_message(log, run, limit_mib);
  ASSERT_NE(sched, nullptr);
  EXPECT_EQ(ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, 0)), 0u);
}

}  // namespace speech_test
