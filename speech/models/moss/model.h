// The moss model: hyperparameters, tokenizer, log-mel front-end, the weights on the
// selected backends with each decoder layer's gate and up projections fused. Filled by
// load; immutable afterwards, so sessions may share it.
#pragma once

#include <optional>
#include <string>

#include "speech/core/backends.h"
#include "speech/core/batched_decode.h"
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

struct MossModel final : transcribe_model {
  MossModel();
  ~MossModel() override;
  const Tokenizer* get_tokenizer() const override { return &tokenizer; }

  Tokenizer tokenizer;
  std::string chat_template;  // kept, not used: the prompt comes from the token arrays
  MossHParams hparams;
  MossWeights weights;
  ggml_context* tensor_ctx = nullptr;
  BackendSelection selection;
  ggml_backend_buffer* weight_buffer = nullptr;
  PackedGateUp gate_up;
  std::optional<MelFrontend> frontend;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

void set_capability_defaults(MossModel& model);

}  // namespace moss
}  // namespace transcribe
