#pragma once
// Result records of a run or stream, as the session keeps them. Texts are UTF-8, times are
// milliseconds from the start of the audio given to the run. The C views
// (transcribe_token, transcribe_word, ...) copy these fields out.

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

struct TokenResult {
  int32_t id = 0;
  std::string text;
  float p = 0.0f;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t extra[2] = {0, 0};  // architecture-defined (e.g. segment index, word index)
};

struct WordResult {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t extra[2] = {0, 0};  // architecture-defined (e.g. segment index, first token)
  int32_t word_index = 0;
};

struct SegmentResult {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int64_t aux0 = 0;  // architecture-defined
  int64_t aux1 = 0;  // architecture-defined
  int32_t speaker = 0;
};

struct SpeakerSegmentResult {
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t speaker = 0;
  float score = 0.0f;
};

// One utterance of a batched run (run_batch slot).
struct UtteranceResult {
  std::vector<TokenResult> tokens;
  std::vector<WordResult> words;
  std::vector<SegmentResult> segments;
  std::vector<SpeakerSegmentResult> speaker_segments;
  std::string text;
  std::string raw_text;
  std::string language;
  int32_t timestamp_kind = 0;
  bool valid = false;
  int32_t status = 0;
  int64_t frontend_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
};

}  // namespace transcribe
