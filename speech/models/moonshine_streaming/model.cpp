// Loading a streaming Moonshine GGUF file: architecture parameters, the tensor table,
// backends and weights; and the session with its attention switches.
#include "speech/models/moonshine_streaming/model.h"

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/env.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"
#include "speech/core/weights.h"

namespace transcribe::moonshine_streaming {
namespace {

transcribe_status fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
transcribe_status fail(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", buffer);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Values beyond the int range become -1 so that the positivity checks refuse them.
int32_t clamp_u32(uint32_t v) {
  return v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(v);
}

transcribe_status req_u32(const gguf_context* g, const char* key, int32_t& field) {
  uint32_t v = 0;
  const transcribe_status st = gguf_kv_require_u32(g, key, kFamily, &v);
  if (st == TRANSCRIBE_OK) field = clamp_u32(v);
  return st;
}

transcribe_status opt_u32(const gguf_context* g, const char* key, int32_t& field) {
  uint32_t v = 0;
  const int found = gguf_kv_try_u32(g, key, &v);
  if (found == 2) return fail("%s: KV %s has wrong type", kFamily, key);
  if (found == 1) field = clamp_u32(v);
  return TRANSCRIBE_OK;
}

transcribe_status opt_f32(const gguf_context* g, const char* key, float& field) {
  if (gguf_kv_try_f32(g, key, &field) == 2) return fail("%s: KV %s has wrong type", kFamily, key);
  return TRANSCRIBE_OK;
}

transcribe_status req_int_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return fail("%s: missing required KV %s", kFamily, key);
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return fail("%s: KV %s is not an array", kFamily, key);
  const gguf_type type = gguf_get_arr_type(g, id);
  if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32)
    return fail("%s: KV %s array element type is not u32/i32 (got %d)", kFamily, key, static_cast<int>(type));
  const size_t n = gguf_get_arr_n(g, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  out.assign(data, data + n);
  return TRANSCRIBE_OK;
}

transcribe_status check_hparams(const MoonshineStreamingHParams& h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_head_dim < 1 || h.enc_ffn_dim < 1)
    return fail("moonshine_streaming: encoder hparams must be positive");
  if (static_cast<int64_t>(h.enc_d_model) < static_cast<int64_t>(h.enc_n_heads) * h.enc_head_dim)
    return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", h.enc_d_model,
                h.enc_n_heads, h.enc_head_dim);
  if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_head_dim < 1 ||
      h.dec_ffn_dim < 1 || h.max_position_embeddings < 1 || h.vocab_size < 1)
    return fail("moonshine_streaming: decoder hparams must be positive");
  if (static_cast<int64_t>(h.dec_d_model) != static_cast<int64_t>(h.dec_n_heads) * h.dec_head_dim)
    return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", h.dec_d_model,
                h.dec_n_heads, h.dec_head_dim);
  if (h.enc_activation != "gelu")
    return fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                h.enc_activation.c_str());
  if (h.dec_activation != "silu")
    return fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                h.dec_activation.c_str());
  if (h.tie_word_embeddings)
    return fail(
        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
        "proj_out.weight)");
  if (h.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
  if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f))
    return fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(h.partial_rotary_factor));
  if (h.frontend_type != "raw")
    return fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                h.frontend_type.c_str());
  if (h.sample_rate != 16000)
    return fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", h.sample_rate);
  if (h.frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", h.frame_len);
  if (h.sliding_windows.size() != static_cast<size_t>(2) * static_cast<size_t>(h.enc_n_layers))
    return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                h.sliding_windows.size(), h.enc_n_layers);
  if (h.encoder_hidden_size != h.enc_d_model)
    return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                h.encoder_hidden_size, h.enc_d_model);
  if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0)
    return fail("moonshine_streaming: special token IDs must be set");
  // A layer whose left width is below 1 has window rows that see no key at all.
  for (int l = 0; l < h.enc_n_layers; ++l) {
    if (h.window_left(l) < 1)
      return fail("moonshine_streaming: encoder.sliding_windows layer %d left width %d is below 1", l,
                  h.window_left(l));
  }
  // The start and end ids index the token embedding inside the graphs, which do not check.
  if (h.decoder_start_token_id >= h.vocab_size || h.eos_token_id >= h.vocab_size)
    return fail(
        "moonshine_streaming: decoder_start_token_id (%d) and eos_token_id (%d) must be below vocab_size "
        "(%d)",
        h.decoder_start_token_id, h.eos_token_id, h.vocab_size);
  return TRANSCRIBE_OK;
}

using TypeList = std::vector<int>;
const TypeList kF32 = {GGML_TYPE_F32};
const TypeList kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const TypeList kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                          GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                          GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

struct TensorLookup {
  ggml_context* ctx;
  bool ok = true;
  ggml_tensor* get(const char* name, const TypeList& types, std::vector<int64_t> ne) {
    if (!ok) return nullptr;
    ggml_tensor* t =
        lookup_tensor_checked(ctx, name, types.data(), types.size(), ne.data(), ne.size(), kFamily);
    if (t == nullptr) ok = false;
    return t;
  }
  ggml_tensor* layer(const char* format, int i, const TypeList& types, std::vector<int64_t> ne) {
    char name[128];
    std::snprintf(name, sizeof name, format, i);
    return get(name, types, std::move(ne));
  }
};

}  // namespace

transcribe_status read_hparams(const gguf_context* g, MoonshineStreamingHParams& h) {
#define MSS_TRY(expr)                                     \
  do {                                                    \
    const transcribe_status mss_status_ = (expr);         \
    if (mss_status_ != TRANSCRIBE_OK) return mss_status_; \
  } while (0)
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.encoder.n_layers", h.enc_n_layers));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.encoder.d_model", h.enc_d_model));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.encoder.n_heads", h.enc_n_heads));
  h.enc_n_kv_heads = h.enc_n_heads;
  MSS_TRY(opt_u32(g, "stt.moonshine_streaming.encoder.n_kv_heads", h.enc_n_kv_heads));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.encoder.head_dim", h.enc_head_dim));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.encoder.ffn_dim", h.enc_ffn_dim));
  MSS_TRY(gguf_kv_require_str(g, "stt.moonshine_streaming.encoder.activation", kFamily, &h.enc_activation));
  MSS_TRY(gguf_kv_require_f32(g, "stt.moonshine_streaming.encoder.frame_ms", kFamily, &h.frame_ms));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.encoder.frame_len", h.frame_len));
  MSS_TRY(req_int_array(g, "stt.moonshine_streaming.encoder.sliding_windows", h.sliding_windows));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.decoder.n_layers", h.dec_n_layers));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.decoder.d_model", h.dec_d_model));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.decoder.n_heads", h.dec_n_heads));
  h.dec_n_kv_heads = h.dec_n_heads;
  MSS_TRY(opt_u32(g, "stt.moonshine_streaming.decoder.n_kv_heads", h.dec_n_kv_heads));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.decoder.head_dim", h.dec_head_dim));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.decoder.ffn_dim", h.dec_ffn_dim));
  MSS_TRY(gguf_kv_require_str(g, "stt.moonshine_streaming.decoder.activation", kFamily, &h.dec_activation));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.decoder.vocab_size", h.vocab_size));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.decoder.max_position_embeddings", h.max_position_embeddings));
  MSS_TRY(gguf_kv_opt_bool(g, "stt.moonshine_streaming.decoder.tie_word_embeddings", kFamily, false,
                           &h.tie_word_embeddings));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.bos_token_id", h.bos_token_id));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.eos_token_id", h.eos_token_id));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.pad_token_id", h.pad_token_id));
  MSS_TRY(req_u32(g, "stt.moonshine_streaming.decoder_start_token_id", h.decoder_start_token_id));
  MSS_TRY(opt_f32(g, "stt.moonshine_streaming.partial_rotary_factor", h.partial_rotary_factor));
  MSS_TRY(opt_f32(g, "stt.moonshine_streaming.rope_theta", h.rope_theta));
  MSS_TRY(gguf_kv_opt_bool(g, "stt.moonshine_streaming.attention_bias", kFamily, false, &h.attention_bias));
  MSS_TRY(opt_u32(g, "stt.moonshine_streaming.pad_head_dim_to_multiple_of", h.pad_head_dim_to_multiple_of));
  MSS_TRY(opt_f32(g, "stt.moonshine_streaming.cmvn_eps", h.cmvn_eps));
  h.encoder_hidden_size = h.enc_d_model;
  MSS_TRY(opt_u32(g, "stt.moonshine_streaming.encoder_hidden_size", h.encoder_hidden_size));
  MSS_TRY(
      gguf_kv_opt_bool(g, "stt.moonshine_streaming.adapter_has_proj", kFamily, false, &h.adapter_has_proj));
  MSS_TRY(gguf_kv_require_str(g, "stt.frontend.type", kFamily, &h.frontend_type));
  MSS_TRY(req_u32(g, "stt.frontend.sample_rate", h.sample_rate));
  MSS_TRY(gguf_kv_opt_bool(g, "stt.capability.lang_detect", kFamily, false, &h.cap_lang_detect));
  MSS_TRY(gguf_kv_opt_bool(g, "stt.capability.translate", kFamily, false, &h.cap_translate));
  MSS_TRY(gguf_kv_opt_bool(g, "stt.capability.timestamps", kFamily, false, &h.cap_timestamps));
  MSS_TRY(gguf_kv_opt_bool(g, "stt.capability.streaming", kFamily, true, &h.cap_streaming));
#undef MSS_TRY
  return check_hparams(h);
}

transcribe_status load_tensors(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                               MoonshineStreamingWeights& w) {
  const int64_t d = hp.enc_d_model;
  const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t D = hp.dec_d_model;
  const int64_t G = hp.dec_ffn_dim;
  const int64_t V = hp.vocab_size;
  const int64_t W = hp.frame_len;
  const int64_t P = hp.max_position_embeddings;
  TensorLookup t{ctx};
  w.comp_log_k = t.get("enc.embedder.comp.log_k", kF32, {1});
  w.linear_w = t.get("enc.embedder.linear.weight", kMatrix, {W, d});
  w.conv1_w = t.get("enc.embedder.conv1.weight", kConv, {5, d, 2 * d});
  w.conv1_b = t.get("enc.embedder.conv1.bias", kF32, {2 * d});
  w.conv2_w = t.get("enc.embedder.conv2.weight", kConv, {5, 2 * d, d});
  w.conv2_b = t.get("enc.embedder.conv2.bias", kF32, {d});
  w.enc_final_norm = t.get("enc.final_norm.weight", kF32, {d});
  w.encoder.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int i = 0; i < hp.enc_n_layers && t.ok; ++i) {
    MoonshineStreamingEncoderLayer& l = w.encoder[static_cast<size_t>(i)];
    l.norm_attn = t.layer("enc.blocks.%d.norm_attn.weight", i, kF32, {d});
    l.q = t.layer("enc.blocks.%d.attn.q.weight", i, kMatrix, {d, A});
    l.k = t.layer("enc.blocks.%d.attn.k.weight", i, kMatrix, {d, A});
    l.v = t.layer("enc.blocks.%d.attn.v.weight", i, kMatrix, {d, A});
    l.out = t.layer("enc.blocks.%d.attn.out.weight", i, kMatrix, {A, d});
    l.norm_ffn = t.layer("enc.blocks.%d.norm_ffn.weight", i, kF32, {d});
    l.fc1_w = t.layer("enc.blocks.%d.ffn.fc1.weight", i, kMatrix, {d, F});
    l.fc1_b = t.layer("enc.blocks.%d.ffn.fc1.bias", i, kF32, {F});
    l.fc2_w = t.layer("enc.blocks.%d.ffn.fc2.weight", i, kMatrix, {F, d});
    l.fc2_b = t.layer("enc.blocks.%d.ffn.fc2.bias", i, kF32, {d});
  }
  w.pos_emb = t.get("adapter.pos_emb.weight", kMatrix, {d, P});
  if (hp.adapter_has_proj) w.adapter_proj = t.get("adapter.proj.weight", kMatrix, {d, D});
  w.token_embd = t.get("dec.token_embd.weight", kMatrix, {D, V});
  w.dec_final_norm = t.get("dec.final_norm.weight", kF32, {D});
  w.lm_head = t.get("dec.lm_head.weight", kMatrix, {D, V});
  w.decoder.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int i = 0; i < hp.dec_n_layers && t.ok; ++i) {
    MoonshineStreamingDecoderLayer& l = w.decoder[static_cast<size_t>(i)];
    l.norm_self = t.layer("dec.blocks.%d.norm_self.weight", i, kF32, {D});
    l.self_q = t.layer("dec.blocks.%d.self_attn.q.weight", i, kMatrix, {D, D});
    l.self_k = t.layer("dec.blocks.%d.self_attn.k.weight", i, kMatrix, {D, D});
    l.self_v = t.layer("dec.blocks.%d.self_attn.v.weight", i, kMatrix, {D, D});
    l.self_out = t.layer("dec.blocks.%d.self_attn.out.weight", i, kMatrix, {D, D});
    l.norm_cross = t.layer("dec.blocks.%d.norm_cross.weight", i, kF32, {D});
    l.cross_q = t.layer("dec.blocks.%d.cross_attn.q.weight", i, kMatrix, {D, D});
    l.cross_k = t.layer("dec.blocks.%d.cross_attn.k.weight", i, kMatrix, {D, D});
    l.cross_v = t.layer("dec.blocks.%d.cross_attn.v.weight", i, kMatrix, {D, D});
    l.cross_out = t.layer("dec.blocks.%d.cross_attn.out.weight", i, kMatrix, {D, D});
    l.norm_ffn = t.layer("dec.blocks.%d.norm_ffn.weight", i, kF32, {D});
    l.fc1_w = t.layer("dec.blocks.%d.ffn.fc1.weight", i, kMatrix, {D, 2 * G});
    l.fc1_b = t.layer("dec.blocks.%d.ffn.fc1.bias", i, kF32, {2 * G});
    l.fc2_w = t.layer("dec.blocks.%d.ffn.fc2.weight", i, kMatrix, {G, D});
    l.fc2_b = t.layer("dec.blocks.%d.ffn.fc2.bias", i, kF32, {D});
  }
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

MoonshineStreamingModel::MoonshineStreamingModel() {
  ops = &moonshine_streaming_arch_ops;
}

MoonshineStreamingModel::~MoonshineStreamingModel() {
  // Weights first, then the backends they live on (the selection frees those).
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  safe_backend_buffer_free(weight_buffer);
  weight_buffer = nullptr;
  selection.release();
  primary_backend = nullptr;
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<MoonshineStreamingModel>();
  model->variant = meta->variant.empty() ? "moonshine-streaming" : meta->variant;
  model->backend_name.clear();
  model->capabilities.sample_rate = 16000;
  model->capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.translate = 0;
  model->capabilities.streaming = 1;
  model->features = 1ull << 3;

  transcribe_status st = gguf_read_capabilities(meta->gguf, &model->capabilities);
  if (st != TRANSCRIBE_OK) return st;
  st = gguf_read_languages(meta->gguf, model.get());
  if (st != TRANSCRIBE_OK) return st;
  st = model->tokenizer.load(meta->gguf);
  if (st != TRANSCRIBE_OK) return st;
  MoonshineStreamingHParams& hp = model->hparams;
  st = read_hparams(meta->gguf, hp);
  if (st != TRANSCRIBE_OK) return st;
  model->capabilities.max_audio_ms =
      hp.max_position_embeddings > 0 ? static_cast<uint64_t>(hp.max_position_embeddings) * 250u : 0u;

  gguf_init_params gparams{true, &model->weight_ctx};
  gguf_context* gguf = gguf_init_from_file(meta->path.c_str(), gparams);
  if (gguf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  struct GgufCloser {
    gguf_context* g;
    ~GgufCloser() { gguf_free(g); }
  } closer{gguf};
  st = load_tensors(model->weight_ctx, hp, model->weights);
  if (st != TRANSCRIBE_OK) return st;

  const int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_AUTO;
  const transcribe_device device = params != nullptr ? params->device : nullptr;
  st = select_backends(request, device, kFamily, &model->selection);
  if (st != TRANSCRIBE_OK) return st;
  model->backend_name = ggml_backend_name(model->selection.primary);
  model->primary_backend = model->selection.primary;

  model->weight_buffer = ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->selection.primary);
  if (model->weight_buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_buffer_set_usage(model->weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  st = load_tensor_data(meta, gguf, model->weight_ctx, kFamily);
  if (st != TRANSCRIBE_OK) return st;

  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

MoonshineStreamingSession::~MoonshineStreamingSession() {
  kv_cache_free(kv);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &moonshine_streaming_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<MoonshineStreamingSession>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->flash_attn = params->flash_attn;
  }
  session->kv.n_batch = 1;
  session->encoder_use_flash = true;
  session->decoder_use_flash = true;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool kv_cache_init(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc,
                   int d_model, int n_layers, int kv_type) {
  return encdec::kv_init(cache, backend, n_ctx, T_enc, d_model, n_layers, kv_type, kFamily);
}

bool kv_cache_init_batched(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc,
                           int d_model, int n_layers, int n_batch, int kv_type) {
  return encdec::kv_init_batched(cache, backend, n_ctx, T_enc, d_model, n_layers, n_batch, kv_type, kFamily);
}

void kv_cache_free(MoonshineStreamingKvCache& cache) {
  encdec::kv_free(cache);
}

bool reset_compute_ctx(MoonshineStreamingSession& session, size_t bytes) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  const ggml_init_params params{bytes, nullptr, true};
  session.graph_ctx = ggml_init(params);
  return session.graph_ctx != nullptr;
}

encdec::AttentionShape encoder_attention(const MoonshineStreamingHParams& hp, bool flash) {
  encdec::AttentionShape s;
  s.heads = hp.enc_n_heads;
  s.head_dim = hp.enc_head_dim;
  s.padded_dim = encdec::padded_head_dim(s.head_dim, hp.pad_head_dim_to_multiple_of);
  s.flash = flash;
  return s;
}

encdec::AttentionShape decoder_attention(const MoonshineStreamingHParams& hp, bool flash) {
  encdec::AttentionShape s;
  s.heads = hp.dec_n_heads;
  s.head_dim = hp.dec_d_model / hp.dec_n_heads;
  s.padded_dim = encdec::padded_head_dim(s.head_dim, hp.pad_head_dim_to_multiple_of);
  s.flash = flash;
  return s;
}

encdec::Rotary decoder_rotary(const MoonshineStreamingHParams& hp) {
  return {encdec::rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor), hp.rope_theta};
}

}  // namespace transcribe::moonshine_streaming
