// A tiny granite NAR model written to a temporary file, loaded through the C interface, with
// one session on it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "speech/models/granite_nar/model.h"
#include "speech/models/granite_nar/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/granite_nar/granite_nar_fixture.h"

namespace granite_nar_test {

class Loaded {
 public:
  explicit Loaded(const TinyGraniteNar& m, int32_t n_ctx = 0,
                  const std::function<void(speech_test::GgufFixture&)>& keys = {}) {
    EXPECT_TRUE(write_gguf(m, dir_.file("m.gguf"), keys));
    EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    if (model_ == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
  }
  ~Loaded() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  transcribe_status run(const std::vector<float>& audio, transcribe_run_params* params = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    return transcribe_run(session_, audio.data(), static_cast<int32_t>(audio.size()),
                          params != nullptr ? params : &rp);
  }
  std::string text() const { return transcribe_full_text(session_); }
  transcribe_model* handle() const { return model_; }
  transcribe_session* session_handle() const { return session_; }
  const transcribe::granite_nar::GraniteNarModel& model() const {
    return *static_cast<const transcribe::granite_nar::GraniteNarModel*>(model_);
  }
  transcribe::granite_nar::GraniteNarSession& session() {
    return *static_cast<transcribe::granite_nar::GraniteNarSession*>(session_);
  }

 private:
  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

}  // namespace granite_nar_test
