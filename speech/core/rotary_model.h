// The model and session records the rotary encoder-decoder families (moonshine,
// moonshine_streaming) share; each family adds its own hyperparameters, weights and state.
#pragma once

#include <memory>

#include "speech/core/backends.h"
#include "speech/core/encdec_blocks.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

// A rotary family's model: its tokenizer, hyperparameters and weights, and where the weights
// live (copied to the backend or read in place from the file).
template <class HParams, class Weights>
struct RotaryModel : transcribe_model {
  explicit RotaryModel(const transcribe_arch_ops* family_ops) { ops = family_ops; }
  ~RotaryModel() override { release_weights({weight_ctx, selection, weight_buffer, &mapped_weights}, *this); }
  const Tokenizer* get_tokenizer() const override { return &tokenizer; }

  Tokenizer tokenizer;
  HParams hparams;
  Weights weights;
  ggml_context* weight_ctx = nullptr;
  BackendSelection selection;
  ggml_backend_buffer* weight_buffer = nullptr;
  std::unique_ptr<MappedWeights> mapped_weights;
};

// A rotary family's session: the decoder's key/value cache and a flash choice per stack.
struct RotarySession : transcribe_session {
  ~RotarySession() override { rotary_encdec::kv_free(kv); }

  rotary_encdec::KvCache kv;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

}  // namespace transcribe
