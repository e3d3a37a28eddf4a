/*
 * Fills one GraniteNarHParams from the GGUF metadata, section by section, and refuses the file
 * when a read fails or the sizes do not fit together. load_hparams drives it: encoder, projector,
 * text and front-end readers run in turn, and the first failure ends the load with its status. The
 * cross-section checks come last, because they compare values from different readers. The
 * functions at the end derive the audio limit and the decoder budget from the filled struct; they
 * test the sizes they divide by themselves and answer 0 or an absent budget instead of failing.
 */
#include "speech/models/granite_nar/hparams.h"

#include "gguf.h"
#include "speech/core/family_keys.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/granite_encoder_keys.h"
#include "speech/core/log.h"
#include "speech/core/tokenizer.h"

namespace transcribe::granite_nar {
namespace {

constexpr const char* kFamily = "granite_nar";

transcribe_status read_encoder(const gguf_context* g, GraniteNarHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(read_granite_encoder_widths(k, "stt.granite_nar.encoder.", h));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.encoder.bpe_output_dim", h.bpe_output_dim));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.encoder.bpe_pool_window", h.bpe_pool_window));
  // Older files lack the blank id; the reader's message is kept, the blank is then class 0.
  uint32_t blank = 0;
  // Any failure status ends in class 0, not only a missing key, and the load goes on.
  if (gguf_kv_require_u32(g, "stt.granite_nar.encoder.bpe_blank_id", kFamily, &blank) != TRANSCRIBE_OK)
    blank = 0;
  h.bpe_blank_id = static_cast<int32_t>(blank);
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.encoder.self_cond_layer", h.self_cond_layer));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.encoder.feedforward_mult", h.ff_mult));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.encoder.conv_kernel_size", h.conv_kernel));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.encoder.conv_expansion", h.conv_expansion));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.encoder.max_pos_emb", h.max_pos_emb));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.encoder.context_size", h.context_size));
  // Only result 2 stops the load. Any other result goes on, and check() later holds the list's
  // length against prj_num_encoder_layers.
  if (gguf_kv_try_i32_array(g, "stt.granite_nar.encoder.layer_indices", &h.layer_indices) == 2)
    return load_fail("%s: encoder.layer_indices wrong type", kFamily);
  return TRANSCRIBE_OK;
}

transcribe_status read_projector(const gguf_context* g, GraniteNarHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.n_layers", h.prj_n_layers));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.hidden", h.prj_hidden));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.mlp_ratio", h.prj_mlp_ratio));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.n_heads", h.prj_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.encoder_dim", h.prj_encoder_dim));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.num_encoder_layers", h.prj_num_encoder_layers));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.block_size", h.prj_block_size));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.downsample_rate", h.prj_downsample));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.projector.llm_dim", h.prj_llm_dim));
  TRANSCRIBE_TRY(k.f32("stt.granite_nar.projector.layernorm_eps", h.prj_layernorm_eps));
  // The three flags are optional and count as true when the key is absent, like the defaults in
  // the struct.
  TRANSCRIBE_TRY(k.opt_bool("stt.granite_nar.projector.attn_bias", true, h.prj_attn_bias));
  TRANSCRIBE_TRY(k.opt_bool("stt.granite_nar.projector.mlp_bias", true, h.prj_mlp_bias));
  return k.opt_bool("stt.granite_nar.scale_projected_embeddings", true, h.scale_projected_embeddings);
}

transcribe_status read_text(const gguf_context* g, GraniteNarHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.text.n_layers", h.dec_n_layers));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.text.hidden", h.dec_hidden));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.text.intermediate", h.dec_intermediate));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.text.n_heads", h.dec_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.text.n_kv_heads", h.dec_n_kv_heads));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.text.head_dim", h.dec_head_dim));
  const std::string section = "stt.granite_nar.text.";
  TRANSCRIBE_TRY(read_decoder_rotary(k, section, h.dec_hidden_act, h.rms_norm_eps, h.rope_theta));
  TRANSCRIBE_TRY(
      read_decoder_vocab(k, section, true, {h.max_position_embeddings, h.tie_word_embeddings, h.vocab_size}));
  TRANSCRIBE_TRY(read_decoder_multipliers(k, section, h.embedding_multiplier, h.logits_scaling,
                                          h.attention_multiplier, h.residual_multiplier));
  // The three ids must be readable here even though load() later overwrites bos_id and eos_id with
  // the tokenizer's; pad_id keeps the value from this key.
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.text.bos_id", h.bos_id));
  TRANSCRIBE_TRY(k.int32("stt.granite_nar.text.eos_id", h.eos_id));
  return k.int32("stt.granite_nar.text.pad_id", h.pad_id);
}

transcribe_status read_frontend(const gguf_context* g, GraniteNarHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.str("stt.frontend.type", h.frontend_type));
  TRANSCRIBE_TRY(k.int32("stt.frontend.sample_rate", h.sample_rate));
  TRANSCRIBE_TRY(k.int32("stt.frontend.num_mels", h.num_mels));
  TRANSCRIBE_TRY(k.int32("stt.frontend.n_fft", h.n_fft));
  TRANSCRIBE_TRY(k.int32("stt.frontend.win_length", h.win_length));
  TRANSCRIBE_TRY(k.int32("stt.frontend.hop_length", h.hop_length));
  TRANSCRIBE_TRY(k.str("stt.frontend.window", h.window));
  TRANSCRIBE_TRY(k.str("stt.frontend.normalize", h.normalize));
  TRANSCRIBE_TRY(k.opt_str("stt.frontend.pad_mode", "reflect", h.pad_mode));
  TRANSCRIBE_TRY(k.opt_str("stt.frontend.mel_norm", "htk", h.mel_norm));
  // Same convention as layer_indices: result 2 is the refused case, and the piece lengths are then
  // checked on whatever list came out.
  if (gguf_kv_try_str_array(g, "stt.granite_nar.ctc_chars", &h.ctc_chars) == 2)
    return load_fail("%s: ctc_chars wrong type", kFamily);
  TRANSCRIBE_TRY(check_piece_lengths(h.ctc_chars, kFamily, "stt.granite_nar.ctc_chars"));
  return TRANSCRIBE_OK;
}

// The two relations every file must hold, then the ones the graphs index or reshape by:
// a file breaking those would read outside a tensor, so it is refused here.
transcribe_status check(const GraniteNarHParams& h) {
  // A negative count turns into a huge size_t and so differs from any real length; the second test
  // states that refusal outright. A count of 0 with an empty list passes here and is caught by the
  // empty() test below.
  if (static_cast<size_t>(h.prj_num_encoder_layers) != h.layer_indices.size() || h.prj_num_encoder_layers < 0)
    return load_fail("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kFamily,
                     h.prj_num_encoder_layers, h.layer_indices.size());
  // run_projector sizes its copy of the projector output by dec_hidden while the graph takes its
  // output width from the projector, so the two must be the same number.
  if (h.dec_hidden != h.prj_llm_dim)
    return load_fail("%s: dec_hidden (%d) != prj_llm_dim (%d)", kFamily, h.dec_hidden, h.prj_llm_dim);
  // Of these, only bpe_output_dim may be 0. Such a model has no BPE head, so a run gets no
  // hypothesis and ends with empty text.
  if (h.enc_n_layers < 2 || h.enc_hidden < 1 || h.enc_n_heads < 1 || h.enc_head_dim < 1 ||
      h.enc_input_dim < 1 || h.enc_output_dim < 1 || h.bpe_output_dim < 0 || h.ff_mult < 1 ||
      h.conv_kernel < 1 || h.conv_expansion < 1 || h.max_pos_emb < 1 || h.context_size < 1)
    return load_fail("%s: encoder hparams must be positive (and at least 2 layers)", kFamily);
  // Two frames of one attention block are at most context_size - 1 apart, and that distance must
  // have a position embedding. A context of 200 needs max_pos_emb of at least 199.
  if (h.context_size - 1 > h.max_pos_emb)
    return load_fail("%s: context_size (%d) - 1 > max_pos_emb (%d)", kFamily, h.context_size, h.max_pos_emb);
  if (h.layer_indices.empty()) return load_fail("%s: encoder.layer_indices is empty", kFamily);
  // The encoder reads mel frames stacked in pairs, so 80 mel bins demand an input width of 160.
  if (h.num_mels < 1 || h.enc_input_dim != 2 * h.num_mels)
    return load_fail("%s: encoder input_dim (%d) != 2 * num_mels (%d)", kFamily, h.enc_input_dim, h.num_mels);
  // prj_n_layers may be 0. Whether prj_hidden divides by prj_n_heads is tested later, in
  // build_projector_graph.
  if (h.prj_n_layers < 0 || h.prj_hidden < 1 || h.prj_mlp_ratio < 1 || h.prj_n_heads < 1 ||
      h.prj_encoder_dim < 1 || h.prj_block_size < 1 || h.prj_downsample < 1 || h.prj_llm_dim < 1)
    return load_fail("%s: projector hparams must be positive", kFamily);
  // The projector graph reshapes each window into groups of downsample_rate frames. 15 by 5 gives
  // 3 full groups; 15 by 4 would cover only 12 of the 15 frames and the reshape would not match.
  if (h.prj_block_size % h.prj_downsample != 0)
    return load_fail("%s: projector block_size (%d) not a multiple of downsample_rate (%d)", kFamily,
                     h.prj_block_size, h.prj_downsample);
  // The projector graph cuts each frame of stacked encoder output into slices of encoder_dim, one
  // per tapped layer, so a slice has to be exactly one encoder state wide.
  if (h.prj_encoder_dim != h.enc_hidden)
    return load_fail("%s: projector encoder_dim (%d) != encoder hidden (%d)", kFamily, h.prj_encoder_dim,
                     h.enc_hidden);
  if (h.dec_n_layers < 1 || h.dec_hidden < 1 || h.dec_intermediate < 1 || h.dec_n_heads < 1 ||
      h.dec_n_kv_heads < 1 || h.dec_head_dim < 1 || h.vocab_size < 1 || h.max_position_embeddings < 1)
    return load_fail("%s: text hparams must be positive", kFamily);
  // Each key/value head serves the same whole number of query heads: 16 heads over 4 give 4 each,
  // while 16 over 3 is refused.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0)
    return load_fail("%s: text n_heads (%d) not divisible by n_kv_heads (%d)", kFamily, h.dec_n_heads,
                     h.dec_n_kv_heads);
  // The BPE classes become decoder ids (shifted down by one when the blank is class 0).
  const int64_t usable = static_cast<int64_t>(h.vocab_size) + (h.bpe_blank_id == 0 ? 1 : 0);
  // With a vocabulary of 1000 and blank 0, 1001 classes pass: classes 1 to 1000 become ids 0 to
  // 999. With another blank the limit is 1000. The sum is 64-bit so that the extra one cannot
  // overflow.
  if (h.bpe_output_dim > usable)
    return load_fail("%s: bpe_output_dim (%d) does not map into the text vocabulary (%d)", kFamily,
                     h.bpe_output_dim, h.vocab_size);
  return TRANSCRIBE_OK;
}

}  // namespace

// On failure the struct stays partly filled, so the caller must drop it. check() runs only after
// all four readers have succeeded.
transcribe_status load_hparams(const gguf_context* g, GraniteNarHParams& h) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TRANSCRIBE_TRY(read_encoder(g, h));
  TRANSCRIBE_TRY(read_projector(g, h));
  TRANSCRIBE_TRY(read_text(g, h));
  TRANSCRIBE_TRY(read_frontend(g, h));
  return check(h);
}

// The block size is tested first, so a struct with both sizes at 0 gives 0 and not 3. A block
// shorter than the downsample rate also divides to 0, which both callers below treat as unusable.
int32_t queries_per_window(const GraniteNarHParams& h) {
  if (h.prj_block_size < 1) return 0;
  if (h.prj_downsample < 1) return 3;
  return h.prj_block_size / h.prj_downsample;
}

uint64_t max_audio_ms(const GraniteNarHParams& h) {
  const int32_t q = queries_per_window(h);
  if (q < 1 || h.hop_length < 1 || h.sample_rate < 1 || h.max_position_embeddings <= kTextReserve) return 0;
  // Only whole windows count. With 4096 positions, 256 reserved and 3 tokens per window, 3840 / 3
  // gives 1280 windows.
  const uint64_t windows =
      static_cast<uint64_t>(h.max_position_embeddings - kTextReserve) / static_cast<uint64_t>(q);
  // An encoder frame spans two mel hops, and with 1000 ms per second that makes the 2000. Block
  // 15, hop 160 and 1280 windows at 16000 Hz give 384000 ms. The product is already above 32 bits
  // there, and dividing last keeps the rounding to the final step.
  return static_cast<uint64_t>(h.prj_block_size) * static_cast<uint64_t>(h.hop_length) * windows * 2000u /
         static_cast<uint64_t>(h.sample_rate);
}

DecoderBudget decoder_budget(const GraniteNarHParams& h) {
  DecoderBudget b;
  const int32_t q = queries_per_window(h);
  // Unusable sizes return the default budget, whose present flag is false. Unlike max_audio_ms, a
  // context no larger than the reserve still yields a budget.
  if (q < 1 || h.hop_length < 1 || h.sample_rate < 1 || h.max_position_embeddings < 1) return b;
  b.present = true;
  b.context_tokens = h.max_position_embeddings;
  b.prompt_allowance = 0;
  b.output_reserve = kTextReserve;
  // Frames per token, times two hops, in milliseconds: 15 / 3 * 2 * 160 * 1000 / 16000 is 100 ms
  // per token.
  b.audio_ms_per_token = static_cast<double>(h.prj_block_size) / static_cast<double>(q) * 2.0 *
                         static_cast<double>(h.hop_length) * 1000.0 / static_cast<double>(h.sample_rate);
  // The leading 2 counts one key and one value. 4 heads of 64 over 40 layers make 20480 elements
  // per token; these are elements, not bytes.
  b.kv_elements_per_token = 2ull * static_cast<uint64_t>(h.dec_n_kv_heads) *
                            static_cast<uint64_t>(h.dec_head_dim) * static_cast<uint64_t>(h.dec_n_layers);
  return b;
}

}  // namespace transcribe::granite_nar
