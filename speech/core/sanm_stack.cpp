/*
 * Binds SAN-M encoder tensors by name into weight records and adds the layers that use them to a
 * graph. Encoder binding goes through stack binding, and both end in the same per-layer lookup, so
 * names and shapes are defined in one place. The first layer or norm group that fails ends the
 * binding, and the output record may then be partly filled. Running a stack applies its layers
 * only; the norms bound beside the stacks are left to the caller.
 */
#include "speech/core/sanm_stack.h"

#include <cstdio>

#include "speech/core/gguf_load.h"

namespace transcribe {

transcribe_status bind_sanm_layer(ggml_context* ctx, const std::string& p, int64_t in, int64_t d, int64_t ff,
                                  int64_t kernel, const char* family, SanmLayerWeights& w) {
  // The lookup remembers a failure in `ok`, so the tensors are requested in a row and the result
  // is tested once at the end.
  TensorLookup t{ctx, family};
  w.norm1_w = t.get(p + ".norm_attn.weight", kF32Types, {in});
  w.norm1_b = t.get(p + ".norm_attn.bias", kF32Types, {in});
  // Query, key and value share one matrix, hence the output width 3 * d: 1536 for d = 512. Only
  // this matrix and the first norm see the input width `in`.
  w.qkv_w = t.get(p + ".attn.qkv.weight", kMatrixTypes, {in, 3 * d});
  w.qkv_b = t.get(p + ".attn.qkv.bias", kF32Types, {3 * d});
  w.out_w = t.get(p + ".attn.out.weight", kMatrixTypes, {d, d});
  w.out_b = t.get(p + ".attn.out.bias", kF32Types, {d});
  w.fsmn_w = t.get(p + ".attn.fsmn.weight", kConvTypes, {kernel, 1, d});
  w.norm2_w = t.get(p + ".norm_ffn.weight", kF32Types, {d});
  w.norm2_b = t.get(p + ".norm_ffn.bias", kF32Types, {d});
  w.ffn_w1 = t.get(p + ".ffn.fc1.weight", kMatrixTypes, {d, ff});
  w.ffn_b1 = t.get(p + ".ffn.fc1.bias", kF32Types, {ff});
  w.ffn_w2 = t.get(p + ".ffn.fc2.weight", kMatrixTypes, {ff, d});
  w.ffn_b2 = t.get(p + ".ffn.fc2.bias", kF32Types, {d});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status bind_sanm_stack(ggml_context* ctx, const char* format, int count, int64_t d, int64_t ff,
                                  int64_t kernel, const char* family, std::vector<SanmLayerWeights>& out) {
  // A zero or negative count gives an empty stack and success.
  out.assign(static_cast<size_t>(count > 0 ? count : 0), {});
  char prefix[64];
  for (int i = 0; i < count; ++i) {
    // `format` must hold exactly one int conversion, and the finished prefix has to fit 64 bytes,
    // or it is cut and names the wrong tensors.
    std::snprintf(prefix, sizeof prefix, format, i);
    TRANSCRIBE_TRY(bind_sanm_layer(ctx, prefix, d, d, ff, kernel, family, out[static_cast<size_t>(i)]));
  }
  return TRANSCRIBE_OK;
}

transcribe_status bind_sanm_encoder(ggml_context* ctx, int64_t in, int64_t d, int64_t ff, int64_t kernel,
                                    int n_blocks, int tp_blocks, const char* family,
                                    SanmEncoderWeights& out) {
  TRANSCRIBE_TRY(bind_sanm_layer(ctx, "enc.encoders0.0", in, d, ff, kernel, family, out.encoders0));
  // The first layer is counted in `n_blocks` but stored apart: 50 blocks give enc.encoders.0 to
  // enc.encoders.48 here.
  TRANSCRIBE_TRY(bind_sanm_stack(ctx, "enc.encoders.%d", n_blocks - 1, d, ff, kernel, family, out.encoders));
  TensorLookup t{ctx, family};
  out.after_norm_w = t.get("enc.after_norm.weight", kF32Types, {d});
  out.after_norm_b = t.get("enc.after_norm.bias", kF32Types, {d});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  TRANSCRIBE_TRY(
      bind_sanm_stack(ctx, "enc.tp_encoders.%d", tp_blocks, d, ff, kernel, family, out.tp_encoders));
  out.tp_norm_w = t.get("enc.tp_norm.weight", kF32Types, {d});
  out.tp_norm_b = t.get("enc.tp_norm.bias", kF32Types, {d});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

ggml_tensor* sanm_encoder_stack(ggml_context* ctx, ggml_tensor* x,
                                const std::vector<SanmLayerWeights>& layers, const SanmAttentionConfig& cfg,
                                const std::function<void(int index, SanmTap role, ggml_tensor* out)>& tap) {
  const int count = static_cast<int>(layers.size());
  for (int i = 0; i < count; ++i) {
    x = sanm_encoder_layer(ctx, x, layers[static_cast<size_t>(i)], cfg);
    if (!tap) continue;
    // Five layers tap 0, 2 and 4. A single layer is reported as the first only.
    if (i == 0) {
      tap(i, SanmTap::kFirst, x);
    } else if (i == count / 2) {
      tap(i, SanmTap::kMiddle, x);
    } else if (i == count - 1) {
      tap(i, SanmTap::kLast, x);
    }
  }
  return x;
}

}  // namespace transcribe
