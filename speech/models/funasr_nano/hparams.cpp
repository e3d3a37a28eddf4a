/*
 * Loads the model's settings from GGUF metadata and rejects combinations the graph builders cannot
 * run. read_hparams is the way in: it fills the struct key by key and validates only once every
 * read has succeeded. A failure at either stage ends the load with a message about the first
 * problem found. compute_max_audio_ms works later on the filled struct and turns the decoder's
 * context size into a limit on audio length.
 */
#include "speech/models/funasr_nano/hparams.h"

#include "gguf.h"
#include "speech/core/encoder_checks.h"
#include "speech/core/family_keys.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kFamily = "funasr_nano";

// Stops at the first key that fails, leaving the fields after it at their defaults, so h is usable
// only after TRANSCRIBE_OK.
transcribe_status read_keys(const gguf_context* g, FunAsrNanoHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.encoder.n_blocks", h.enc_n_blocks));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.encoder.tp_blocks", h.enc_tp_blocks));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.encoder.d_model", h.enc_d_model));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.encoder.d_input", h.enc_d_input));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.encoder.n_heads", h.enc_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.encoder.d_ff", h.enc_d_ff));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.encoder.kernel_size", h.enc_kernel_size));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.encoder.sanm_shift", h.enc_sanm_shift));
  TRANSCRIBE_TRY(k.str("stt.funasr_nano.encoder.attention_type", h.enc_attention_type));
  // For the optional flags the middle argument is the value taken when the key is absent.
  TRANSCRIBE_TRY(k.opt_bool("stt.funasr_nano.encoder.normalize_before", true, h.enc_normalize_before));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.adaptor.n_blocks", h.ad_n_blocks));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.adaptor.encoder_dim", h.ad_encoder_dim));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.adaptor.llm_dim", h.ad_llm_dim));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.adaptor.pre_ffn_dim", h.ad_pre_ffn_dim));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.adaptor.block_ffn_dim", h.ad_block_ffn_dim));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.adaptor.n_heads", h.ad_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.adaptor.d_head", h.ad_d_head));
  TRANSCRIBE_TRY(k.f32("stt.funasr_nano.adaptor.layer_norm_eps", h.ad_layer_norm_eps));
  TRANSCRIBE_TRY(k.str("stt.funasr_nano.adaptor.activation", h.ad_activation));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.adaptor.downsample_rate", h.ad_downsample_rate));
  TRANSCRIBE_TRY(k.opt_bool("stt.funasr_nano.adaptor.use_low_frame_rate", true, h.use_low_frame_rate));
  // Fills the sizes inherited from CausalDecoderShape, such as hidden_size and n_kv_heads, which
  // validate checks below.
  TRANSCRIBE_TRY(read_decoder_shape_sizes(k, "stt.funasr_nano.", h));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.decoder.vocab_size", h.dec_vocab_size));
  TRANSCRIBE_TRY(k.int32("stt.funasr_nano.decoder.max_position_embeddings", h.max_position_embeddings));
  TRANSCRIBE_TRY(k.f32("stt.funasr_nano.decoder.rms_norm_eps", h.rms_norm_eps));
  TRANSCRIBE_TRY(k.f32("stt.funasr_nano.decoder.rope_theta", h.rope_theta));
  TRANSCRIBE_TRY(k.opt_bool("stt.funasr_nano.decoder.tie_word_embeddings", true, h.tie_word_embeddings));
  TRANSCRIBE_TRY(k.str("stt.funasr_nano.decoder.activation", h.hidden_act));
  // Fills the inherited front-end geometry, including num_mels, hop_length and sample_rate, along
  // with the three strings that validate compares.
  TRANSCRIBE_TRY(read_frontend_geometry(k, h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(k.str("stt.frontend.fbank_style", h.fbank_style));
  TRANSCRIBE_TRY(k.f32("stt.frontend.dither", h.dither));
  TRANSCRIBE_TRY(k.opt_bool("stt.frontend.upscale_samples", true, h.upscale_samples));
  TRANSCRIBE_TRY(k.opt_bool("stt.frontend.snip_edges", true, h.snip_edges));
  TRANSCRIBE_TRY(k.int32("stt.frontend.lfr_m", h.lfr_m));
  TRANSCRIBE_TRY(k.int32("stt.frontend.lfr_n", h.lfr_n));
  TRANSCRIBE_TRY(k.opt_bool("stt.frontend.apply_cmvn", false, h.apply_cmvn));
  return TRANSCRIBE_OK;
}

// The checks run in order and the first failure returns. Range checks come before the divisions
// and products that rely on them, so keep that order when adding one.
transcribe_status validate(const FunAsrNanoHParams& h) {
  // tp_blocks may be 0, but the main encoder needs at least two blocks. An odd kernel has a centre
  // frame: 11 reaches five frames to either side.
  if (h.enc_n_blocks < 2 || h.enc_tp_blocks < 0 || h.enc_d_model < 1 || h.enc_d_input < 1 ||
      h.enc_n_heads < 1 || h.enc_d_ff < 1 || h.enc_kernel_size < 1 || h.enc_kernel_size % 2 == 0)
    return load_fail(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
        "d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
        h.enc_n_blocks, h.enc_tp_blocks, h.enc_d_model, h.enc_d_input, h.enc_n_heads, h.enc_d_ff,
        h.enc_kernel_size);
  TRANSCRIBE_TRY(check_encoder_heads(kFamily, h.enc_d_model, h.enc_n_heads));
  // Multiplied in 64 bits so that large values from the file cannot overflow. 80 mels stacked 7
  // high need a d_input of 560; a zero factor fails too, because d_input is already known to be at
  // least 1.
  const int64_t stacked = static_cast<int64_t>(h.num_mels) * h.lfr_m;
  if (h.enc_d_input != stacked)
    return load_fail("funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                     h.enc_d_input, h.num_mels, h.lfr_m, static_cast<long long>(stacked));
  if (h.enc_attention_type != "sanm")
    return load_fail("funasr_nano: unsupported encoder attention type \"%s\"", h.enc_attention_type.c_str());
  // adaptor_block reshapes rows of llm_dim into n_heads rows of d_head, so the product has to
  // match exactly, as with 8 * 128 = 1024.
  if (h.ad_n_heads < 1 || h.ad_d_head < 1 || static_cast<int64_t>(h.ad_n_heads) * h.ad_d_head != h.ad_llm_dim)
    return load_fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", h.ad_llm_dim,
                     h.ad_n_heads, h.ad_d_head);
  if (h.ad_activation != "relu")
    return load_fail("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                     h.ad_activation.c_str());
  // Must precede the modulo below, which would divide by zero if n_kv_heads were 0.
  if (h.dec_n_layers < 1 || h.hidden_size < 1 || h.n_heads < 1 || h.n_kv_heads < 1 || h.head_dim < 1 ||
      h.intermediate_size < 1)
    return load_fail("funasr_nano: decoder hparams must be positive");
  // Every key-value head serves an equal group of query heads: 16 and 8 give groups of two, while
  // 16 and 6 are refused.
  if (h.n_heads % h.n_kv_heads != 0)
    return load_fail("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", h.n_heads,
                     h.n_kv_heads);
  // Two names for the same function, x * sigmoid(x).
  if (h.hidden_act != "silu" && h.hidden_act != "swish")
    return load_fail("funasr_nano: unsupported decoder activation \"%s\"", h.hidden_act.c_str());
  if (!h.tie_word_embeddings)
    return load_fail(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight "
        "as the lm_head)");
  // Adaptor rows are spliced in among the token embeddings, so both must have the same width.
  if (h.ad_llm_dim != h.hidden_size)
    return load_fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", h.ad_llm_dim,
                     h.hidden_size);
  TRANSCRIBE_TRY(check_frontend_type(kFamily, h.frontend_type, "kaldi_fbank_lfr"));
  if (h.window != "hamming")
    return load_fail("funasr_nano: unsupported frontend window \"%s\"", h.window.c_str());
  if (h.normalize != "none")
    return load_fail(
        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped "
        "at "
        "convert)",
        h.normalize.c_str());
  if (h.fbank_style != "kaldi_htk")
    return load_fail("funasr_nano: unsupported fbank_style \"%s\"", h.fbank_style.c_str());
  // The adaptor reads the encoder's output as it stands, so its input width is the encoder's.
  if (h.ad_encoder_dim != h.enc_d_model)
    return load_fail("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", h.ad_encoder_dim,
                     h.enc_d_model);
  // Sizes the graphs reshape by; anything else would stop inside ggml instead of here.
  if (h.ad_n_blocks < 0 || h.ad_pre_ffn_dim < 1 || h.ad_block_ffn_dim < 1)
    return load_fail("funasr_nano: adaptor sizes must be positive");
  // The rotary embedding turns values in pairs: 128 makes 64 pairs, 127 would leave one over.
  if (h.head_dim % 2 != 0)
    return load_fail("funasr_nano: dec head_dim (%d) must be even for the rotary embedding", h.head_dim);
  // Only asks for a positive context. One of 200 positions passes here, yet compute_max_audio_ms
  // then returns 0.
  if (h.dec_vocab_size < 1 || h.max_position_embeddings < 1)
    return load_fail("funasr_nano: decoder vocab_size and max_position_embeddings must be positive");
  // hop_length and lfr_n are factors in compute_max_audio_ms and sample_rate is its divisor, so
  // zero would make the limit meaningless.
  if (h.sample_rate < 1 || h.win_length < 1 || h.hop_length < 1 || h.lfr_n < 1)
    return load_fail("funasr_nano: frontend dimensions must be positive");
  return TRANSCRIBE_OK;
}

}  // namespace

// On failure hp may already hold some or all of the file's values; the status decides whether they
// count.
transcribe_status read_hparams(const gguf_context* gguf, FunAsrNanoHParams& hp) {
  TRANSCRIBE_TRY(read_keys(gguf, hp));
  return validate(hp);
}

// Counts the context positions left for audio and converts them to milliseconds. 304 positions are
// held back, 48 more than kGenerationReserve.
uint64_t compute_max_audio_ms(const FunAsrNanoHParams& hp) {
  // 305 is the smallest context that leaves a position for audio. The test also keeps the
  // subtraction below from going negative, which would become a huge number once cast to unsigned.
  if (hp.max_position_embeddings < 305 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) return 0;
  // With the low frame rate one position stands for eight stacked frames, so the same context
  // holds eight times as much audio.
  const uint64_t f = hp.use_low_frame_rate ? 8u : 1u;
  // Divides last, so that rounding down happens once. With hop 160, lfr_n 6, factor 8 and 16000 Hz
  // a position is worth 480 ms; a context of 2048 leaves 1744 positions, or 837120 ms, just under
  // 14 minutes.
  return static_cast<uint64_t>(hp.hop_length) * static_cast<uint64_t>(hp.lfr_n) *
         (static_cast<uint64_t>(hp.max_position_embeddings - 304) * f) * 1000u /
         static_cast<uint64_t>(hp.sample_rate);
}

}  // namespace transcribe::funasr_nano
