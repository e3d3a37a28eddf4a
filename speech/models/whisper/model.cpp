/*
 * Loads a Whisper speech model from a GGUF file into memory. The hyperparameters are read and
 * checked first, because tensor shapes and the limit on token ids follow from them. The tensors
 * are then matched by name and shape while they still have no data, a backend is chosen, memory is
 * allocated and the weights are read in. Languages and token ids are settled last, once the
 * tokenizer can look up pieces. The first step to fail ends the load, and the half-built model is
 * destroyed.
 */
#include "speech/models/whisper/model.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/family_model.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kFamily = "whisper";

transcribe_status wrong_type(const char* key, const char* suffix = "") {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type%s", kFamily, key, suffix);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Absent keys leave the field as it was.
transcribe_status opt_u32(const gguf_context* g, const char* key, int32_t& field) {
  uint32_t v = 0;
  const int r = gguf_kv_try_u32(g, key, &v);
  // Result 1 means that v was read and 2 that the type is wrong; 3 fails without a message from
  // here, and any other result leaves field untouched.
  if (r == 3) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (r == 2) return wrong_type(key);
  // The bits are copied as they are, so a stored 4294967295 becomes -1, while values up to
  // 2147483647 stay the same.
  if (r == 1) std::memcpy(&field, &v, sizeof field);
  return TRANSCRIBE_OK;
}

transcribe_status opt_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& field) {
  const int r = gguf_kv_try_i32_array(g, key, &field);
  if (r == 2) return wrong_type(key, " (expected int32 array)");
  return TRANSCRIBE_OK;
}

// Absent keys store the default.
transcribe_status opt_f32(const gguf_context* g, const char* key, float fallback, float& field) {
  float v = 0.0f;
  const int r = gguf_kv_try_f32(g, key, &v);
  if (r == 3) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (r == 2) return wrong_type(key);
  // Unlike in opt_u32, field is written on every successful return, so its earlier value does not
  // matter.
  field = r == 1 ? v : fallback;
  return TRANSCRIBE_OK;
}

// Checks the hyperparameters against what this family supports and stops at the first that does
// not fit. The tests for positive values stand before the divisibility tests, because a remainder
// by zero heads is undefined.
transcribe_status check_hparams(const WhisperHParams& h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 ||
      h.num_mel_bins < 1 || h.max_source_positions < 1)
    return load_fail("whisper: encoder hparams must be positive");
  // Attention splits the width evenly among the heads: 1280 with 20 heads gives 64 each, while
  // 1280 with 24 leaves 8 over and is refused.
  if (h.enc_d_model % h.enc_n_heads != 0)
    return load_fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                     h.enc_n_heads);
  if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_ffn_dim < 1 ||
      h.max_target_positions < 1 || h.vocab_size < 1)
    return load_fail("whisper: decoder hparams must be positive");
  if (h.dec_d_model % h.dec_n_heads != 0)
    return load_fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model,
                     h.dec_n_heads);
  // bind_attention gives cross-attention square d by d projections, so its keys and values, which
  // come from the encoder's output, must be as wide as the decoder's states.
  if (h.enc_d_model != h.dec_d_model)
    return load_fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                     h.enc_d_model, h.dec_d_model);
  if (h.enc_activation != "gelu" || h.dec_activation != "gelu")
    return load_fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                     h.enc_activation.c_str(), h.dec_activation.c_str());
  if (!h.tie_word_embeddings)
    return load_fail(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor "
        "in "
        "the catalog)");
  if (h.scale_embedding)
    return load_fail(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply "
        "the "
        "sqrt(d_model) embed scale)");
  // Both keys are required, so a negative id is an error here. The optional ids may stay negative,
  // and check_special_ids lets them pass.
  if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0)
    return load_fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 || h.hop_length < 1)
    return load_fail("whisper: frontend dimensions must be positive");
  if (h.win_length != h.n_fft)
    return load_fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                     h.win_length, h.n_fft);
  // One filterbank tensor has to satisfy both counts: whisper_load reads it with num_mels bands
  // and load_whisper_tensors binds it with num_mel_bins.
  if (h.num_mels != h.num_mel_bins)
    return load_fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.num_mels,
                     h.num_mel_bins);
  TRANSCRIBE_TRY(check_single_value_settings(kFamily, {{"type", h.frontend_type, "mel"}}));
  if (h.window != "hann" && h.window != "hann_periodic")
    return load_fail(
        "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
        h.window.c_str());
  TRANSCRIBE_TRY(
      check_single_value_settings(kFamily, {{"normalize", h.normalize, "whisper_logmel", " is supported"},
                                            {"mel_norm", h.mel_norm, "slaney", " is supported"},
                                            {"pad_mode", h.pad_mode, "reflect", " is supported"}}));
  if (!h.center) return load_fail("whisper: non-centered STFT is not supported");
  if (h.dither != 0.0f)
    return load_fail(
        "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
        static_cast<double>(h.dither));
  return TRANSCRIBE_OK;
}

// Block `p`'s attention: its norm named `norm`, its projections under `attn`, all of width d.
void bind_attention(TensorLookup& t, const std::string& p, const char* norm, const char* attn, int64_t d,
                    WhisperAttention& s) {
  s.norm_w = t.get(p + norm + ".weight", kF32Types, {d});
  s.norm_b = t.get(p + norm + ".bias", kF32Types, {d});
  const std::string a = p + attn;
  s.q_w = t.get(a + ".q.weight", kMatrixTypes, {d, d});
  s.q_b = t.get(a + ".q.bias", kF32Types, {d});
  // The key projection has a weight but no bias, unlike the other three.
  s.k_w = t.get(a + ".k.weight", kMatrixTypes, {d, d});
  s.v_w = t.get(a + ".v.weight", kMatrixTypes, {d, d});
  s.v_b = t.get(a + ".v.bias", kF32Types, {d});
  s.out_w = t.get(a + ".out.weight", kMatrixTypes, {d, d});
  s.out_b = t.get(a + ".out.bias", kF32Types, {d});
}

// Block `p`'s pre-normed feed-forward, which the encoder's and the decoder's layers name alike.
void bind_feed_forward(TensorLookup& t, const std::string& p, int64_t d, int64_t ff, WhisperFeedForward& f) {
  f.norm_w = t.get(p + "norm_ffn.weight", kF32Types, {d});
  f.norm_b = t.get(p + "norm_ffn.bias", kF32Types, {d});
  // ggml lists the input width first: fc1 widens d to ff and fc2 brings it back, so with d 1280
  // and ff 5120 the shapes are {1280, 5120} and {5120, 1280}.
  f.fc1_w = t.get(p + "ffn.fc1.weight", kMatrixTypes, {d, ff});
  f.fc1_b = t.get(p + "ffn.fc1.bias", kF32Types, {ff});
  f.fc2_w = t.get(p + "ffn.fc2.weight", kMatrixTypes, {ff, d});
  f.fc2_b = t.get(p + "ffn.fc2.bias", kF32Types, {d});
}

}  // namespace

WhisperModel::WhisperModel() {
  ops = &whisper_arch_ops;
}

// Also runs when whisper_load returns early, so the context, the selection and the buffer may
// still be as the constructor left them.
WhisperModel::~WhisperModel() {
  release_weights({weight_ctx, selection, weight_buffer}, *this);
}

// The ids are copied, but the language arrays are pointed to and both functions capture this, so
// the result must not outlive the model, nor be used after the model has moved.
RequestModel WhisperModel::request_model() const {
  RequestModel m;
  m.multilingual = capabilities.lang_detect != 0;
  m.transcribe_token_id = hparams.transcribe_token_id;
  m.translate_token_id = hparams.translate_token_id;
  m.prev_sot_token_id = hparams.prev_sot_token_id;
  m.decoder_start_token_id = hparams.decoder_start_token_id;
  m.no_timestamps_token_id = hparams.no_timestamps_token_id;
  m.max_target_positions = hparams.max_target_positions;
  m.vocab_size = hparams.vocab_size;
  m.eos_token_id = tokenizer.eos_token_id;
  m.language_codes = &language_codes;
  m.language_token_ids = &language_token_ids;
  m.piece_to_id = [this](const std::string& piece) { return tokenizer.piece_to_id(piece); };
  // Failures and results share one int: a tokenizer that cannot encode and malformed text give
  // status codes, otherwise the tokenizer's own result is returned. Only std::invalid_argument is
  // caught; other exceptions reach the caller.
  m.encode = [this](const std::string& text, std::vector<int32_t>& ids) -> int {
    if (!tokenizer.can_encode()) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    try {
      return tokenizer.encode(text, ids);
    } catch (const std::invalid_argument&) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;  // malformed UTF-8 in the prompt
    }
  };
  return m;
}

// Fills h from the file's keys and then checks it as a whole, since several rules compare encoder,
// decoder and frontend fields with each other. Optional keys have a default beside them or,
// through opt_u32, keep the field's initial value. After a failure h may be partly filled, and
// whisper_load then drops the whole model.
transcribe_status load_whisper_hparams(const gguf_context* g, WhisperHParams& h) {
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.encoder.n_layers", kFamily, h.enc_n_layers));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.encoder.d_model", kFamily, h.enc_d_model));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.encoder.n_heads", kFamily, h.enc_n_heads));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.encoder.ffn_dim", kFamily, h.enc_ffn_dim));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.encoder.num_mel_bins", kFamily, h.num_mel_bins));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.encoder.max_source_positions", kFamily,
                                          h.max_source_positions));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.whisper.encoder.activation", kFamily, &h.enc_activation));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.decoder.n_layers", kFamily, h.dec_n_layers));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.decoder.d_model", kFamily, h.dec_d_model));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.decoder.n_heads", kFamily, h.dec_n_heads));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.decoder.ffn_dim", kFamily, h.dec_ffn_dim));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.decoder.max_target_positions", kFamily,
                                          h.max_target_positions));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.whisper.decoder.vocab_size", kFamily, h.vocab_size));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.whisper.decoder.activation", kFamily, &h.dec_activation));
  // The defaults of this key and the next are the values check_hparams insists on, so a file may
  // leave both out.
  TRANSCRIBE_TRY(
      gguf_kv_opt_bool(g, "stt.whisper.decoder.tie_word_embeddings", kFamily, true, &h.tie_word_embeddings));
  TRANSCRIBE_TRY(
      gguf_kv_opt_bool(g, "stt.whisper.decoder.scale_embedding", kFamily, false, &h.scale_embedding));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_bits(g, "stt.whisper.decoder_start_token_id", kFamily, h.decoder_start_token_id));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_bits(g, "stt.whisper.no_timestamps_token_id", kFamily, h.no_timestamps_token_id));
  TRANSCRIBE_TRY(opt_u32(g, "stt.whisper.sot_token_id", h.sot_token_id));
  TRANSCRIBE_TRY(opt_u32(g, "stt.whisper.transcribe_token_id", h.transcribe_token_id));
  TRANSCRIBE_TRY(opt_u32(g, "stt.whisper.translate_token_id", h.translate_token_id));
  TRANSCRIBE_TRY(opt_u32(g, "stt.whisper.prev_sot_token_id", h.prev_sot_token_id));
  // Must follow both reads: a sot_token_id still negative, say -1, takes decoder_start_token_id,
  // say 50258.
  if (h.sot_token_id < 0) h.sot_token_id = h.decoder_start_token_id;
  TRANSCRIBE_TRY(opt_i32_array(g, "stt.whisper.suppress_tokens", h.suppress_tokens));
  TRANSCRIBE_TRY(opt_i32_array(g, "stt.whisper.begin_suppress_tokens", h.begin_suppress_tokens));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.type", kFamily, &h.frontend_type));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.frontend.num_mels", kFamily, h.num_mels));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.frontend.sample_rate", kFamily, h.sample_rate));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.frontend.n_fft", kFamily, h.n_fft));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.frontend.win_length", kFamily, h.win_length));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.frontend.hop_length", kFamily, h.hop_length));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.window", kFamily, &h.window));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.normalize", kFamily, &h.normalize));
  TRANSCRIBE_TRY(opt_f32(g, "stt.frontend.dither", 0.0f, h.dither));
  TRANSCRIBE_TRY(opt_f32(g, "stt.frontend.pre_emphasis", 0.0f, h.pre_emphasis));
  TRANSCRIBE_TRY(opt_f32(g, "stt.frontend.f_min", 0.0f, h.f_min));
  TRANSCRIBE_TRY(opt_f32(g, "stt.frontend.f_max", 8000.0f, h.f_max));
  TRANSCRIBE_TRY(gguf_kv_opt_str(g, "stt.frontend.pad_mode", kFamily, "reflect", &h.pad_mode));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.frontend.center", kFamily, true, &h.center));
  TRANSCRIBE_TRY(gguf_kv_opt_str(g, "stt.frontend.mel_norm", kFamily, "slaney", &h.mel_norm));
  TRANSCRIBE_TRY(opt_u32(g, "stt.frontend.chunk_length", h.chunk_length));
  TRANSCRIBE_TRY(opt_u32(g, "stt.frontend.n_samples", h.n_samples));
  TRANSCRIBE_TRY(opt_u32(g, "stt.frontend.nb_max_frames", h.nb_max_frames));
  // These flags stay in the hparams; request_model() asks model.capabilities instead, which
  // whisper_load sets later.
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.capability.lang_detect", kFamily, false, &h.lang_detect));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.capability.translate", kFamily, false, &h.translate));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.capability.timestamps", kFamily, false, &h.timestamps));
  return check_hparams(h);
}

// Both tables are taken by value and moved on, so a caller that moves them in pays for no copy. An
// earlier frontend is replaced only once the normalization has been accepted; on failure it stays
// as it was.
transcribe_status init_whisper_frontend(const WhisperHParams& hp, std::vector<float> filterbank,
                                        std::vector<float> window, std::optional<MelFrontend>& frontend) {
  MelFrontendConfig config = mel_config_with_default_window(hp);
  config.window = hp.window;
  if (hp.normalize == "whisper_logmel" || hp.normalize == "per_utterance") {
    config.normalize = "per_utterance";
  } else {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.normalize.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  config.mel_filterbank = std::move(filterbank);
  config.window_values = std::move(window);
  frontend.reset();
  frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

// Points w's fields at the tensors of ctx, looked up by name, allowed types and shape. No weights
// are read here: in whisper_load ctx holds only descriptions at this point. t.ok carries the
// outcome of the lookups, so single results go unchecked, the layer loops stop early after a
// failure, and one test at the end decides the status.
transcribe_status load_whisper_tensors(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
  TensorLookup t{ctx, kFamily};
  const int64_t de = hp.enc_d_model;
  const int64_t dd = hp.dec_d_model;
  // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins, 201 for 400. ggml puts the
  // fastest-running dimension first, so the bins of one mel band lie next to each other.
  w.mel_filterbank = t.get("frontend.mel_filterbank", kF32Types, {hp.n_fft / 2 + 1, hp.num_mel_bins});
  w.window = t.get("frontend.window", kF32Types, {hp.n_fft});
  w.conv0_w = t.get("enc.conv.0.weight", kConvTypes, {3, hp.num_mel_bins, de});
  w.conv0_b = t.get("enc.conv.0.bias", kF32Types, {de});
  w.conv1_w = t.get("enc.conv.1.weight", kConvTypes, {3, de, de});
  w.conv1_b = t.get("enc.conv.1.bias", kF32Types, {de});
  w.enc_pos_emb = t.get("enc.pos_emb.weight", kF32Types, {de, hp.max_source_positions});
  w.enc_final_norm_w = t.get("enc.final_norm.weight", kF32Types, {de});
  w.enc_final_norm_b = t.get("enc.final_norm.bias", kF32Types, {de});
  // The clamp keeps a negative count from turning into a huge size_t: -1 would become 2^64 - 1 on
  // a 64-bit platform. Once check_hparams has passed, the count is at least 1.
  w.enc_layers.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), {});
  for (int l = 0; l < hp.enc_n_layers && t.ok; ++l) {
    WhisperEncoderLayer& L = w.enc_layers[static_cast<size_t>(l)];
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    bind_attention(t, p, "norm_attn", "attn", de, L.attn);
    bind_feed_forward(t, p, de, hp.enc_ffn_dim, L.ffn);
  }
  // With tied embeddings, which check_hparams insists on, this matrix serves both to embed tokens
  // and to score the output vocabulary.
  w.token_embd = t.get("dec.token_embd.weight", kMatrixTypes, {dd, hp.vocab_size});
  w.dec_pos_emb = t.get("dec.pos_emb.weight", kF32Types, {dd, hp.max_target_positions});
  w.dec_final_norm_w = t.get("dec.final_norm.weight", kF32Types, {dd});
  w.dec_final_norm_b = t.get("dec.final_norm.bias", kF32Types, {dd});
  w.dec_layers.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), {});
  for (int l = 0; l < hp.dec_n_layers && t.ok; ++l) {
    WhisperDecoderLayer& L = w.dec_layers[static_cast<size_t>(l)];
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    // The two attentions share one layout and differ in their names: block 0 has
    // dec.blocks.0.norm_self.weight and dec.blocks.0.cross_attn.q.weight, for example.
    bind_attention(t, p, "norm_self", "self_attn", dd, L.self_attn);
    bind_attention(t, p, "norm_cross", "cross_attn", dd, L.cross_attn);
    bind_feed_forward(t, p, dd, hp.dec_ffn_dim, L.ffn);
  }
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Starting values: whisper_load calls this ahead of read_model_tables, so what that call writes
// replaces them. The other way round, this would overwrite it, the language list included.
void set_fixed_properties(WhisperModel& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.lang_detect = 1;
  model.capabilities.translate = 1;
  model.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  model.features |= 0xFull;
  model_set_languages(&model, {});
}

// Keeps token ids from pointing past the end of a row of vocab_size logits. Ids count from 0: with
// a vocab_size of 51865, 51864 passes and 51865 is refused. Negative ids pass, since optional
// tokens may be absent. caller only prefixes the messages.
transcribe_status check_special_ids(const WhisperModel& model, const char* caller) {
  const WhisperHParams& h = model.hparams;
  const struct {
    const char* what;
    int32_t id;
  } ids[] = {
      {"decoder_start_token_id", h.decoder_start_token_id}, {"sot_token_id", h.sot_token_id},
      {"no_timestamps_token_id", h.no_timestamps_token_id}, {"transcribe_token_id", h.transcribe_token_id},
      {"translate_token_id", h.translate_token_id},         {"prev_sot_token_id", h.prev_sot_token_id},
      {"eos_token_id", model.tokenizer.eos_token_id}};
  for (const auto& entry : ids) {
    if (entry.id >= h.vocab_size) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: %s %d is outside the decoder vocabulary (%d)", caller, entry.what,
                 entry.id, h.vocab_size);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // Codes and ids pair up by index when language detection is on; without it whisper_load leaves
  // the ids empty and this loop does nothing.
  for (size_t i = 0; i < model.language_token_ids.size(); ++i) {
    if (model.language_token_ids[i] >= h.vocab_size) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "%s: language token of '%s' (%d) is outside the decoder vocabulary (%d)", caller,
                 model.language_codes[i].c_str(), model.language_token_ids[i], h.vocab_size);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

// The model lives in a unique_ptr until the very end, so a failed step frees everything and leaves
// *out null. params may be null, meta and out may not. Keys and the frontend's tables are read
// through meta->gguf; the weights' descriptions come from opening meta->path again below.
transcribe_status whisper_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                               transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  auto model = std::make_unique<WhisperModel>();
  model->variant = meta->variant.empty() ? "whisper" : meta->variant;
  model->backend_name.clear();
  const int64_t start = ggml_time_us();

  transcribe_status st = load_whisper_hparams(meta->gguf, model->hparams);
  if (st != TRANSCRIBE_OK) return st;
  st = model->tokenizer.load(meta->gguf);
  if (st != TRANSCRIBE_OK) return st;
  model->tokenizer.pre = "gpt2";

  const WhisperHParams& hp = model->hparams;
  std::vector<float> filterbank;
  std::vector<float> window;
  const size_t n_bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  // The frontend gets host copies of its own, since the tensors bound below may end up in a
  // backend's memory. With 80 bands and 400-point transforms this asks for 80 * 201 = 16080
  // values.
  const int fb = read_f32_tensor_host(meta->gguf, meta, "frontend.mel_filterbank",
                                      static_cast<size_t>(hp.num_mels) * n_bins, kFamily, &filterbank);
  if (fb != 0 && fb != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int wn = read_f32_tensor_host(meta->gguf, meta, "frontend.window", static_cast<size_t>(hp.n_fft),
                                      kFamily, &window);
  if (wn != 0 && wn != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  st = init_whisper_frontend(hp, std::move(filterbank), std::move(window), model->frontend);
  if (st != TRANSCRIBE_OK) return st;

  // The first member, no_alloc, makes ggml create only tensor descriptions, without room for data.
  // The new context is stored in the model, whose destructor releases it, while owned_gguf frees
  // just the GGUF context on return.
  gguf_init_params gparams{true, &model->weight_ctx};
  const gguf_context_ptr owned_gguf(gguf_init_from_file(meta->path.c_str(), gparams));
  gguf_context* gguf = owned_gguf.get();
  if (gguf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;

  WeightLookups read;
  // Done before a backend is chosen, so a missing or misshapen tensor fails before memory is
  // allocated for the weights.
  st = load_whisper_tensors(model->weight_ctx, hp, model->weights);
  if (st != TRANSCRIBE_OK) return st;

  // Null params mean an automatic choice of backend and no particular device.
  const int32_t request = params ? params->backend : TRANSCRIBE_BACKEND_AUTO;
  const transcribe_device device = params ? params->device : nullptr;
  st = select_backends(request, device, kFamily, &model->selection);
  if (st != TRANSCRIBE_OK) return st;
  model->primary_backend = model->selection.primary;
  model->backend_name = ggml_backend_name(model->selection.primary);

  // The weights are copied into memory of the model's own: the file may change once loaded.
  const std::vector<ggml_tensor*> placed = tensors_read(model->weight_ctx, read);
  if (placed.empty()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The tensors have no memory until this call, so it must come before load_tensor_data fills
  // them.
  st = allocate_weights(placed, model->selection.primary, kFamily, model->weight_buffer);
  if (st != TRANSCRIBE_OK) return st;
  st = load_tensor_data(meta, gguf, model->weight_ctx, kFamily, true);
  if (st != TRANSCRIBE_OK) return st;

  set_fixed_properties(*model);
  st = read_model_tables(meta, *model, nullptr);
  if (st != TRANSCRIBE_OK) return st;

  model->language_codes.clear();
  model->language_token_ids.clear();
  // Read after read_model_tables, so that a change it made to the flag counts.
  const bool detect = model->capabilities.lang_detect != 0;
  for (const std::string& code : model->languages) {
    if (code.empty()) continue;
    model->language_codes.push_back(code);
    // Without detection the code is kept but no token is needed, so the ids stay empty.
    if (!detect) continue;
    const std::string piece = "<|" + code + "|>";
    const int32_t id = model->tokenizer.piece_to_id(piece);
    // A listed language without its token is an error; skipping it would leave fewer ids than
    // codes and shift the pairs after it.
    if (id < 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab",
                 code.c_str(), piece.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    model->language_token_ids.push_back(id);
  }
  // Has to wait until here because it covers the tokenizer's end token and the language ids
  // gathered just above.
  st = check_special_ids(*model, kFamily);
  if (st != TRANSCRIBE_OK) return st;

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::whisper
