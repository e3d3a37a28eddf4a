// The qwen3_asr model: hyperparameters, the tokenizer with the chat pieces of the prompt,
// the log-mel front end, the weights on the selected backends and the fused gate/up
// projections. Filled by load; immutable afterwards, so sessions may share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "speech/core/backends.h"
#include "speech/core/batched_decode.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/qwen_chat_tokens.h"
#include "speech/core/tokenizer.h"
#include "speech/models/qwen3_asr/hparams.h"
#include "speech/models/qwen3_asr/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops qwen3_asr_arch_ops;

namespace qwen3_asr {

struct QwenAsrModel final : FamilyModel<QwenAsrHParams> {
  QwenAsrModel() : FamilyModel(&qwen3_asr_arch_ops) {}
  ~QwenAsrModel() override;

  QwenAsrWeights weights;
  PackedGateUp packed;
  std::optional<MelFrontend> frontend;
  std::string chat_template;  // kept for callers; prompts are built from the chat tokens
  QwenChatTokens chat;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

// Capabilities before the file's own: 16 kHz, no timestamps, no translation, feature bit 3.
void set_capability_defaults(QwenAsrModel& model);

// Resolves the six chat pieces; 0 or 4 after the message.

}  // namespace qwen3_asr
}  // namespace transcribe
