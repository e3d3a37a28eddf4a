/*
 * Loads a diarizer model, opens sessions on it and tears it down again. Loading is a fixed
 * sequence in which later steps use what earlier ones left in the model: metadata tables,
 * hyperparameters, front end, weight placement, then batch-norm folding. The model stays in a
 * unique_ptr until the end, so the first step that fails returns its status and the destructor
 * frees whatever was already built. The caller's pointer is nulled at the start and passed to
 * hand_out_model only after every step has succeeded.
 */
#include "speech/models/sortformer/model.h"

#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/family_model.h"
#include "speech/core/family_session.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::sortformer {
namespace {

constexpr const char* kFamily = "sortformer";
constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";

// The feature bits are or-ed in, so bits that are already set survive.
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
  // The context is still null when loading failed before the weights were placed.
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  selection.release();
  // The backends are gone by now, and the base class destructor still runs after this body, so no
  // stale pointer is left for it.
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
  transcribe_status st = read_model_tables(meta, *model, nullptr);
  if (st != TRANSCRIBE_OK) return st;
  SortformerDiarizer& diar = model->diarizer;
  st = sortformer_read_hparams(meta->gguf, diar.hparams);
  if (st != TRANSCRIBE_OK) return st;
  st = sortformer_build_frontend(diar);
  if (st != TRANSCRIBE_OK) return st;

  // The binding callback needs the hyperparameters read above and fills diar.conformer and
  // diar.head. The weight context, backend selection and buffer belong to the model, so its
  // destructor releases them if the folding step fails.
  st = place_weights(
      meta, params, kFamily, *model, {model->weight_ctx, model->selection, model->weight_buffer},
      [&](ggml_context* ctx) {
        return sortformer_bind_tensors(ctx, "", diar.hparams, diar.conformer, diar.head);
      },
      "sortformer: ggml_backend_alloc_ctx_tensors failed");
  if (st != TRANSCRIBE_OK) return st;
  // Folding has to follow placement, because it works on bound tensors and needs a selected
  // backend. Calling back() requires a non-empty backend list; the last entry is used.
  st = sortformer_fold_batchnorm_embedded(diar, model->selection.backends.back());
  if (st != TRANSCRIBE_OK) return st;

  return hand_out_model(std::move(model), start, out);
}

transcribe_status sortformer_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  return new_family_session<SortformerSession>(model, &sortformer_arch_ops, params, out);
}

}  // namespace transcribe::sortformer
