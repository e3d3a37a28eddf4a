// The canary model: hyperparameters with the special-token and language tables, tokenizer,
// log-mel front-end, weights on the selected backends, folded batch norms and promoted
// pointwise weights. Filled by load; immutable afterwards, so sessions may share it.
#pragma once

#include <optional>

#include "speech/core/backends.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"
#include "speech/models/canary/hparams.h"
#include "speech/models/canary/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops canary_arch_ops;

namespace canary {

struct CanaryModel final : transcribe_model {
  CanaryModel();
  ~CanaryModel() override;
  const Tokenizer* get_tokenizer() const override { return &tokenizer; }

  Tokenizer tokenizer;
  CanaryHParams hparams;
  CanaryWeights weights;
  ggml_context* weight_ctx = nullptr;
  ggml_backend_buffer* weight_buffer = nullptr;
  BackendSelection selection;
  std::optional<MelFrontend> frontend;
  ggml_context* fused_ctx = nullptr;
  ggml_backend_buffer* fused_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer* promoted_buffer = nullptr;
  int32_t stop_token_id = -1;

  // The decoder as the shared graph builders see it.
  encdec::DecoderSpec decoder_spec() const;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

void set_canary_capabilities(CanaryModel& model);
transcribe_status fuse_conv_batch_norm(CanaryModel& model);
transcribe_status collect_pointwise_f16(CanaryModel& model);

}  // namespace canary
}  // namespace transcribe
