// The SAN-M encoder stacks shared by the sensevoice and funasr_nano families: the checked
// binding of one layer's thirteen tensors by name, and a stack of layers run in order with
// its first, middle and last outputs handed back for naming and dumping.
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

enum class SanmTap { kFirst, kMiddle, kLast };

// Runs the layers in order. `tap` sees layer 0's output as kFirst, then layer count/2 as
// kMiddle and the last layer as kLast, each layer at most once (with two layers the last
// one is the middle one).
ggml_tensor* sanm_encoder_stack(ggml_context* ctx, ggml_tensor* x,
                                const std::vector<SanmLayerWeights>& layers, const SanmAttentionConfig& cfg,
                                const std::function<void(int index, SanmTap role, ggml_tensor* out)>& tap);

}  // namespace transcribe
