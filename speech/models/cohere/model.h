// The cohere-asr model: hyperparameters, tokenizer, log-mel front-end, weights on the
// selected backends, folded batch norms (with each layer's query bias folded into its
// position biases) and promoted pointwise weights. Immutable after load.
#pragma once

#include <optional>

#include "speech/core/backends.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"
#include "speech/models/cohere/hparams.h"
#include "speech/models/cohere/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops cohere_asr_arch_ops;

namespace cohere {

struct CohereModel final : transcribe_model {
  CohereModel();
  ~CohereModel() override;
  const Tokenizer* get_tokenizer() const override { return &tokenizer; }

  Tokenizer tokenizer;
  CohereHParams hparams;
  CohereWeights weights;
  ggml_context* weight_ctx = nullptr;
  ggml_backend_buffer* weight_buffer = nullptr;
  BackendSelection selection;
  ggml_context* fused_ctx = nullptr;
  ggml_backend_buffer* fused_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer* promoted_buffer = nullptr;
  std::optional<MelFrontend> frontend;

  encdec::DecoderSpec decoder_spec() const;
};

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

void set_cohere_capabilities(CohereModel& model);
transcribe_status fuse_conv_batch_norm(CohereModel& model);
// Adds each layer's query bias into its pos_bias_u and pos_bias_v and drops it: the scores
// use (q + u) and (q + v), so they do not change. Returns the number of layers fused.
size_t fuse_q_bias_into_pos_bias(CohereModel& model);
transcribe_status collect_pointwise_f16(CohereModel& model);

}  // namespace cohere
}  // namespace transcribe
