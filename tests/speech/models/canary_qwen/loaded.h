// A tiny canary_qwen model written to a temporary file and loaded through the C interface, with
// one session on it, and the typed views the graph and run tests need.
#pragma once

#include <string>

#include "speech/include/transcribe.h"
#include "speech/models/canary_qwen/model.h"
#include "speech/models/canary_qwen/session.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/models/canary_qwen/canary_qwen_fixture.h"

namespace canary_qwen_test {

class Loaded : public speech_test::TypedSession<transcribe::canary_qwen::CanaryQwenModel,
                                                transcribe::canary_qwen::CanaryQwenSession> {
 public:
  explicit Loaded(const TinyCanaryQwen& m, int32_t flash_attn = TRANSCRIBE_FLASH_OFF, int32_t n_ctx = 0)
      : TypedSession([&](const std::string& path) { return write_gguf(m, path); }, {flash_attn, n_ctx}) {}
};

}  // namespace canary_qwen_test
