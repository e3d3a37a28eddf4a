/*
 * Writes the model file, loads it and opens the session, in that order; the EXPECT checks record a
 * failure but let the constructor run on.
 */
#include "tests/speech/models/parakeet/one_thread_session.h"

#include <gtest/gtest.h>

namespace parakeet_test {

OneThreadSession::OneThreadSession(const TinyParakeet& m, std::optional<int32_t> flash) {
  EXPECT_TRUE(write_gguf(m, dir_.file("m.gguf")));
  EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  if (flash) sp.flash_attn = *flash;
  EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
}

OneThreadSession::~OneThreadSession() {
  // The session goes before its model; dir_ falls after both.
  transcribe_session_free(session_);
  transcribe_model_free(model_);
}

}  // namespace parakeet_test
