// The most text one run or stream gives: every token's piece is bounded at load, but a model
// that emits one long piece after another would still turn a short recording into megabytes
// of transcript, pasted and stored. The bound grows with the audio, far above any speech.
#pragma once

#include <cstddef>
#include <cstdint>

struct transcribe_session;

namespace transcribe {

// Bytes of transcript `audio_ms` of audio may give: 4 KiB and 256 bytes a second (the fastest
// speech is about 25 bytes a second of UTF-8).
size_t transcript_byte_bound(int64_t audio_ms);

// Cuts the session's text and raw text to transcript_byte_bound(audio_ms), on a character
// boundary, and its token, word and segment results where their texts, taken in order, pass
// the bound. True when anything was cut.
bool bound_session_transcript(transcribe_session* session, int64_t audio_ms);

}  // namespace transcribe
