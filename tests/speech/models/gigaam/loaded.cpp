#include "tests/speech/models/gigaam/loaded.h"

namespace gigaam_test {

LoadedGigaam::LoadedGigaam(const TinyGigaam& m, const std::function<void(speech_test::GgufFixture&)>& edit) {
  const std::string path = dir.file("tiny-gigaam.gguf");
  if (!write_gguf(m, path, edit)) {
    status = TRANSCRIBE_ERR_GGUF_LOAD;
    return;
  }
  status = transcribe_model_load_file(path.c_str(), nullptr, &model);
  if (status != TRANSCRIBE_OK) return;
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = 2;
  status = transcribe_session_init(model, &params, &session);
}

LoadedGigaam::~LoadedGigaam() {
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace gigaam_test
