#include "speech/core/conformer_stack.h"

#include "ggml.h"
#include "speech/core/debug_dump.h"

namespace transcribe {

ConformerStack build_conformer_stack(ggml_context* ctx, const PreEncodeWeights& pre,
                                     const std::vector<BatchNormConformerLayer>& layers, int32_t d_model,
                                     int32_t n_mel_frames, int32_t n_bands,
                                     const ConformerStackOptions& options) {
  ConformerStack s;
  s.mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, n_bands);
  ggml_set_name(s.mel, "mel.in");
  ggml_set_input(s.mel);
  PreEncodeOptions pre_options;
  pre_options.direct_pw = options.direct_pw;
  pre_options.direct_dw_layers = options.direct_dw;
  pre_options.direct_dw_pre_encode = options.direct_dw;
  ggml_tensor* x =
      conformer_pre_encode(ctx, pre, s.mel, pre_options, "enc.pre_encode", options.family, nullptr);
  if (x == nullptr) return s;
  s.pre_encode_out = x;
  debug_keep_tensor(x);
  const int64_t T = x->ne[1];
  s.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, 2 * T - 1);
  ggml_set_name(s.pos_emb, "pos_emb.in");
  ggml_set_input(s.pos_emb);

  ConformerConfig cfg;
  cfg.d_model = d_model;
  cfg.n_heads = options.n_heads;
  cfg.conv_kernel = options.conv_kernel;
  cfg.kv_type = options.kv_cast == 0   ? GGML_TYPE_F32
                : options.kv_cast == 1 ? GGML_TYPE_F16
                                       : kConformerKvTypeAuto;
  cfg.use_flash = options.use_flash;
  cfg.direct_pw = options.direct_pw;
  cfg.direct_dw = options.direct_dw;
  const int32_t n_layers = static_cast<int32_t>(layers.size());
  for (int32_t l = 0; l < n_layers; ++l) {
    x = conformer_block(ctx, x, s.pos_emb, layers[static_cast<size_t>(l)].block, cfg, nullptr);
    if (x == nullptr) return s;
    if (options.on_layer) options.on_layer(l, n_layers, x);
  }
  s.out = x;
  return s;
}

}  // namespace transcribe
