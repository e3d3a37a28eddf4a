// The voxtral model: hyperparameters, tokenizer with the chat control tokens, log-mel
// front end, weights on the selected backends and the fused gate/up projections. Filled by
// load; immutable afterwards, so sessions may share it.
#pragma once

#include <cstdint>
#include <optional>

#include "speech/core/backends.h"
#include "speech/core/batched_decode.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"
#include "speech/models/voxtral/hparams.h"
#include "speech/models/voxtral/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops voxtral_arch_ops;

namespace voxtral {

// Prompt control tokens; -1 until load resolves them.
struct VoxtralControlTokens {
  int32_t bos = -1;
  int32_t inst = -1;         // [INST]
  int32_t begin_audio = -1;  // [BEGIN_AUDIO]
  int32_t inst_end = -1;     // [/INST]
  int32_t transcribe = -1;   // [TRANSCRIBE]
  int32_t eos = -1;
};

struct VoxtralModel final : FamilyModel<VoxtralHParams> {
  VoxtralModel() : FamilyModel(&voxtral_arch_ops) {}
  ~VoxtralModel() override;

  VoxtralControlTokens control;
  VoxtralWeights weights;
  PackedGateUp packed;
  std::optional<MelFrontend> frontend;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

// Resolves the bracketed control tokens, bos and eos; 0 or 4 after the message.
transcribe_status lookup_control_tokens(const Tokenizer& tokenizer, VoxtralControlTokens& out);

}  // namespace voxtral
}  // namespace transcribe
