// The rotary decoder (speech/core/encdec_blocks.h) over n tokens of one utterance at once:
// the prompt's first pass and the per-token decode of CPU-class backends, writing each
// token's keys and values at its position in the cache.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/encdec_blocks_step.h"

namespace transcribe::rotary_encdec {

struct RotaryDecoderGraph {
  ggml_tensor* token_ids = nullptr;    // I32 [n_tokens]
  ggml_tensor* pos_ids = nullptr;      // I32 [n_tokens]
  ggml_tensor* causal_mask = nullptr;  // F32 [n_kv, n_tokens], only when n_tokens >= 2
  ggml_tensor* output = nullptr;       // log-probabilities [V, n], or raw logits with the argmax
  ggml_tensor* argmax = nullptr;       // I32 [1] "dec.argmax"
  // The taps of the first pass (n_past 0); null on later passes.
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Which block outputs a first pass names "dec.block.<l>.out" and keeps for the dump: every
// one when null (then named on every pass), else those the predicate selects.
using BlockTapFilter = bool (*)(int layer, int n_layers);

// n_tokens tokens after n_past cached ones over T_enc cross frames; `decoder.shape` is the
// attention the caller chose. With `want_argmax` the output is the raw logits and the argmax
// of the last row is added; otherwise log-probabilities. The graph is null, after
// "<family> decoder_kv: ..." is logged, when the arguments or the cache do not fit.
RotaryDecoderGraph build_rotary_decoder_graph(ggml_context* ctx, const RotaryDecoder& decoder,
                                              const KvCache& cache, int32_t n_tokens, int32_t n_past,
                                              int32_t T_enc, bool want_argmax, BlockTapFilter taps);

}  // namespace transcribe::rotary_encdec
