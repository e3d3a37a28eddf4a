// The whisper model: hyperparameters, tokenizer, log-mel front-end, weights on the
// selected backends and the language tables. Filled from a GGUF file (whisper_load) or
// from a file of the older whisper format (load_whisper_bin_model); immutable afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"
#include "speech/core/weights.h"
#include "speech/models/whisper/hparams.h"
#include "speech/models/whisper/request.h"

struct ggml_context;
struct gguf_context;
struct ggml_backend_buffer;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops whisper_arch_ops;

namespace whisper {

struct WhisperModel final : transcribe_model {
  WhisperModel();
  ~WhisperModel() override;
  const Tokenizer* get_tokenizer() const override { return &tokenizer; }

  Tokenizer tokenizer;
  WhisperHParams hparams;
  WhisperWeights weights;
  ggml_context* weight_ctx = nullptr;
  BackendSelection selection;
  ggml_backend_buffer* weight_buffer = nullptr;  // the weights, copied from the file
  std::vector<std::string> language_codes;
  std::vector<int32_t> language_token_ids;  // parallel to language_codes when detection is on
  std::optional<MelFrontend> frontend;

  // What request preparation reads of this model.
  RequestModel request_model() const;
  // Decodes ids with the tokenizer.
  std::string decode(const int32_t* ids, int32_t n) const { return tokenizer.decode(ids, n); }
};

transcribe_status load_whisper_hparams(const gguf_context* gguf, WhisperHParams& hp);
transcribe_status init_whisper_frontend(const WhisperHParams& hp, std::vector<float> filterbank,
                                        std::vector<float> window, std::optional<MelFrontend>& frontend);
transcribe_status load_whisper_tensors(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);

// Fixed properties shared by both file formats: 16 kHz, detection and translation on,
// segment timestamps, feature bits 0 to 3.
void set_fixed_properties(WhisperModel& model);

// Refuses special ids that the decoder would look up outside its embedding.
transcribe_status check_special_ids(const WhisperModel& model, const char* caller);

// The load slot.
transcribe_status whisper_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                               transcribe_model** out);

}  // namespace whisper

// The loader of the older whisper file format (registered with the core).
transcribe_status load_whisper_bin_model(const char* path, const transcribe_model_load_params* params,
                                         transcribe_model** out);

}  // namespace transcribe
