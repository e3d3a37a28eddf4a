/*
 * Fills an HParams from the GGUF key/value table and refuses a file whose values the graphs could
 * not use. load_hparams runs the encoder, decoder and front-end readers in that order, and each
 * returns at its first failing key, so the earliest bad key decides the error. validate runs last
 * because it compares fields that different readers filled. The tokenizer's ids are not touched
 * here; load copies them in afterwards.
 */
#include "speech/models/voxtral_realtime/hparams.h"

#include <cstring>

#include "gguf.h"
#include "speech/core/family_keys.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr const char* kFamily = "voxtral_realtime";

// Stored bit for bit: a value of 2^31 or more reads negative and is refused at load.
transcribe_status read_pad_id(const gguf_context* g, int32_t& field) {
  // The field keeps its earlier value on result 0, which for HParams is the default of 32. Result
  // 3 returns the load error with no message from this function, while an unexpected result is
  // logged as a wrong type.
  uint32_t value = 0;
  switch (gguf_kv_try_u32(g, "stt.voxtral_realtime.streaming_pad_token_id", &value)) {
    case 0:
      return TRANSCRIBE_OK;
    case 1:
      // Copying the bytes avoids a range check here: 4294967295 arrives as -1, and load later
      // refuses it because it is negative.
      std::memcpy(&field, &value, sizeof field);
      return TRANSCRIBE_OK;
    case 3:
      return TRANSCRIBE_ERR_GGUF_LOAD;
    default:
      return load_fail("voxtral_realtime: streaming_pad_token_id wrong type");
  }
}

// Reads the encoder and projector keys only; whether they agree with each other is left to
// validate.
transcribe_status read_encoder(const gguf_context* g, HParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.n_layers", h.enc_n_layers));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.d_model", h.enc_d_model));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.n_heads", h.enc_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.n_kv_heads", h.enc_n_kv_heads));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.head_dim", h.enc_head_dim));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.ffn_dim", h.enc_ffn_dim));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.num_mel_bins", h.num_mel_bins));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.max_position_embeddings", h.enc_max_positions));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.encoder.sliding_window", h.enc_sliding_window));
  TRANSCRIBE_TRY(k.f32("stt.voxtral_realtime.encoder.rope_theta", h.enc_rope_theta));
  TRANSCRIBE_TRY(k.f32("stt.voxtral_realtime.encoder.rms_norm_eps", h.enc_rms_norm_eps));
  TRANSCRIBE_TRY(k.str("stt.voxtral_realtime.encoder.hidden_act", h.enc_hidden_act));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.projector.downsample_factor", h.downsample_factor));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.projector.input_dim", h.proj_input_dim));
  TRANSCRIBE_TRY(k.str("stt.voxtral_realtime.projector.hidden_act", h.proj_hidden_act));
  return k.int32("stt.voxtral_realtime.projector.audio_length_per_tok", h.audio_length_per_tok);
}

transcribe_status read_decoder(const gguf_context* g, HParams& h) {
  const FamilyKeys k{g, kFamily};
  // Fills the fields HParams inherits from CausalDecoderShape; the keys after it are the ones this
  // family adds.
  TRANSCRIBE_TRY(read_decoder_shape(k, "stt.voxtral_realtime.", h));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.decoder.sliding_window", h.dec_sliding_window));
  TRANSCRIBE_TRY(read_decoder_vocab(k, "stt.voxtral_realtime.decoder.", true,
                                    {h.dec_max_positions, h.tie_word_embeddings, h.vocab_size}));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.time.default_num_delay_tokens", h.default_delay));
  TRANSCRIBE_TRY(k.f32("stt.voxtral_realtime.time.embed_theta", h.time_embed_theta));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.time.embed_dim", h.time_embed_dim));
  TRANSCRIBE_TRY(k.int32("stt.voxtral_realtime.time.ada_hidden", h.ada_hidden));
  return read_pad_id(g, h.streaming_pad_id);
}

// The order matters for errors only. mel_norm and center go through the optional readers with the
// same fallbacks as the field defaults, "slaney" and true.
transcribe_status read_frontend(const gguf_context* g, HParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(read_frontend_geometry(k, h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(k.f32("stt.frontend.global_log_mel_max", h.global_log_mel_max));
  TRANSCRIBE_TRY(read_frontend_shaping(k, h));
  TRANSCRIBE_TRY(k.opt_str("stt.frontend.mel_norm", "slaney", h.mel_norm));
  return k.opt_bool("stt.frontend.center", true, h.center);
}

// Both names stand for the same function, x * sigmoid(x), so either spelling may appear in a file.
bool silu_like(const std::string& act) {
  return act == "silu" || act == "swish";
}

// Returns at the first broken rule and changes nothing in h. The positivity checks come first so
// the later comparisons work on meaningful sizes.
transcribe_status validate(const HParams& h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_head_dim < 1 ||
      h.enc_ffn_dim < 1 || h.num_mel_bins < 1 || h.enc_sliding_window < 1)
    return load_fail("voxtral_realtime: encoder hparams must be positive");
  // Grouped-query attention, where several query heads share one key/value head, is refused here.
  if (h.enc_n_heads != h.enc_n_kv_heads)
    return load_fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  // The product is taken in 64 bits so large int32 values cannot overflow. For example, a d_model
  // of 1280 with a factor of 4 requires an input_dim of 5120. A factor of 0 with an input_dim of 0
  // passes this equality and is caught by the check after it.
  const int64_t stacked = static_cast<int64_t>(h.enc_d_model) * h.downsample_factor;
  if (h.proj_input_dim != stacked)
    return load_fail("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                     h.proj_input_dim, static_cast<long long>(stacked));
  // Both divide sample and frame counts later; zero would divide by zero.
  if (h.downsample_factor < 1 || h.audio_length_per_tok < 1)
    return load_fail("voxtral_realtime: projector hparams must be positive");
  TRANSCRIBE_TRY(check_decoder_sizes(kFamily, h));
  // With tied weights the token embedding matrix also produces the logits, so a file that declares
  // a separate head is refused.
  if (!h.tie_word_embeddings) return load_fail("voxtral_realtime: decoder expects tied lm_head");
  if (!silu_like(h.hidden_act))
    return load_fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"", h.hidden_act.c_str());
  if (!silu_like(h.enc_hidden_act))
    return load_fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"", h.enc_hidden_act.c_str());
  if (h.proj_hidden_act != "gelu")
    return load_fail("voxtral_realtime: unsupported projector hidden_act \"%s\"", h.proj_hidden_act.c_str());
  // The two widths come from separate keys, so a file can disagree with itself.
  if (h.time_embed_dim != h.hidden_size)
    return load_fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.time_embed_dim,
                     h.hidden_size);
  return check_frontend_type(kFamily, h.frontend_type, "mel");
}

}  // namespace

// On failure h may be partly filled and must be thrown away; load does so by dropping the whole
// model.
transcribe_status load_hparams(const gguf_context* g, HParams& h) {
  TRANSCRIBE_TRY(read_encoder(g, h));
  TRANSCRIBE_TRY(read_decoder(g, h));
  TRANSCRIBE_TRY(read_frontend(g, h));
  return validate(h);
}

}  // namespace transcribe::voxtral_realtime
