#pragma once
// Moonshine: an encoder over raw samples and one merged decoder graph that serves the first
// step (no cache) and every later step (cached), chosen by a boolean input. Greedy decoding
// with a key/value cache carried between steps by tensor name, a token budget proportional
// to the audio's duration, a fixed end id and a repeat guard. Immutable after loading; one
// call at a time.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/onnx_runtime/onnx_error.h"
#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

// What a variant code (0 … 8) fixes about its model.
struct MoonshineVariant {
  size_t layers;
  int64_t head_dim;
  float tokens_per_second;
};
MoonshineVariant moonshine_variant(uint8_t code);

struct MoonshineVocabulary {
  std::unordered_map<int32_t, std::string> pieces;
  std::vector<int32_t> special_ids;
};

// Reads the `model.vocab` map and the special `added_tokens` of a tokenizer.json.
OnnxResult<MoonshineVocabulary> load_moonshine_tokenizer(const std::filesystem::path& path);

class OnnxMoonshineEngine {
 public:
  // encoder_model.onnx, decoder_model_merged.onnx and tokenizer.json in `model_dir`.
  static OnnxResult<OnnxMoonshineEngine> load(const std::filesystem::path& model_dir, uint8_t variant_code);

  // 0.1 s to 64 s of samples; text only.
  OnnxResult<std::string> transcribe(std::span<const float> samples);
  // ⌈seconds × the variant's tokens per second⌉, in single precision.
  uint32_t token_budget(size_t samples) const;
  std::string text_of(std::span<const int64_t> ids) const;

 private:
  friend OnnxResult<std::vector<int64_t>> onnx_moonshine_transcribe(OnnxMoonshineEngine&,
                                                                    std::span<const float>, uint32_t);
  OnnxMoonshineEngine(OnnxSession encoder, OnnxSession decoder, MoonshineVocabulary vocabulary,
                      uint8_t variant);

  OnnxSession encoder_;
  OnnxSession decoder_;
  std::vector<std::string> encoder_inputs_;
  std::vector<std::string> decoder_inputs_;
  MoonshineVocabulary vocabulary_;
  uint8_t variant_;
};

// The decoded ids, beginning with the start id 1.
OnnxResult<std::vector<int64_t>> onnx_moonshine_transcribe(OnnxMoonshineEngine& engine,
                                                           std::span<const float> samples,
                                                           uint32_t max_tokens);

}  // namespace parlen::onnx
