// The session record the rotary encoder-decoder families (moonshine, moonshine_streaming)
// share; each family adds its own state.
#pragma once

#include "speech/core/encdec_blocks.h"
#include "speech/core/model.h"

namespace transcribe {

// A rotary family's session: the decoder's key/value cache and a flash choice per stack.
struct RotarySession : transcribe_session {
  ~RotarySession() override { rotary_encdec::kv_free(kv); }

  rotary_encdec::KvCache kv;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

}  // namespace transcribe
