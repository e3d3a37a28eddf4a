// A tiny granite NAR model written to a temporary file, loaded through the C interface, with
// one session on it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "speech/models/granite_nar/model.h"
#include "speech/models/granite_nar/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/models/granite_nar/granite_nar_fixture.h"

namespace granite_nar_test {

// The base constructor gets a lambda that writes the file to the path it is given. The lambda
// holds m and keys by reference, so it is valid only while the constructor's arguments live. The
// empty function as the default for keys means no key edits.
class Loaded : public speech_test::TypedSession<const transcribe::granite_nar::GraniteNarModel,
                                                transcribe::granite_nar::GraniteNarSession> {
 public:
  explicit Loaded(const TinyGraniteNar& m, int32_t n_ctx = 0,
                  const std::function<void(speech_test::GgufFixture&)>& keys = {})
      : TypedSession([&](const std::string& path) { return write_gguf(m, path, keys); }, {{}, n_ctx}) {}

  // Runs one transcription over the whole buffer. Null params select a freshly initialised set
  // that lives on this stack frame, so it is valid only during the call. The sample count is
  // narrowed to int32_t, so audio must hold no more samples than that type can count.
  transcribe_status run(const std::vector<float>& audio, transcribe_run_params* params = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    return transcribe_run(raw_session(), audio.data(), static_cast<int32_t>(audio.size()),
                          params != nullptr ? params : &rp);
  }
  std::string text() const { return transcribe_full_text(raw_session()); }
  transcribe_model* handle() const { return raw_model(); }
  transcribe_session* session_handle() const { return raw_session(); }
};

}  // namespace granite_nar_test
