// Turning the tokens of one decoded 30-second window into timed segments, the seek
// advance of the long-form run, and the two texts (plain and with timestamp markers).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/core/results.h"

namespace transcribe::whisper {

// Decodes token ids to UTF-8 text (the model's tokenizer).
using DecodeFn = std::function<std::string(const int32_t* ids, int32_t count)>;

struct WindowSegment {
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  std::string text;
};

struct WindowSegments {
  std::vector<WindowSegment> segments;
  std::vector<std::vector<int32_t>>
      segment_tokens;        // one token list per slice, for previous-text conditioning
  int32_t seek_advance = 0;  // mel frames; one timestamp unit is two frames
};

// Strips leading and trailing space, tab, line feed and carriage return.
std::string strip_ascii_blanks(const std::string& text);

// Text of the text tokens of tokens[from, to), stripped.
std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, int32_t ts_begin,
                         int32_t vocab_size, const DecodeFn& decode);

WindowSegments assemble_window_segments(const std::vector<int32_t>& tokens, const DecodeFn& decode,
                                        int64_t window_start_ms, int32_t window_frames, bool want_ts,
                                        int32_t ts_begin, int32_t vocab_size);

// Moves the window's segments (text and times) onto the end of a result list.
void append_segment_results(std::vector<WindowSegment>& segments, std::vector<SegmentResult>& out);

// "<|s.ss|>" for a time of `units` timestamp steps of 0.02 s, with a point whatever the
// process's numeric locale.
std::string timestamp_marker(int64_t units);

// Text with "<|s.ss|>" markers in place of the timestamp tokens (times relative to the
// window the tokens came from).
std::string render_raw_text(const DecodeFn& decode, const std::vector<int32_t>& tokens, int32_t ts_begin);

}  // namespace transcribe::whisper
