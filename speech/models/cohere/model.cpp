#include "speech/models/cohere/model.h"

#include <memory>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"
#include "speech/core/weights.h"

namespace transcribe::cohere {
namespace {

constexpr const char* kFamily = "cohere";

MelFrontendConfig frontend_config(const CohereHParams& h) {
  MelFrontendConfig c;
  c.sample_rate = h.sample_rate;
  c.num_mels = h.num_mels;
  c.n_fft = h.n_fft;
  c.win_length = h.win_length;
  c.hop_length = h.hop_length;
  c.pre_emphasis = h.pre_emphasis;
  c.f_min = h.f_min;
  c.f_max = h.f_max;
  c.pad_mode = h.pad_mode;
  return c;
}

transcribe_status read_frontend_tensors(const ModelMeta* meta, const CohereHParams& h, MelFrontendConfig& c) {
  const size_t bank = static_cast<size_t>(h.num_mels) * static_cast<size_t>(h.n_fft / 2 + 1);
  int r = read_f32_tensor_host(meta->gguf, meta, "frontend.mel_filterbank", bank, kFamily, &c.mel_filterbank);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  r = read_f32_tensor_host(meta->gguf, meta, "frontend.window", static_cast<size_t>(h.win_length), kFamily,
                           &c.window_values);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

}  // namespace

CohereModel::CohereModel() {
  ops = &cohere_asr_arch_ops;
}

CohereModel::~CohereModel() {
  safe_backend_buffer_free(fused_buffer);
  if (fused_ctx != nullptr) ggml_free(fused_ctx);
  safe_backend_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  safe_backend_buffer_free(weight_buffer);
  selection.release();
  primary_backend = nullptr;
}

encdec::DecoderSpec CohereModel::decoder_spec() const {
  encdec::DecoderSpec spec;
  spec.family = kFamily;
  spec.d_model = hparams.dec_hidden;
  spec.n_heads = hparams.dec_n_heads;
  spec.relu = hparams.dec_activation == "relu";
  spec.log_softmax = hparams.head_log_softmax;
  spec.block_outputs = true;
  spec.mark_embed_taps = true;
  return spec;
}

void set_cohere_capabilities(CohereModel& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = 0;
  model.features |= 1ull << 3;
  model_set_languages(&model, {});
}

transcribe_status fuse_conv_batch_norm(CohereModel& model) {
  ggml_backend_t target = model.selection.backends.empty() ? nullptr : model.selection.backends.back();
  return fuse_layer_batch_norms(model.weights.enc_layers, model.hparams.enc_d_model, target, &model.fused_ctx,
                                &model.fused_buffer);
}

size_t fuse_q_bias_into_pos_bias(CohereModel& model) {
  if (model.weights.enc_layers.empty()) return 0;
  const int64_t d = model.hparams.enc_d_model;
  const int64_t H = model.hparams.enc_n_heads;
  if (H < 1 || d % H != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
               static_cast<long long>(d));
    return 0;
  }
  const size_t bytes = static_cast<size_t>(d) * sizeof(float);
  std::vector<float> q(static_cast<size_t>(d)), u(q.size()), v(q.size());
  size_t fused = 0;
  for (BatchNormConformerLayer& l : model.weights.enc_layers) {
    ConformerLayerWeights& b = l.block;
    if (b.q_b == nullptr || b.pos_bias_u == nullptr || b.pos_bias_v == nullptr) continue;
    ggml_backend_tensor_get(b.q_b, q.data(), 0, bytes);
    ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, bytes);
    ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, bytes);
    for (size_t i = 0; i < q.size(); ++i) {
      u[i] += q[i];
      v[i] += q[i];
    }
    ggml_backend_tensor_set(b.pos_bias_u, u.data(), 0, bytes);
    ggml_backend_tensor_set(b.pos_bias_v, v.data(), 0, bytes);
    b.q_b = nullptr;
    ++fused;
  }
  if (fused != 0)
    log_printf(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
  return fused;
}

transcribe_status collect_pointwise_f16(CohereModel& model) {
  return promote_conv_pw_f32(&model.selection, f16_pointwise_slots(model.weights.enc_layers), kFamily,
                             &model.promoted_ctx, &model.promoted_buffer);
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<CohereModel>();
  model->variant = meta->variant.empty() ? "cohere-asr" : meta->variant;
  set_cohere_capabilities(*model);
  transcribe_status st = gguf_read_capabilities(meta->gguf, &model->capabilities);
  if (st != TRANSCRIBE_OK) return st;
  st = gguf_read_languages(meta->gguf, model.get());
  if (st != TRANSCRIBE_OK) return st;
  st = model->tokenizer.load(meta->gguf);
  if (st != TRANSCRIBE_OK) return st;
  CohereHParams& hp = model->hparams;
  st = load_cohere_hparams(meta->gguf, hp);
  if (st != TRANSCRIBE_OK) return st;
  model->capabilities.max_audio_ms = max_audio_ms_for(hp);
  hp.eos_id = model->tokenizer.eos_token_id;
  if (hp.eos_id < 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  MelFrontendConfig config = frontend_config(hp);
  st = read_frontend_tensors(meta, hp, config);
  if (st != TRANSCRIBE_OK) return st;
  model->frontend.emplace(std::move(config));
  if (!model->frontend->valid()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "cohere: frontend settings rejected: %s",
               model->frontend->error().c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  gguf_init_params gparams{true, &model->weight_ctx};
  gguf_context* gguf = gguf_init_from_file(meta->path.c_str(), gparams);
  if (gguf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  struct GgufCloser {
    gguf_context* g;
    ~GgufCloser() { gguf_free(g); }
  } closer{gguf};

  st = load_cohere_tensors(model->weight_ctx, hp, model->weights);
  if (st != TRANSCRIBE_OK) return st;
  const int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_AUTO;
  const transcribe_device device = params != nullptr ? params->device : nullptr;
  st = select_backends(request, device, kFamily, &model->selection);
  if (st != TRANSCRIBE_OK) return st;
  model->primary_backend = model->selection.primary;
  model->backend_name = ggml_backend_name(model->selection.primary);
  model->weight_buffer = ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->selection.primary);
  if (model->weight_buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "cohere: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_buffer_set_usage(model->weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  st = load_tensor_data(meta, gguf, model->weight_ctx, kFamily);
  if (st != TRANSCRIBE_OK) return st;

  st = fuse_conv_batch_norm(*model);
  if (st != TRANSCRIBE_OK) return st;
  fuse_q_bias_into_pos_bias(*model);
  st = collect_pointwise_f16(*model);
  if (st != TRANSCRIBE_OK) return st;
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
