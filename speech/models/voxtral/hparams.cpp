/*
 * Reads the model's sizes from GGUF metadata, checks that they agree with each other, and derives
 * the audio limit and chunk geometry from them. read_hparams runs read_keys before validate, and
 * the first failing status ends the load. The encoder graph relies on these checks, since its
 * reshapes have no fallback for mismatched sizes. The two derived functions do their own zero
 * checks, so they also give a result for a struct that was never validated.
 */
#include "speech/models/voxtral/hparams.h"

#include "gguf.h"
#include "speech/core/encoder_checks.h"
#include "speech/core/family_keys.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe::voxtral {
namespace {

constexpr const char* kFamily = "voxtral";

transcribe_status read_keys(const gguf_context* g, VoxtralHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.voxtral.encoder.n_layers", h.enc_n_layers));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.encoder.d_model", h.enc_d_model));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.encoder.n_heads", h.enc_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.encoder.head_dim", h.enc_head_dim));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.encoder.ffn_dim", h.enc_ffn_dim));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.encoder.num_mel_bins", h.num_mel_bins));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.encoder.max_source_positions", h.max_source_positions));
  TRANSCRIBE_TRY(k.str("stt.voxtral.encoder.activation", h.enc_activation));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.projector.downsample_factor", h.downsample_factor));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.projector.input_dim", h.proj_input_dim));
  TRANSCRIBE_TRY(k.str("stt.voxtral.projector.hidden_act", h.proj_hidden_act));
  TRANSCRIBE_TRY(read_decoder_shape(k, "stt.voxtral.", h));
  TRANSCRIBE_TRY(read_decoder_vocab(k, "stt.voxtral.decoder.", false,
                                    {h.max_position_embeddings, h.tie_word_embeddings, h.vocab_size}));
  TRANSCRIBE_TRY(k.int32("stt.voxtral.audio_token_id", h.audio_token_id));
  return read_chunked_frontend(k, h);
}

// The order matters: positivity is checked before any division or modulo, so n_heads and
// downsample_factor cannot be zero where they divide.
transcribe_status validate(const VoxtralHParams& h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 ||
      h.num_mel_bins < 1 || h.max_source_positions < 1)
    return load_fail("voxtral: encoder hparams must be positive");
  TRANSCRIBE_TRY(check_encoder_heads(kFamily, h.enc_d_model, h.enc_n_heads));
  // Attention splits rows into head_dim * n_heads values, so the stored head_dim must match the
  // quotient: 1280 / 20 requires 64.
  if (h.enc_head_dim != h.enc_d_model / h.enc_n_heads)
    return load_fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", h.enc_head_dim,
                     h.enc_d_model / h.enc_n_heads);
  if (h.downsample_factor < 1 || h.proj_input_dim < 1)
    return load_fail("voxtral: projector hparams must be positive");
  // Widened to 64 bits so that a large d_model times the factor cannot overflow before the
  // comparison.
  const int64_t stacked = static_cast<int64_t>(h.enc_d_model) * h.downsample_factor;
  if (h.proj_input_dim != stacked)
    return load_fail("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", h.proj_input_dim,
                     static_cast<long long>(stacked));
  // Leftover frames could not fill a token: 1500 positions with factor 4 give exactly 375 tokens,
  // while 1501 would leave one over.
  if (h.max_source_positions % h.downsample_factor != 0)
    return load_fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                     h.max_source_positions, h.downsample_factor);
  TRANSCRIBE_TRY(check_decoder_shape(kFamily, h));
  // The graph builders hard-code GELU, so another activation named in the file must be refused
  // rather than silently ignored.
  TRANSCRIBE_TRY(check_gelu_only(kFamily, "encoder activation", h.enc_activation));
  TRANSCRIBE_TRY(check_gelu_only(kFamily, "projector hidden_act", h.proj_hidden_act));
  return check_frontend_type(kFamily, h.frontend_type, "mel");
}

}  // namespace

transcribe_status read_hparams(const gguf_context* g, VoxtralHParams& h) {
  TRANSCRIBE_TRY(read_keys(g, h));
  return validate(h);
}

uint64_t compute_max_audio_ms(const VoxtralHParams& h) {
  // These guards keep both divisors nonzero: a factor above max_source_positions would make
  // tokens_per_chunk 0. The 465 minimum keeps the unsigned subtraction of 464 at 1 or more.
  if (h.max_source_positions < 1 || h.downsample_factor < 1 || h.downsample_factor > h.max_source_positions ||
      h.nb_max_frames < 1 || h.hop_length < 1 || h.sample_rate < 1 || h.max_position_embeddings < 465)
    return 0;
  const uint64_t chunk_ms = static_cast<uint64_t>(h.nb_max_frames) * static_cast<uint64_t>(h.hop_length) *
                            1000u / static_cast<uint64_t>(h.sample_rate);
  const uint64_t tokens_per_chunk = static_cast<uint64_t>(h.max_source_positions / h.downsample_factor);
  // Multiplying before dividing keeps precision. With 30000 ms and 375 tokens per chunk, a context
  // of 1214 leaves 750 tokens, which gives 60000 ms.
  return chunk_ms * static_cast<uint64_t>(h.max_position_embeddings - 464) / tokens_per_chunk;
}

// Values stated in the file win and missing ones are derived. With no n_samples or nb_max_frames,
// 30 s at 16000 Hz gives 480000 samples, and a hop of 160 gives 3000 frames. A zero hop or factor
// yields 0 instead of a division by zero.
ChunkGeometry chunk_geometry(const VoxtralHParams& h) {
  ChunkGeometry c;
  const int64_t seconds = h.chunk_length > 0 ? h.chunk_length : 30;
  c.samples = h.n_samples > 0 ? h.n_samples : seconds * h.sample_rate;
  c.frames = h.nb_max_frames > 0 ? h.nb_max_frames : (h.hop_length > 0 ? c.samples / h.hop_length : 0);
  c.tokens = h.downsample_factor > 0 ? h.max_source_positions / h.downsample_factor : 0;
  return c;
}

}  // namespace transcribe::voxtral
