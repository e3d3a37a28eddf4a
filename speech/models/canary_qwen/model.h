// The canary_qwen model: hyperparameters, tokenizer, log-mel front-end, the weights on the
// selected backends with their load-time preparation (folded batch norms, F32 copies of
// F16 convolution and BF16 linear weights, fused gate/up matrices) and the fixed prompt
// pieces around the audio. Filled by load; immutable afterwards, so sessions may share it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/batched_decode.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/qwen_chat_tokens.h"
#include "speech/core/tensor_store.h"
#include "speech/core/tokenizer.h"
#include "speech/models/canary_qwen/hparams.h"
#include "speech/models/canary_qwen/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops canary_qwen_arch_ops;

namespace canary_qwen {

struct CanaryQwenModel final : FamilyModel<CanaryQwenHParams> {
  CanaryQwenModel() : FamilyModel(&canary_qwen_arch_ops) {}
  ~CanaryQwenModel() override;

  CanaryQwenWeights weights;
  TensorStore batch_norm;
  TensorStore conv_f32;
  TensorStore linear_f32;
  PackedGateUp gate_up;
  std::optional<MelFrontend> frontend;
  std::vector<int32_t> prompt_prefix;
  std::vector<int32_t> prompt_suffix;
  QwenChatTokens chat;  // without the system turn's pieces
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

void set_capability_defaults(CanaryQwenModel& model);
transcribe_status build_prompt_pieces(CanaryQwenModel& model);

// Load-time weight preparation (prepare.cpp).
transcribe_status fold_batch_norm(CanaryQwenModel& model);
transcribe_status promote_conv_f16(CanaryQwenModel& model);
transcribe_status promote_linear_bf16(CanaryQwenModel& model);
transcribe_status pack_decoder_gate_up(CanaryQwenModel& model);

}  // namespace canary_qwen
}  // namespace transcribe
