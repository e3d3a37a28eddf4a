#include "tests/speech/models/moonshine_streaming/loaded.h"

namespace streaming_test {

LoadedStreaming::LoadedStreaming(const TinyStreaming& m, int n_threads) {
  const std::string path = dir.file("tiny-moonshine-streaming.gguf");
  if (!write_gguf(m, path)) {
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

LoadedStreaming::~LoadedStreaming() {
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace streaming_test
