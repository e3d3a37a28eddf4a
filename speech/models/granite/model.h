// The granite model: settings, tokenizer with the chat pieces, log-mel front end, weights
// on the selected backends, the folded convolution batch norms and the packed decoder
// gate/up projections. Filled by load; read-only afterwards, so sessions may share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "speech/core/backends.h"
#include "speech/core/batched_decode.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"
#include "speech/core/tensor_store.h"
#include "speech/core/tokenizer.h"
#include "speech/models/granite/hparams.h"
#include "speech/models/granite/weights.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace transcribe {

struct ModelMeta;

extern const transcribe_arch_ops granite_speech_arch_ops;

namespace granite {

// Chat pieces; the role ids are -1 when the tokenizer lacks them.
struct GranitePieces {
  int32_t audio = -1;          // <|audio|>
  int32_t end_of_text = -1;    // <|end_of_text|>
  int32_t pad = -1;            // <|pad|>
  int32_t start_of_role = -1;  // <|start_of_role|>
  int32_t end_of_role = -1;    // <|end_of_role|>
};

// Feature bit answered by transcribe_model_supports for speaker attribution.
inline constexpr uint64_t kDiarizationFeature = uint64_t{1} << 6;

struct GraniteModel final : FamilyModel<GraniteHParams> {
  GraniteModel() : FamilyModel(&granite_speech_arch_ops) {}
  ~GraniteModel() override;

  GraniteWeights weights;
  TensorStore batch_norm;
  PackedGateUp packed;
  std::optional<MelFrontend> frontend;
  std::string chat_template;
  GranitePieces pieces;
  DecoderBudget budget;
};

// The load slot.
transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);

// Capability defaults: 16 kHz, word timestamps, translation, feature bit 3.
void apply_model_defaults(transcribe_model& model);

// 0, or 4 after "granite: tokenizer missing required piece ..." for the audio, end-of-text
// or pad piece.
transcribe_status lookup_pieces(const Tokenizer& tokenizer, GranitePieces& out);

// Folds every encoder block's batch norm on the CPU backend; 0 or 7.
transcribe_status fuse_batch_norm(GraniteModel& model);

}  // namespace granite
}  // namespace transcribe
