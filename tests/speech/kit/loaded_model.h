#pragma once
// A "kit_test" model written to a temporary file and loaded through the C interface, with
// one session on it. Installs the test architecture and resets its script.

#include <functional>
#include <string>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {

// Loads the file at `path` through the C interface and opens one session on it, with the
// default session parameters changed by `customize`; the first failing step's status.
transcribe_status load_with_session(const std::string& path,
                                    const std::function<void(transcribe_session_params&)>& customize,
                                    transcribe_model** model, transcribe_session** session);

// A fixture's file written into a temporary folder as `file_name` and loaded with one session,
// the default session parameters changed by `customize`. The first failing step's status is
// kept (a failed write: TRANSCRIBE_ERR_GGUF_LOAD), so that tests of refused files use it too.
struct LoadedFixture {
  LoadedFixture(const std::string& file_name, const std::function<bool(const std::string& path)>& write,
                const std::function<void(transcribe_session_params&)>& customize);
  ~LoadedFixture();
  LoadedFixture(const LoadedFixture&) = delete;
  LoadedFixture& operator=(const LoadedFixture&) = delete;

  TempDir dir;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe_status status = TRANSCRIBE_OK;
};

// A family's LoadedFixture whose model and session are read as the family's own types.
template <class Model, class Session>
struct TypedFixture : LoadedFixture {
  using LoadedFixture::LoadedFixture;
  const Model& typed_model() const { return *static_cast<const Model*>(model); }
  Session& typed_session() const { return *static_cast<Session*>(session); }
};

class LoadedTestModel {
 public:
  explicit LoadedTestModel(const std::function<void(GgufFixture&)>& customize = {});
  ~LoadedTestModel();
  LoadedTestModel(const LoadedTestModel&) = delete;
  LoadedTestModel& operator=(const LoadedTestModel&) = delete;

  transcribe_model* model() const { return model_; }
  transcribe_session* session() const { return session_; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

}  // namespace speech_test
