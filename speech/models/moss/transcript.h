// The two text-level formats of moss: the token prompt (fixed prefix, one placeholder per
// audio embedding with whole-second time markers spelled in digit tokens, fixed suffix),
// and the generated transcript, whose bracketed times and speaker tags delimit speaker
// turns. Parsing never fails: anything that is not a well-formed marker stays text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "speech/core/results.h"
#include "speech/include/transcribe.h"
#include "speech/models/moss/hparams.h"

namespace transcribe::moss {

// Prefix, the audio part, suffix; `audio_positions` holds the prompt index of every
// placeholder, in order.
void build_prompt(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& tokens,
                  std::vector<int32_t>& audio_positions);
// The audio part alone: placeholders with a marker after every `time_marker_every_seconds`
// seconds; `placeholders` holds the indices of the placeholders within the part.
void append_audio_with_markers(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& part,
                               std::vector<int32_t>& placeholders);

// "[<digits>(.<digits>)]" at text[pos]: its value in milliseconds and the position after "]".
bool parse_time_marker(const std::string& text, size_t pos, int64_t& ms, size_t& end);

// Segments and speaker segments of a generated transcript; false (and nothing changed)
// when it holds no speaker tag.
bool parse_transcript(const std::string& text, int64_t duration_ms, std::vector<SegmentResult>& segments,
                      std::vector<SpeakerSegmentResult>& speakers, std::string& full_text);

// Drops speakers unless diarization is asked for, and times when timestamps are not.
void filter_results(const transcribe_run_params* params, std::vector<SegmentResult>& segments,
                    std::vector<SpeakerSegmentResult>& speakers);
int32_t timestamp_kind(const transcribe_run_params* params);

// The results of one decoded transcript, in the form both run slots store them.
struct TranscriptResults {
  std::string raw_text;
  std::string text;
  std::vector<SegmentResult> segments;
  std::vector<SpeakerSegmentResult> speakers;
  int32_t timestamp_kind = 0;
};
TranscriptResults make_results(const transcribe_run_params* params, const std::string& decoded,
                               int64_t duration_ms);

// Moves `t` into results of the same field names (the session's own, or a batch's record),
// marked valid.
template <class Results>
void store_transcript(Results& r, TranscriptResults t) {
  r.raw_text = std::move(t.raw_text);
  r.text = std::move(t.text);
  r.segments = std::move(t.segments);
  r.speaker_segments = std::move(t.speakers);
  r.timestamp_kind = t.timestamp_kind;
  r.valid = true;
}

}  // namespace transcribe::moss
