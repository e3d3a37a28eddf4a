#include "speech/models/canary/model.h"

#include <memory>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"
#include "speech/core/weights.h"

namespace transcribe::canary {
namespace {

constexpr const char* kFamily = "canary";

MelFrontendConfig frontend_config(const CanaryHParams& h) {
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

// The optional filterbank and window tensors; absent is fine, anything else unreadable is not.
transcribe_status read_frontend_tensors(const ModelMeta* meta, const CanaryHParams& h, MelFrontendConfig& c) {
  const size_t bank = static_cast<size_t>(h.num_mels) * static_cast<size_t>(h.n_fft / 2 + 1);
  int r = read_f32_tensor_host(meta->gguf, meta, "frontend.mel_filterbank", bank, kFamily, &c.mel_filterbank);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  r = read_f32_tensor_host(meta->gguf, meta, "frontend.window", static_cast<size_t>(h.win_length), kFamily,
                           &c.window_values);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

}  // namespace

CanaryModel::CanaryModel() {
  ops = &canary_arch_ops;
}

CanaryModel::~CanaryModel() {
  // Buffers first, then the backends they live on (the selection frees those).
  safe_backend_buffer_free(fused_buffer);
  if (fused_ctx != nullptr) ggml_free(fused_ctx);
  safe_backend_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  safe_backend_buffer_free(weight_buffer);
  selection.release();
  primary_backend = nullptr;
}

encdec::DecoderSpec CanaryModel::decoder_spec() const {
  encdec::DecoderSpec spec;
  spec.family = kFamily;
  spec.d_model = hparams.dec_d_model;
  spec.n_heads = hparams.dec_n_heads;
  spec.relu = hparams.activation == "relu";
  spec.log_softmax = true;
  spec.layer_taps = true;
  return spec;
}

void set_canary_capabilities(CanaryModel& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = 1;
  model.features |= (1ull << 3) | (1ull << TRANSCRIBE_FEATURE_PNC);
}

transcribe_status fuse_conv_batch_norm(CanaryModel& model) {
  ggml_backend_t target = model.selection.backends.empty() ? nullptr : model.selection.backends.back();
  return fuse_layer_batch_norms(model.weights.enc_layers, model.hparams.enc_d_model, target, &model.fused_ctx,
                                &model.fused_buffer);
}

transcribe_status collect_pointwise_f16(CanaryModel& model) {
  return promote_conv_pw_f32(&model.selection, f16_pointwise_slots(model.weights.enc_layers), kFamily,
                             &model.promoted_ctx, &model.promoted_buffer);
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<CanaryModel>();
  model->variant = meta->variant.empty() ? kFamily : meta->variant;

  set_canary_capabilities(*model);
  model_set_languages(model.get(), {});
  transcribe_status st = gguf_read_capabilities(meta->gguf, &model->capabilities);
  if (st != TRANSCRIBE_OK) return st;
  st = gguf_read_languages(meta->gguf, model.get());
  if (st != TRANSCRIBE_OK) return st;
  st = model->tokenizer.load(meta->gguf);
  if (st != TRANSCRIBE_OK) return st;
  CanaryHParams& hp = model->hparams;
  st = load_canary_hparams(meta->gguf, hp);
  if (st != TRANSCRIBE_OK) return st;
  model->capabilities.max_audio_ms = max_audio_ms_for(hp);

  const size_t vocab = model->tokenizer.n_tokens();
  if (vocab > 0 && vocab != static_cast<size_t>(hp.vocab_size)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
               static_cast<int>(vocab), hp.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  model->stop_token_id = model->tokenizer.eos_token_id >= 0 ? model->tokenizer.eos_token_id : hp.endoftext_id;
  if (model->stop_token_id < 0) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
        "regenerate GGUF");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  MelFrontendConfig config = frontend_config(hp);
  st = read_frontend_tensors(meta, hp, config);
  if (st != TRANSCRIBE_OK) return st;
  model->frontend.emplace(std::move(config));
  if (!model->frontend->valid()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: frontend settings rejected: %s",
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

  st = load_canary_tensors(model->weight_ctx, hp, model->weights);
  if (st != TRANSCRIBE_OK) return st;

  const int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_AUTO;
  const transcribe_device device = params != nullptr ? params->device : nullptr;
  st = select_backends(request, device, kFamily, &model->selection);
  if (st != TRANSCRIBE_OK) return st;
  model->primary_backend = model->selection.primary;
  model->backend_name = ggml_backend_name(model->selection.primary);

  model->weight_buffer = ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->selection.primary);
  if (model->weight_buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_buffer_set_usage(model->weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  st = load_tensor_data(meta, gguf, model->weight_ctx, kFamily);
  if (st != TRANSCRIBE_OK) return st;

  if (fuse_conv_batch_norm(*model) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  st = collect_pointwise_f16(*model);
  if (st != TRANSCRIBE_OK) return st;

  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
