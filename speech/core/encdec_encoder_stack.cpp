/*
 * Refuses unusable input, maps hyperparameters and flags onto the generic stack's options, and
 * builds the stack while recording its tensors in `g`; nothing is computed here.
 */
#include "speech/core/encdec_encoder_stack.h"

namespace transcribe::encdec {

ggml_tensor* build_encoder_stack(ggml_context* ctx, const PreEncodeWeights& pre,
                                 const std::vector<BatchNormConformerLayer>& layers,
                                 const ConformerEncoderHParams& hp, int32_t num_mels, int32_t n_mel_frames,
                                 const EncoderStackFlags& flags, int32_t mid_offset, const char* family,
                                 ConformerEncoderGraph& g) {
  if (!conformer_stack_input_ok(ctx, n_mel_frames, hp.subsampling_factor, num_mels, family)) return nullptr;
  ConformerStackOptions options{hp.enc_n_heads,  hp.enc_conv_kernel, flags.kv_cast, flags.use_flash,
                                flags.direct_pw, flags.direct_dw,    family};
  // The lambda captures by reference, so it is valid only during this call. With 24 layers and a
  // mid_offset of -1 the middle index is 24 / 2 - 1 = 11.
  options.on_layer = [&](int32_t l, int32_t n_layers, ggml_tensor* out) {
    keep_block_output(g, l, n_layers, n_layers / 2 + mid_offset, out);
  };
  const ConformerStack stack =
      build_conformer_stack(ctx, pre, layers, hp.enc_d_model, n_mel_frames, num_mels, options);
  if (stack.out == nullptr) return nullptr;
  take_stack_inputs(g, stack);
  return stack.out;
}

}  // namespace transcribe::encdec
