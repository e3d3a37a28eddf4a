// A tiny funasr_nano model written to a temporary file and loaded through the C interface,
// with one session on it, and the typed views the graph and run tests need.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "speech/models/funasr_nano/model.h"
#include "speech/models/funasr_nano/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/funasr_nano/funasr_nano_fixture.h"

namespace funasr_nano_test {

class Loaded {
 public:
  explicit Loaded(const TinyFunAsrNano& m, int32_t flash_attn = TRANSCRIBE_FLASH_AUTO, int32_t n_ctx = 0) {
    EXPECT_TRUE(write_gguf(m, dir_.file("m.gguf")));
    EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.flash_attn = flash_attn;
    sp.n_ctx = n_ctx;
    if (model_ != nullptr) {
      EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
    }
  }
  ~Loaded() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  transcribe::funasr_nano::FunAsrNanoModel& model() {
    return *static_cast<transcribe::funasr_nano::FunAsrNanoModel*>(model_);
  }
  transcribe::funasr_nano::FunAsrNanoSession& session() {
    return *static_cast<transcribe::funasr_nano::FunAsrNanoSession*>(session_);
  }
  transcribe_model* raw_model() const { return model_; }
  transcribe_session* raw_session() const { return session_; }

 private:
  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

}  // namespace funasr_nano_test
