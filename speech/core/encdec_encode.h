// The encoder pass of the conformer encoder-decoder families (canary, cohere-asr): the
// family's graph over band-major features in the session's compute context, its positional
// table, the compute and the output copied to the host. Each family words the failures of
// its single run and of its batched run's encoder in its own texts.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/encdec_kv_cache.h"
#include "speech/core/encdec_session.h"
#include "speech/include/transcribe.h"

struct ggml_context;

namespace transcribe::encdec {

// What the pass's failures say in one of the family's runs.
struct EncoderRunTexts {
  const char* who = "";  // the memory check's, and "<who>: encoder graph allocation failed"
  transcribe_status context_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const char* context_oom = "";             // the whole message
  const char* scheduler_failure = nullptr;  // the whole message; null: refused quietly
  const char* compute_failure = nullptr;    // followed by " (<ggml status>)"; null: refused quietly
};

// A family's texts: its single run's, which also dumps the taps and names a degenerate output
// as "<family> run: encoder output has degenerate shape", and its batched run's.
struct EncoderTexts {
  const char* family = "";
  EncoderRunTexts single;
  EncoderRunTexts batch;
};

// A family's encoder graph builder, and the taps its single run dumps once the inputs are
// set and once the graph has computed (either may be null).
template <class Graph, class Weights, class HParams>
struct EncoderPass {
  Graph (*build)(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames, int kv_cast,
                 bool use_flash, const char* backend_name) = nullptr;
  void (*dump_inputs)(const Graph& g) = nullptr;
  void (*dump_outputs)(const Graph& g) = nullptr;
};

// The pass over a built graph (see encode_features); `build` makes it in s.graph_ctx.
transcribe_status compute_encoder(EncDecSession& s, const BackendSelection& selection,
                                  const EncoderTexts& texts, bool single, const float* features,
                                  const std::function<ConformerEncoderGraph*()>& build,
                                  const std::function<void(bool computed)>& dump, std::vector<float>& out,
                                  int32_t& T_enc, int64_t& encode_us);

// The encoder of `m` over `n_frames` band-major feature frames: [D, T_enc] to `out`, the
// compute time added to `encode_us`; the single run's texts and taps when `single`.
template <class Model, class Graph, class Weights, class HParams>
transcribe_status encode_features(EncDecSession& s, const Model& m,
                                  const EncoderPass<Graph, Weights, HParams>& pass, const EncoderTexts& texts,
                                  bool single, const float* features, int32_t n_frames,
                                  std::vector<float>& out, int32_t& T_enc, int64_t& encode_us) {
  if (n_frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Graph g;
  const auto build = [&]() -> ConformerEncoderGraph* {
    g = pass.build(s.graph_ctx, m.weights, m.hparams, n_frames, kv_cast_for_flash(s.flash_attn),
                   s.use_flash_encoder, m.backend_name.c_str());
    return &g;
  };
  const auto dump = [&](bool computed) {
    void (*taps)(const Graph&) = computed ? pass.dump_outputs : pass.dump_inputs;
    if (taps != nullptr) taps(g);
  };
  return compute_encoder(s, m.selection, texts, single, features, build, dump, out, T_enc, encode_us);
}

}  // namespace transcribe::encdec
