// The granite NAR model: settings, tokenizer, log-mel front end, weights on the selected
// backends and the folded batch normalisations. Filled by load; immutable afterwards, so
// sessions may share it.
#pragma once

#include <optional>

#include "speech/core/backends.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tensor_store.h"
#include "speech/core/tokenizer.h"
#include "speech/models/granite_nar/hparams.h"
#include "speech/models/granite_nar/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops granite_speech_nar_arch_ops;

namespace granite_nar {

struct GraniteNarModel final : FamilyModel<GraniteNarHParams> {
  GraniteNarModel() : FamilyModel(&granite_speech_nar_arch_ops) {}
  ~GraniteNarModel() override;

  GraniteNarWeights weights;
  TensorStore batch_norm;
  std::optional<MelFrontend> frontend;
  DecoderBudget budget;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

// Capability defaults before the file's own flags: 16 kHz, no timestamps, no translation.
void apply_model_defaults(GraniteNarModel& model);

// Folds the encoder's batch normalisations on the CPU backend; 0 or 7.
transcribe_status fuse_batch_norm(GraniteNarModel& model);

}  // namespace granite_nar
}  // namespace transcribe
