#pragma once
// RunOptions converted to the C run-parameter record. The record's strings and extension
// record are owned here and stay valid as long as this object (which does not move).

#include <memory>
#include <string>

#include "speech/include/transcribe.h"
#include "src/speech_binding/records.h"
#include "src/speech_binding/transcribe_result.h"

namespace parlen {

class OwnedRunParams {
 public:
  static TranscribeResult<std::unique_ptr<OwnedRunParams>> build(const RunOptions& options);

  const transcribe_run_params* get() const { return &params_; }

  OwnedRunParams(const OwnedRunParams&) = delete;
  OwnedRunParams& operator=(const OwnedRunParams&) = delete;

 private:
  OwnedRunParams() = default;

  transcribe_run_params params_{};
  std::string language_;
  std::string target_language_;
  std::string initial_prompt_;
  std::unique_ptr<transcribe_whisper_run_ext> whisper_;
  std::unique_ptr<transcribe_sortformer_stream_ext> sortformer_;
};

}  // namespace parlen
