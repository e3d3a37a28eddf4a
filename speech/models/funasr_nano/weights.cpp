/*
 * Fills the weight table by looking up each tensor by name and checking it against the
 * hyperparameters, so that a bad file is refused at load time and not inside a graph. load_tensors
 * drives the work in a fixed order: encoder, adaptor, token embedding, decoder layers, output
 * norm. One TensorLookup is shared by the adaptor and decoder steps, and its ok flag carries a
 * failed lookup forward to the next check. The token embedding goes through find_weight instead,
 * because its storage type is left open.
 */
#include "speech/models/funasr_nano/weights.h"

#include <string>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/gguf_load.h"
#include "speech/core/prenorm_block.h"
#include "speech/core/sanm_stack.h"
#include "speech/core/weights.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kFamily = "funasr_nano";

void bind_adaptor_block(TensorLookup& t, int64_t C, int64_t B, int index, FunAsrNanoAdaptorBlock& b) {
  bind_prenorm_block(t, "adaptor.blocks." + std::to_string(index) + ".", C, B, true, b);
}

void bind_decoder_layer(TensorLookup& t, const FunAsrNanoHParams& hp, int index, FunAsrNanoDecoderLayer& l) {
  // The attention widths come from head count times head_dim and need not equal hidden_size. With
  // 16 heads, 8 key/value heads and head_dim 64, Q is 1024 and G is 512. The cast comes first so
  // that the product is formed in 64 bits.
  const int64_t Q = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
  const int64_t G = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;
  causal_lm::bind_decoder_layer(t, "dec.layers." + std::to_string(index) + ".",
                                {hp.hidden_size, Q, G, hp.intermediate_size, hp.head_dim}, l);
}

// The token embedding may be stored in any type; only its shape is checked.
transcribe_status bind_token_embedding(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
  w.token_embd = find_weight(ctx, "dec.token_embd.weight");
  if (w.token_embd == nullptr) return load_fail("funasr_nano: missing tensor \"dec.token_embd.weight\"");
  if (w.token_embd->ne[0] != hp.hidden_size)
    return load_fail("funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld",
                     static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(hp.hidden_size));
  if (w.token_embd->ne[1] != hp.dec_vocab_size)
    return load_fail("funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld",
                     static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(hp.dec_vocab_size));
  // A table with more dimensions would be read past its first plane.
  if (w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return load_fail("funasr_nano: dec.token_embd.weight must be two-dimensional");
  // Gathering rows and the head's product exist for float and quantised storage only; an
  // integer table would stop inside ggml.
  const ggml_type type = w.token_embd->type;
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_BF16 && !ggml_is_quantized(type))
    return load_fail("funasr_nano: dec.token_embd.weight has type %s, expected a float or quantised type",
                     ggml_type_name(type));
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load_tensors(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Clears pointers and layer lists from an earlier load. It has to come before bind_sanm_encoder,
  // which fills the encoder part of the same object.
  w = FunAsrNanoWeights{};
  TRANSCRIBE_TRY(bind_sanm_encoder(ctx, hp.enc_d_input, hp.enc_d_model, hp.enc_d_ff, hp.enc_kernel_size,
                                   hp.enc_n_blocks, hp.enc_tp_blocks, kFamily, w));
  // A run of get calls is followed by a single test of ok, which relies on ok staying false once a
  // lookup has failed.
  TensorLookup t{ctx, kFamily};
  const int64_t E = hp.ad_encoder_dim, Q = hp.ad_pre_ffn_dim, C = hp.ad_llm_dim, B = hp.ad_block_ffn_dim;
  w.linear1_w = t.get("adaptor.linear1.weight", kMatrixTypes, {E, Q});
  w.linear1_b = t.get("adaptor.linear1.bias", kF32Types, {Q});
  w.linear2_w = t.get("adaptor.linear2.weight", kMatrixTypes, {Q, C});
  w.linear2_b = t.get("adaptor.linear2.bias", kF32Types, {C});
  w.adaptor_blocks.resize(static_cast<size_t>(hp.ad_n_blocks));
  // The list is sized before the loop, so the references handed to the binder stay valid. The loop
  // ends at the first block that fails.
  for (int i = 0; i < hp.ad_n_blocks && t.ok; ++i)
    bind_adaptor_block(t, C, B, i, w.adaptor_blocks[static_cast<size_t>(i)]);
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  TRANSCRIBE_TRY(bind_token_embedding(ctx, hp, w));
  w.dec_layers.resize(static_cast<size_t>(hp.dec_n_layers));
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    FunAsrNanoDecoderLayer& l = w.dec_layers[static_cast<size_t>(i)];
    bind_decoder_layer(t, hp, i, l);
    // Has to come before the type comparison below, which reads through the pointers just bound.
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Gate and up projections must share one storage type within a layer; different layers may
    // differ from each other.
    if (l.gate->type != l.up->type)
      return load_fail("funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
  }
  w.output_norm = t.get("dec.output_norm.weight", kF32Types, {hp.hidden_size});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::funasr_nano
