#pragma once
// SenseVoice (and FunASR Nano): a non-autoregressive CTC encoder over low-frame-rate stacked
// filter-bank features. SenseVoice models also take a language id and a text-normalisation
// id and put four tag frames before the audio's; Nano models take the features alone and
// keep their token pieces in Base64. Immutable after loading; one call at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engines/decode/transcription.h"
#include "engines/decode/vocabulary.h"
#include "engines/onnx_runtime/onnx_error.h"
#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

struct SenseVoiceConfig {
  int32_t vocab_size = 0;
  int32_t blank_id = 0;
  int32_t lfr_window_size = 7;
  int32_t lfr_window_shift = 6;
  bool normalize_samples = false;
  int32_t with_itn = 14;
  int32_t without_itn = 15;
  bool is_nano = false;
  std::map<std::string, int32_t> language_ids;
  std::vector<float> neg_mean;
  std::vector<float> inv_stddev;
};

class OnnxSenseVoiceEngine {
 public:
  // model.int8.onnx (else model.onnx) and tokens.txt in `model_dir`; settings from the
  // model's metadata.
  static OnnxResult<OnnxSenseVoiceEngine> load(const std::filesystem::path& model_dir);

  const SenseVoiceConfig& config() const { return config_; }

 private:
  friend OnnxResult<OnnxTranscription> onnx_sense_voice_transcribe(OnnxSenseVoiceEngine&,
                                                                   std::span<const float>, const std::string&,
                                                                   bool);
  OnnxSenseVoiceEngine(OnnxSession session, SenseVoiceConfig config, TokenIdMap tokens);

  OnnxSession session_;
  SenseVoiceConfig config_;
  TokenIdMap tokens_;
};

// `language` is "auto", zh, en, ja, ko or yue (empty counts as id 0); one segment per text
// token, timed by its output frame.
OnnxResult<OnnxTranscription> onnx_sense_voice_transcribe(OnnxSenseVoiceEngine& engine,
                                                          std::span<const float> samples,
                                                          const std::string& language, bool use_itn);

}  // namespace parlen::onnx
