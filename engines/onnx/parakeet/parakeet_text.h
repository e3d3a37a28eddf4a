#pragma once
// Parakeet's text: spacing clean-up of the joined pieces, and the grouping of timed tokens
// into words and sentence segments.

#include <span>
#include <string>
#include <vector>

#include "engines/decode/transcription.h"

namespace parlen::onnx {

struct TimedPiece {
  std::string text;
  float start = 0;
  float end = 0;
  bool blank = false;  // empty or white space only
};

struct ParakeetWord {
  std::string text;
  std::vector<TimedPiece> pieces;
  float start = 0;
  float end = 0;
};

// Drops white space at the start and before anything that is not a word, and turns white
// space before a word into one space.
std::string clean_parakeet_text(const std::string& text);

ParakeetWord build_parakeet_word(std::span<const TimedPiece> pieces);

// Each token ends where the next starts (the last 0.05 s after its start); words start at a
// piece with a leading space or U+2581; a word with ".", "!" or "?" (or the last) closes a segment.
std::vector<OnnxSegment> parakeet_segments(std::span<const std::string> pieces,
                                           std::span<const float> timestamps);

}  // namespace parlen::onnx
