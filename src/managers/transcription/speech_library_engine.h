#pragma once
// The engine of every model of the speech library (GGUF and the older whisper format).

#include <memory>

#include "src/managers/transcription/engine_builder.h"
#include "src/managers/transcription/loaded_engine.h"
#include "src/speech_binding/transcribe_binding.h"

namespace parlen {

class SpeechLibraryEngine : public LoadedEngine {
 public:
  explicit SpeechLibraryEngine(std::unique_ptr<TranscribeSession> session) : session_(std::move(session)) {}

  EngineType engine_type() const override { return EngineType::SpeechLibrary; }
  std::string backend_name() const override;
  Result<EngineRunOutput> transcribe(const std::vector<float>& samples,
                                     const EngineRunRequest& request) override;
  TranscribeSession* stream_session() override { return session_.get(); }

 private:
  // Holds the model through a shared reference; the session goes first, then the model.
  std::unique_ptr<TranscribeSession> session_;
};

// Chooses the device, loads the model, creates its session and reports its capabilities.
Result<std::unique_ptr<LoadedEngine>> build_speech_library_engine(const EngineBuildRequest& request,
                                                                  AppHandle& app);

}  // namespace parlen
