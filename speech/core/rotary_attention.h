// The rotary self-attention core of the encoders that rotate queries and keys by position
// (NeoX pairing) instead of adding relative-position scores. Builders only add nodes.
#pragma once

#include "ggml.h"

namespace transcribe {

// Rotates x [hd, heads, T, B] by the I32 positions [T], NeoX pairing over the whole head.
ggml_tensor* rope_neox(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int n_ctx_orig,
                       float theta);

// Scaled dot-product attention of q, k, v laid out [hd, heads, T, B], with an optional
// additive key mask [T_k, 1, 1, B]. Flash attention is used when asked and unmasked (the
// masked batch needs the explicit product). Returns the heads joined: [hd * heads, T, B].
ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                  ggml_tensor* mask, bool flash);

// Fills an allocated I32 positions tensor (as rope_neox reads) with 0, 1, ... in order.
void set_sequential_positions(ggml_tensor* positions);

}  // namespace transcribe
