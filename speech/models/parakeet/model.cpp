/*
 * Loads a parakeet model from its GGUF metadata and weights and hands it out ready for use.
 * parakeet_load drives the rest: hyperparameters come first, as the front-end, the tensors and the
 * later steps depend on them, then the weights are placed on backends, and only then are the batch
 * norms folded, the pointwise weights promoted and the decoder prepared. An embedded diarizer
 * follows the same two phases, bound during placement and finished after it. The model stays in a
 * unique_ptr until the end, so a failing step frees what was built.
 */
#include "speech/models/parakeet/model.h"

#include <cmath>
#include <memory>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/batch_norm_fold.h"
#include "speech/core/conformer_weights.h"
#include "speech/core/family_model.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::parakeet {
namespace {

constexpr const char* kFamily = "parakeet";
constexpr const char* kDefaultVariant = "tdt-0.6b-v2";

void set_fixed_properties(ParakeetModel& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.translate = 0;
  model.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  model.features |= 1ull << 3;
  model_set_languages(&model, {});
}

// Decides from the hyperparameters whether the model can stream. The regular style never does, and
// chunked_limited needs both context sides set: (70, 13) streams, while the default -1 on either
// side does not.
bool streams(const ParakeetHparams& h) {
  if (h.att_context_style == AttContextStyle::chunked_limited_with_rc)
    return !h.att_chunk_left_choices.empty() && !h.att_chunk_chunk_choices.empty() &&
           !h.att_chunk_right_choices.empty();
  return h.att_context_style == AttContextStyle::chunked_limited && h.att_context_left >= 0 &&
         h.att_context_right >= 0;
}

// The window is a constant here because validate accepts only "hann"; normalize is copied, as it
// may be "per_feature" or "none".
MelFrontendConfig frontend_config(const ParakeetHparams& h) {
  MelFrontendConfig c = mel_config_shaped(h);
  c.normalize = h.normalize;
  c.window = "hann_symmetric";
  c.pad_mode = "constant";
  return c;
}

// "stt.parakeet.diarizer.embedded" true: the diarizer's keys and tensors (under its name
// prefix) come from the same file, bound with the model's own tensors (so that they get
// memory with them) into `diarizer`; null without one. A key of another type counts as absent.
transcribe_status bind_embedded_diarizer(const gguf_context* meta_gguf, ggml_context* ctx,
                                         std::unique_ptr<sortformer::SortformerDiarizer>& diarizer) {
  const int64_t id = gguf_find_key(meta_gguf, "stt.parakeet.diarizer.embedded");
  // The type is tested before the value is read, because the gguf getters abort on a key of
  // another type. The order of the three conditions therefore matters.
  if (id < 0 || gguf_get_kv_type(meta_gguf, id) != GGUF_TYPE_BOOL || !gguf_get_val_bool(meta_gguf, id))
    return TRANSCRIBE_OK;
  std::string prefix = "sortformer.";
  const int64_t prefix_id = gguf_find_key(meta_gguf, "stt.parakeet.diarizer.tensor_prefix");
  if (prefix_id >= 0 && gguf_get_kv_type(meta_gguf, prefix_id) == GGUF_TYPE_STRING)
    prefix = gguf_get_val_str(meta_gguf, prefix_id);
  diarizer = std::make_unique<sortformer::SortformerDiarizer>();
  return sortformer::sortformer_load_embedded(meta_gguf, ctx, prefix, *diarizer);
}

// The bound diarizer made ready on the placed weights and handed to the model.
transcribe_status finish_embedded_diarizer(ParakeetModel& model,
                                           std::unique_ptr<sortformer::SortformerDiarizer> diarizer) {
  if (diarizer == nullptr) return TRANSCRIBE_OK;
  // Folding works on weight values, so it can run only after placement.
  transcribe_status st =
      sortformer::sortformer_fold_batchnorm_embedded(*diarizer, model.selection.backends.back());
  if (st != TRANSCRIBE_OK) return st;
  st = sortformer::sortformer_build_frontend(*diarizer);
  if (st != TRANSCRIBE_OK) return st;
  // Reached only when both steps succeeded, so the feature bit and a non-null model.diarizer go
  // together.
  model.diarizer = std::move(diarizer);
  model.features |= 1ull << TRANSCRIBE_FEATURE_DIARIZATION;
  return TRANSCRIBE_OK;
}

}  // namespace

// The body runs before the members and the FamilyModel base are destroyed, so the backends still
// exist while these buffers are freed.
ParakeetModel::~ParakeetModel() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  if (diarizer != nullptr) diarizer->release();
  promoted.release();
  batch_norm.release();
}

double ParakeetModel::frame_ms() const {
  // The 1000.0 turns the whole product into double, so nothing is cut off. A factor of 8, a hop of
  // 160 and 16000 Hz give 8 * 1000 * 160 / 16000 = 80 ms. validate keeps the rate above 0.
  return hparams.subsampling_factor * 1000.0 * hparams.hop_length / hparams.sample_rate;
}

// Example for one channel: weight 2, variance 4, mean 3 and bias 0.5 give a scale of about 1 and a
// shift of about -2.5, so an input of 5 yields 2.5, as the full batch norm would.
transcribe_status fuse_conv_batch_norm(ParakeetModel& model) {
  ggml_backend_t target = model.selection.backends.empty() ? nullptr : model.selection.backends.back();
  return fold_batch_norms_on(model.weights.layers, model.hparams.d_model,
                             &ParakeetLayerWeights::bn_running_mean, &ParakeetLayerWeights::bn_running_var,
                             target, model.batch_norm);
}

transcribe_status promote_parakeet_conv_pw(ParakeetModel& model) {
  return promote_conv_pw_f32(&model.selection, f16_pointwise_slots(model.weights.layers), kFamily,
                             model.promoted);
}

transcribe_status parakeet_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                                transcribe_model** out) {
  // From here on, *out is null on each failing return, so the caller never sees a half-built
  // model.
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<ParakeetModel>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;

  set_fixed_properties(*model);
  TRANSCRIBE_TRY(read_tables_and_hparams(meta, *model, load_parakeet_hparams));
  ParakeetHparams& hp = model->hparams;
  if (streams(hp)) model->capabilities.streaming = 1;

  // Built before the weights are placed, so bad settings are refused before that larger step.
  model->frontend.emplace(frontend_config(hp));
  if (!model->frontend->valid()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet: frontend settings rejected: %s",
               model->frontend->error().c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  std::unique_ptr<sortformer::SortformerDiarizer> diarizer;
  // The callback binds the model's tensors and the diarizer's in the same context, and captures by
  // reference, so diarizer is filled for the step after placement.
  transcribe_status st = place_family_weights(meta, params, kFamily, *model, [&](ggml_context* ctx) {
    TRANSCRIBE_TRY(load_parakeet_tensors(ctx, hp, model->weights));
    return bind_embedded_diarizer(meta->gguf, ctx, diarizer);
  });
  if (st != TRANSCRIBE_OK) return st;
  st = finish_embedded_diarizer(*model, std::move(diarizer));
  if (st != TRANSCRIBE_OK) return st;

  // Layer-norm models have no running mean and variance to fold, so the step is skipped for them.
  if (hp.conv_norm_type == ConvNormType::batch_norm) {
    st = fuse_conv_batch_norm(*model);
    if (st != TRANSCRIBE_OK) return st;
  }
  st = promote_parakeet_conv_pw(*model);
  if (st != TRANSCRIBE_OK) return st;
  st = prepare_decoder(hp, model->weights, model->decoder);
  if (st != TRANSCRIBE_OK) return st;

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::parakeet
