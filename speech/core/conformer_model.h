// What the conformer encoder-decoder models (canary, cohere-asr) hold besides their own
// hyperparameters and tensor table: the tokenizer, the log-mel front end, the weights on the
// selected backends, and the folded batch norms and promoted pointwise weights made from
// them after the load. Immutable after load, so sessions may share it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/conformer_weights.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tensor_store.h"
#include "speech/core/tokenizer.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ConformerModelBase : transcribe_model {
  ~ConformerModelBase() override;
  const Tokenizer* get_tokenizer() const override { return &tokenizer; }

  // Folds the layers' batch norms into their convolutions, on the last backend.
  transcribe_status fuse_batch_norms(std::vector<BatchNormConformerLayer>& layers, int64_t d_model);
  // Gives the layers' F16 pointwise kernels F32 copies where the backends need them.
  transcribe_status promote_pointwise(std::vector<BatchNormConformerLayer>& layers, const char* family);

  Tokenizer tokenizer;
  ggml_context* weight_ctx = nullptr;
  ggml_backend_buffer* weight_buffer = nullptr;
  BackendSelection selection;
  std::optional<MelFrontend> frontend;
  TensorStore fused;
  TensorStore promoted;
};

}  // namespace transcribe
