// The results of a frame-synchronous decode (CTC or transducer) in which every token lasts
// one encoder frame: the two texts and the timed tokens.
#pragma once

#include <cstdint>

#include "speech/core/ctc_greedy.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"

namespace transcribe {

// Replaces the session's tokens with one per emission, `frame_ms` long from the start of its
// frame and in no word; raw_text is the decoded ids, text the same without one leading space.
// The results are then valid, with token timestamps.
void set_frame_token_results(transcribe_session& session, const Tokenizer& tokenizer, const TokenEmissions& e,
                             int64_t frame_ms);

}  // namespace transcribe
