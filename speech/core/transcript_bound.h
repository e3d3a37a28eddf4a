// The most text one run or stream gives: every token's piece is bounded at load, but a model
// that emits one long piece after another would still turn a short recording into megabytes
// of transcript, pasted and stored. The bound grows with the audio, far above any speech.
#pragma once

#include <cstddef>
#include <cstdint>

struct transcribe_session;
struct transcribe_run_params;

namespace transcribe {

struct UtteranceResult;

// Bytes of transcript `audio_ms` of audio may give: 4 KiB and 256 bytes a second (the fastest
// speech is about 25 bytes a second of UTF-8).
size_t transcript_byte_bound(int64_t audio_ms);

// Cuts the session's text and raw text to transcript_byte_bound(audio_ms), on a character
// boundary, and its token, word and segment results where their texts, taken in order, pass
// the bound. True when anything was cut.
bool bound_session_transcript(transcribe_session* session, int64_t audio_ms);

// The same for one utterance's result of a batched run.
bool bound_utterance_transcript(UtteranceResult& result, int64_t audio_ms);

// The batched run of `n` utterances through the family's run_batch, each utterance's result
// then held to the bound of its own audio; a result cut there has status
// TRANSCRIBE_ERR_OUTPUT_TRUNCATED, as a single run cut there has. The family's status.
int32_t run_batch_bounded(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params);

}  // namespace transcribe
