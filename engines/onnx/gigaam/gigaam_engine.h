#pragma once
// GigaAM: one CTC model over 64-band log-mel features, greedy CTC decoding, and the piece
// table of vocab.txt. Immutable after loading; one call at a time (its owner's lock).

#include <filesystem>
#include <span>

#include "engines/decode/transcription.h"
#include "engines/decode/vocabulary.h"
#include "engines/features/feature_config.h"
#include "engines/onnx_runtime/onnx_error.h"
#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

class OnnxGigaAmEngine {
 public:
  // model.int8.onnx (else model.onnx) and vocab.txt in `model_dir`.
  static OnnxResult<OnnxGigaAmEngine> load(const std::filesystem::path& model_dir);

  // Text only (no segments); fewer samples than one window give the empty text unrun.
  OnnxResult<OnnxTranscription> transcribe(std::span<const float> samples);

  uint64_t blank_id() const { return blank_id_; }
  const FeatureConfig& features() const { return features_; }

 private:
  OnnxGigaAmEngine(OnnxSession session, PieceTable table, uint64_t blank_id);

  OnnxSession session_;
  PieceTable table_;
  uint64_t blank_id_;
  FeatureConfig features_;
};

}  // namespace parlen::onnx
