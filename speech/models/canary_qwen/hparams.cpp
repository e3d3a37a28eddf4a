/*
 * Fills the hyperparameters from GGUF metadata and turns away geometry that the graphs could not
 * be built from. read_hparams first runs read_keys over the whole metadata and then validate, so
 * the checks compare complete values, including a projection width that defaults to the decoder's.
 * The tokenizer's fields are left alone here and are filled during load. max_audio_ms and
 * encoder_frames are plain arithmetic on the result and keep no state.
 */
#include "speech/models/canary_qwen/hparams.h"

#include "gguf.h"
#include "speech/core/encoder_checks.h"
#include "speech/core/family_keys.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kFamily = "canary_qwen";

// Stops at the first key that fails, so on error the fields after it keep the values they had
// before the call.
transcribe_status read_keys(const gguf_context* g, CanaryQwenHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.encoder.n_layers", h.enc_n_layers));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.encoder.d_model", h.enc_d_model));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.encoder.n_heads", h.enc_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.encoder.d_ff", h.enc_d_ff));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.encoder.conv_kernel", h.enc_conv_kernel));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.encoder.subsampling_factor", h.subsampling_factor));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.encoder.subsampling_channels", h.subsampling_channels));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.encoder.pos_emb_max_len", h.pos_emb_max_len));
  // Absent or of another type: the decoder width, filled in below.
  uint32_t output_dim = 0;
  const int output_dim_found = gguf_kv_try_u32(g, "stt.canary_qwen.perception.output_dim", &output_dim);
  if (output_dim_found == 3) return TRANSCRIBE_ERR_GGUF_LOAD;
  // A width above 0x7FFFFFFF does not fit int32_t and becomes -1 rather than wrapping. The zero
  // test further down leaves -1 alone, so validate rejects it instead of replacing it with the
  // decoder width.
  h.output_dim =
      output_dim_found == 1 ? (output_dim > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(output_dim)) : 0;
  // Reset first, so an id left from an earlier use of the struct cannot stand in for a missing
  // key.
  h.audio_locator_id = -1;
  if (gguf_kv_try_int(g, "stt.canary_qwen.perception.audio_locator_id", &h.audio_locator_id) != 1)
    return load_fail("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kFamily);
  TRANSCRIBE_TRY(read_decoder_shape_sizes(k, "stt.canary_qwen.", h));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.decoder.max_position_embeddings", h.max_position_embeddings));
  TRANSCRIBE_TRY(k.int32("stt.canary_qwen.decoder.vocab_size", h.dec_vocab_size));
  TRANSCRIBE_TRY(k.f32("stt.canary_qwen.decoder.rms_norm_eps", h.rms_norm_eps));
  TRANSCRIBE_TRY(k.f32("stt.canary_qwen.decoder.rope_theta", h.rope_theta));
  TRANSCRIBE_TRY(k.opt_bool("stt.canary_qwen.decoder.tie_word_embeddings", true, h.tie_word_embeddings));
  // Has to follow the decoder sizes, since hidden_size is the fallback. A stored 0 is treated like
  // an absent key.
  if (h.output_dim == 0) h.output_dim = h.hidden_size;
  TRANSCRIBE_TRY(k.int32("stt.frontend.sample_rate", h.sample_rate));
  TRANSCRIBE_TRY(k.int32("stt.frontend.num_mels", h.num_mels));
  TRANSCRIBE_TRY(k.int32("stt.frontend.n_fft", h.n_fft));
  TRANSCRIBE_TRY(k.int32("stt.frontend.win_length", h.win_length));
  TRANSCRIBE_TRY(k.int32("stt.frontend.hop_length", h.hop_length));
  TRANSCRIBE_TRY(k.f32("stt.frontend.pre_emphasis", h.pre_emphasis));
  TRANSCRIBE_TRY(k.f32("stt.frontend.f_min", h.f_min));
  TRANSCRIBE_TRY(k.f32("stt.frontend.f_max", h.f_max));
  TRANSCRIBE_TRY(k.str("stt.frontend.pad_mode", h.pad_mode));
  TRANSCRIBE_TRY(k.str("stt.frontend.normalize", h.normalize));
  return TRANSCRIBE_OK;
}

transcribe_status validate(const CanaryQwenHParams& h) {
  // The lower bound comes first because the remainder would otherwise divide by zero.
  if (h.n_kv_heads < 1 || h.n_heads % h.n_kv_heads != 0)
    return load_fail("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kFamily, h.n_heads,
                     h.n_kv_heads);
  // Multiplied in 64 bits: 65536 heads of 65536 would wrap to 0 in 32 bits and could match a wrong
  // hidden size.
  if (static_cast<int64_t>(h.n_heads) * h.head_dim != h.hidden_size)
    return load_fail("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kFamily, h.n_heads,
                     h.head_dim, h.hidden_size);
  if (h.output_dim != h.hidden_size)
    return load_fail(
        "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
        kFamily, h.output_dim, h.hidden_size);
  if (h.audio_locator_id < 0) return load_fail("%s: audio_locator_id must be >= 0", kFamily);
  // encoder_frames has three halvings built in, which is a factor of 8, and the mel input tensor
  // is 128 bands wide. Other values would need changes there too.
  if (h.subsampling_factor != 8 || h.num_mels != 128)
    return load_fail("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kFamily,
                     h.subsampling_factor, h.num_mels);
  // Sizes the graphs reshape by: anything else would fail inside ggml instead of here.
  if (h.enc_n_layers < 0 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_d_ff < 1 ||
      h.subsampling_channels < 1)
    return load_fail("%s: encoder sizes must be positive", kFamily);
  TRANSCRIBE_TRY(check_encoder_heads(kFamily, h.enc_d_model, h.enc_n_heads));
  // An odd kernel has a centre frame, so equal padding on both sides keeps the length: a kernel of
  // 9 takes 4 frames on each side.
  if (h.enc_conv_kernel < 1 || h.enc_conv_kernel % 2 == 0)
    return load_fail("%s: encoder conv_kernel (%d) must be odd", kFamily, h.enc_conv_kernel);
  // Still needed after the checks above: zero heads with a zero hidden size and zero output width
  // pass the divisibility, product and width tests and are caught only here.
  if (h.dec_n_layers < 0 || h.hidden_size < 1 || h.intermediate_size < 1 || h.n_heads < 1 ||
      h.max_position_embeddings < 1 || h.dec_vocab_size < 1)
    return load_fail("%s: decoder sizes must be positive", kFamily);
  // Rotary embedding turns components in pairs, so an odd head would leave one without a partner.
  if (h.head_dim % 2 != 0)
    return load_fail("%s: dec.head_dim (%d) must be even for rotary embedding", kFamily, h.head_dim);
  // The locator id fills the audio positions of the prompt and is uploaded with the other token
  // ids, so it must name a row of the embedding.
  if (h.audio_locator_id >= h.dec_vocab_size)
    return load_fail("%s: audio_locator_id (%d) must be below dec.vocab_size (%d)", kFamily,
                     h.audio_locator_id, h.dec_vocab_size);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context* gguf, CanaryQwenHParams& hp) {
  TRANSCRIBE_TRY(read_keys(gguf, hp));
  return validate(hp);
}

uint64_t max_audio_ms(const CanaryQwenHParams& hp) {
  // The bound leaves at least one position after the subtraction of 288. Below it the difference
  // would be zero or negative, and a negative one would turn huge when cast to unsigned. The
  // sample rate is tested because it is the divisor.
  if (hp.max_position_embeddings < 289 || hp.subsampling_factor < 1 || hp.hop_length < 1 ||
      hp.sample_rate < 1)
    return 0;
  // Multiplies before dividing to keep the precision. With factor 8, hop 160 and 16000 Hz a
  // position lasts 80 ms, so a context of 1288 gives 1000 * 80 = 80000 ms.
  return static_cast<uint64_t>(hp.subsampling_factor) *
         static_cast<uint64_t>(hp.max_position_embeddings - 288) * static_cast<uint64_t>(hp.hop_length) *
         1000u / static_cast<uint64_t>(hp.sample_rate);
}

int32_t encoder_frames(int32_t mel_frames) {
  int32_t n = mel_frames;
  // Each pass halves and rounds up for n of 1 or more: 100 becomes 50, 25, then 13, and 1 stays 1.
  for (int i = 0; i < 3; ++i) n = (n - 1) / 2 + 1;
  return n;
}

}  // namespace transcribe::canary_qwen
