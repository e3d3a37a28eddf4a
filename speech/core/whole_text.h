// A transcript without timestamps as the audio-language families give it: the decoded text,
// the text shown, and one segment over the whole audio. The same for a session's own
// results and for a batch's records, whose fields carry the same names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "speech/core/results.h"
#include "speech/include/transcribe.h"

namespace transcribe {

// Milliseconds of `n_samples` at `sample_rate`; 0 when the rate is not positive.
inline int64_t audio_end_ms(int64_t n_samples, int32_t sample_rate) {
  return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

// Sets the results (empty before) to `text` over [0, end_ms], valid.
template <class Results>
void set_whole_audio_text(Results& r, std::string raw_text, std::string text, int64_t end_ms) {
  SegmentResult segment;
  segment.text = text;
  segment.t1_ms = end_ms;
  r.raw_text = std::move(raw_text);
  r.text = std::move(text);
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.segments.assign(1, std::move(segment));
  r.valid = true;
}

// A batch's record of `text`, decoded and shown alike, over the whole of `n_samples` at
// `sample_rate`.
inline UtteranceResult whole_audio_record(const std::string& text, int64_t n_samples, int32_t sample_rate) {
  UtteranceResult r;
  set_whole_audio_text(r, text, text, audio_end_ms(n_samples, sample_rate));
  return r;
}

}  // namespace transcribe
