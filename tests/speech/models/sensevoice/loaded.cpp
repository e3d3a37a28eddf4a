#include "tests/speech/models/sensevoice/loaded.h"

#include "tests/speech/kit/loaded_model.h"

namespace sensevoice_test {

LoadedSenseVoice::LoadedSenseVoice(const TinySenseVoice& m, int n_threads,
                                   const std::function<void(speech_test::GgufFixture&)>& edit) {
  const std::string path = dir.file("tiny-sensevoice.gguf");
  if (!write_gguf(m, path, edit)) {
    status = TRANSCRIBE_ERR_GGUF_LOAD;
    return;
  }
  status = speech_test::load_with_session(
      path, [&](transcribe_session_params& params) { params.n_threads = n_threads; }, &model, &session);
}

LoadedSenseVoice::~LoadedSenseVoice() {
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace sensevoice_test
