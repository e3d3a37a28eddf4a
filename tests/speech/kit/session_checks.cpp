/*
 * Hands the opener a LoadedTestModel's model and expects the invalid-argument status with the
 * session pointer still null.
 */
#include "tests/speech/kit/session_checks.h"

#include "tests/speech/kit/loaded_model.h"

namespace speech_test {

void expect_refuses_another_familys_model(SessionInit session_init) {
  LoadedTestModel other;
  transcribe_session* session = nullptr;
  EXPECT_EQ(session_init(other.model(), nullptr, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session, nullptr);
}

}  // namespace speech_test
