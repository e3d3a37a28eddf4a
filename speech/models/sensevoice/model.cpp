/*
 * Turns a GGUF file into a ready SenseVoice model: metadata is read and validated, tensors are
 * bound and placed, and a feature front-end is built from both. The order matters, since the
 * tokenizer supplies the vocabulary size that the CTC head is checked against, and the
 * normalisation vectors can be read only once the weights have been placed. Each stage returns a
 * status and ends the load on failure. The model stays owned by the loading function until the
 * last step hands it out.
 */
#include "speech/models/sensevoice/model.h"

#include <cstdio>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/family_model.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/model_tables.h"
#include "speech/core/sanm_stack.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::sensevoice {
namespace {

constexpr const char* kFamily = "sensevoice";

transcribe_status check_hparams(const SenseVoiceHParams& h) {
  // Runs before the modulo below, which would divide by zero for n_heads = 0. tp_blocks may be
  // zero, which leaves the second stack empty. An odd kernel has a centre frame: 11 leaves five on
  // each side.
  if (h.n_blocks < 2 || h.tp_blocks < 0 || h.d_model < 1 || h.d_input < 1 || h.n_heads < 1 || h.d_ff < 1 ||
      h.kernel_size < 1 || h.kernel_size % 2 == 0)
    return load_fail(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
        "d_ff=%d kernel=%d — kernel must be positive and odd)",
        h.n_blocks, h.tp_blocks, h.d_model, h.d_input, h.n_heads, h.d_ff, h.kernel_size);
  // Attention splits the width evenly among the heads: 512 over 4 gives 128 each, while 512 over 6
  // leaves a remainder.
  if (h.d_model % h.n_heads != 0)
    return load_fail("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", h.d_model, h.n_heads);
  if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 || h.hop_length < 1 ||
      h.lfr_m < 1 || h.lfr_n < 1)
    return load_fail("sensevoice: frontend dimensions must be positive");
  // One encoder input row is lfr_m mel frames side by side, so 80 mels with lfr_m = 7 require
  // d_input = 560. The product is taken in 64 bits so that large metadata values cannot overflow
  // it.
  const int64_t stacked = static_cast<int64_t>(h.num_mels) * h.lfr_m;
  if (h.d_input != stacked)
    return load_fail("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                     h.d_input, h.num_mels, h.lfr_m, static_cast<long long>(stacked));
  if (h.attention_type != "sanm")
    return load_fail("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                     h.attention_type.c_str());
  // These settings are compared with the one value implemented for each, so a file made for
  // another front-end is refused instead of being run with wrong features.
  TRANSCRIBE_TRY(
      check_single_value_settings(kFamily, {{"type", h.frontend_type, "kaldi_fbank_lfr", " is implemented"},
                                            {"window", h.window, "hamming", " is implemented"},
                                            {"normalize", h.normalize, "per_feature", " is implemented"}}));
  if (h.fbank_style != "kaldi_htk")
    return load_fail("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                     h.fbank_style.c_str());
  // The prefix ids index the embedding table inside the graph, which does not check them.
  const struct {
    const char* key;
    int32_t id;
  } ids[] = {
      {"lang_auto", h.prefix.lang_auto},         {"lang_zh", h.prefix.lang_zh}, {"lang_en", h.prefix.lang_en},
      {"lang_yue", h.prefix.lang_yue},           {"lang_ja", h.prefix.lang_ja}, {"lang_ko", h.prefix.lang_ko},
      {"lang_nospeech", h.prefix.lang_nospeech}, {"withitn", h.prefix.withitn}, {"woitn", h.prefix.woitn}};
  for (const auto& entry : ids) {
    // kPrefixRows is also the row count the embedding is bound with in build_sensevoice_weights,
    // so an id accepted here has a row in the table.
    if (entry.id < 0 || entry.id >= kPrefixRows)
      return load_fail("sensevoice: special id %s (%d) is outside the prefix embedding table (%d rows)",
                       entry.key, entry.id, kPrefixRows);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Stops at the first key that fails, leaving h partly filled. vocab_size is not among the keys;
// sensevoice_load sets it from the tokenizer.
transcribe_status sensevoice_read_hparams(const gguf_context* g, SenseVoiceHParams& h) {
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.encoder.n_blocks", kFamily, h.n_blocks));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.encoder.tp_blocks", kFamily, h.tp_blocks));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.encoder.d_model", kFamily, h.d_model));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.encoder.d_input", kFamily, h.d_input));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.encoder.n_heads", kFamily, h.n_heads));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.encoder.d_ff", kFamily, h.d_ff));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_clamped(g, "stt.sensevoice.encoder.kernel_size", kFamily, h.kernel_size));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.encoder.sanm_shift", kFamily, h.sanm_shift));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.sensevoice.encoder.attention_type", kFamily, &h.attention_type));
  // An absent key leaves this true, as with the other optional flags below.
  TRANSCRIBE_TRY(
      gguf_kv_opt_bool(g, "stt.sensevoice.encoder.normalize_before", kFamily, true, &h.normalize_before));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_clamped(g, "stt.sensevoice.special.lang_auto", kFamily, h.prefix.lang_auto));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.special.lang_zh", kFamily, h.prefix.lang_zh));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.special.lang_en", kFamily, h.prefix.lang_en));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_clamped(g, "stt.sensevoice.special.lang_yue", kFamily, h.prefix.lang_yue));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.special.lang_ja", kFamily, h.prefix.lang_ja));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.special.lang_ko", kFamily, h.prefix.lang_ko));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.special.lang_nospeech", kFamily,
                                             h.prefix.lang_nospeech));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.special.withitn", kFamily, h.prefix.withitn));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.sensevoice.special.woitn", kFamily, h.prefix.woitn));
  // Supplies the mel count, sample rate, and FFT, window and hop lengths, which no other read in
  // this function sets.
  TRANSCRIBE_TRY(read_frontend_geometry(FamilyKeys(g, kFamily), h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.fbank_style", kFamily, &h.fbank_style));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.dither", kFamily, &h.dither));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.frontend.upscale_samples", kFamily, true, &h.upscale_samples));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.frontend.snip_edges", kFamily, true, &h.snip_edges));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.frontend.lfr_m", kFamily, h.lfr_m));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.frontend.lfr_n", kFamily, h.lfr_n));
  // Comes last because some rules join the two groups of keys, such as d_input from the encoder
  // against num_mels and lfr_m from the front-end.
  return check_hparams(h);
}

transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp,
                                           SenseVoiceWeights& w) {
  // The CTC head's shape depends on the vocabulary size, so a call made too early gets this
  // message instead of a misleading shape mismatch.
  if (hp.vocab_size < 1)
    return load_fail("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                     hp.vocab_size);
  TensorLookup t{ctx, kFamily};
  w.cmvn_shift = t.get("frontend.cmvn.shift", kF32Types, {hp.d_input});
  w.cmvn_scale = t.get("frontend.cmvn.scale", kF32Types, {hp.d_input});
  // Rows are d_input wide, the same as a stacked feature frame, because the graph joins them to
  // the frames along time.
  w.embed = t.get("enc.embed.weight", kF32Types, {hp.d_input, kPrefixRows});
  // Tested before the encoder is bound, since that call does not use t and reports through its own
  // status.
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  TRANSCRIBE_TRY(bind_sanm_encoder(ctx, hp.d_input, hp.d_model, hp.d_ff, hp.kernel_size, hp.n_blocks,
                                   hp.tp_blocks, kFamily, w));
  // Maps a d_model-wide row to one score per token, so the head must agree with the tokenizer's
  // token count.
  w.ctc_w = t.get("ctc.head.weight", kMatrixTypes, {hp.d_model, hp.vocab_size});
  w.ctc_b = t.get("ctc.head.bias", kF32Types, {hp.vocab_size});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status sensevoice_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                                  transcribe_model** out) {
  // Both pointers are checked before *out is written. Clearing it first means that a load which
  // fails later leaves the caller with null, not a stale pointer.
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = new_family_model<SenseVoiceModel>(meta, "sensevoice-small", TRANSCRIBE_TIMESTAMPS_NONE);
  // Thirty seconds; the out-of-memory message of a run refers callers to this limit.
  model->capabilities.max_audio_ms = 30000;
  model->capabilities.lang_detect = 0;
  model->capabilities.translate = 0;
  model->capabilities.streaming = 0;
  // The feature number is a bit position, and the 64-bit one keeps the shift valid for positions
  // above 31.
  model->features |= 1ull << TRANSCRIBE_FEATURE_ITN;

  TRANSCRIBE_TRY(read_tables_and_hparams(meta, *model, sensevoice_read_hparams));
  SenseVoiceHParams& hp = model->hparams;
  // Must sit between reading the tables and placing the weights: the tokenizer is loaded by now,
  // and the binder rejects a size below one.
  hp.vocab_size = static_cast<int32_t>(model->tokenizer.n_tokens());

  // Binding happens in the callback because placement supplies the context. The lambda captures by
  // reference, so hp and model have to outlive this call, as they do here.
  TRANSCRIBE_TRY(place_family_weights(meta, params, kFamily, *model, [&](ggml_context* ctx) {
    return build_sensevoice_weights(ctx, hp, model->weights);
  }));

  FbankFrontendConfig config;
  config.num_mels = hp.num_mels;
  config.sample_rate = hp.sample_rate;
  config.frame_length = hp.win_length;
  config.frame_shift = hp.hop_length;
  config.lfr_m = hp.lfr_m;
  config.lfr_n = hp.lfr_n;
  // Equals num_mels * lfr_m, which check_hparams has already enforced.
  config.feature_dim = hp.d_input;
  config.upscale_samples = hp.upscale_samples;
  config.apply_cmvn = true;
  const size_t n = static_cast<size_t>(hp.d_input);
  // Normalisation works on stacked rows, so each vector holds d_input values, the length both
  // tensors were bound with.
  config.cmvn_shift.resize(n);
  config.cmvn_scale.resize(n);
  // Copied through the backend call because the weights may sit in device memory that the host
  // cannot dereference. The byte count relies on F32 storage, which the binder required.
  ggml_backend_tensor_get(model->weights.cmvn_shift, config.cmvn_shift.data(), 0, n * sizeof(float));
  ggml_backend_tensor_get(model->weights.cmvn_scale, config.cmvn_scale.data(), 0, n * sizeof(float));
  model->frontend = fbank_frontend_make_unique(std::move(config));
  // The front-end reports a configuration it cannot use through valid() and error(), not through a
  // status, so it is converted to a load failure here.
  if (!model->frontend->valid()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice: %s", model->frontend->error().c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // Ownership leaves this function only after every stage has succeeded; earlier returns destroy
  // the model. The start time goes along so that the whole load can be measured.
  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::sensevoice
