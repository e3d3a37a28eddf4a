// A tiny moss model written to a temporary file and loaded through the C interface, with
// one session on it, and the typed views the graph and run tests need.
#pragma once

#include <string>

#include "speech/include/transcribe.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/session.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/models/moss/moss_fixture.h"

namespace moss_test {

class Loaded : public speech_test::TypedSession<transcribe::moss::MossModel, transcribe::moss::MossSession> {
 public:
  explicit Loaded(const TinyMoss& m, int32_t flash_attn = TRANSCRIBE_FLASH_AUTO, int32_t n_ctx = 0)
      : TypedSession([&](const std::string& path) { return write_gguf(m, path); }, {flash_attn, n_ctx}) {}
};

}  // namespace moss_test
