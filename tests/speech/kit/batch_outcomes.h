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

}  // namespace speech_test
