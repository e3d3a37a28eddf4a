/*
 * Builds the prompt token sequence around the audio placeholders and turns the decoded text back
 * into timed speaker segments. On the way in, build_prompt lays the audio part, with its optional
 * time markers, between the fixed prefix and suffix and records where each embedding belongs. On
 * the way out, make_results parses the bracketed times and speaker tags, then removes whatever the
 * caller did not ask for. Text without a speaker tag falls back to a single segment. The functions
 * share no state, and the parsing helpers write their outputs only on success.
 */
#include "speech/models/moss/transcript.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::moss {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "[S<n>]" at text[pos] with 1 <= n < 2^31.
bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& end) {
  if (pos + 1 >= text.size() || text[pos] != '[' || text[pos + 1] != 'S') return false;
  size_t j = pos + 2;
  if (j >= text.size() || !is_digit(text[j])) return false;
  int64_t value = 0;
  while (j < text.size() && is_digit(text[j])) {
    value = value * 10 + (text[j] - '0');
    // Checked after each digit, so a long digit run stops here before the 64-bit value can
    // overflow.
    if (value > std::numeric_limits<int32_t>::max()) return false;
    ++j;
  }
  // Zero is refused because speaker 0 means no speaker in the results.
  if (j >= text.size() || text[j] != ']' || value < 1) return false;
  speaker = static_cast<int32_t>(value);
  end = j + 1;
  return true;
}

std::string trimmed(const std::string& s) {
  const char* blank = " \t\r\n";
  const size_t first = s.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

// A time of -1 means the text gave none; parse_transcript fills it in once all items are known.
struct Item {
  int64_t start = -1;
  int64_t end = -1;
  int32_t speaker = 0;
  std::string text;
};

}  // namespace

// Emits exactly n placeholders, with the elapsed seconds spelled out between them. At 12.5 tokens
// per second, a marker every 2 seconds and n = 60, it gives 25 placeholders, "2", 25 more, "4",
// then the last 10. The recorded indices are relative to part.
void append_audio_with_markers(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& part,
                               std::vector<int32_t>& placeholders) {
  const int64_t n = std::max(T_enc, 0);
  auto append_placeholders = [&](int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      placeholders.push_back(static_cast<int32_t>(part.size()));
      part.push_back(hp.audio_token_id);
    }
  };
  int64_t emitted = 0;
  const int64_t every = hp.time_marker_every_seconds;
  if (n > 0 && hp.enable_time_marker && every > 0) {
    const float per_f = hp.audio_tokens_per_second * static_cast<float>(every);
    // A marker needs at least one placeholder per interval (NaN and absurd rates give none).
    if (per_f >= 1.0f && per_f < 2147483648.0f) {
      const int64_t per = static_cast<int64_t>(per_f);
      // The rate can't be zero or negative here, since per_f >= 1 with a positive interval rules
      // that out.
      const int64_t total = static_cast<int64_t>(static_cast<float>(n) / hp.audio_tokens_per_second);
      for (int64_t d = every; d <= total; d += every) {
        // Never more placeholders than embeddings, whatever the rounding of the rate.
        const int64_t target = std::min((d / every) * per, n);
        if (target > emitted) {
          append_placeholders(target - emitted);
          emitted = target;
        }
        // One token per decimal digit, so 12 seconds adds the tokens for 1 and then 2.
        for (char c : std::to_string(d)) part.push_back(hp.digit_tokens[static_cast<size_t>(c - '0')]);
      }
    }
  }
  if (n > emitted) append_placeholders(n - emitted);
}

// Overwrites both outputs, so callers can reuse their buffers. Placeholder indices are shifted by
// the prefix length: after a prefix of 5 tokens the first placeholder is at 5.
void build_prompt(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& tokens,
                  std::vector<int32_t>& audio_positions) {
  tokens = hp.prompt_prefix_tokens;
  std::vector<int32_t> part;
  std::vector<int32_t> placeholders;
  append_audio_with_markers(hp, T_enc, part, placeholders);
  const int32_t offset = static_cast<int32_t>(tokens.size());
  audio_positions.clear();
  for (int32_t p : placeholders) audio_positions.push_back(offset + p);
  tokens.insert(tokens.end(), part.begin(), part.end());
  tokens.insert(tokens.end(), hp.prompt_suffix_tokens.begin(), hp.prompt_suffix_tokens.end());
}

// Reads "[seconds]" or "[seconds.fraction]" into milliseconds. Only the fourth decimal rounds:
// "[12.3456]" gives 12345 + 1 = 12346, and "[1.5]" is padded to 1500.
bool parse_time_marker(const std::string& text, size_t pos, int64_t& ms, size_t& end) {
  if (pos + 1 >= text.size() || text[pos] != '[' || !is_digit(text[pos + 1])) return false;
  size_t j = pos + 1;
  int64_t whole = 0;
  while (j < text.size() && is_digit(text[j])) {
    // Keeps the next multiply and add within 64 bits.
    if (whole > 922337203685477579LL) return false;
    whole = whole * 10 + (text[j] - '0');
    ++j;
  }
  if (j >= text.size()) return false;
  int64_t fraction = 0;
  int64_t round_up = 0;
  if (text[j] == '.') {
    ++j;
    if (j >= text.size() || !is_digit(text[j])) return false;
    int digits = 0;
    while (j < text.size() && is_digit(text[j])) {
      if (digits < 3) fraction = fraction * 10 + (text[j] - '0');
      if (digits == 3 && text[j] >= '5') round_up = 1;
      ++digits;
      ++j;
    }
    for (int d = digits; d < 3; ++d) fraction *= 10;
    if (j >= text.size()) return false;
  }
  if (text[j] != ']') return false;
  // One below the 64-bit maximum, leaving room for round_up.
  constexpr int64_t kLimit = 9223372036854775806LL;
  if (whole > (kLimit - fraction) / 1000) return false;
  ms = whole * 1000 + fraction + round_up;
  end = j + 1;
  return true;
}

// Scans once, opening an item at each speaker tag and closing it at the next tag or final time.
// "[0.5][S1]Hi[2.0][2.4][S2]Yo[3.1]" gives speaker 1 from 500 to 2000 and speaker 2 from 2400 to
// 3100. Returns false, with the outputs untouched, when no speaker tag is found.
bool parse_transcript(const std::string& text, int64_t duration_ms, std::vector<SegmentResult>& segments,
                      std::vector<SpeakerSegmentResult>& speakers, std::string& full_text) {
  std::string preamble;
  Item open;
  bool is_open = false;
  std::vector<Item> items;
  auto close = [&](int64_t end) {
    if (!is_open) return;
    open.end = end;
    items.push_back(std::move(open));
    open = Item{};
    is_open = false;
  };
  auto start = [&](int64_t at, int32_t speaker) {
    open = Item{at, -1, speaker, {}};
    is_open = true;
  };
  auto append = [&](const std::string& piece) { (is_open ? open.text : preamble) += piece; };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[') {
      append(std::string(1, text[i]));
      ++i;
      continue;
    }
    int64_t t1 = 0;
    size_t j1 = 0;
    int32_t speaker = 0;
    size_t after = 0;
    if (parse_time_marker(text, i, t1, j1)) {
      int64_t t2 = 0;
      size_t j2 = 0;
      if (parse_speaker_tag(text, j1, speaker, after)) {
        // A single time before a tag both ends the previous item and starts the new one.
        close(t1);
        start(t1, speaker);
        i = after;
      } else if (parse_time_marker(text, j1, t2, j2) && parse_speaker_tag(text, j2, speaker, after)) {
        if (is_open) {
          close(t1);
          start(t2, speaker);
          i = after;
        } else {
          // With nothing open, the first of two times has no item to end. It becomes preamble
          // text, and the next pass reads the second time with its tag.
          preamble += text.substr(i, j1 - i);
          i = j1;
        }
      } else if (j1 == text.size() && is_open) {
        close(t1);
        i = j1;
      } else {
        // A time in the middle of speech is kept as ordinary text.
        append(text.substr(i, j1 - i));
        i = j1;
      }
    } else if (parse_speaker_tag(text, i, speaker, after)) {
      close(-1);
      start(-1, speaker);
      i = after;
    } else {
      // Stepping over just the bracket guarantees progress and lets the rest be scanned normally.
      append("[");
      ++i;
    }
  }
  close(-1);
  if (items.empty()) return false;

  // Starts are settled front to back before ends, because an unknown end borrows the next item's
  // start. For "[1][S1]a[S2]b" lasting 5000 ms, the second item starts at 1000, so the first spans
  // 1000 to 1000 and the second 1000 to 5000.
  if (items[0].start < 0) items[0].start = 0;
  for (size_t k = 1; k < items.size(); ++k) {
    if (items[k].start == -1) items[k].start = items[k - 1].end != -1 ? items[k - 1].end : items[k - 1].start;
    if (items[k].start < 0) items[k].start = 0;
  }
  for (size_t k = items.size(); k-- > 0;) {
    if (items[k].end == -1) items[k].end = k + 1 == items.size() ? duration_ms : items[k + 1].start;
    // Also covers a start beyond the audio's end, which yields an empty span, not a negative one.
    if (items[k].end < items[k].start) items[k].end = items[k].start;
  }
  segments.clear();
  speakers.clear();
  full_text.clear();
  const std::string intro = trimmed(preamble);
  if (!intro.empty()) {
    SegmentResult s;
    s.text = intro;
    s.t0_ms = 0;
    s.t1_ms = items[0].start;
    segments.push_back(s);
    full_text = intro;
  }
  for (const Item& item : items) {
    SegmentResult s;
    s.text = trimmed(item.text);
    s.t0_ms = item.start;
    s.t1_ms = item.end;
    s.speaker = item.speaker;
    segments.push_back(s);
    SpeakerSegmentResult sp;
    sp.t0_ms = item.start;
    sp.t1_ms = item.end;
    sp.speaker = item.speaker;
    // NaN marks that the text supplies no score.
    sp.score = std::numeric_limits<float>::quiet_NaN();
    speakers.push_back(sp);
    // An item without words keeps its segment and speaker entry but adds no stray space to the
    // full text.
    if (!s.text.empty()) {
      if (!full_text.empty()) full_text += ' ';
      full_text += s.text;
    }
  }
  return true;
}

// Null params count as no diarization and no timestamps. The split into segments and their text
// stays either way.
void filter_results(const transcribe_run_params* params, std::vector<SegmentResult>& segments,
                    std::vector<SpeakerSegmentResult>& speakers) {
  auto clear_times = [&] {
    for (SegmentResult& s : segments) s.t0_ms = s.t1_ms = 0;
    for (SpeakerSegmentResult& s : speakers) s.t0_ms = s.t1_ms = 0;
  };
  if (params != nullptr && params->diarize == TRANSCRIBE_TOGGLE_ON) {
    if (params->timestamps == TRANSCRIBE_TIMESTAMPS_NONE) clear_times();
    return;
  }
  speakers.clear();
  for (SegmentResult& s : segments) s.speaker = 0;
  if (params == nullptr || params->timestamps == TRANSCRIBE_TIMESTAMPS_NONE) clear_times();
}

int32_t timestamp_kind(const transcribe_run_params* params) {
  return params != nullptr && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE ? TRANSCRIBE_TIMESTAMPS_SEGMENT
                                                                               : TRANSCRIBE_TIMESTAMPS_NONE;
}

// raw_text keeps the markup in both cases. In the fallback the one segment spans the whole audio,
// yet the timestamp kind is none whatever was requested.
TranscriptResults make_results(const transcribe_run_params* params, const std::string& decoded,
                               int64_t duration_ms) {
  TranscriptResults r;
  r.raw_text = decoded;
  if (parse_transcript(decoded, duration_ms, r.segments, r.speakers, r.text)) {
    filter_results(params, r.segments, r.speakers);
    r.timestamp_kind = timestamp_kind(params);
    return r;
  }
  r.text = decoded;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  SegmentResult s;
  s.text = decoded;
  s.t1_ms = duration_ms;
  r.segments = {s};
  return r;
}

}  // namespace transcribe::moss
