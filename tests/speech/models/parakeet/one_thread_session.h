// A tiny parakeet model written to a temporary file and loaded, with one session of one
// thread on it: the graphs are tiny, so more threads would only wait on each other.
#pragma once

#include <cstdint>
#include <optional>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace parakeet_test {

class OneThreadSession {
 public:
  // A failed write, load or session opening fails the test. `flash` unset keeps the default.
  explicit OneThreadSession(const TinyParakeet& m, std::optional<int32_t> flash = std::nullopt);
  ~OneThreadSession();
  OneThreadSession(const OneThreadSession&) = delete;
  OneThreadSession& operator=(const OneThreadSession&) = delete;

  transcribe_session* session() const { return session_; }

 protected:
  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

}  // namespace parakeet_test
