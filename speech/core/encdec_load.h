// The load of a conformer encoder-decoder family (canary, cohere-asr): capabilities, the
// file's tables and hyperparameters, the family's tokenizer checks, the log-mel front end,
// the weights on the selected backends, the folded batch norms and the promoted pointwise
// weights, in that order.
#pragma once

#include <cstdint>
#include <memory>

#include "ggml.h"
#include "speech/core/family_model.h"
#include "speech/core/gguf_load.h"
#include "speech/core/mel_setup.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::encdec {

// What the load takes from a family.
template <class Model, class HParams, class Weights>
struct FamilyLoad {
  const char* family = "";           // names the front end, the weights and their messages
  const char* default_variant = "";  // when the file names none
  // Past 16 kHz input, no timestamps and the feature bit every family sets.
  void (*set_capabilities)(Model& model) = nullptr;
  transcribe_status (*read_hparams)(const gguf_context* gguf, HParams& hp) = nullptr;
  uint64_t (*max_audio_ms)(const HParams& hp) = nullptr;
  // After the hyperparameters: the tokenizer checked against them (the family's messages).
  transcribe_status (*check_tokenizer)(Model& model) = nullptr;
  transcribe_status (*bind_tensors)(ggml_context* ctx, const HParams& hp, Weights& w) = nullptr;
  bool fold_failure_is_backend = false;  // else the fold's own status
  void (*after_fold)(Model& model) = nullptr;
};

template <class Model, class HParams, class Weights>
transcribe_status load_family(const ModelMeta* meta, const transcribe_model_load_params* params,
                              transcribe_model** out, const FamilyLoad<Model, HParams, Weights>& f) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  std::unique_ptr<Model> model = new_family_model<Model>(meta, f.default_variant, TRANSCRIBE_TIMESTAMPS_NONE);
  f.set_capabilities(*model);
  TRANSCRIBE_TRY(read_tables_and_hparams(meta, *model, f.read_hparams));
  const HParams& hp = model->hparams;
  model->capabilities.max_audio_ms = f.max_audio_ms(hp);
  TRANSCRIBE_TRY(f.check_tokenizer(*model));
  TRANSCRIBE_TRY(make_mel_frontend(meta, f.family, mel_config_with_default_window(hp), model->frontend));
  TRANSCRIBE_TRY(place_family_weights(meta, params, f.family, *model, [&](ggml_context* ctx) {
    return f.bind_tensors(ctx, hp, model->weights);
  }));
  const transcribe_status folded = model->fuse_batch_norms(model->weights.enc_layers, hp.enc_d_model);
  if (folded != TRANSCRIBE_OK) return f.fold_failure_is_backend ? TRANSCRIBE_ERR_BACKEND : folded;
  if (f.after_fold != nullptr) f.after_fold(*model);
  TRANSCRIBE_TRY(model->promote_pointwise(model->weights.enc_layers, f.family));
  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::encdec
