// What every family's model keeps besides its weights record: the tokenizer and the
// hyperparameters, the tensor descriptions, the backends and the weights' memory. The family's model derives
// from it and adds what it makes at load; its destructor frees those first, then this one frees the weights
// and the backends they live on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ggml.h"
#include "speech/core/backends.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/model.h"
#include "speech/core/model_tables.h"
#include "speech/core/tokenizer.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

template <class HParams>
struct FamilyModel : transcribe_model {
  explicit FamilyModel(const transcribe_arch_ops* family_ops) { ops = family_ops; }
  ~FamilyModel() override { release_weights({weight_ctx, selection, weight_buffer}, *this); }
  const Tokenizer* get_tokenizer() const override { return &tokenizer; }

  Tokenizer tokenizer;
  HParams hparams;
  ggml_context* weight_ctx = nullptr;  // tensor descriptions only
  BackendSelection selection;
  ggml_backend_buffer* weight_buffer = nullptr;  // the weights, copied from the file
};

// A model of `meta`'s variant (`fallback` when it names none) that takes 16 kHz input and gives
// timestamps of `timestamp_kind`, with the feature bit every family sets.
template <class Model>
std::unique_ptr<Model> new_family_model(const ModelMeta* meta, const char* fallback, int32_t timestamp_kind) {
  auto model = std::make_unique<Model>();
  model->variant = meta->variant.empty() ? fallback : meta->variant;
  model->capabilities.sample_rate = 16000;
  model->capabilities.timestamp_kind = timestamp_kind;
  model->features = 1ull << 3;
  return model;
}

// The file's tables (tokenizer, tensor descriptions) into the model, then its hyperparameters
// by `read(gguf, hparams)`.
template <class Model, class ReadHParams>
transcribe_status read_tables_and_hparams(const ModelMeta* meta, Model& model, ReadHParams read) {
  const transcribe_status st = read_model_tables(meta, model, &model.tokenizer);
  if (st != TRANSCRIBE_OK) return st;
  return read(meta->gguf, model.hparams);
}

// The weights `bind(ctx)` describes placed on the model's backends (weight_placement.h); a
// failed allocation is logged as "<family>: ggml_backend_alloc_ctx_tensors failed".
template <class Model, class Bind>
transcribe_status place_family_weights(const ModelMeta* meta, const transcribe_model_load_params* params,
                                       const char* family, Model& model, Bind bind) {
  const std::string alloc_failure = std::string(family) + ": ggml_backend_alloc_ctx_tensors failed";
  return place_weights(meta, params, family, model, {model.weight_ctx, model.selection, model.weight_buffer},
                       bind, alloc_failure.c_str());
}

// Hands a loaded model to `out` with its load time since `start_us`.
template <class Model>
transcribe_status hand_out_model(std::unique_ptr<Model> model, int64_t start_us, transcribe_model** out) {
  model->load_time_us = ggml_time_us() - start_us;
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The session's model as the family's `Model` when the family whose table is `family_ops`
// loaded it and it has backends to compute on; null otherwise.
template <class Model>
const Model* runnable_model(const transcribe_session* session, const transcribe_arch_ops* family_ops) {
  if (session == nullptr || session->model == nullptr || session->model->ops != family_ops) return nullptr;
  const auto* model = static_cast<const Model*>(session->model);
  return model->selection.backends.empty() ? nullptr : model;
}

}  // namespace transcribe
