/*
 * Pairs each emitted id with its frame index to build the session's texts and timed tokens, so
 * e.frames must have an entry for every id.
 */
#include "speech/core/emission_results.h"

#include <utility>

namespace transcribe {

void set_frame_token_results(transcribe_session& session, const Tokenizer& tokenizer, const TokenEmissions& e,
                             int64_t frame_ms) {
  session.raw_text = tokenizer.decode(e.ids.data(), static_cast<int32_t>(e.ids.size()));
  session.text =
      !session.raw_text.empty() && session.raw_text[0] == ' ' ? session.raw_text.substr(1) : session.raw_text;
  session.tokens.clear();
  for (size_t i = 0; i < e.ids.size(); ++i) {
    TokenResult t;
    t.id = e.ids[i];
    t.text = tokenizer.token_to_piece(e.ids[i]);
    // Frame 5 at 80 ms per frame gives a token from 400 to 480 ms.
    t.t0_ms = frame_ms * e.frames[i];
    t.t1_ms = t.t0_ms + frame_ms;
    t.extra[1] = -1;
    session.tokens.push_back(std::move(t));
  }
  session.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  session.valid = true;
}

}  // namespace transcribe
