/*
 * Derives the token rules from a request and prepares graphs for computing on the session. A
 * graph's tensors must be allocated, as schedule_graph does, before set_step_inputs or upload_mask
 * writes into them. Cross masks are built as 32-bit floats on the host and narrowed at upload when
 * the tensor is F16.
 */
#include "speech/models/whisper/run_support.h"

#include <algorithm>

#include "ggml-backend.h"
#include "speech/models/whisper/session.h"

namespace transcribe::whisper {

TokenChoiceRules token_rules_for(const WhisperHParams& hp, const WhisperRequest& req) {
  TokenChoiceRules rules;
  // The rules point into hp rather than copying its lists, so hp must outlive them.
  rules.suppress = &hp.suppress_tokens;
  rules.begin_suppress = &hp.begin_suppress_tokens;
  rules.want_ts = req.want_ts;
  rules.ids = TokenIds{hp.vocab_size, req.eot, req.ts_begin, req.no_timestamps_id};
  rules.initial_ts_index = req.initial_ts_index;
  return rules;
}

bool schedule_graph(WhisperSession& s, ggml_cgraph* graph) {
  // The scheduler holds one graph's allocation at a time; tensors of the graph scheduled before
  // must not be used after this.
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, graph);
}

void set_step_inputs(const WhisperStepGraph& step, const int32_t* tokens, const int32_t* positions,
                     const int64_t* cache_rows, const std::vector<ggml_fp16_t>& self_mask) {
  const size_t rows = static_cast<size_t>(step.batch);
  ggml_backend_tensor_set(step.token_id, tokens, 0, rows * sizeof(int32_t));
  ggml_backend_tensor_set(step.pos_id, positions, 0, rows * sizeof(int32_t));
  ggml_backend_tensor_set(step.kv_idx, cache_rows, 0, rows * sizeof(int64_t));
  ggml_backend_tensor_set(step.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
}

void fill_cross_mask(std::vector<float>& mask, int64_t C, int32_t rows, int32_t T) {
  mask.assign(static_cast<size_t>(C) * rows, -1e9f);
  for (int32_t r = 0; r < rows; ++r) {
    // With C = 4 and T = 3 each row becomes 0, 0, 0, -1e9. The bound keeps a T above C inside its
    // row.
    for (int64_t j = 0; j < std::min<int64_t>(T, C); ++j) mask[static_cast<size_t>(r * C + j)] = 0.0f;
  }
}

void upload_mask(ggml_tensor* mask, const std::vector<float>& values) {
  if (mask->type != GGML_TYPE_F16) {
    ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
    return;
  }
  std::vector<ggml_fp16_t> half(values.size());
  ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(half.size()));
  ggml_backend_tensor_set(mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
}

}  // namespace transcribe::whisper
