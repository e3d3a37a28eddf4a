// The voxtral_realtime model: hyperparameters, tokenizer, log-mel front end, weights on the
// selected backends and the decoder's fused gate/up projections. Filled by load; immutable
// afterwards, so sessions may share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/batched_decode.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"
#include "speech/models/voxtral_realtime/hparams.h"
#include "speech/models/voxtral_realtime/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops voxtral_realtime_arch_ops;

namespace voxtral_realtime {

// Tokens the streaming prompt is made of, and the silence the audio is padded with before.
struct SpecialTokens {
  int32_t bos = -1;
  int32_t streaming_pad = -1;
  int32_t eos = -1;
  int32_t left_pad_tokens = 32;
};

struct Model final : FamilyModel<HParams> {
  Model() : FamilyModel(&voxtral_realtime_arch_ops) {}
  ~Model() override;

  Weights weights;
  SpecialTokens special;
  PackedGateUp packed;
  std::optional<MelFrontend> frontend;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

// Accepts only the stream extension "VRST".
bool ext_check(const transcribe_model* model, int32_t kind, uint32_t fourcc);

// The capability defaults every file starts from.
void set_capabilities(Model& model);

// The text of generated tokens: control tokens dropped, white space trimmed at both ends.
std::string decode_text(const Model& model, const std::vector<int32_t>& tokens);

// The session's model when it is a loaded voxtral_realtime model with backends, else null.
const Model* model_of(const transcribe_session* session);

}  // namespace voxtral_realtime
}  // namespace transcribe
