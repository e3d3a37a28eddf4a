/*
 * Fills the hyperparameters from the GGUF metadata and refuses a model that the graphs could not
 * run correctly. read_hparams first reads the keys, stopping at the first failure, and then
 * validates the values against each other, so the checks see a completely filled struct. The two
 * functions at the end are plain arithmetic on those values: an audio length limit and the
 * frequency size left by the convolutions.
 */
#include "speech/models/qwen3_asr/hparams.h"

#include "gguf.h"
#include "speech/core/encoder_checks.h"
#include "speech/core/family_keys.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr const char* kFamily = "qwen3_asr";

transcribe_status read_keys(const gguf_context* g, QwenAsrHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.n_layers", h.enc_n_layers));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.d_model", h.enc_d_model));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.n_heads", h.enc_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.ffn_dim", h.enc_ffn_dim));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.num_mel_bins", h.num_mel_bins));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.downsample_hidden", h.downsample_hidden));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.output_dim", h.output_dim));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.max_source_positions", h.max_source_positions));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.n_window", h.n_window));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.n_window_infer", h.n_window_infer));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.encoder.conv_chunksize", h.conv_chunksize));
  TRANSCRIBE_TRY(k.str("stt.qwen3_asr.encoder.activation", h.enc_activation));
  TRANSCRIBE_TRY(read_decoder_shape(k, "stt.qwen3_asr.", h));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.decoder.rope_mrope_section_t", h.mrope_section_t));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.decoder.rope_mrope_section_h", h.mrope_section_h));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.decoder.rope_mrope_section_w", h.mrope_section_w));
  // A file without this key counts as interleaved and so passes the check in validate.
  TRANSCRIBE_TRY(k.opt_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", true, h.mrope_interleaved));
  TRANSCRIBE_TRY(read_decoder_vocab(k, "stt.qwen3_asr.decoder.", true,
                                    {h.max_position_embeddings, h.tie_word_embeddings, h.vocab_size}));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.audio_token_id", h.audio_token_id));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.audio_start_token_id", h.audio_start_token_id));
  TRANSCRIBE_TRY(k.int32("stt.qwen3_asr.audio_end_token_id", h.audio_end_token_id));
  return read_chunked_frontend(k, h);
}

// The positive-value test comes first because later code divides by these values, as encoder_block
// does with the head count.
transcribe_status validate(const QwenAsrHParams& h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 ||
      h.num_mel_bins < 1 || h.downsample_hidden < 1 || h.output_dim < 1)
    return load_fail("qwen3_asr: encoder hparams must be positive");
  TRANSCRIBE_TRY(check_encoder_heads(kFamily, h.enc_d_model, h.enc_n_heads));
  TRANSCRIBE_TRY(check_decoder_shape(kFamily, h));
  TRANSCRIBE_TRY(check_gelu_only(kFamily, "encoder activation", h.enc_activation));
  TRANSCRIBE_TRY(check_frontend_type(kFamily, h.frontend_type, "mel"));
  if (!h.tie_word_embeddings)
    return load_fail(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
        "lm_head)");
  // Sums in 64 bits: each section may be as large as the int range.
  const int64_t sections =
      static_cast<int64_t>(h.mrope_section_t) + h.mrope_section_h + static_cast<int64_t>(h.mrope_section_w);
  // Audio and text tokens have the same position on all three axes, so the sections reduce to
  // ordinary RoPE, provided that together they cover each of the head_dim / 2 frequencies. With
  // head_dim 128, sections of 24, 20 and 20 pass.
  if (sections != h.head_dim / 2)
    return load_fail(
        "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer "
        "valid",
        static_cast<long long>(sections), h.head_dim / 2);
  if (!h.mrope_interleaved)
    return load_fail(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
        "interleaved MRoPE layout");
  // The prefill writes encoder rows over the placeholder token embeddings, so both must have the
  // same width.
  if (h.output_dim != h.hidden_size)
    return load_fail(
        "qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
        h.output_dim, h.hidden_size);
  return TRANSCRIBE_OK;
}

}  // namespace

// After an error h may be partly filled and must not be used.
transcribe_status read_hparams(const gguf_context* g, QwenAsrHParams& h) {
  TRANSCRIBE_TRY(read_keys(g, h));
  return validate(h);
}

uint64_t compute_max_audio_ms(const QwenAsrHParams& h) {
  // Returning 0 for fewer than 305 positions keeps the subtraction below at 1 or more, so the
  // unsigned cast never sees a negative number; the sample rate test guards the division.
  if (h.max_position_embeddings < 305 || h.hop_length < 1 || h.sample_rate < 1) return 0;
  // Multiplies before dividing, so rounding happens once. With a hop of 160 at 16000 Hz each
  // position past 304 adds 80 ms: 65536 positions give 5218560 ms.
  return static_cast<uint64_t>(h.max_position_embeddings - 304) * static_cast<uint64_t>(h.hop_length) *
         8000u / static_cast<uint64_t>(h.sample_rate);
}

// The same rounding as tokens_after_convs, applied to the frequency axis: 128 bins give 64, 32,
// then 16, and 80 give 10.
int64_t mel_bins_after_convs(int64_t bins) {
  for (int i = 0; i < 3; ++i) bins = (bins + 1) / 2;
  return bins;
}

}  // namespace transcribe::qwen3_asr
