/*
 * Fills a GraniteHParams from GGUF metadata and refuses settings that the graphs cannot run with.
 * load_hparams performs all the reads before the checks, because some checks compare values from
 * different sections of the file. The first failing step ends the load with its status and leaves
 * the struct partly filled. The size functions at the end are plain arithmetic on the finished
 * struct: max_audio_ms and decoder_budget both start from queries_per_window, and answer with 0 or
 * an absent budget when a size is unusable.
 */
#include "speech/models/granite/hparams.h"

#include "gguf.h"
#include "speech/core/encoder_checks.h"
#include "speech/core/family_keys.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/granite_encoder_keys.h"

namespace transcribe::granite {
namespace {

constexpr const char* kFamily = "granite";

transcribe_status read_encoder(const gguf_context* g, GraniteHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(read_granite_encoder_widths(k, "stt.granite.encoder.", h));
  TRANSCRIBE_TRY(k.int32("stt.granite.encoder.feedforward_mult", h.enc_ff_mult));
  TRANSCRIBE_TRY(k.int32("stt.granite.encoder.conv_kernel_size", h.enc_conv_kernel));
  TRANSCRIBE_TRY(k.int32("stt.granite.encoder.conv_expansion", h.enc_conv_expansion));
  TRANSCRIBE_TRY(k.int32("stt.granite.encoder.max_pos_emb", h.enc_max_pos_emb));
  TRANSCRIBE_TRY(k.int32("stt.granite.encoder.context_size", h.enc_context_size));
  // Clearing first means nothing from an earlier use of the struct survives. Only result 2 stops
  // the load here, so the list may stay empty; check_encoder then wants the projector input to be
  // exactly enc_hidden wide.
  h.cat_hidden_layers.clear();
  if (gguf_kv_try_i32_array(g, "stt.granite.encoder.cat_hidden_layers", &h.cat_hidden_layers) == 2)
    return load_fail("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  return TRANSCRIBE_OK;
}

transcribe_status read_projector(const gguf_context* g, GraniteHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(k.int32("stt.granite.projector.n_layers", h.proj_n_layers));
  TRANSCRIBE_TRY(k.int32("stt.granite.projector.hidden", h.proj_hidden));
  TRANSCRIBE_TRY(k.int32("stt.granite.projector.intermediate", h.proj_intermediate));
  TRANSCRIBE_TRY(k.int32("stt.granite.projector.n_heads", h.proj_n_heads));
  TRANSCRIBE_TRY(k.int32("stt.granite.projector.encoder_hidden_size", h.proj_encoder_hidden));
  TRANSCRIBE_TRY(k.int32("stt.granite.projector.cross_attn_frequency", h.proj_cross_attn_freq));
  TRANSCRIBE_TRY(k.str("stt.granite.projector.hidden_act", h.proj_hidden_act));
  TRANSCRIBE_TRY(k.f32("stt.granite.projector.layer_norm_eps", h.proj_layer_norm_eps));
  TRANSCRIBE_TRY(k.int32("stt.granite.projector.max_pos_emb", h.proj_max_pos_emb));
  return k.str("stt.granite.projector.position_embedding_type", h.proj_position_embedding_type);
}

transcribe_status read_decoder(const gguf_context* g, GraniteHParams& h) {
  const FamilyKeys k{g, kFamily};
  const std::string section = "stt.granite.decoder.";
  // The fields are matched by position and all six are int32_t, so swapping two of them would
  // still compile and load the wrong sizes.
  TRANSCRIBE_TRY(read_decoder_sizes(
      k, section,
      {h.dec_n_layers, h.dec_hidden, h.dec_intermediate, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim}));
  TRANSCRIBE_TRY(read_decoder_rotary(k, section, h.dec_hidden_act, h.rms_norm_eps, h.rope_theta));
  TRANSCRIBE_TRY(read_decoder_vocab(k, section, false,
                                    {h.max_position_embeddings, h.tie_word_embeddings, h.vocab_size}));
  TRANSCRIBE_TRY(read_decoder_multipliers(k, section, h.embedding_multiplier, h.logits_scaling,
                                          h.attention_multiplier, h.residual_multiplier));
  TRANSCRIBE_TRY(k.int32("stt.granite.audio_token_id", h.audio_token_id));
  TRANSCRIBE_TRY(k.int32("stt.granite.downsample_rate", h.downsample_rate));
  return k.int32("stt.granite.window_size", h.window_size);
}

transcribe_status read_frontend(const gguf_context* g, GraniteHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(read_frontend_geometry(k, h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(read_frontend_shaping(k, h));
  // The default is also the one value check_frontend accepts, so a file without this key loads
  // while a file naming another norm is refused.
  TRANSCRIBE_TRY(k.opt_str("stt.frontend.mel_norm", "htk", h.mel_norm));
  return k.opt_bool("stt.frontend.center", true, h.center);
}

transcribe_status check_encoder(const GraniteHParams& h) {
  if (h.enc_n_layers < 1 || h.enc_hidden < 1 || h.enc_n_heads < 1 || h.enc_head_dim < 1 ||
      h.enc_input_dim < 1 || h.enc_output_dim < 1 || h.enc_ff_mult < 1 || h.enc_conv_kernel < 1 ||
      h.enc_conv_expansion < 1 || h.enc_max_pos_emb < 1 || h.enc_context_size < 1)
    return load_fail("granite: encoder hparams must be positive");
  // The product is taken in 64 bits so that two large factors cannot overflow. As an example, 8
  // heads of 128 need a hidden size of 1024.
  if (static_cast<int64_t>(h.enc_n_heads) * h.enc_head_dim != h.enc_hidden)
    return load_fail("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", h.enc_n_heads,
                     h.enc_head_dim, h.enc_hidden);
  // Frames within a block of S are at most S - 1 apart, so this bound keeps their distances below
  // max_pos_emb.
  if (h.enc_context_size > h.enc_max_pos_emb)
    return load_fail("granite: context_size (%d) > max_pos_emb (%d)", h.enc_context_size, h.enc_max_pos_emb);
  // The projector's input is one hidden width for the encoder output plus one for each captured
  // layer. With enc_hidden 1024 and two captured layers it must be 1024 * 3 = 3072. This is an
  // encoder check on a projector key, so read_projector has to run before it.
  const int64_t entries = static_cast<int64_t>(h.cat_hidden_layers.size());
  const int64_t product = static_cast<int64_t>(h.enc_hidden) * (1 + entries);
  if (h.proj_encoder_hidden != product)
    return load_fail(
        "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) "
        "= "
        "%lld",
        h.proj_encoder_hidden, h.enc_hidden, static_cast<int>(entries), static_cast<long long>(product));
  // The unsigned casts fold both bounds into one comparison: -1 becomes 4294967295 and fails just
  // like an entry that is too large. enc_n_layers is already known to be positive here.
  for (int32_t entry : h.cat_hidden_layers)
    if (static_cast<uint32_t>(entry) >= static_cast<uint32_t>(h.enc_n_layers))
      return load_fail("granite: cat_hidden_layers entry %d out of range [0, %d)", entry, h.enc_n_layers);
  return TRANSCRIBE_OK;
}

transcribe_status check_projector(const GraniteHParams& h) {
  if (h.proj_n_layers < 1 || h.proj_hidden < 1 || h.proj_intermediate < 1 || h.proj_n_heads < 1 ||
      h.proj_encoder_hidden < 1)
    return load_fail("granite: projector hparams must be positive");
  // The heads share the hidden width evenly, so the quotient is a whole head size. The positive
  // check above also keeps this modulo from dividing by zero.
  if (h.proj_hidden % h.proj_n_heads != 0)
    return load_fail("granite: projector hidden (%d) not divisible by n_heads (%d)", h.proj_hidden,
                     h.proj_n_heads);
  TRANSCRIBE_TRY(check_gelu_only(kFamily, "projector hidden_act", h.proj_hidden_act));
  if (h.proj_position_embedding_type != "absolute")
    return load_fail("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                     h.proj_position_embedding_type.c_str());
  return TRANSCRIBE_OK;
}

transcribe_status check_decoder(const GraniteHParams& h) {
  if (h.dec_n_layers < 1 || h.dec_hidden < 1 || h.dec_n_heads < 1 || h.dec_n_kv_heads < 1 ||
      h.dec_head_dim < 1 || h.dec_intermediate < 1)
    return load_fail("granite: decoder hparams must be positive");
  // Each key/value head serves an equal group of query heads: 32 query heads work with 8 key/value
  // heads (groups of 4) but not with 12.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0)
    return load_fail("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads,
                     h.dec_n_kv_heads);
  if (static_cast<int64_t>(h.dec_n_heads) * h.dec_head_dim != h.dec_hidden)
    return load_fail("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", h.dec_n_heads,
                     h.dec_head_dim, h.dec_hidden);
  // Both names stand for the same activation function, so either spelling is accepted.
  if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish")
    return load_fail("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                     h.dec_hidden_act.c_str());
  // Written as !(x > 0) instead of x <= 0 so that NaN, for which both comparisons are false, is
  // refused as well.
  if (!(h.embedding_multiplier > 0.0f) || !(h.logits_scaling > 0.0f) || !(h.attention_multiplier > 0.0f) ||
      !(h.residual_multiplier > 0.0f))
    return load_fail("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                     static_cast<double>(h.embedding_multiplier), static_cast<double>(h.logits_scaling),
                     static_cast<double>(h.attention_multiplier), static_cast<double>(h.residual_multiplier));
  return TRANSCRIBE_OK;
}

transcribe_status check_frontend(const GraniteHParams& h) {
  TRANSCRIBE_TRY(check_frontend_type(kFamily, h.frontend_type, "mel"));
  if (h.normalize != "per_utterance")
    return load_fail("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                     h.normalize.c_str());
  if (h.mel_norm != "htk")
    return load_fail("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", h.mel_norm.c_str());
  return TRANSCRIBE_OK;
}

// Relations the graphs rely on beyond the checks above: every captured block distinct and
// before the last one (so the encoder output is exactly E_p wide), and whole repeats of
// the three stored projector queries per window.
transcribe_status check_geometry(const GraniteHParams& h) {
  for (size_t i = 0; i < h.cat_hidden_layers.size(); ++i) {
    const int32_t entry = h.cat_hidden_layers[i];
    // Stricter than check_encoder, which lets entry 0 through. With a one-layer encoder the range
    // [1, 0] is empty, so only an empty list passes.
    if (entry < 1 || entry > h.enc_n_layers - 1)
      return load_fail("granite: cat_hidden_layers entry %d must lie in [1, %d]", entry, h.enc_n_layers - 1);
    // Comparing with the earlier entries is enough to find a repeat: in {4, 7, 4} the third entry
    // meets the first and is refused.
    for (size_t j = 0; j < i; ++j)
      if (h.cat_hidden_layers[j] == entry)
        return load_fail("granite: cat_hidden_layers entry %d repeated", entry);
  }
  // The order of the tests matters. The first rules out division by zero, and the second keeps the
  // quotient at 1 or more, since a quotient of 0 would pass the modulo test. The division drops
  // remainders: 15 / 5 and 16 / 5 both give 3 and pass, while 20 / 5 gives 4 and is refused.
  if (h.downsample_rate < 1 || h.window_size < h.downsample_rate ||
      (h.window_size / h.downsample_rate) % 3 != 0)
    return load_fail("granite: window_size (%d) / downsample_rate (%d) must be a positive multiple of 3",
                     h.window_size, h.downsample_rate);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load_hparams(const gguf_context* g, GraniteHParams& h) {
  const FamilyKeys k{g, kFamily};
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TRANSCRIBE_TRY(k.opt_str("stt.variant", "", h.variant));
  TRANSCRIBE_TRY(read_encoder(g, h));
  TRANSCRIBE_TRY(read_projector(g, h));
  TRANSCRIBE_TRY(read_decoder(g, h));
  TRANSCRIBE_TRY(read_frontend(g, h));
  TRANSCRIBE_TRY(check_encoder(h));
  TRANSCRIBE_TRY(check_projector(h));
  TRANSCRIBE_TRY(check_decoder(h));
  TRANSCRIBE_TRY(check_frontend(h));
  // Runs last because it takes enc_n_layers - 1 as a bound and relies on check_encoder having
  // found that count positive.
  return check_geometry(h);
}

// A window of 15 at a rate of 5 gives 3. Once load_hparams has succeeded, only the final division
// is reached, because check_geometry demands window_size >= downsample_rate >= 1; the early
// returns serve structs that have not passed it.
int32_t queries_per_window(const GraniteHParams& h) {
  if (h.window_size < 1) return 0;
  if (h.downsample_rate < 1) return 3;
  return h.downsample_rate > h.window_size ? 0 : h.window_size / h.downsample_rate;
}

uint64_t max_audio_ms(const GraniteHParams& h) {
  const int32_t q = queries_per_window(h);
  // The 320 is kOutputReserve plus kPromptAllowance (256 + 64). A context no larger than that must
  // be turned away here, because a negative difference would become a huge number in the unsigned
  // cast below.
  if (q < 1 || h.hop_length < 1 || h.sample_rate < 1 || h.max_position_embeddings <= 320) return 0;
  // Only whole windows count. With a context of 4096 and q = 3 this is 3776 / 3 = 1258 windows.
  const uint64_t windows = static_cast<uint64_t>(h.max_position_embeddings - 320) / static_cast<uint64_t>(q);
  // The 2000 is 1000 ms per second times two mel hops per encoder frame. A window of 15, a hop of
  // 160 and a rate of 16000 make 300 ms per window, so 1258 windows give 377400 ms. Multiplying
  // before dividing keeps the rounding to the last step.
  return static_cast<uint64_t>(h.window_size) * static_cast<uint64_t>(h.hop_length) * windows * 2000u /
         static_cast<uint64_t>(h.sample_rate);
}

DecoderBudget decoder_budget(const GraniteHParams& h) {
  DecoderBudget b;
  const int32_t q = queries_per_window(h);
  // Returns the default budget with present still false, so callers must test that flag before
  // using the numbers.
  if (q < 1 || h.hop_length < 1 || h.sample_rate < 1 || h.max_position_embeddings < 1) return b;
  b.present = true;
  b.context_tokens = h.max_position_embeddings;
  b.prompt_allowance = kPromptAllowance;
  b.output_reserve = kOutputReserve;
  // The division is done on integers before the conversion, so a window of 16 with 3 queries
  // counts as 5 frames, not 5.33.
  const double frames_per_token =
      static_cast<double>(static_cast<uint32_t>(h.window_size) / static_cast<uint32_t>(q));
  // The 2.0 is again two hops per encoder frame: 5 frames, a hop of 160 and a rate of 16000 give
  // 100 ms of audio per token.
  b.audio_ms_per_token = frames_per_token * 2.0 * static_cast<double>(h.hop_length) * 1000.0 /
                         static_cast<double>(h.sample_rate);
  // The leading 2 covers one key and one value vector. This counts elements, not bytes, so the
  // cache's element type still has to be applied. With 4 key/value heads of 128 over 40 layers it
  // is 40960.
  b.kv_elements_per_token = 2ull * static_cast<uint64_t>(h.dec_n_kv_heads) *
                            static_cast<uint64_t>(h.dec_head_dim) * static_cast<uint64_t>(h.dec_n_layers);
  return b;
}

}  // namespace transcribe::granite
