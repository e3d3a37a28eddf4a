#include "speech/models/cohere/graphs.h"

#include <cstdio>
#include <cstring>

#include "speech/core/block_support.h"
#include "speech/core/conformer.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/include/transcribe.h"

namespace transcribe::cohere {
namespace {

bool contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

}  // namespace

bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D,
                   int32_t n_layers, int kv_type) {
  return encdec::kv_cache_init_logged(cache, backend, n_ctx, T_enc, D, n_layers, kv_type, "cohere",
                                      " (only F16/F32)");
}

CohereEncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                       int32_t n_mel_frames, int kv_cast, bool use_flash,
                                       const char* backend_name) {
  CohereEncoderGraph g;
  const bool direct_pw = use_direct_conv_pw(backend_name != nullptr ? backend_name : "");
  const bool direct_dw = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                    contains(backend_name, "Vulkan") || contains(backend_name, "CUDA"));
  if (!conformer_stack_input_ok(ctx, n_mel_frames, hp.subsampling_factor, hp.num_mels, "cohere")) return g;
  ConformerStackOptions options{hp.enc_n_heads, hp.enc_conv_kernel, kv_cast, use_flash,
                                direct_pw,      direct_dw,          "cohere"};
  options.on_layer = [&](int32_t l, int32_t n_layers, ggml_tensor* out) {
    keep_block_output(g, l, n_layers, n_layers / 2 - 1, out);
  };
  const ConformerStack stack = build_conformer_stack(ctx, w.pre_encode, w.enc_layers, hp.enc_d_model,
                                                     n_mel_frames, hp.num_mels, options);
  if (stack.out == nullptr) return CohereEncoderGraph{};
  take_stack_inputs(g, stack);
  ggml_tensor* x = stack.out;
  g.final_out = debug_keep_named(x, "enc.final");
  g.output = debug_keep_named(linear(ctx, x, w.proj_w, w.proj_b, false), "enc_dec_proj.out");
  if (!close_encoder_graph(ctx, g, "cohere")) return CohereEncoderGraph{};
  return g;
}

}  // namespace transcribe::cohere
