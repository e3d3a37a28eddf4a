/*
 * Reads the decoder's sizes and rotary settings through the shared key readers, and checks them
 * before sizes, caches and graphs are derived from them.
 */
#include "speech/core/causal_decoder_keys.h"

#include "speech/core/gguf_load.h"

namespace transcribe {

transcribe_status read_decoder_shape(const FamilyKeys& k, const std::string& prefix, CausalDecoderShape& h) {
  TRANSCRIBE_TRY(read_decoder_shape_sizes(k, prefix, h));
  return read_decoder_rotary(k, prefix + "decoder.", h.hidden_act, h.rms_norm_eps, h.rope_theta);
}

transcribe_status read_decoder_shape_sizes(const FamilyKeys& k, const std::string& prefix,
                                           CausalDecoderShape& h) {
  return read_decoder_sizes(
      k, prefix + "decoder.",
      {h.dec_n_layers, h.hidden_size, h.intermediate_size, h.n_heads, h.n_kv_heads, h.head_dim});
}

// The positive check comes first, so the remainder below never divides by zero.
transcribe_status check_decoder_sizes(const char* family, const CausalDecoderShape& h) {
  if (h.dec_n_layers < 1 || h.hidden_size < 1 || h.n_heads < 1 || h.n_kv_heads < 1 || h.head_dim < 1 ||
      h.intermediate_size < 1)
    return load_fail("%s: decoder hparams must be positive", family);
  // Each key/value head serves a whole number of query heads: 16 over 8 gives 2, while 16 over 6
  // is refused.
  if (h.n_heads % h.n_kv_heads != 0)
    return load_fail("%s: n_heads (%d) not divisible by n_kv_heads (%d)", family, h.n_heads, h.n_kv_heads);
  return TRANSCRIBE_OK;
}

transcribe_status check_decoder_shape(const char* family, const CausalDecoderShape& h) {
  TRANSCRIBE_TRY(check_decoder_sizes(family, h));
  // Both names mean the same function, the one inside the decoder block's swiglu.
  if (h.hidden_act != "silu" && h.hidden_act != "swish")
    return load_fail("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", family,
                     h.hidden_act.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
