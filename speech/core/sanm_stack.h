// The SAN-M encoder stacks shared by the sensevoice and funasr_nano families: the checked
// binding of one layer's thirteen tensors by name, of the whole encoder's layers and norms,
// and a stack of layers run in order with its first, middle and last outputs handed back
// for naming and dumping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/core/graph_helpers.h"
#include "speech/include/transcribe.h"

namespace transcribe {

// Binds "<prefix>.norm_attn.*", "<prefix>.attn.{qkv,out,fsmn}.*", "<prefix>.norm_ffn.*" and
// "<prefix>.ffn.{fc1,fc2}.*" with their types and shapes (input width `in`, layer width `d`,
// feed-forward width `ff`, FSMN kernel `kernel`). 0, or 4 after the lookup's message.
transcribe_status bind_sanm_layer(ggml_context* ctx, const std::string& prefix, int64_t in, int64_t d,
                                  int64_t ff, int64_t kernel, const char* family, SanmLayerWeights& out);

// `count` layers of width d named by the printf `format` with the layer index.
transcribe_status bind_sanm_stack(ggml_context* ctx, const char* format, int count, int64_t d, int64_t ff,
                                  int64_t kernel, const char* family, std::vector<SanmLayerWeights>& out);

// The SAN-M encoder both families carry: the first layer (input width to layer width), the
// main stack, its norm, the time-pooling stack and its norm.
struct SanmEncoderWeights {
  SanmLayerWeights encoders0;
  std::vector<SanmLayerWeights> encoders;
  ggml_tensor* after_norm_w = nullptr;
  ggml_tensor* after_norm_b = nullptr;
  std::vector<SanmLayerWeights> tp_encoders;
  ggml_tensor* tp_norm_w = nullptr;
  ggml_tensor* tp_norm_b = nullptr;
};

// Binds "enc.encoders0.0" (input width `in`), the main stack "enc.encoders.<i>" (which
// `n_blocks` counts with encoders0), "enc.after_norm.*", the time-pooling stack
// "enc.tp_encoders.<i>" of `tp_blocks` and "enc.tp_norm.*", widths as bind_sanm_layer's.
// 0, or 4 after the lookup's message.
transcribe_status bind_sanm_encoder(ggml_context* ctx, int64_t in, int64_t d, int64_t ff, int64_t kernel,
                                    int n_blocks, int tp_blocks, const char* family, SanmEncoderWeights& out);

enum class SanmTap { kFirst, kMiddle, kLast };

// Runs the layers in order. `tap` sees layer 0's output as kFirst, then layer count/2 as
// kMiddle and the last layer as kLast, each layer at most once (with two layers the last
// one is the middle one).
ggml_tensor* sanm_encoder_stack(ggml_context* ctx, ggml_tensor* x,
                                const std::vector<SanmLayerWeights>& layers, const SanmAttentionConfig& cfg,
                                const std::function<void(int index, SanmTap role, ggml_tensor* out)>& tap);

}  // namespace transcribe
