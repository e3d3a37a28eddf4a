/*
 * Fills the hyperparameters from GGUF metadata and refuses values the later stages cannot work
 * with. read_hparams reads the model keys, then the front-end keys, and only then validates,
 * because several checks compare fields of the two groups. The first failure ends the sequence
 * with a message and a status. check_prompt_ids is a separate step for the token ids, which are
 * checked against vocab_size and so need the fields filled beforehand.
 */
#include "speech/models/moss/hparams.h"

#include "gguf.h"
#include "speech/core/encoder_checks.h"
#include "speech/core/family_keys.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/hparam_bounds.h"

namespace transcribe::moss {
namespace {

constexpr const char* kFamily = "moss";

// Stops at the first key that fails, so the fields after it keep their defaults and the struct is
// not usable after an error.
transcribe_status read_model_keys(const gguf_context* g, MossHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.moss.encoder.n_layers", h.enc_n_layers));
  TRANSCRIBE_TRY(k.int32("stt.moss.encoder.d_model", h.enc_d_model));
  TRANSCRIBE_TRY(k.int32("stt.moss.encoder.n_heads", h.enc_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.moss.encoder.ffn_dim", h.enc_ffn_dim));
  TRANSCRIBE_TRY(k.int32("stt.moss.encoder.num_mel_bins", h.num_mel_bins));
  TRANSCRIBE_TRY(k.int32("stt.moss.encoder.max_source_positions", h.max_source_positions));
  TRANSCRIBE_TRY(k.str("stt.moss.encoder.activation", h.enc_activation));
  TRANSCRIBE_TRY(k.int32("stt.moss.adaptor.input_dim", h.adaptor_input_dim));
  TRANSCRIBE_TRY(k.int32("stt.moss.audio_merge_size", h.audio_merge_size));
  TRANSCRIBE_TRY(read_decoder_shape(k, "stt.moss.", h));
  TRANSCRIBE_TRY(read_decoder_vocab(k, "stt.moss.decoder.", true,
                                    {h.max_position_embeddings, h.tie_word_embeddings, h.vocab_size}));
  TRANSCRIBE_TRY(k.int32("stt.moss.audio_token_id", h.audio_token_id));
  TRANSCRIBE_TRY(k.f32("stt.moss.audio_tokens_per_second", h.audio_tokens_per_second));
  TRANSCRIBE_TRY(k.int32("stt.moss.time_marker_every_seconds", h.time_marker_every_seconds));
  // This key may be absent, in which case the marker is enabled.
  TRANSCRIBE_TRY(k.opt_bool("stt.moss.enable_time_marker", true, h.enable_time_marker));
  TRANSCRIBE_TRY(read_i32_array(g, "stt.moss.prompt_prefix_tokens", h.prompt_prefix_tokens));
  TRANSCRIBE_TRY(read_i32_array(g, "stt.moss.prompt_suffix_tokens", h.prompt_suffix_tokens));
  TRANSCRIBE_TRY(read_i32_array(g, "stt.moss.digit_tokens", h.digit_tokens));
  // read_i32_array only guarantees a non-empty array, so the exact length needs its own test.
  if (h.digit_tokens.size() != 10)
    return load_fail("%s: stt.moss.digit_tokens must have 10 entries, got %zu", kFamily,
                     h.digit_tokens.size());
  return TRANSCRIBE_OK;
}

transcribe_status read_frontend_keys(const gguf_context* g, MossHParams& h) {
  const FamilyKeys k{g, kFamily};
  return read_chunked_frontend(k, h);
}

// Checks relations between fields as well as single ranges. The order matters where a later test
// divides: hop_length is proven positive before the chunk length is divided by it.
transcribe_status validate(const MossHParams& h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 || h.num_mel_bins < 1)
    return load_fail("%s: encoder hparams must be positive", kFamily);
  TRANSCRIBE_TRY(check_encoder_heads(kFamily, h.enc_d_model, h.enc_n_heads));
  TRANSCRIBE_TRY(check_gelu_only(kFamily, "encoder activation", h.enc_activation));
  // Together with the next check this forces hidden_size to equal enc_d_model: with d_model 1024
  // and merge 4, the input width must be 4096, and 4096 / 4 gives a decoder width of 1024 too. The
  // products are taken in 64 bits so that large values cannot wrap into a match.
  if (h.audio_merge_size < 1 ||
      static_cast<int64_t>(h.adaptor_input_dim) != static_cast<int64_t>(h.hidden_size) * h.audio_merge_size)
    return load_fail("%s: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", kFamily,
                     h.adaptor_input_dim, h.hidden_size, h.audio_merge_size);
  // The adaptor merges audio_merge_size encoder frames into one input row.
  if (static_cast<int64_t>(h.adaptor_input_dim) != static_cast<int64_t>(h.enc_d_model) * h.audio_merge_size)
    return load_fail("%s: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)", kFamily,
                     h.adaptor_input_dim, h.enc_d_model, h.audio_merge_size);
  TRANSCRIBE_TRY(check_decoder_shape(kFamily, h));
  TRANSCRIBE_TRY(check_frontend_type(kFamily, h.frontend_type, "mel"));
  if (!h.tie_word_embeddings)
    return load_fail("%s: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)",
                     kFamily);
  // Sizes the graphs and buffers rely on: anything else would fail inside ggml or read out of range.
  if (h.max_source_positions < 1 || h.max_position_embeddings < 1 || h.vocab_size < 1)
    return load_fail("%s: max_source_positions, max_position_embeddings and vocab_size must be positive",
                     kFamily);
  if (h.head_dim % 2 != 0)
    return load_fail("%s: decoder head_dim (%d) must be even for rotary embedding", kFamily, h.head_dim);
  // encode uploads the front end's mel buffer directly into a tensor with num_mel_bins rows, so
  // the two counts must agree.
  if (h.num_mel_bins != h.num_mels)
    return load_fail("%s: encoder num_mel_bins (%d) != frontend num_mels (%d)", kFamily, h.num_mel_bins,
                     h.num_mels);
  if (h.hop_length < 1 || h.sample_rate < 1)
    return load_fail("%s: frontend hop_length and sample_rate must be positive", kFamily);
  // A chunk's frames must fit the position table; a larger chunk would only allocate and
  // compute its features before the encoder refuses it.
  const int64_t chunk = h.n_samples >= 1 ? h.n_samples : 30 * static_cast<int64_t>(h.sample_rate);
  // With hop 160 and 1500 positions, a 30 s chunk at 16 kHz is 480000 / 160 = 3000 frames, within
  // the limit of 3001. The one extra frame is tolerated only here; build_encoder_graph still
  // refuses an odd count or too many positions. An n_samples of 0 selects 30 seconds, while a
  // negative one is an error.
  if (h.n_samples < 0 || chunk / h.hop_length > 2 * static_cast<int64_t>(h.max_source_positions) + 1)
    return load_fail(
        "%s: chunk of %lld samples (stt.frontend.n_samples) exceeds the encoder's %d positions "
        "(stt.moss.encoder.max_source_positions)",
        kFamily, static_cast<long long>(chunk), h.max_source_positions);
  return TRANSCRIBE_OK;
}

}  // namespace

// The lookup answers 0 for an absent key and 1 for a match; any other value is reported as a wrong
// type. An empty array counts as an error too.
transcribe_status read_i32_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out) {
  const int found = gguf_kv_try_i32_array(gguf, key, &out);
  if (found == 0) return load_fail("%s: missing required KV %s", kFamily, key);
  if (found != 1) return load_fail("%s: KV %s has wrong type (want i32 array)", kFamily, key);
  if (out.empty()) return load_fail("%s: KV %s is an empty array", kFamily, key);
  return TRANSCRIBE_OK;
}

// Leaves eos_id at -1; load sets it from the tokenizer afterwards.
transcribe_status read_hparams(const gguf_context* gguf, MossHParams& hp) {
  TRANSCRIBE_TRY(read_model_keys(gguf, hp));
  TRANSCRIBE_TRY(read_frontend_keys(gguf, hp));
  return validate(hp);
}

// Valid ids run from 0 to vocab_size - 1, so a vocabulary of 100 accepts 99 and refuses 100. An id
// outside that range would select a row beyond the token embedding table.
transcribe_status check_prompt_ids(const MossHParams& hp) {
  auto outside = [&hp](int32_t id) { return id < 0 || id >= hp.vocab_size; };
  TRANSCRIBE_TRY(check_token_id(kFamily, "stt.moss.audio_token_id", hp.audio_token_id, hp.vocab_size));
  for (const auto* list : {&hp.prompt_prefix_tokens, &hp.prompt_suffix_tokens, &hp.digit_tokens}) {
    for (int32_t id : *list)
      if (outside(id))
        return load_fail("%s: prompt token %d outside the vocabulary (%d)", kFamily, id, hp.vocab_size);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
