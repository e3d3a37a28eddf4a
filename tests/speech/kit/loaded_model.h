#pragma once
// A "kit_test" model written to a temporary file and loaded through the C interface, with
// one session on it. Installs the test architecture and resets its script.

#include <functional>
#include <string>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {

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
