/*
 * Fills the weight struct with tensor handles looked up by name, each with its accepted types and
 * the shape that the hyperparameters imply. One lookup object serves the whole pass and carries a
 * single ok flag: the layer loops stop once it is false, and the final status is read from it. The
 * order is encoder, projector, decoder. The hyperparameters must be read before this runs, since
 * the shapes, layer counts and the optional BPE head all depend on them.
 */
#include "speech/models/granite_nar/weights.h"

#include <cstdio>
#include <string>

#include "speech/core/gguf_load.h"
#include "speech/core/prenorm_block.h"
#include "speech/models/granite_nar/hparams.h"

namespace transcribe::granite_nar {
namespace {

constexpr const char* kFamily = "granite_nar";
// Learned query and position tables.
constexpr int kTableTypes[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

// The format must hold exactly one int conversion. A result over 127 characters would be cut by
// snprintf, so keep the names short.
std::string indexed(const char* format, int index) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, index);
  return buffer;
}

void encoder_layer(TensorLookup& t, const GraniteNarHParams& h, int i, GraniteNarEncoderLayer& l) {
  granite_conformer::LayerDims dims;
  dims.hidden = h.enc_hidden;
  dims.n_heads = h.enc_n_heads;
  dims.head_dim = h.enc_head_dim;
  dims.ff_mult = h.ff_mult;
  dims.conv_kernel = h.conv_kernel;
  dims.conv_expansion = h.conv_expansion;
  dims.max_pos_emb = h.max_pos_emb;
  granite_conformer::bind_layer(t, dims, i, '_', l);
}

void projector_layer(TensorLookup& t, const GraniteNarHParams& h, int i, GraniteNarProjectorLayer& l) {
  // The feed-forward width is a multiple of the hidden width: 1024 with a ratio of 4 gives 4096.
  const int64_t q = h.prj_hidden, m = q * h.prj_mlp_ratio;
  const PreNormBlockNames names{"norm_attn",    "cross_attn_q", "cross_attn_k", "cross_attn_v",
                                "cross_attn_o", "norm_ffn",     "ffn_fc1",      "ffn_fc2"};
  bind_prenorm_block(t, "prj.blocks." + std::to_string(i) + ".", q, m, true, l, names);
}

void decoder_layer(TensorLookup& t, const GraniteNarHParams& h, int i, GraniteNarDecoderLayer& l) {
  const int64_t d = h.dec_hidden, ff = h.dec_intermediate;
  // Query and key/value widths differ when heads share keys and values: 16 heads and 4 key/value
  // heads of width 64 give 1024 and 256.
  const int64_t qw = static_cast<int64_t>(h.dec_n_heads) * h.dec_head_dim;
  const int64_t kvw = static_cast<int64_t>(h.dec_n_kv_heads) * h.dec_head_dim;
  causal_lm::bind_decoder_layer(t, indexed("dec.blocks.%d.", i), {d, qw, kvw, ff, 0}, l);
}

}  // namespace

transcribe_status load_tensors(ggml_context* ctx, const GraniteNarHParams& h, GraniteNarWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorLookup t{ctx, kFamily};
  const int64_t e = h.enc_hidden, o = h.enc_output_dim, b = h.bpe_output_dim;
  w.input_w = t.get("enc.input_linear.weight", kMatrixTypes, {h.enc_input_dim, e});
  w.input_b = t.get("enc.input_linear.bias", kF32Types, {e});
  w.ctc_w = t.get("enc.ctc_proj.weight", kMatrixTypes, {e, o});
  w.ctc_b = t.get("enc.ctc_proj.bias", kF32Types, {o});
  w.bypass_w = t.get("enc.ctc_bypass.weight", kMatrixTypes, {o, e});
  w.bypass_b = t.get("enc.ctc_bypass.bias", kF32Types, {e});
  // A BPE width of zero means the file has no such head; the handles then keep their null default,
  // which tells later code to leave it out.
  if (b > 0) {
    w.bpe_w = t.get("enc.ctc_bpe.weight", kMatrixTypes, {e, b});
    w.bpe_b = t.get("enc.ctc_bpe.bias", kF32Types, {b});
  }
  w.enc_layers.assign(static_cast<size_t>(h.enc_n_layers), {});
  for (int i = 0; i < h.enc_n_layers && t.ok; ++i)
    encoder_layer(t, h, i, w.enc_layers[static_cast<size_t>(i)]);

  const int64_t q = h.prj_hidden, ep = h.prj_encoder_dim, nl = h.prj_num_encoder_layers;
  // The input width is the captured layers side by side: 4 layers of width 1024 need 4096 columns.
  w.prj_layer_proj_w = t.get("prj.layer_projector.weight", kMatrixTypes, {ep * nl, q});
  w.prj_layer_proj_b = t.get("prj.layer_projector.bias", kF32Types, {q});
  w.prj_out_norm_w = t.get("prj.out_norm.weight", kF32Types, {q});
  w.prj_out_norm_b = t.get("prj.out_norm.bias", kF32Types, {q});
  w.prj_out_w = t.get("prj.out_linear.weight", kMatrixTypes, {q, h.prj_llm_dim});
  w.prj_out_b = t.get("prj.out_linear.bias", kF32Types, {h.prj_llm_dim});
  // One query per downsampled position, by integer division: a block of 15 with a factor of 5 has
  // 3 queries. The factor must not be zero.
  w.prj_query = t.get("prj.query", kTableTypes, {q, h.prj_block_size / h.prj_downsample, 1});
  w.prj_window_positions = t.get("prj.window_positions", kTableTypes, {q, h.prj_block_size, 1});
  // Sized before the loop, so entries that an early stop leaves unbound are null.
  w.prj_layer_norm_w.assign(static_cast<size_t>(nl), nullptr);
  w.prj_layer_norm_b.assign(static_cast<size_t>(nl), nullptr);
  for (int i = 0; i < nl && t.ok; ++i) {
    w.prj_layer_norm_w[static_cast<size_t>(i)] =
        t.get(indexed("prj.layer_norms.%d.weight", i), kF32Types, {ep});
    w.prj_layer_norm_b[static_cast<size_t>(i)] =
        t.get(indexed("prj.layer_norms.%d.bias", i), kF32Types, {ep});
  }
  w.prj_layers.assign(static_cast<size_t>(h.prj_n_layers), {});
  for (int i = 0; i < h.prj_n_layers && t.ok; ++i)
    projector_layer(t, h, i, w.prj_layers[static_cast<size_t>(i)]);

  w.token_embd = t.get("dec.token_embd.weight", kMatrixTypes, {h.dec_hidden, h.vocab_size});
  w.dec_layers.assign(static_cast<size_t>(h.dec_n_layers), {});
  for (int i = 0; i < h.dec_n_layers && t.ok; ++i)
    decoder_layer(t, h, i, w.dec_layers[static_cast<size_t>(i)]);
  w.output_norm = t.get("dec.output_norm.weight", kF32Types, {h.dec_hidden});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::granite_nar
