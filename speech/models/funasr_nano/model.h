// The funasr_nano model: hyperparameters, tokenizer and its chat pieces, the filterbank
// front end, and the weights on the selected backend with every decoder layer's gate and
// up projections fused. Filled by load; immutable afterwards, so sessions may share it.
#pragma once

#include <cstdint>
#include <memory>

#include "speech/core/backends.h"
#include "speech/core/batched_decode.h"
#include "speech/core/family_model.h"
#include "speech/core/fbank_frontend.h"
#include "speech/core/model.h"
#include "speech/core/qwen_chat_tokens.h"
#include "speech/core/tokenizer.h"
#include "speech/models/funasr_nano/hparams.h"
#include "speech/models/funasr_nano/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops funasr_nano_arch_ops;

namespace funasr_nano {

struct FunAsrNanoModel final : FamilyModel<FunAsrNanoHParams> {
  FunAsrNanoModel() : FamilyModel(&funasr_nano_arch_ops) {}
  ~FunAsrNanoModel() override;

  FunAsrNanoWeights weights;
  PackedGateUp gate_up;
  std::unique_ptr<FbankFrontend> frontend;
  QwenChatTokens chat;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

void set_capability_defaults(FunAsrNanoModel& model);

}  // namespace funasr_nano
}  // namespace transcribe
