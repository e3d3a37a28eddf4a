// Loading a streaming Moonshine GGUF file: architecture parameters, the tensor table,
// backends and weights; and the session with its attention switches.
#include "speech/models/moonshine_streaming/model.h"

#include <cstdio>
#include <memory>
#include <string>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/encdec_blocks_weights.h"
#include "speech/core/env.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/model_tables.h"
#include "speech/core/rotary_family.h"
#include "speech/core/session_graph.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::moonshine_streaming {
namespace {

// Runs last in read_hparams and stops at the first violated rule. The graph builders and tensor
// shapes rely on these rules without testing most of them again, so a newly supported setting has
// to be relaxed here and handled there.
transcribe_status check_hparams(const MoonshineStreamingHParams& h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_head_dim < 1 || h.enc_ffn_dim < 1)
    return load_fail("moonshine_streaming: encoder hparams must be positive");
  // The encoder's attention width may be smaller than its model width, for example 8 heads of 64
  // make 512 in a model of 620. The products are formed in 64 bits so that large header values
  // cannot overflow.
  if (static_cast<int64_t>(h.enc_d_model) < static_cast<int64_t>(h.enc_n_heads) * h.enc_head_dim)
    return load_fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                     h.enc_d_model, h.enc_n_heads, h.enc_head_dim);
  if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_head_dim < 1 ||
      h.dec_ffn_dim < 1 || h.max_position_embeddings < 1 || h.vocab_size < 1)
    return load_fail("moonshine_streaming: decoder hparams must be positive");
  // The decoder has to match exactly: its layers are bound with the model width alone, with no
  // separate attention width as in the encoder.
  if (static_cast<int64_t>(h.dec_d_model) != static_cast<int64_t>(h.dec_n_heads) * h.dec_head_dim)
    return load_fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                     h.dec_d_model, h.dec_n_heads, h.dec_head_dim);
  if (h.enc_activation != "gelu")
    return load_fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                     h.enc_activation.c_str());
  if (h.dec_activation != "silu")
    return load_fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                     h.dec_activation.c_str());
  if (h.tie_word_embeddings)
    return load_fail(
        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
        "proj_out.weight)");
  if (h.attention_bias) return load_fail("moonshine_streaming: attention_bias=true is not supported");
  // Written as a negated range test so that NaN is refused too; every comparison with NaN is
  // false, and a plain out-of-range test would let it through.
  if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f))
    return load_fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                     static_cast<double>(h.partial_rotary_factor));
  TRANSCRIBE_TRY(check_single_value_settings(kFamily, {{"type", h.frontend_type, "raw"}}));
  // max_audio_ms counts 16 samples per millisecond, so another rate would also make its limit
  // wrong.
  if (h.sample_rate != 16000)
    return load_fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", h.sample_rate);
  if (h.frame_len < 1) return load_fail("moonshine_streaming: invalid encoder frame_len=%d", h.frame_len);
  // Every layer has two widths, left and right, so 10 layers need 20 entries. This must precede
  // the loop below that reads the widths by layer. The layer count is known to be positive by now,
  // so the cast to size_t cannot wrap.
  if (h.sliding_windows.size() != static_cast<size_t>(2) * static_cast<size_t>(h.enc_n_layers))
    return load_fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                     h.sliding_windows.size(), h.enc_n_layers);
  // read_hparams presets this value from the encoder width, so the check concerns files that state
  // a different one.
  if (h.encoder_hidden_size != h.enc_d_model)
    return load_fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                     h.encoder_hidden_size, h.enc_d_model);
  if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0)
    return load_fail("moonshine_streaming: special token IDs must be set");
  // A layer whose left width is below 1 has window rows that see no key at all.
  for (int l = 0; l < h.enc_n_layers; ++l) {
    if (h.window_left(l) < 1)
      return load_fail("moonshine_streaming: encoder.sliding_windows layer %d left width %d is below 1", l,
                       h.window_left(l));
  }
  // The start and end ids index the token embedding inside the graphs, which do not check.
  if (h.decoder_start_token_id >= h.vocab_size || h.eos_token_id >= h.vocab_size)
    return load_fail(
        "moonshine_streaming: decoder_start_token_id (%d) and eos_token_id (%d) must be below vocab_size "
        "(%d)",
        h.decoder_start_token_id, h.eos_token_id, h.vocab_size);
  return TRANSCRIBE_OK;
}

// The longest audio whose encoder frames all have a row in the adapter's position table: P
// frames of 4 x frame_len samples at 16 kHz. A longer run is refused (status 17), so the
// caller is told to split there.
uint64_t max_audio_ms(const MoonshineStreamingHParams& h) {
  if (h.max_position_embeddings < 1 || h.frame_len < 1) return 0;
  // The factor 4 comes from the two stride-2 convolutions. With 4096 positions and a frame length
  // of 80, one encoder frame spans 320 samples or 20 ms, which gives 81920 ms. Widening first
  // keeps the product from overflowing, and dividing last avoids losing a fraction on every frame.
  return static_cast<uint64_t>(h.max_position_embeddings) * 4u * static_cast<uint64_t>(h.frame_len) / 16u;
}

// Per-layer tensor names.
}  // namespace

// Fills h from the file's metadata, with a failed read ending the sequence, and then validates the
// whole. The encoder section has to be read before encoder_hidden_size, which takes its default
// from it. On failure h may be partly filled and should not be used.
transcribe_status read_hparams(const gguf_context* g, MoonshineStreamingHParams& h) {
  const std::string root = "stt.moonshine_streaming.";
  TRANSCRIBE_TRY(read_rotary_encoder(g, kFamily, root, h, &h.enc_head_dim));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.moonshine_streaming.encoder.frame_ms", kFamily, &h.frame_ms));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_clamped(g, "stt.moonshine_streaming.encoder.frame_len", kFamily, h.frame_len));
  TRANSCRIBE_TRY(gguf_kv_require_int_array(g, "stt.moonshine_streaming.encoder.sliding_windows", kFamily,
                                           h.sliding_windows));
  TRANSCRIBE_TRY(read_rotary_decoder(g, kFamily, root, h, &h.dec_head_dim));
  TRANSCRIBE_TRY(
      read_rotary_tokens(g, kFamily, root, h, false, h.tie_word_embeddings, h.partial_rotary_factor));
  TRANSCRIBE_TRY(gguf_kv_opt_f32_strict(g, "stt.moonshine_streaming.cmvn_eps", kFamily, h.cmvn_eps));
  // Set before the optional read, so a file without the key ends up with the encoder's own width.
  h.encoder_hidden_size = h.enc_d_model;
  TRANSCRIBE_TRY(gguf_kv_opt_int_clamped(g, "stt.moonshine_streaming.encoder_hidden_size", kFamily,
                                         h.encoder_hidden_size));
  // When the key is absent there is no projection, and build_adapter_graph then requires equal
  // encoder and decoder widths.
  TRANSCRIBE_TRY(
      gguf_kv_opt_bool(g, "stt.moonshine_streaming.adapter_has_proj", kFamily, false, &h.adapter_has_proj));
  TRANSCRIBE_TRY(read_rotary_input(g, kFamily, h));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.capability.streaming", kFamily, true, &h.cap_streaming));
  return check_hparams(h);
}

// Looks up each tensor by name with its accepted types and exact shape, so hp must already be
// filled and checked. A failed lookup does not return at once: t.ok gathers the outcome, and one
// status covers the whole table.
transcribe_status load_tensors(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                               MoonshineStreamingWeights& w) {
  const int64_t d = hp.enc_d_model;
  // Attention width of the encoder, kept apart from d because the two may differ.
  const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t D = hp.dec_d_model;
  const int64_t G = hp.dec_ffn_dim;
  const int64_t V = hp.vocab_size;
  const int64_t W = hp.frame_len;
  const int64_t P = hp.max_position_embeddings;
  TensorLookup t{ctx, kFamily};
  w.comp_log_k = t.get("enc.embedder.comp.log_k", kF32Types, {1});
  // Shapes are in ggml order, input size first: this matrix takes a frame of W samples to d
  // features.
  w.linear_w = t.get("enc.embedder.linear.weight", kMatrixTypes, {W, d});
  // Kernel width, input channels, output channels. The first convolution doubles the channels and
  // the second brings them back to d, so the transformer layers see the width they expect. A
  // kernel width other than 5 would also need a different kCausalPad.
  w.conv1_w = t.get("enc.embedder.conv1.weight", kConvTypes, {5, d, 2 * d});
  w.conv1_b = t.get("enc.embedder.conv1.bias", kF32Types, {2 * d});
  w.conv2_w = t.get("enc.embedder.conv2.weight", kConvTypes, {5, 2 * d, d});
  w.conv2_b = t.get("enc.embedder.conv2.bias", kF32Types, {d});
  w.enc_final_norm = t.get("enc.final_norm.weight", kF32Types, {d});
  rotary_encdec::bind_encoder_layers(t, hp.enc_n_layers, d, A, F, w.encoder);
  // One row per encoder frame position, at the encoder's width d; its P rows are what limits the
  // audio length in max_audio_ms.
  w.pos_emb = t.get("adapter.pos_emb.weight", kMatrixTypes, {d, P});
  // Looked up under the same flag that build_adapter_graph tests, so the projection is used only
  // where it was loaded.
  if (hp.adapter_has_proj) w.adapter_proj = t.get("adapter.proj.weight", kMatrixTypes, {d, D});
  w.token_embd = t.get("dec.token_embd.weight", kMatrixTypes, {D, V});
  w.dec_final_norm = t.get("dec.final_norm.weight", kF32Types, {D});
  // Has the shape of the token embedding but is a tensor of its own, since check_hparams refuses
  // tied embeddings.
  w.lm_head = t.get("dec.lm_head.weight", kMatrixTypes, {D, V});
  rotary_encdec::bind_decoder_layers(t, hp.dec_n_layers, D, G, w.decoder);
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// The shared loader does the work; this family supplies three functions to it: one reads the
// parameters, one derives the audio limit and one binds the tensors. The last two depend on values
// the first has read.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  return load_rotary_model<MoonshineStreamingModel>(meta, params, kFamily, "moonshine-streaming", true,
                                                    read_hparams, max_audio_ms, load_tensors, out);
}

// Comparing the operations table proves that the model belongs to this family before it is treated
// as one; a model of another type would have a different layout. The null tests come first,
// because the comparison dereferences model.
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &moonshine_streaming_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return init_rotary_session<MoonshineStreamingSession>(model, params, true, out);
}

bool reset_compute_ctx(MoonshineStreamingSession& session, size_t bytes) {
  return new_compute_ctx(session, bytes);
}

// The head padding setting is passed along with the head sizes, so the shape follows the file's
// settings instead of being worked out by each graph builder.
rotary_encdec::AttentionShape encoder_attention(const MoonshineStreamingHParams& hp, bool flash) {
  return rotary_encdec::attention_shape(hp.enc_n_heads, hp.enc_head_dim, hp.pad_head_dim_to_multiple_of,
                                        flash);
}

// The rotated dimensions follow from the head size and partial_rotary_factor, which check_hparams
// has confined to above 0 and at most 1. The streaming decoder's graph builders both take their
// rotary settings from here, which keeps cached keys consistent between them.
rotary_encdec::Rotary decoder_rotary(const MoonshineStreamingHParams& hp) {
  return {rotary_encdec::rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor), hp.rope_theta};
}

}  // namespace transcribe::moonshine_streaming
