// Pieces shared by the whole-clip and the streaming encoder graphs: the causal
// convolutions, the attention over prepared keys and values, the rest of a layer around
// it, and the final norm with the projector.
#pragma once

#include <cstdint>

#include "speech/models/voxtral_realtime/hparams.h"
#include "speech/models/voxtral_realtime/weights.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::voxtral_realtime::enc {

// Convolution without padding over time, bias per channel, exact GELU: x [T, C_in, B].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride);

// The pre-attention half of a layer: normed input projected to q, k, v, each
// [head_dim, n_heads, T, B], q and k rotated at `positions`.
struct Projected {
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
};
Projected project_qkv(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const HParams& hp,
                      ggml_tensor* positions);

// Scaled attention of q [hd, nh, Tq, B] over keys and values [hd, Tk, nh, B] under the F16
// mask [Tk, Tq]; the heads merged back: [A, Tq, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HParams& hp, bool use_flash);

// Output projection and residual, then the gated feed-forward and its residual.
ggml_tensor* finish_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attention, const EncoderLayer& l,
                          const HParams& hp);

// RMS norm with the final weight: [D, T, B].
ggml_tensor* final_norm(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp);

// Groups downsample_factor frames (first frame first) into n_audio tokens of
// input_dim values and applies the two projector layers: [H, n_audio, B].
ggml_tensor* project(ggml_context* ctx, ggml_tensor* enc, const Weights& w, const HParams& hp,
                     int64_t n_audio);

}  // namespace transcribe::voxtral_realtime::enc
