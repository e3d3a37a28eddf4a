// Loading a Moonshine GGUF file: architecture parameters, the tensor table, backends and
// weights; and the session with its attention switches.
#include "speech/models/moonshine/model.h"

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

namespace transcribe::moonshine {
namespace {

// Runs as the last step of read_hparams, so every later user of the parameters can divide, index
// and size tensors without checking again. The order of the tests matters: counts are proved
// positive before they serve as divisors, and the stem lists are proved to have three entries
// before any entry is read. The first failed test logs its message and ends the load.
transcribe_status check_hparams(const MoonshineHParams& h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1)
    return load_fail("moonshine: encoder hparams must be positive");
  if (h.enc_d_model % h.enc_n_heads != 0)
    return load_fail("moonshine: enc d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                     h.enc_n_heads);
  if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_ffn_dim < 1 ||
      h.max_position_embeddings < 1 || h.vocab_size < 1)
    return load_fail("moonshine: decoder hparams must be positive");
  if (h.dec_d_model % h.dec_n_heads != 0)
    return load_fail("moonshine: dec d_model (%d) not divisible by n_heads (%d)", h.dec_d_model,
                     h.dec_n_heads);
  // Other code relies on this equality, not just cross-attention: run_batch sizes its buffer of
  // encoder frames with the decoder width, and the rows copied into it have the encoder width.
  if (h.enc_d_model != h.dec_d_model)
    return load_fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                     h.enc_d_model, h.dec_d_model);
  if (h.enc_activation != "gelu")
    return load_fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                     h.enc_activation.c_str());
  if (h.dec_activation != "silu")
    return load_fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                     h.dec_activation.c_str());
  if (!h.tie_word_embeddings)
    return load_fail(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
        "tensor)");
  if (h.attention_bias)
    return load_fail(
        "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  // The range test is written as a negated "inside" test so that NaN is refused as well: each
  // comparison with NaN is false, and the negation turns that into a failure. A factor of 1 is
  // accepted, 0 is not.
  if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f))
    return load_fail("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                     static_cast<double>(h.partial_rotary_factor));
  TRANSCRIBE_TRY(check_single_value_settings(kFamily, {{"type", h.frontend_type, "raw"}}));
  if (h.sample_rate != 16000)
    return load_fail("moonshine: unsupported sample_rate=%d (only 16000 Hz)", h.sample_rate);
  if (h.conv_channels.size() != 3 || h.conv_kernel_sizes.size() != 3 || h.conv_strides.size() != 3)
    return load_fail(
        "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
        h.conv_channels.size(), h.conv_kernel_sizes.size(), h.conv_strides.size());
  const auto& c = h.conv_channels;
  // The stem has to start and end at the encoder width, while the middle count is free. With
  // enc_d_model=288, [288, 576, 288] passes and [288, 576, 576] fails. load_tensors depends on
  // this when it binds the stem's norm tensors with d entries.
  if (c[0] != h.enc_d_model || c[2] != c[0])
    return load_fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1],
                     c[2], h.enc_d_model);
  if (h.groupnorm_num_groups != 1)
    return load_fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", h.groupnorm_num_groups);
  if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0)
    return load_fail("moonshine: special token IDs must be set");
  // The middle channel count, kernel sizes and strides size tensors and im2col windows.
  for (size_t i = 0; i < 3; ++i) {
    if (c[i] < 1 || h.conv_kernel_sizes[i] < 1 || h.conv_strides[i] < 1)
      return load_fail(
          "moonshine: conv stem entries must be positive (layer %zu: channels=%d, kernel=%d, stride=%d)", i,
          c[i], h.conv_kernel_sizes[i], h.conv_strides[i]);
  }
  // The start and end ids index the token embedding inside the graphs, which do not check.
  if (h.decoder_start_token_id >= h.vocab_size || h.eos_token_id >= h.vocab_size)
    return load_fail(
        "moonshine: decoder_start_token_id (%d) and eos_token_id (%d) must be below vocab_size (%d)",
        h.decoder_start_token_id, h.eos_token_id, h.vocab_size);
  return TRANSCRIBE_OK;
}

// 250 ms of audio per decoder position.
uint64_t max_audio_ms(const MoonshineHParams& h) {
  // The widening to 64 bits comes before the multiplication, so a large position count cannot
  // overflow int32. For example, 194 positions give 194 * 250 = 48500 ms.
  return h.max_position_embeddings > 0 ? static_cast<uint64_t>(h.max_position_embeddings) * 250u : 0u;
}

// Per-layer tensor names.
}  // namespace

// Fills `h` group by group and leaves at the first key that fails, so `h` may be partly filled
// when the status is not OK. The checks come last because several of them compare values from
// different groups, such as the stem channels with the encoder width.
transcribe_status read_hparams(const gguf_context* g, MoonshineHParams& h) {
  const std::string root = "stt.moonshine.";
  TRANSCRIBE_TRY(read_rotary_encoder(g, kFamily, root, h));
  TRANSCRIBE_TRY(read_rotary_decoder(g, kFamily, root, h));
  TRANSCRIBE_TRY(
      read_rotary_tokens(g, kFamily, root, h, true, h.tie_word_embeddings, h.partial_rotary_factor));
  TRANSCRIBE_TRY(gguf_kv_require_int_array(g, "stt.moonshine.conv_stem.channels", kFamily, h.conv_channels));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_array(g, "stt.moonshine.conv_stem.kernel_sizes", kFamily, h.conv_kernel_sizes));
  TRANSCRIBE_TRY(gguf_kv_require_int_array(g, "stt.moonshine.conv_stem.strides", kFamily, h.conv_strides));
  TRANSCRIBE_TRY(gguf_kv_opt_int_clamped(g, "stt.moonshine.conv_stem.groupnorm_num_groups", kFamily,
                                         h.groupnorm_num_groups));
  TRANSCRIBE_TRY(
      gguf_kv_opt_f32_strict(g, "stt.moonshine.conv_stem.groupnorm_eps", kFamily, h.groupnorm_eps));
  TRANSCRIBE_TRY(read_rotary_input(g, kFamily, h));
  return check_hparams(h);
}

// Binds each weight to a named tensor and states the element types and shape it must have. Shapes
// follow ggml order, with the fastest-varying dimension first, so a convolution kernel reads
// {kernel size, input channels, output channels}. The shapes come from `hp`, which must already
// have passed check_hparams.
transcribe_status load_tensors(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
  const int64_t d = hp.enc_d_model;
  const int64_t D = hp.dec_d_model;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t G = hp.dec_ffn_dim;
  const int64_t V = hp.vocab_size;
  const auto& c = hp.conv_channels;
  const auto& k = hp.conv_kernel_sizes;
  TensorLookup t{ctx, kFamily};
  // The input channel count is 1 because the first convolution reads the raw waveform. Each later
  // layer takes the previous layer's output count as its input: with channels [288, 576, 288] the
  // inputs are 1, 288 and 576. This first layer has no bias tensor, unlike the other two.
  w.conv0_w = t.get("enc.conv.0.weight", kConvTypes, {k[0], 1, c[0]});
  w.conv1_w = t.get("enc.conv.1.weight", kConvTypes, {k[1], c[0], c[1]});
  w.conv1_b = t.get("enc.conv.1.bias", kF32Types, {c[1]});
  w.conv2_w = t.get("enc.conv.2.weight", kConvTypes, {k[2], c[1], c[2]});
  w.conv2_b = t.get("enc.conv.2.bias", kF32Types, {c[2]});
  w.conv_norm_w = t.get("enc.conv.norm.weight", kF32Types, {d});
  w.conv_norm_b = t.get("enc.conv.norm.bias", kF32Types, {d});
  w.enc_final_norm = t.get("enc.final_norm.weight", kF32Types, {d});
  rotary_encdec::bind_encoder_layers(t, hp.enc_n_layers, d, d, F, w.encoder);
  // One row of D values per token, V rows in all. No separate output matrix is bound, which is why
  // check_hparams insists on tied embeddings.
  w.token_embd = t.get("dec.token_embd.weight", kMatrixTypes, {D, V});
  w.dec_final_norm = t.get("dec.final_norm.weight", kF32Types, {D});
  rotary_encdec::bind_decoder_layers(t, hp.dec_n_layers, D, G, w.decoder);
  // The single lookups are not checked where they are made; their outcome is gathered in t.ok and
  // read once here. `w` must not be used unless this returns OK.
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Hands the shared rotary loader the three steps particular to this family: reading the
// parameters, deriving the audio limit and binding the tensors. A change to the signature of one
// of these functions must therefore keep to what the loader expects.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  return load_rotary_model<MoonshineModel>(meta, params, kFamily, "moonshine", false, read_hparams,
                                           max_audio_ms, load_tensors, out);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The null tests must precede the read of model->ops. Comparing the table address proves that
  // the model belongs to this family, which is what makes the downcast below valid.
  if (model == nullptr || out == nullptr || model->ops != &moonshine_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const bool metal =
      static_cast<const MoonshineModel*>(model)->selection.primary_kind == TRANSCRIBE_BACKEND_KIND_METAL;
  return init_rotary_session<MoonshineSession>(model, params, !metal, out);
}

// Graphs and tensors built in the previous context are gone after this call, so callers rebuild
// their graph each time and keep no graph pointers across it. The key-value cache is held apart
// from this context and keeps its contents.
bool reset_compute_ctx(MoonshineSession& session, size_t bytes) {
  return new_compute_ctx(session, bytes);
}

// The division is exact because check_hparams refuses widths that are not a multiple of the head
// count: 288 over 8 heads gives 36 per head. Any padding of that head width is left to
// attention_shape.
rotary_encdec::AttentionShape encoder_attention(const MoonshineHParams& hp, bool flash) {
  return rotary_encdec::attention_shape(hp.enc_n_heads, hp.enc_d_model / hp.enc_n_heads,
                                        hp.pad_head_dim_to_multiple_of, flash);
}

// The factor applies to the width of one head, not to the whole model width, and decides how many
// of its dimensions are rotated.
rotary_encdec::Rotary encoder_rotary(const MoonshineHParams& hp) {
  return {rotary_encdec::rotary_dims(hp.enc_d_model / hp.enc_n_heads, hp.partial_rotary_factor),
          hp.rope_theta};
}

// Shares the factor and theta with the encoder; the per-head width alone can differ, since the two
// stacks may have different head counts.
rotary_encdec::Rotary decoder_rotary(const MoonshineHParams& hp) {
  return {rotary_encdec::rotary_dims(hp.dec_d_model / hp.dec_n_heads, hp.partial_rotary_factor),
          hp.rope_theta};
}

}  // namespace transcribe::moonshine
