/*
 * Builds the compute graph of the cohere encoder: it chooses the convolution variants for the
 * backend, lets the shared conformer stack turn mel frames into encoder states, and projects those
 * to the decoder's width. When the stack or the closing step fails, the caller gets an empty
 * graph, not a partly built one.
 */
#include "speech/models/cohere/graphs.h"

#include <cstdio>
#include <cstring>

#include "speech/core/block_support.h"
#include "speech/core/conformer.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_encoder_stack.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/include/transcribe.h"

namespace transcribe::cohere {
namespace {

// A null text counts as no match, so a missing backend name is treated as neither Vulkan nor CUDA.
bool contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

}  // namespace

CohereEncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                       int32_t n_mel_frames, int kv_cast, bool use_flash,
                                       const char* backend_name) {
  CohereEncoderGraph g;
  // The backend name is matched by substring, so "Vulkan0" counts as Vulkan.
  const bool direct_dw = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                    contains(backend_name, "Vulkan") || contains(backend_name, "CUDA"));
  const encdec::EncoderStackFlags flags{
      kv_cast, use_flash, use_direct_conv_pw(backend_name != nullptr ? backend_name : ""), direct_dw};
  ggml_tensor* x = encdec::build_encoder_stack(ctx, w.pre_encode, w.enc_layers, hp, hp.num_mels, n_mel_frames,
                                               flags, -1, "cohere", g);
  if (x == nullptr) return CohereEncoderGraph{};
  // Kept under its own name before the projection, so that the encoder state can be dumped apart
  // from the output.
  g.final_out = debug_keep_named(x, "enc.final");
  g.output = debug_keep_named(linear(ctx, x, w.proj_w, w.proj_b, false), "enc_dec_proj.out");
  if (!close_encoder_graph(ctx, g, "cohere")) return CohereEncoderGraph{};
  return g;
}

}  // namespace transcribe::cohere
