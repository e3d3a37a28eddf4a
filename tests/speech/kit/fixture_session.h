// A family fixture's file written and loaded through the C interface with one two-thread
// session on it at the flash choice and context size a test asks, and the typed views of both.
#pragma once

#include <cstdint>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_session.h"

namespace speech_test {

// `DefaultFlash` is the flash choice of a test that names none.
template <class Model, class Session, int32_t DefaultFlash = TRANSCRIBE_FLASH_AUTO>
class FixtureSession : public TypedSession<Model, Session> {
 public:
  // Writes `tiny` with its family fixture's `write_gguf` (found in the fixture's own namespace).
  template <class Tiny>
  explicit FixtureSession(const Tiny& tiny, int32_t flash_attn = DefaultFlash, int32_t n_ctx = 0)
      : TypedSession<Model, Session>(fixture_writer(tiny), {flash_attn, n_ctx}) {}
};

}  // namespace speech_test
