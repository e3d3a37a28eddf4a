#pragma once
// Cohere: an encoder over raw samples that returns every decoder layer's cross-attention keys
// and values, and a decoder with a fixed-size self-attention cache and a position offset.
// Greedy decoding after a nine-piece prompt, with an end id, a repeat guard and a token
// budget. Immutable after loading; one call at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/decode/vocabulary.h"
#include "engines/onnx_runtime/onnx_error.h"
#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

// The ids of the pieces found in the index, in order; a missing piece is left out with a warning.
std::vector<uint64_t> onnx_cohere_prompt_token_id(const PieceIndex& index,
                                                  std::span<const std::string> pieces);

// `preferred` when declared, else the first declared alternative, else `preferred`.
std::string resolve_cohere_input_name(std::span<const std::string> declared, const std::string& preferred,
                                      std::span<const std::string> alternatives);

class OnnxCohereEngine {
 public:
  // Encoder, decoder and vocabulary from `model_dir` or its "onnx" folder.
  static OnnxResult<OnnxCohereEngine> load(const std::filesystem::path& model_dir);

  // `language` is a code ("auto", "zh-Hans", …) or none; text only.
  OnnxResult<std::string> transcribe(std::span<const float> samples,
                                     const std::optional<std::string>& language);

  // The nine prompt ids for a language (fewer when the vocabulary lacks a piece).
  std::vector<uint64_t> prompt_ids(const std::optional<std::string>& language) const;
  uint64_t eos_id() const { return eos_id_; }

 private:
  OnnxCohereEngine(OnnxSession encoder, OnnxSession decoder, PieceTable table);

  OnnxSession encoder_;
  OnnxSession decoder_;
  PieceTable table_;
  PieceIndex index_;
  std::string encoder_input_;
  std::vector<std::string> decoder_inputs_;
  uint64_t eos_id_;
};

}  // namespace parlen::onnx
