#pragma once
// The one engine the transcription manager holds: a loaded model of the speech library or
// of an ONNX engine, ready to run batch transcriptions. Destroying it releases the model.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engines/onnx_runtime/run_termination.h"
#include "src/managers/model/model_info.h"

namespace parlen {

class TranscribeSession;

// What one run needs besides the samples; taken from the settings and the registry record.
struct EngineRunRequest {
  std::string intent;  // the selected language adapted to the model ("auto" or a code)
  bool translate_to_english = false;
  std::vector<std::string> custom_words;
  std::vector<std::string> registry_languages;  // supported_languages of the registry record
  // Told how far the run has come, in milliseconds of audio; engines that cannot tell
  // leave it uncalled.
  std::function<void(int64_t processed_ms, int64_t total_ms)> on_progress;
  // Raised by a cancel from another thread: an engine that can stops its computation and
  // fails the run; one that cannot runs to its end.
  const std::atomic<bool>* stop = nullptr;
  // The same cancel for the ONNX engines: their runs' options are ended through it.
  onnx::RunTerminator* terminator = nullptr;
};

struct EngineRunOutput {
  std::string text;                              // raw, before cleaning
  std::optional<std::string> handed_language;    // the language given to the engine
  std::optional<std::string> reported_language;  // the language the engine detected, if it says
  bool translated = false;
  bool is_whisper = false;
  std::vector<std::string> model_languages;  // the list the evidence and the cleaner use
  // Set when the engine stopped at its output cap: the text is what it wrote up to there.
  std::optional<std::string> cut_short;
};

class LoadedEngine {
 public:
  virtual ~LoadedEngine() = default;

  virtual EngineType engine_type() const = 0;
  // The backend the model is bound to ("onnx" for every ONNX engine).
  virtual std::string backend_name() const = 0;
  // One batch run on 16 kHz mono samples. The error is the engine's own text; exceptions
  // thrown here are caught by the manager.
  virtual Result<EngineRunOutput> transcribe(const std::vector<float>& samples,
                                             const EngineRunRequest& request) = 0;
  // The speech library's session, for a live-preview stream; null for engines that cannot stream.
  virtual TranscribeSession* stream_session() { return nullptr; }
};

// The label of an engine's failure text: "<label> transcription failed: {}".
std::string_view engine_failure_label(EngineType type);

}  // namespace parlen
