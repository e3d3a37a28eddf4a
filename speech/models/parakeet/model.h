// The parakeet model: hyperparameters, tokenizer, log-mel front-end, weights on the
// selected backends, folded batch norms, promoted pointwise weights and the decoder's CPU
// state. Filled by parakeet_load; immutable afterwards, so sessions may share it.
#pragma once

#include <memory>
#include <optional>

#include "speech/core/backends.h"
#include "speech/core/diarizer/sortformer_weights.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tensor_store.h"
#include "speech/core/tokenizer.h"
#include "speech/models/parakeet/decoder_weights.h"
#include "speech/models/parakeet/hparams.h"
#include "speech/models/parakeet/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops parakeet_arch_ops;

namespace parakeet {

struct ParakeetModel final : FamilyModel<ParakeetHparams> {
  ParakeetModel() : FamilyModel(&parakeet_arch_ops) {}
  ~ParakeetModel() override;

  std::optional<MelFrontend> frontend;
  ParakeetWeights weights;
  TensorStore batch_norm;
  TensorStore promoted;
  ParakeetDecoder decoder;
  // The speaker diarizer some files embed (multitalker runs); null without one.
  std::unique_ptr<sortformer::SortformerDiarizer> diarizer;

  // Milliseconds per encoder frame.
  double frame_ms() const;
};

// The load slot.
transcribe_status parakeet_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                                transcribe_model** out);

// scale = weight / sqrt(running_var + 1e-5), shift = bias - running_mean * scale, per layer.
transcribe_status fuse_conv_batch_norm(ParakeetModel& model);
transcribe_status promote_parakeet_conv_pw(ParakeetModel& model);

}  // namespace parakeet
}  // namespace transcribe
