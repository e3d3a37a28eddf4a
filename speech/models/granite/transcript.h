// From the generated text to results: word timestamps parsed from inline "[T:n]" tags
// (centiseconds that wrap every 100 s), speaker turns parsed from "[Speaker n]:" labels,
// or one plain segment over the whole audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/model.h"
#include "speech/core/results.h"

namespace transcribe::granite {

struct GraniteModel;

// Words between tags, each ending at its tag's time; returns the words joined by single
// spaces and appends one segment over them (nothing when no word results).
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms,
                                  std::vector<WordResult>& words, std::vector<SegmentResult>& segments);

// True when at least one label was found; the turns then replace the segments, speaker
// segments and full text. Untouched otherwise.
bool parse_speaker_turns(const std::string& text, std::vector<SegmentResult>& segments,
                         std::vector<SpeakerSegmentResult>& speaker_segments, std::string& full_text);

void fill_result(const GraniteModel& model, const transcribe_run_params* params, const std::string& decoded,
                 int64_t duration_ms, transcribe_session& session);
void fill_utterance_result(const GraniteModel& model, const transcribe_run_params* params,
                           const std::string& decoded, int64_t duration_ms, UtteranceResult& result);

}  // namespace transcribe::granite
