#include "tests/speech/models/moonshine/loaded.h"

#include "tests/speech/kit/loaded_model.h"

namespace moonshine_test {

LoadedMoonshine::LoadedMoonshine(const TinyMoonshine& m, int n_threads, int flash_attn,
                                 const std::function<void(speech_test::GgufFixture&)>& edit) {
  const std::string path = dir.file("tiny-moonshine.gguf");
  if (!write_gguf(m, path, edit)) {
    status = TRANSCRIBE_ERR_GGUF_LOAD;
    return;
  }
  status = speech_test::load_with_session(
      path,
      [&](transcribe_session_params& params) {
        params.n_threads = n_threads;
        params.flash_attn = flash_attn;
      },
      &model, &session);
}

LoadedMoonshine::~LoadedMoonshine() {
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace moonshine_test
