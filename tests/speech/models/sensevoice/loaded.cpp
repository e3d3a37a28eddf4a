#include "tests/speech/models/sensevoice/loaded.h"

namespace sensevoice_test {

LoadedSenseVoice::LoadedSenseVoice(const TinySenseVoice& m, int n_threads,
                                   const std::function<void(speech_test::GgufFixture&)>& edit) {
  const std::string path = dir.file("tiny-sensevoice.gguf");
  if (!write_gguf(m, path, edit)) {
    status = TRANSCRIBE_ERR_GGUF_LOAD;
    return;
  }
  status = transcribe_model_load_file(path.c_str(), nullptr, &model);
  if (status != TRANSCRIBE_OK) return;
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  status = transcribe_session_init(model, &params, &session);
}

LoadedSenseVoice::~LoadedSenseVoice() {
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace sensevoice_test
