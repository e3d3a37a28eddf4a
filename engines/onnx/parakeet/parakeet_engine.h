#pragma once
// Parakeet: a transducer in three graphs (preprocessor, encoder, decoder-joint with two
// recurrent states) decoded greedily on the host, at most ten symbols per encoder frame.
// Immutable after loading; one call at a time.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engines/decode/transcription.h"
#include "engines/decode/vocabulary.h"
#include "engines/onnx_runtime/onnx_error.h"
#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

struct ParakeetUtterance {
  std::string text;
  std::vector<float> timestamps;    // seconds, one per emitted token
  std::vector<std::string> pieces;  // of the emitted tokens inside the piece table
};

class OnnxParakeetEngine {
 public:
  // nemo128.onnx, encoder-model[.int8].onnx, decoder_joint-model[.int8].onnx and vocab.txt.
  static OnnxResult<OnnxParakeetEngine> load(const std::filesystem::path& model_dir);

  // Pads 0.25 s of silence in front (times count from the padded start); sentence segments.
  OnnxResult<OnnxTranscription> transcribe(std::span<const float> samples);
  uint32_t blank_id() const { return blank_id_; }

 private:
  friend OnnxResult<std::vector<ParakeetUtterance>> onnx_parakeet_transcribe(OnnxParakeetEngine&,
                                                                             std::span<float>,
                                                                             std::span<int64_t>);
  OnnxParakeetEngine(OnnxSession encoder, OnnxSession decoder_joint, OnnxSession preprocessor,
                     PieceTable table);

  OnnxSession encoder_;
  OnnxSession decoder_joint_;
  OnnxSession preprocessor_;
  PieceTable table_;
  uint32_t blank_id_;
};

// `waveforms` holds batch rows of equal length, `waveforms_lens` one length per row.
OnnxResult<std::vector<ParakeetUtterance>> onnx_parakeet_transcribe(OnnxParakeetEngine& engine,
                                                                    std::span<float> waveforms,
                                                                    std::span<int64_t> waveforms_lens);

}  // namespace parlen::onnx
