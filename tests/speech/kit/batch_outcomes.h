// What one run or one batched run of a session leaves behind, in a form two runs can be
// compared by: the batched path against one-by-one runs of the same utterances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_session.h"

namespace speech_test {

struct RunOutcome {
  int32_t status;
  std::string text;
  std::string raw;
  std::string language;
  size_t segments;
  int64_t end_ms;  // end of the first segment; -1 without segments
  bool operator==(const RunOutcome&) const = default;
};

// Runs `audio` as one batch through the family's batched entry point of `session`, empty
// utterances as null sample pointers; the call's status, the utterances' results left in the
// session's batch_results.
int32_t run_batch(transcribe_session* session, const std::vector<std::vector<float>>& audio,
                  const transcribe_run_params* rp = nullptr);

// A loaded model with one session, run utterance by utterance or as one batch through the
// family's batched entry point.
class BatchSession : public LoadedSession {
 public:
  BatchSession(const std::function<bool(const std::string& path)>& write, int32_t n_ctx)
      : LoadedSession(write, {{}, n_ctx}) {}

  RunOutcome single(const std::vector<float>& audio, const transcribe_run_params* rp = nullptr);
  // Empty utterances go in as null sample pointers.
  std::vector<RunOutcome> batch(const std::vector<std::vector<float>>& audio, int32_t& status,
                                const transcribe_run_params* rp = nullptr);
};

// A family's batch session: its fixture `m` written and loaded, its session typed.
template <class Session>
class TypedBatchSession : public BatchSession {
 public:
  template <class Tiny>
  explicit TypedBatchSession(const Tiny& m, int32_t n_ctx = 0) : BatchSession(fixture_writer(m), n_ctx) {}
  Session& session() { return *static_cast<Session*>(raw_session()); }
};

// Runs every utterance alone, then all of them as one batch with the same run parameters, and
// expects the batch to succeed with the one-by-one outcomes; the batch's outcomes.
std::vector<RunOutcome> expect_batch_of_single_runs(BatchSession& b,
                                                    const std::vector<std::vector<float>>& audio,
                                                    const transcribe_run_params* rp = nullptr);

}  // namespace speech_test
