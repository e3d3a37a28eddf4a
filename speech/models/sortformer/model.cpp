#include "speech/models/sortformer/model.h"

#include <memory>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"
#include "speech/core/weights.h"

namespace transcribe::sortformer {
namespace {

constexpr const char* kFamily = "sortformer";
constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";

void set_fixed_properties(SortformerModel& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.lang_detect = 0;
  model.capabilities.translate = 0;
  model.capabilities.streaming = 0;
  model.features |= (1ull << 3) | (1ull << TRANSCRIBE_FEATURE_DIARIZATION);
}

}  // namespace

SortformerModel::SortformerModel() {
  ops = &sortformer_arch_ops;
}

SortformerModel::~SortformerModel() {
  // Buffers first, then the backends they live on (the selection frees those).
  diarizer.release();
  safe_backend_buffer_free(weight_buffer);
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  selection.release();
  primary_backend = nullptr;
}

transcribe_status sortformer_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                                  transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<SortformerModel>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  set_fixed_properties(*model);
  transcribe_status st = gguf_read_capabilities(meta->gguf, &model->capabilities);
  if (st != TRANSCRIBE_OK) return st;
  st = gguf_read_languages(meta->gguf, model.get());
  if (st != TRANSCRIBE_OK) return st;
  SortformerDiarizer& diar = model->diarizer;
  st = sortformer_read_hparams(meta->gguf, diar.hparams);
  if (st != TRANSCRIBE_OK) return st;
  st = sortformer_build_frontend(diar);
  if (st != TRANSCRIBE_OK) return st;

  gguf_init_params gparams{true, &model->weight_ctx};
  gguf_context* gguf = gguf_init_from_file(meta->path.c_str(), gparams);
  if (gguf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  struct GgufCloser {
    gguf_context* g;
    ~GgufCloser() { gguf_free(g); }
  } closer{gguf};
  st = sortformer_bind_tensors(model->weight_ctx, "", diar.hparams, diar.conformer, diar.head);
  if (st != TRANSCRIBE_OK) return st;

  const int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_AUTO;
  const transcribe_device device = params != nullptr ? params->device : nullptr;
  st = select_backends(request, device, kFamily, &model->selection);
  if (st != TRANSCRIBE_OK) return st;
  model->primary_backend = model->selection.primary;
  model->backend_name = ggml_backend_name(model->selection.primary);

  model->weight_buffer = ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->selection.primary);
  if (model->weight_buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_buffer_set_usage(model->weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  st = load_tensor_data(meta, gguf, model->weight_ctx, kFamily);
  if (st != TRANSCRIBE_OK) return st;
  st = sortformer_fold_batchnorm_embedded(diar, model->selection.backends.back());
  if (st != TRANSCRIBE_OK) return st;

  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

transcribe_status sortformer_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &sortformer_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<SortformerSession>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->flash_attn = params->flash_attn;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
