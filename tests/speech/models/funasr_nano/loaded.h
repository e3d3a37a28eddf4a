// A tiny funasr_nano model written to a temporary file and loaded through the C interface, with
// one session on it, and the typed views the graph and run tests need.
#pragma once

#include <string>

#include "speech/include/transcribe.h"
#include "speech/models/funasr_nano/model.h"
#include "speech/models/funasr_nano/session.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/models/funasr_nano/funasr_nano_fixture.h"

namespace funasr_nano_test {

class Loaded : public speech_test::TypedSession<transcribe::funasr_nano::FunAsrNanoModel,
                                                transcribe::funasr_nano::FunAsrNanoSession> {
 public:
  explicit Loaded(const TinyFunAsrNano& m, int32_t flash_attn = TRANSCRIBE_FLASH_AUTO, int32_t n_ctx = 0)
      : TypedSession([&](const std::string& path) { return write_gguf(m, path); }, {flash_attn, n_ctx}) {}
};

}  // namespace funasr_nano_test
