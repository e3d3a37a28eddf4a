// Multi-head attention over queries, keys and values already split into heads, as the
// encoder-decoder decoders (the core's and whisper's) compute it, fused or in three products.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe {

// [d, rows] -> [hd, rows, H]: one matrix per head, a view.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t d, int32_t n_heads);

// Attention of q [hd, Tq, H(, B)] over k, v [hd, Tk, H(, B)] with an additive mask (or none),
// scaled by 1/sqrt(hd); [d, Tq * B] before the output projection. The fused form takes the mask
// in half precision and accumulates in single.
ggml_tensor* head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int32_t d, int32_t n_heads, bool use_flash);

}  // namespace transcribe
