/*
 * Turns generated text into stored results. Both public fillers call the same template, which
 * records the raw text and then takes one of three paths: word times, speaker turns, or a single
 * segment over the whole duration. A request for words wins over diarization, and either path
 * drops to the single segment when its parser finds nothing. The parsers scan byte by byte and
 * treat a malformed tag or label as ordinary text.
 */
#include "speech/models/granite/transcript.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/models/granite/model.h"
#include "speech/models/granite/prompt.h"

namespace transcribe::granite {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string trim(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// A tag "[T:" spaces digits spaces "]" at `at`: its value (saturating) and the index after
// "]", or false.
bool read_tag(const std::string& s, size_t at, int64_t& value, size_t& next) {
  // compare clips at the end of the string, so a short tail such as "[T" simply differs.
  if (s.compare(at, 3, "[T:") != 0) return false;
  size_t i = at + 3;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || !is_digit(s[i])) return false;
  // v stays at or below max / 100, so both v * 10 + 9 here and value * 10 in the word parser fit
  // in 64 bits.
  int64_t v = 0;
  while (i < s.size() && is_digit(s[i])) {
    // Values past any real audio length saturate instead of overflowing.
    v = std::min<int64_t>(v * 10 + (s[i] - '0'), std::numeric_limits<int64_t>::max() / 100);
    ++i;
  }
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || s[i] != ']') return false;
  value = v;
  next = i + 1;
  return true;
}

// Target must offer the same result fields in both uses. The word and plain paths append to the
// vectors, whereas speaker turns replace their contents, so leftovers in r would survive on the
// first two.
template <typename Target>
void fill(const GraniteModel& m, const transcribe_run_params* params, const std::string& decoded,
          int64_t duration_ms, Target& r) {
  r.raw_text = decoded;
  if (params != nullptr && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    r.text = parse_word_timestamps(decoded, duration_ms, r.words, r.segments);
    if (!r.words.empty()) {
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
      return;
    }
  } else if (diarize_requested(m, params) &&
             parse_speaker_turns(decoded, r.segments, r.speaker_segments, r.text)) {
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    return;
  }
  // Also reached when words were asked for and none came out. This puts back the text that the
  // word parser's empty return had just cleared; diarization is not tried in that case.
  r.text = decoded;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  SegmentResult segment;
  segment.text = decoded;
  segment.t0_ms = 0;
  segment.t1_ms = duration_ms;
  r.segments.push_back(segment);
}

}  // namespace

std::string parse_word_timestamps(const std::string& text, int64_t duration_ms,
                                  std::vector<WordResult>& words, std::vector<SegmentResult>& segments) {
  const size_t first = words.size();
  std::string pending;
  // prev_value starts below any tag value, so the first tag cannot count as a wrap. Later a wrap
  // is a value strictly smaller than the one before; equal values are not.
  int64_t prev_value = -1, prev_ms = 0, wraps = 0;
  auto emit = [&](int64_t t0, int64_t t1) {
    const std::string word = trim(pending);
    pending.clear();
    // A lone "_" is dropped, yet its tag still moves prev_ms, so it leaves a gap:
    // "a[T:50]_[T:80]b[T:120]" gives a at 0-500 ms and b at 800-1200 ms.
    if (word.empty() || word == "_") return;
    WordResult w;
    w.text = word;
    w.t0_ms = t0;
    w.t1_ms = t1;
    words.push_back(w);
  };
  for (size_t i = 0; i < text.size();) {
    int64_t value = 0;
    size_t next = 0;
    if (text[i] == '[' && read_tag(text, i, value, next)) {
      if (prev_value > value) ++wraps;
      const int64_t ms = value * 10 + wraps * 10000;
      emit(prev_ms, ms);
      prev_value = value;
      prev_ms = ms;
      i = next;
      continue;
    }
    pending += text[i++];
  }
  // Text after the last tag runs to the end of the audio; max keeps its end from falling before
  // its start when that tag lies past duration_ms.
  emit(prev_ms, std::max(prev_ms, duration_ms));
  if (words.size() == first) return {};
  std::string joined;
  for (size_t i = first; i < words.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += words[i].text;
  }
  SegmentResult segment;
  segment.text = joined;
  segment.t0_ms = words[first].t0_ms;
  segment.t1_ms = words.back().t1_ms;
  // The segment's words as a range in the vector: index of the first one, then the count.
  segment.aux0 = static_cast<int64_t>(first);
  segment.aux1 = static_cast<int64_t>(words.size() - first);
  segments.push_back(segment);
  return joined;
}

bool parse_speaker_turns(const std::string& text, std::vector<SegmentResult>& segments,
                         std::vector<SpeakerSegmentResult>& speaker_segments, std::string& full_text) {
  struct Turn {
    int32_t speaker = 0;
    std::string text;
  };
  // The first turn, speaker 0, collects text ahead of the first label and becomes a segment only
  // if something is left after trimming.
  std::vector<Turn> turns(1);
  bool found = false;
  static constexpr char kLabel[] = "[Speaker ";
  constexpr size_t kLabelLen = sizeof kLabel - 1;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, kLabelLen, kLabel) == 0 && i + kLabelLen < text.size() &&
        is_digit(text[i + kLabelLen])) {
      size_t j = i + kLabelLen;
      int64_t value = 0;
      while (j < text.size() && is_digit(text[j])) {
        const int64_t v = value * 10 + (text[j] - '0');
        // Stopping before the overflow leaves j on a digit, which the test below rejects, so a
        // label with an oversized number stays in the text, as "[Speaker 0]" does.
        if (v > std::numeric_limits<int32_t>::max()) break;
        value = v;
        ++j;
      }
      if (j < text.size() && !is_digit(text[j]) && value >= 1 && text[j] == ']') {
        ++j;
        if (j < text.size() && text[j] == ':') ++j;
        if (j < text.size() && text[j] == ' ') ++j;
        turns.push_back({static_cast<int32_t>(value), {}});
        found = true;
        i = j;
        continue;
      }
    }
    turns.back().text += text[i++];
  }
  if (!found) return false;
  // The outputs change only from here on, which lets the caller fall back on false with its fields
  // intact.
  segments.clear();
  speaker_segments.clear();
  full_text.clear();
  for (const Turn& t : turns) {
    const std::string trimmed = trim(t.text);
    // A labelled turn yields a segment even without text: "[Speaker 1]: hi [Speaker 2]:" gives the
    // segments "hi" and "", two speaker entries and the full text "hi".
    if (t.speaker != 0 || !trimmed.empty()) {
      SegmentResult segment;
      segment.text = trimmed;
      segment.speaker = t.speaker;
      segments.push_back(segment);
      if (!full_text.empty() && !trimmed.empty()) full_text += ' ';
      full_text += trimmed;
    }
    if (t.speaker >= 1) {
      SpeakerSegmentResult s;
      s.speaker = t.speaker;
      // The text carries no score, and NaN cannot be mistaken for a real one.
      s.score = std::numeric_limits<float>::quiet_NaN();
      speaker_segments.push_back(s);
    }
  }
  return true;
}

void fill_result(const GraniteModel& m, const transcribe_run_params* params, const std::string& decoded,
                 int64_t duration_ms, transcribe_session& s) {
  fill(m, params, decoded, duration_ms, s);
}

void fill_utterance_result(const GraniteModel& m, const transcribe_run_params* params,
                           const std::string& decoded, int64_t duration_ms, UtteranceResult& r) {
  fill(m, params, decoded, duration_ms, r);
}

}  // namespace transcribe::granite
