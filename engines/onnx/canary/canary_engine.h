#pragma once
// Canary: a preprocessor graph (waveforms to features), an encoder (embeddings and a mask)
// and a transformer decoder that keeps its per-layer state in one growing tensor. Greedy
// decoding, one token per decoder run, after a nine-piece prompt naming the source and
// target language; translates into English. Immutable after loading; one call at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/onnx_runtime/onnx_error.h"
#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

struct CanaryVocabulary {
  std::unordered_map<std::string, int64_t> piece_to_id;
  std::unordered_map<int64_t, std::string> id_to_piece;
  int64_t eos_id = 0;
};

// The smaller models know fewer than 10000 pieces and are prompted without normalisation.
enum class CanaryVariant { Flash, V2 };

OnnxResult<CanaryVocabulary> load_canary_vocabulary(const std::filesystem::path& path);

OnnxResult<std::vector<int64_t>> onnx_canary_build_prompt(const CanaryVocabulary& vocabulary,
                                                          const std::string& source_language,
                                                          const std::string& target_language,
                                                          bool punctuation, bool itn);

class OnnxCanaryEngine {
 public:
  // nemo128.onnx, encoder-model[.int8].onnx, decoder-model[.int8].onnx and vocab.txt.
  static OnnxResult<OnnxCanaryEngine> load(const std::filesystem::path& model_dir);

  // `language` none or "auto" means English; `translate` asks for English output.
  OnnxResult<std::string> transcribe(std::span<const float> samples,
                                     const std::optional<std::string>& language, bool translate);
  CanaryVariant variant() const { return variant_; }

 private:
  OnnxCanaryEngine(OnnxSession preprocessor, OnnxSession encoder, OnnxSession decoder,
                   CanaryVocabulary vocabulary);

  OnnxSession preprocessor_;
  OnnxSession encoder_;
  OnnxSession decoder_;
  CanaryVocabulary vocabulary_;
  CanaryVariant variant_;
};

// Runs the decoder from the prompt until the end id, eight repeats or `max_steps` tokens in
// all; the text of every id, prompt included, with "<|…" pieces left out.
OnnxResult<std::string> onnx_canary_decode(OnnxSession& decoder, OrtValue* encoder_embeddings,
                                           OrtValue* encoder_mask, std::span<const int64_t> prompt_ids,
                                           const CanaryVocabulary& vocabulary, size_t max_steps);

}  // namespace parlen::onnx
