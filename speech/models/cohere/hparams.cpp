/*
 * Reads the cohere hyperparameters from GGUF metadata and refuses a model whose values the later
 * code cannot work with. Loading goes through the encoder, decoder, head and front-end keys in
 * turn and stops at the first key that fails. Validation runs last over the filled struct. The
 * end-of-sequence id is not read here and keeps its default of -1 until the tokenizer is checked.
 */
#include "speech/models/cohere/hparams.h"

#include <cmath>
#include <initializer_list>

#include "speech/core/conformer_hparams.h"
#include "speech/core/family_keys.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe::cohere {
namespace {

constexpr const char* kFamily = "cohere";

transcribe_status validate(const CohereHParams& h) {
  TRANSCRIBE_TRY(validate_conformer_encoder(h, kFamily));
  if (h.dec.n_layers < 1 || h.dec.d_model < 1 || h.dec.n_heads < 1 || h.dec.d_ff < 1 ||
      h.dec.max_position < 1)
    return load_fail("cohere: decoder hparams must be positive");
  // Each head takes d_model / n_heads values: 1024 over 8 heads gives 128, while 1000 over 16
  // leaves 8 and is refused. The check above has already ruled out zero heads, which the modulo
  // could not take.
  if (h.dec.d_model % h.dec.n_heads != 0)
    return load_fail("cohere: decoder hidden (%d) not divisible by n_heads (%d)", h.dec.d_model,
                     h.dec.n_heads);
  TRANSCRIBE_TRY(validate_decoder_activation(h.dec_activation, kFamily));
  if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 || h.hop_length < 1)
    return load_fail("cohere: frontend dimensions must be positive");
  // The window has to fit into the transform: 400 samples in a 512-point FFT pass.
  if (h.win_length > h.n_fft)
    return load_fail("cohere: frontend win_length (%d) > n_fft (%d)", h.win_length, h.n_fft);
  // Written as a negated condition so that NaN limits fail as well; equal limits are refused as an
  // empty band.
  if (!(h.f_min >= 0.0f && h.f_max > h.f_min))
    return load_fail("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(h.f_min),
                     static_cast<double>(h.f_max));
  TRANSCRIBE_TRY(
      check_single_value_settings(kFamily, {{"type", h.frontend_type, "mel"},
                                            {"window", h.window, "hann", " is implemented"},
                                            {"normalize", h.normalize, "per_feature", " is implemented"}}));
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 400 & 399 is 384.
  if ((h.n_fft & (h.n_fft - 1)) != 0)
    return load_fail("cohere: frontend n_fft (%d) must be a power of 2", h.n_fft);
  if (!is_one_of(h.pad_mode, {"reflect", "constant"}))
    return load_fail(
        "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
        h.pad_mode.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace

uint64_t max_audio_ms_for(const CohereHParams& h) {
  return conformer_max_audio_ms(h);
}

transcribe_status load_cohere_hparams(const gguf_context* g, CohereHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(read_conformer_encoder_keys(g, "stt.cohere.encoder", kFamily, true, h));
  TRANSCRIBE_TRY(
      read_decoder_dims(k, "stt.cohere.decoder.", {"hidden_size", "inner_size", "max_seq_len"}, h.dec));
  TRANSCRIBE_TRY(k.str("stt.cohere.decoder.activation", h.dec_activation));
  TRANSCRIBE_TRY(k.int32("stt.cohere.decoder_start_token_id", h.decoder_start_token_id));
  // Both head flags are optional and count as true when the key is absent.
  TRANSCRIBE_TRY(k.opt_bool("stt.cohere.head.log_softmax", true, h.head_log_softmax));
  TRANSCRIBE_TRY(k.opt_bool("stt.cohere.head.tied_weights", true, h.head_tied_weights));
  TRANSCRIBE_TRY(read_frontend_geometry(k, h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(read_frontend_shaping(k, h));
  // Runs after all reads, because the rules compare fields that come from different keys.
  return validate(h);
}

}  // namespace transcribe::cohere
