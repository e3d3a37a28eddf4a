// Multitalker transcription with the diarizer a parakeet file may embed: the recording is
// diarized, every speaker who speaks at all is transcribed with the model conditioned on
// that speaker's activity, and the per-speaker transcripts are merged into one result set
// whose segments name their speakers, beside the diarizer's speaker segments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/results.h"
#include "speech/include/transcribe.h"

namespace transcribe::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// One transcribed speaker: the 0-based diarizer column and that speaker's results.
struct SpeakerResult {
  int32_t speaker = 0;
  std::vector<TokenResult> tokens;
  std::vector<WordResult> words;
  std::vector<SegmentResult> segments;
  std::string text;
  std::string raw_text;
};

// Called by the run slot for diarize = on on a model with an embedded diarizer, after the
// session's results were cleared.
transcribe_status parakeet_run_multitalker(ParakeetSession& session, const ParakeetModel& model,
                                           const float* samples, int32_t n_samples,
                                           const transcribe_run_params* params);

// The speakers' results merged into the session in segment start order (ties: speaker,
// then segment order); segment speakers are numbered from 1.
void merge_speaker_results(ParakeetSession& session, std::vector<SpeakerResult>& results);

}  // namespace transcribe::parakeet
