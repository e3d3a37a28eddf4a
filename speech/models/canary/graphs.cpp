/*
 * Builds the encoder graph of a canary model. The shared encoder stack turns mel frames into
 * encoder rows, an optional linear projection changes their width for the decoder, and a closing
 * step completes the graph. If the stack or the closing step fails, the caller gets a
 * default-constructed graph, whose native_out is null, rather than a half-filled one.
 */
#include "speech/models/canary/graphs.h"

#include <cstdio>

#include "speech/core/block_support.h"
#include "speech/core/conformer.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_encoder_stack.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/include/transcribe.h"

namespace transcribe::canary {
CanaryEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                       int32_t n_mel_frames, int kv_cast, bool use_flash,
                                       const char* backend_name) {
  CanaryEncoderGraph g;
  // A null backend_name is passed on as an empty string, so callers may leave it out.
  const encdec::EncoderStackFlags flags{
      kv_cast, use_flash, use_direct_conv_pw(backend_name != nullptr ? backend_name : ""),
      env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true)};
  ggml_tensor* x = encdec::build_encoder_stack(ctx, w.pre_encode, w.enc_layers, hp, hp.num_mels, n_mel_frames,
                                               flags, 0, "canary", g);
  if (x == nullptr) return CanaryEncoderGraph{};
  g.native_out = debug_keep_named(x, "enc.native");
  // Without a projection, projected stays null and both named outputs come from the same stack
  // result. The hyperparameter checks then require equal encoder and decoder widths, so the
  // decoder can read either way.
  if (hp.encoder_decoder_proj) {
    x = linear(ctx, x, w.proj_w, w.proj_b, false);
    g.projected = x;
  }
  g.output = debug_keep_named(x, "enc.final");
  if (!close_encoder_graph(ctx, g, "canary")) return CanaryEncoderGraph{};
  return g;
}

}  // namespace transcribe::canary
