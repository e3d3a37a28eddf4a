/*
 * Reads the hyperparameters of a rotary encoder-decoder from the file's metadata into
 * RotaryHParams. Encoder and decoder go through one shared reader that differs only in key prefix
 * and target fields. Reading stops at the first failing key, so after an error the record may be
 * partly filled. The decoder fields must be read before its attention shape is asked for.
 */
#include "speech/core/rotary_model.h"

#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe {
namespace {

// Refers to the caller's fields, so read_stack writes straight into them and this must not outlive
// the record. It is filled by position, and several neighbours share a type, so a swapped pair
// would still compile.
struct StackFields {
  int32_t& n_layers;
  int32_t& d_model;
  int32_t& n_heads;
  int32_t& n_kv_heads;
  int32_t* head_dim;
  int32_t& ffn_dim;
  std::string& activation;
};

// The prefix must end in its own dot: "encoder." and "n_layers" are simply joined into
// "encoder.n_layers".
transcribe_status read_stack(const gguf_context* g, const char* family, const std::string& prefix,
                             const StackFields& f) {
  const auto key = [&](const char* name) { return prefix + name; };
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("n_layers").c_str(), family, f.n_layers));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("d_model").c_str(), family, f.d_model));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("n_heads").c_str(), family, f.n_heads));
  // Set before the optional read and after n_heads is known: a file with 8 heads and no n_kv_heads
  // key ends up with 8 key/value heads.
  f.n_kv_heads = f.n_heads;
  TRANSCRIBE_TRY(gguf_kv_opt_int_clamped(g, key("n_kv_heads").c_str(), family, f.n_kv_heads));
  // A null pointer means the family does not use this key, so its absence is no error; with a
  // pointer given, the key is required.
  if (f.head_dim != nullptr)
    TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("head_dim").c_str(), family, *f.head_dim));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("ffn_dim").c_str(), family, f.ffn_dim));
  return gguf_kv_require_str(g, key("activation").c_str(), family, &f.activation);
}

}  // namespace

transcribe_status read_rotary_encoder(const gguf_context* g, const char* family, const std::string& root,
                                      RotaryHParams& h, int32_t* head_dim) {
  // The order of the braces must follow StackFields.
  return read_stack(g, family, root + "encoder.",
                    {h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_n_kv_heads, head_dim, h.enc_ffn_dim,
                     h.enc_activation});
}

transcribe_status read_rotary_decoder(const gguf_context* g, const char* family, const std::string& root,
                                      RotaryHParams& h, int32_t* head_dim) {
  return read_stack(g, family, root + "decoder.",
                    {h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_n_kv_heads, head_dim, h.dec_ffn_dim,
                     h.dec_activation});
}

// Mixes two levels of keys: vocabulary size, position limit and embedding tying sit under
// "decoder.", while token ids and rotary settings sit directly under the root.
transcribe_status read_rotary_tokens(const gguf_context* g, const char* family, const std::string& root,
                                     RotaryHParams& h, bool tie_default, bool& tie_word_embeddings,
                                     float& partial_rotary_factor) {
  const auto key = [&](const char* name) { return root + name; };
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("decoder.vocab_size").c_str(), family, h.vocab_size));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("decoder.max_position_embeddings").c_str(), family,
                                             h.max_position_embeddings));
  // The fallback for a file without this key is the caller's choice, so families can differ in it.
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, key("decoder.tie_word_embeddings").c_str(), family, tie_default,
                                  &tie_word_embeddings));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("bos_token_id").c_str(), family, h.bos_token_id));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("eos_token_id").c_str(), family, h.eos_token_id));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("pad_token_id").c_str(), family, h.pad_token_id));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, key("decoder_start_token_id").c_str(), family,
                                             h.decoder_start_token_id));
  // No fallback is passed here, so the caller puts its default into the variable before the call;
  // the same goes for rope_theta and the head padding in `h`.
  TRANSCRIBE_TRY(
      gguf_kv_opt_f32_strict(g, key("partial_rotary_factor").c_str(), family, partial_rotary_factor));
  TRANSCRIBE_TRY(gguf_kv_opt_f32_strict(g, key("rope_theta").c_str(), family, h.rope_theta));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, key("attention_bias").c_str(), family, false, &h.attention_bias));
  return gguf_kv_opt_int_clamped(g, key("pad_head_dim_to_multiple_of").c_str(), family,
                                 h.pad_head_dim_to_multiple_of);
}

// These keys are spelled in full and take no root, unlike those of the stacks and tokens.
transcribe_status read_rotary_input(const gguf_context* g, const char* family, RotaryHParams& h) {
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.type", family, &h.frontend_type));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.frontend.sample_rate", family, h.sample_rate));
  // A capability the file does not mention counts as false, here and in the two reads below.
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.capability.lang_detect", family, false, &h.cap_lang_detect));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.capability.translate", family, false, &h.cap_translate));
  return gguf_kv_opt_bool(g, "stt.capability.timestamps", family, false, &h.cap_timestamps);
}

// Needs a nonzero dec_n_heads, as it divides by it. The head width is a whole-number quotient: a
// d_model of 288 with 8 heads gives 36, which goes on to attention_shape together with the padding
// multiple.
rotary_encdec::AttentionShape decoder_attention(const RotaryHParams& h, bool flash) {
  return rotary_encdec::attention_shape(h.dec_n_heads, h.dec_d_model / h.dec_n_heads,
                                        h.pad_head_dim_to_multiple_of, flash);
}

}  // namespace transcribe
