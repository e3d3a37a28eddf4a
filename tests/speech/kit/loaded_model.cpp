/*
 * Opens a model file and one session on it through the C interface, in two styles. The fixture
 * keeps the first failing status for the test to inspect, while the test model throws, so a
 * constructed one holds both handles. Both own a temporary folder, the model and the session, and
 * release the session before its model.
 */
#include "tests/speech/kit/loaded_model.h"

#include <stdexcept>

#include "tests/speech/kit/test_arch.h"

namespace speech_test {

transcribe_status load_with_session(const std::string& path,
                                    const std::function<void(transcribe_session_params&)>& customize,
                                    transcribe_model** model, transcribe_session** session) {
  const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, model);
  if (status != TRANSCRIBE_OK) return status;
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  if (customize) customize(params);
  // When this fails, the loaded model stays in `*model`, and the caller still has to free it.
  return transcribe_session_init(*model, &params, session);
}

LoadedFixture::LoadedFixture(const std::string& file_name,
                             const std::function<bool(const std::string& path)>& write,
                             const std::function<void(transcribe_session_params&)>& customize) {
  const std::string path = dir.file(file_name);
  // After a failed write no load is tried, and both handles keep their null defaults.
  status = write(path) ? load_with_session(path, customize, &model, &session) : TRANSCRIBE_ERR_GGUF_LOAD;
}

LoadedFixture::~LoadedFixture() {
  transcribe_session_free(session);
  transcribe_model_free(model);
}

LoadedTestModel::LoadedTestModel(const std::function<void(GgufFixture&)>& customize) {
  // The script is reset and the architecture installed before the load below, which depends on
  // them.
  reset_test_script();
  install_test_arch();
  GgufFixture fixture;
  fill_test_model(fixture);
  if (customize) customize(fixture);
  path_ = dir_.file("kit.gguf");
  if (!fixture.write(path_)) throw std::runtime_error("cannot write " + path_);
  if (transcribe_model_load_file(path_.c_str(), nullptr, &model_) != TRANSCRIBE_OK) {
    throw std::runtime_error("cannot load " + path_);
  }
  if (transcribe_session_init(model_, nullptr, &session_) != TRANSCRIBE_OK) {
    // A constructor that throws never reaches its class's destructor, so the model is freed by
    // hand; the members `dir_` and `path_` are destroyed by the language.
    transcribe_model_free(model_);
    throw std::runtime_error("cannot open a session on " + path_);
  }
}

LoadedTestModel::~LoadedTestModel() {
  transcribe_session_free(session_);
  transcribe_model_free(model_);
}

}  // namespace speech_test
