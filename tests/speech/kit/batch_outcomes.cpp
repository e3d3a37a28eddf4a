#include "tests/speech/kit/batch_outcomes.h"

#include "speech/core/model.h"

namespace speech_test {

RunOutcome BatchSession::single(const std::vector<float>& audio, const transcribe_run_params* rp) {
  transcribe_session* s = raw_session();
  const int32_t st = transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), rp);
  return {st,          transcribe_full_text(s), transcribe_raw_text(s),
          s->language, s->segments.size(),      s->segments.empty() ? -1 : s->segments[0].t1_ms};
}

std::vector<RunOutcome> BatchSession::batch(const std::vector<std::vector<float>>& audio, int32_t& status,
                                            const transcribe_run_params* rp) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& a : audio) {
    ptrs.push_back(a.empty() ? nullptr : a.data());
    counts.push_back(static_cast<int32_t>(a.size()));
  }
  transcribe_session* s = raw_session();
  s->batch_results.clear();
  status = raw_model()->ops->run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(audio.size()), rp);
  std::vector<RunOutcome> out;
  for (const auto& r : s->batch_results)
    out.push_back({r.status, r.text, r.raw_text, r.language, r.segments.size(),
                   r.segments.empty() ? -1 : r.segments[0].t1_ms});
  return out;
}

}  // namespace speech_test
