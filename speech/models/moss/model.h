// The moss model: hyperparameters, tokenizer, log-mel front-end, the weights on the
// selected backends with each decoder layer's gate and up projections fused. Filled by
// load; immutable afterwards, so sessions may share it.
#pragma once

#include <optional>
#include <string>

#include "speech/core/backends.h"
#include "speech/core/batched_decode.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"
#include "speech/models/moss/hparams.h"
#include "speech/models/moss/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops moss_arch_ops;

namespace moss {

struct MossModel final : FamilyModel<MossHParams> {
  MossModel() : FamilyModel(&moss_arch_ops) {}
  ~MossModel() override;

  std::string chat_template;  // kept, not used: the prompt comes from the token arrays
  MossWeights weights;
  PackedGateUp gate_up;
  std::optional<MelFrontend> frontend;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

void set_capability_defaults(MossModel& model);

}  // namespace moss
}  // namespace transcribe
