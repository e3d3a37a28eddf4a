// The cohere-asr model: hyperparameters, tokenizer, log-mel front-end, weights on the
// selected backends, folded batch norms (with each layer's query bias folded into its
// position biases) and promoted pointwise weights. Immutable after load.
#pragma once

#include "speech/core/conformer_model.h"
#include "speech/core/model.h"
#include "speech/models/cohere/hparams.h"
#include "speech/models/cohere/weights.h"

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops cohere_asr_arch_ops;

namespace cohere {

struct CohereModel final : ConformerModelBase {
  CohereModel();

  CohereHParams hparams;
  CohereWeights weights;

  encdec::DecoderSpec decoder_spec() const;
};

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

// Adds each layer's query bias into its pos_bias_u and pos_bias_v and drops it: the scores
// use (q + u) and (q + v), so they do not change. Returns the number of layers fused.
size_t fuse_q_bias_into_pos_bias(CohereModel& model);

}  // namespace cohere
}  // namespace transcribe
