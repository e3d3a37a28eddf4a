// The canary model: hyperparameters with the special-token and language tables, tokenizer,
// log-mel front-end, weights on the selected backends, folded batch norms and promoted
// pointwise weights. Filled by load; immutable afterwards, so sessions may share it.
#pragma once

#include "speech/core/conformer_model.h"
#include "speech/core/model.h"
#include "speech/models/canary/hparams.h"
#include "speech/models/canary/weights.h"

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops canary_arch_ops;

namespace canary {

struct CanaryModel final : ConformerModelBase {
  CanaryModel();

  CanaryHParams hparams;
  CanaryWeights weights;
  int32_t stop_token_id = -1;

  // The decoder as the shared graph builders see it.
  encdec::DecoderSpec decoder_spec() const;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

}  // namespace canary
}  // namespace transcribe
