#pragma once
// What a family's run says and leaves when it refuses a recording for the memory bound: the
// message naming the run and the limit, and no scheduler buffer allocated for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/scoped_env.h"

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

using FamilyRun = transcribe_status (*)(transcribe_session*, const float*, int32_t,
                                        const transcribe_run_params*);

// Under a bound of `limit_mib` MiB: the family's `run` refuses `recording` as above, its message
// naming `run_name`, and the session still transcribes `piece` under the same bound.
inline void expect_refused_beyond_bound(transcribe_session* session, FamilyRun run,
                                        const std::string& run_name, int limit_mib,
                                        const std::vector<float>& recording, const std::vector<float>& piece,
                                        const transcribe_run_params* params = nullptr) {
  const ScopedEnv limit("TRANSCRIBE_MEMORY_LIMIT_MB", std::to_string(limit_mib).c_str());
  LogCapture log;
  EXPECT_EQ(run(session, recording.data(), static_cast<int32_t>(recording.size()), params),
            TRANSCRIBE_ERR_OUT_OF_MEMORY);
  expect_memory_refusal(log, run_name, limit_mib, session->sched);
  EXPECT_EQ(transcribe_run(session, piece.data(), static_cast<int32_t>(piece.size()), params), TRANSCRIBE_OK);
}

}  // namespace speech_test
