#include "tests/speech/models/moonshine/loaded.h"

namespace moonshine_test {

LoadedMoonshine::LoadedMoonshine(const TinyMoonshine& m, int n_threads, int flash_attn,
                                 const std::function<void(speech_test::GgufFixture&)>& edit) {
  const std::string path = dir.file("tiny-moonshine.gguf");
  if (!write_gguf(m, path, edit)) {
    status = TRANSCRIBE_ERR_GGUF_LOAD;
    return;
  }
  status = transcribe_model_load_file(path.c_str(), nullptr, &model);
  if (status != TRANSCRIBE_OK) return;
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  params.flash_attn = flash_attn;
  status = transcribe_session_init(model, &params, &session);
}

LoadedMoonshine::~LoadedMoonshine() {
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace moonshine_test
