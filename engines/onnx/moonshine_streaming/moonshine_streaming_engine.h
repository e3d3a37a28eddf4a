#pragma once
// Streaming Moonshine: five components (frontend over 80 ms chunks with its own convolution
// state, encoder over a window of frames, adapter to decoder memory, cross-attention keys and
// values, and a decoder with a self-attention cache), sized by streaming_config.json, with
// tokens from tokenizer.bin. Used for whole recordings: every call starts from an empty
// state. Immutable after loading; one call at a time.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_error.h"
#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

struct MoonshineStreamingConfig {
  uint64_t max_seq_len = 448;
  uint64_t encoder_dim = 0;
  uint64_t decoder_dim = 0;
  uint64_t depth = 0;
  uint64_t nheads = 0;
  uint64_t head_dim = 0;
  uint64_t vocab_size = 0;
  uint64_t bos_id = 0;
  uint64_t eos_id = 0;
  uint64_t frame_len = 0;
  uint64_t total_lookahead = 0;
  uint64_t d_model_frontend = 0;
  uint64_t c1 = 0;
  uint64_t c2 = 0;
};

// Missing, non-integer and negative values read 0; max_seq_len 0 becomes 448.
OnnxResult<MoonshineStreamingConfig> load_streaming_config(const std::filesystem::path& path);
// Entries of a one- or two-byte length and that many bytes; a truncated last entry is dropped.
std::vector<std::string> parse_streaming_tokenizer(std::string_view data);

OnnxResult<OnnxSession> load_streaming_component(const std::filesystem::path& model_dir,
                                                 const std::string& name, ModelQuantization quantization,
                                                 int thread_count);

class OnnxMoonshineStreamingEngine {
 public:
  static OnnxResult<OnnxMoonshineStreamingEngine> load(const std::filesystem::path& model_dir,
                                                       ModelQuantization quantization, int thread_count);

  OnnxResult<std::string> transcribe(std::span<const float> samples);
  std::string text_of(std::span<const int64_t> ids) const;
  const MoonshineStreamingConfig& config() const { return config_; }

 private:
  friend OnnxResult<std::vector<int64_t>> onnx_moonshine_streaming_transcribe(OnnxMoonshineStreamingEngine&,
                                                                              std::span<const float>);
  OnnxMoonshineStreamingEngine(MoonshineStreamingConfig config, std::vector<OnnxSession> sessions,
                               std::vector<std::string> tokens);

  MoonshineStreamingConfig config_;
  OnnxSession frontend_, encoder_, adapter_, cross_kv_, decoder_;
  std::vector<std::string> tokens_;
};

// The decoded ids, without the start id.
OnnxResult<std::vector<int64_t>> onnx_moonshine_streaming_transcribe(OnnxMoonshineStreamingEngine& engine,
                                                                     std::span<const float> samples);

}  // namespace parlen::onnx
