// Small pieces both whisper runs share: the abort check between steps, the token rules
// of a request, scheduling a graph on the session, and the inputs of a step graph.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "speech/core/session_graph.h"
#include "speech/include/transcribe.h"
#include "speech/models/whisper/graphs.h"
#include "speech/models/whisper/hparams.h"
#include "speech/models/whisper/request.h"
#include "speech/models/whisper/token_rules.h"

struct ggml_cgraph;

namespace transcribe::whisper {

struct WhisperSession;

// The suppression and timestamp rules of one request.
TokenChoiceRules token_rules_for(const WhisperHParams& hp, const WhisperRequest& req);

// Resets the session's scheduler and allocates the graph on it.
bool schedule_graph(WhisperSession& s, ggml_cgraph* graph);

// Uploads one step's inputs, one entry per batch row: tokens, positions, the cache row
// each row writes, and the whole self-attention mask.
void set_step_inputs(const WhisperStepGraph& step, const int32_t* tokens, const int32_t* positions,
                     const int64_t* cache_rows, const std::vector<ggml_fp16_t>& self_mask);

// Additive cross mask of `rows` rows over C cache rows: the first T open.
void fill_cross_mask(std::vector<float>& mask, int64_t C, int32_t rows, int32_t T);

// Uploads additive mask values into `mask` in its own type (F32, or F16 for the step graph).
void upload_mask(ggml_tensor* mask, const std::vector<float>& values);

}  // namespace transcribe::whisper
